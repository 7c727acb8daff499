// corvanthium.state.coe: classical orbital elements. Kepler's equation and the
// anomaly conversions, the period and mean-motion relations, and the conversions
// between state vectors and element records, for one value or for arrays.
//
// Publishes c_eca_from_mea, c_coe_from_sv and c_sv_from_coe; the inline kernels
// other modules compile in are in coe.hpp.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#define CVRT_NUMPY_C_API
#include "cvrt/cvrt.hpp"
#include "cvrt/numpy.hpp"
#include "cvrt/scalar_array.hpp"

#include "corvanthium/datamodel/structured.hpp"
#include "corvanthium/frames/frames.hpp"
#include "corvanthium/mathtools/ellipsoid/ellipsoid.hpp"
#include "corvanthium/mathtools/vecops/vecops.hpp"
#include "corvanthium/platform_bind.hpp"
#include "corvanthium/state/coe.hpp"
#include "corvanthium/state/coe_lanes.hpp"
#include "corvanthium/time/time.hpp"

namespace {

using cvrt::Ref;
using cvrt::View;
using corvanthium::datamodel::COE_t;
namespace coe = corvanthium::coe;
namespace lanes = corvanthium::coe::lanes;

// ---------------------------------------------------------------------------
// Kernels: the C entries, and the scalar lanes behind the array functions on
// processors without the vector instruction sets

// One double per lane, with the C library's scalar functions and numaux's
// bound fold: the kernels compute exactly what they would one value at a time.
struct One {
    static constexpr int W = 1;
    using V = double;
    using M = bool;
    static V load(const double* p) { return *p; }
    static void store(double* p, V v) { *p = v; }
    static V broadcast(double x) { return x; }
    static double lane(V v, int) { return v; }
    static V with_lane(V, int, double x) { return x; }
    static bool on(M m, int) { return m; }
    static V select(M m, V a, V b) { return m ? a : b; }
    static bool any(M m) { return m; }
    static M and_(M a, M b) { return a && b; }
    static M or_(M a, M b) { return a || b; }
    static M not_(M a) { return !a; }
    static V abs(V v) { return std::fabs(v); }
    static V sqrt(V v) { return std::sqrt(v); }
    static V sin(V v) { return std::sin(v); }
    static V cos(V v) { return std::cos(v); }
    static V acos(V v) { return std::acos(v); }
    static V angle(V y, V x) { return coe::atan2_asymmetric_fn()(y, x); }
};

constexpr lanes::Kernels kScalarKernels = lanes::make_kernels<One, 1>("scalar");

// The kernels of the widest instruction set the processor and the operating
// system support, at most the one CORVANTHIUM_SIMD names ("avx512", "avx2",
// "scalar"); chosen once at load.
const lanes::Kernels* g_kernels = &kScalarKernels;

const lanes::Kernels* select_kernels() {
    const char* cap = std::getenv("CORVANTHIUM_SIMD");
    const std::string limit = cap ? cap : "";
    __builtin_cpu_init();
    if (limit != "avx2" && limit != "scalar" && __builtin_cpu_supports("avx512f")) return &lanes::kAvx512Kernels;
    if (limit != "scalar" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return &lanes::kAvx2Kernels;
    return &kScalarKernels;
}

// C entry: Kepler's equation for any mean anomaly (coe_lanes.hpp).
double c_eca_from_mea(double mea, double ecc) {
    double E;
    lanes::eca_from_mea<One, 1>(&mea, &ecc, &E);
    return E;
}

// C entry. Entered with an exception pending, it passes it on and stores nothing.
void c_coe_from_sv(double* r, double* v, double GM, COE_t* coe) {
    if (coe::detail::exception_pending()) {
        coe::detail::fail("corvanthium.state.coe.c_coe_from_sv", __LINE__, __FILE__);
        return;
    }
    double el[7];
    lanes::coe_from_sv<One>(r, v, GM, el);
    *coe = COE_t{el[0], el[1], el[2], el[3], el[4], el[5], el[6]};
}

// C entry; `sma` is never read.
void c_sv_from_coe(COE_t coe, double GM, double* r, double* v) {
    lanes::sv_from_coe<One>(coe.ecc, coe.inc, coe.raa, coe.arp, coe.tra, coe.slr, GM, r, v);
}

// ---------------------------------------------------------------------------
// Scalar-or-array functions

// Every value of the anomaly functions, of numbers or of array elements, comes
// from the chosen kernels.
static_assert(std::is_same_v<Py_ssize_t, std::ptrdiff_t>);

template <lanes::Block2 lanes::Kernels::*F>
void by_kernels(const double* x, const double* y, double* out, Py_ssize_t n) {
    (g_kernels->*F)(x, y, out, n);
}

using SA = cvrt::ScalarOrArray;
constexpr auto kGM = SA::Second::Parameter;

// Anomalies: (anomaly, ecc), each a number or an array.
constexpr SA kEcaFromMea{.name = "eca_from_mea", .x = "mea", .y = "ecc", .kernel = c_eca_from_mea,
                         .block = by_kernels<&lanes::Kernels::eca_from_mea>};
constexpr SA kMeaFromEca{.name = "mea_from_eca", .x = "eca", .y = "ecc", .kernel = coe::c_mea_from_eca,
                         .block = by_kernels<&lanes::Kernels::mea_from_eca>};
constexpr SA kEcaFromTra{.name = "eca_from_tra", .x = "tra", .y = "ecc", .kernel = coe::c_eca_from_tra,
                         .block = by_kernels<&lanes::Kernels::eca_from_tra>};
constexpr SA kTraFromEca{.name = "tra_from_eca", .x = "eca", .y = "ecc", .kernel = coe::c_tra_from_eca,
                         .block = by_kernels<&lanes::Kernels::tra_from_eca>};
constexpr SA kTraFromMea{.name = "tra_from_mea", .x = "mea", .y = "ecc", .kernel = coe::c_tra_from_mea,
                         .block = by_kernels<&lanes::Kernels::tra_from_mea>};
constexpr SA kMeaFromTra{.name = "mea_from_tra", .x = "tra", .y = "ecc", .kernel = coe::c_mea_from_tra,
                         .block = by_kernels<&lanes::Kernels::mea_from_tra>};

// Periods: a number or an array, with one GM (default EARTH_GM).
constexpr SA kOrpFromSma{.name = "orp_from_sma", .x = "sma", .y = "GM",
                         .kernel = coe::c_orp_from_sma, .second = kGM, .y_default = "EARTH_GM"};
constexpr SA kSmaFromOrp{.name = "sma_from_orp", .x = "orp", .y = "GM",
                         .kernel = coe::c_sma_from_orp, .second = kGM, .y_default = "EARTH_GM"};
constexpr SA kMnmFromSma{.name = "mnm_from_sma", .x = "sma", .y = "GM",
                         .kernel = coe::c_mnm_from_sma, .second = kGM, .y_default = "EARTH_GM"};
constexpr SA kSmaFromMnm{.name = "sma_from_mnm", .x = "mnm", .y = "GM",
                         .kernel = coe::c_sma_from_mnm, .second = kGM, .y_default = "EARTH_GM"};

// ---------------------------------------------------------------------------
// coe_from_sv, sv_from_coe

// Defaults of GM, converted once when the body ran.
double g_coe_from_sv_gm = 0.0;
double g_sv_from_coe_gm = 0.0;

PyObject* coe_from_sv_defaults() { return Py_BuildValue("(d)", g_coe_from_sv_gm); }
PyObject* sv_from_coe_defaults() { return Py_BuildValue("(d)", g_sv_from_coe_gm); }

// With assertions disabled, the shapes are still checked where the loop would
// otherwise read past a row or past the last row of v.
void require_readable_states(PyObject* r, PyObject* v) {
    Ref rs = cvrt::getattr(r, "shape");
    Ref vs = cvrt::getattr(v, "shape");
    bool ok = false;
    if (PyTuple_Check(rs.get()) && PyTuple_Check(vs.get()) && PyTuple_GET_SIZE(rs.get()) == 2 &&
        PyTuple_GET_SIZE(vs.get()) == 2) {
        Py_ssize_t r0 = cvrt::as_ssize(PyTuple_GET_ITEM(rs.get(), 0)), r1 = cvrt::as_ssize(PyTuple_GET_ITEM(rs.get(), 1));
        Py_ssize_t v0 = cvrt::as_ssize(PyTuple_GET_ITEM(vs.get(), 0)), v1 = cvrt::as_ssize(PyTuple_GET_ITEM(vs.get(), 1));
        ok = v0 >= r0 && r1 >= 3 && v1 >= 3;
    }
    if (!ok) {
        PyErr_Format(PyExc_ValueError,
                     "coe_from_sv() needs r and v of shape (N, 3) or (3,), got shapes %R and %R", rs.get(), vs.get());
        cvrt::raise_here();
    }
}

using cvrt::scalar_array::Doubles;
using cvrt::scalar_array::equal;
using cvrt::scalar_array::in_place_doubles;
using cvrt::scalar_array::item_as_double;
using cvrt::scalar_array::shape_item;

// States a block at a time into the kernels' separate component arrays, and
// their records back. `read(j, i, r, v)` gives component i of state j.
constexpr Py_ssize_t kStatesPerBlock = 256;

template <class Read>
void coe_from_sv_blocks(Py_ssize_t n, double GM, const View& out, const Read& read) {
    double r[3][kStatesPerBlock], v[3][kStatesPerBlock], el[7][kStatesPerBlock];
    const lanes::States in{{r[0], r[1], r[2]}, {v[0], v[1], v[2]}};
    const lanes::RecordsOut fields{{el[0], el[1], el[2], el[3], el[4], el[5], el[6]}};
    for (Py_ssize_t start = 0; start < n; start += kStatesPerBlock) {
        const Py_ssize_t len = std::min(kStatesPerBlock, n - start);
        for (Py_ssize_t k = 0; k < len; ++k)
            for (int i = 0; i < 3; ++i) read(start + k, i, r[i][k], v[i][k]);
        g_kernels->coe_from_sv(in, GM, fields, len);
        if (PyErr_Occurred()) cvrt::raise_here();
        for (Py_ssize_t k = 0; k < len; ++k) {
            const COE_t rec{el[0][k], el[1][k], el[2][k], el[3][k], el[4][k], el[5][k], el[6][k]};
            std::memcpy(&out.at<COE_t>(start + k), &rec, sizeof rec);
        }
    }
}

constexpr cvrt::ArgSpec kCoeFromSvArgs{.funcname = "coe_from_sv", .params = {"r", "v", "GM"}, .nrequired = 2};

Ref coe_from_sv(cvrt::Args& a) {
    const double GM = a[2] ? cvrt::as_double(a[2]) : g_coe_from_sv_gm;
    Ref r = Ref::borrow(a[0]);
    Ref v = Ref::borrow(a[1]);
    PyObject* m = cvrt::this_module();
    const bool asserts = cvrt::assertions_enabled();

    if (equal(cvrt::getattr(r, "ndim"), cvrt::py_int(1))) {
        if (asserts) {
            Ref vs = cvrt::getattr(v, "shape");
            Ref rs = cvrt::getattr(r, "shape");
            Ref three(Py_BuildValue("(i)", 3));
            cvrt::assert_that(equal(vs, rs) && equal(rs, three));
        }
        r = Ref(PyObject_CallMethod(r, "reshape", "ii", 1, 3));
        v = Ref(PyObject_CallMethod(v, "reshape", "ii", 1, 3));
    } else if (asserts) {
        Ref rn = cvrt::getattr(r, "ndim");
        Ref vn = cvrt::getattr(v, "ndim");
        cvrt::assert_that(equal(rn, vn) && equal(vn, cvrt::py_int(2)));
        cvrt::assert_that(equal(shape_item(r, 0), shape_item(v, 0)));
        Ref r1 = shape_item(r, 1);
        Ref v1 = shape_item(v, 1);
        cvrt::assert_that(equal(r1, v1) && equal(v1, cvrt::py_int(3)));
    }
    if (!asserts) require_readable_states(r, v);

    Ref coe_dt = cvrt::module_global(m, "COE_dt");
    const Py_ssize_t n = cvrt::as_ssize(shape_item(r, 0));
    cvrt::NewArray result = cvrt::zeros({n}, corvanthium::datamodel::kCOE, coe_dt);
    View& out = result.view;

    const Doubles rd = in_place_doubles(r, 2), vd = in_place_doubles(v, 2);
    if (rd && vd && rd.shape[0] >= n && vd.shape[0] >= n && rd.shape[1] >= 3 && vd.shape[1] >= 3) {
        coe_from_sv_blocks(n, GM, out, [&](Py_ssize_t j, int i, double& rv, double& vv) {
            rv = rd.at(j, i);
            vv = vd.at(j, i);
        });
    } else {
        coe_from_sv_blocks(n, GM, out, [&](Py_ssize_t j, int i, double& rv, double& vv) {
            Ref index(Py_BuildValue("(nn)", j, static_cast<Py_ssize_t>(i)));
            rv = item_as_double(r, index);
            vv = item_as_double(v, index);
        });
    }
    // The array made above (numpy.asarray of its view would be the same array
    // again): one that owns its records, which a caller may then keep as they are.
    return std::move(result.array);
}

constexpr cvrt::ArgSpec kSvFromCoeArgs{.funcname = "sv_from_coe", .params = {"coe", "GM"}, .nrequired = 1};

Ref sv_from_coe(cvrt::Args& a) {
    const double GM = a[1] ? cvrt::as_double(a[1]) : g_sv_from_coe_gm;
    PyObject* coe_arg = a[0];
    View records(coe_arg, corvanthium::datamodel::kCOE, 1);
    const Py_ssize_t n = cvrt::as_ssize(shape_item(coe_arg, 0));
    // The count is the object's own `shape`, the records are its buffer: an
    // object whose two disagree must not be read past the end.
    if (n < 0 || n > records.shape(0)) {
        PyErr_Format(PyExc_ValueError, "sv_from_coe(): coe reports %zd records but its buffer holds %zd", n,
                     records.shape(0));
        cvrt::raise_here();
    }
    cvrt::NewArray r_new = cvrt::zeros({n, 3}), v_new = cvrt::zeros({n, 3});
    const View &r = r_new.view, &v = v_new.view;
    double el[7][kStatesPerBlock], rr[3][kStatesPerBlock], vv[3][kStatesPerBlock];
    const lanes::Records in{{el[0], el[1], el[2], el[3], el[4], el[5], el[6]}};
    const lanes::StatesOut states{{rr[0], rr[1], rr[2]}, {vv[0], vv[1], vv[2]}};
    for (Py_ssize_t start = 0; start < n; start += kStatesPerBlock) {
        const Py_ssize_t len = std::min(kStatesPerBlock, n - start);
        for (Py_ssize_t k = 0; k < len; ++k) {
            const COE_t rec = records.load<COE_t>(start + k);
            const double f[7] = {rec.ecc, rec.sma, rec.inc, rec.raa, rec.arp, rec.tra, rec.slr};
            for (int i = 0; i < 7; ++i) el[i][k] = f[i];
        }
        g_kernels->sv_from_coe(in, GM, states, len);
        if (PyErr_Occurred()) cvrt::raise_here();
        for (Py_ssize_t k = 0; k < len; ++k) {
            for (int i = 0; i < 3; ++i) {
                r.at<double>(start + k, i) = rr[i][k];
                v.at<double>(start + k, i) = vv[i][k];
            }
        }
    }
    // The arrays made above, which own their data (a caller may keep them as they are).
    return Ref(PyTuple_Pack(2, r_new.array.get(), v_new.array.get()));
}

// ---------------------------------------------------------------------------
// Docstrings

constexpr const char* kCoeFromSvDoc = R"(coe_from_sv(r: ndarray[double], v: ndarray[double], double GM: float = EARTH_GM) -> ndarray[COE_dt]

Convert Cartesian state vectors to classical orbital elements.

Parameters
----------
r : ndarray of shape (N, 3) or (3,)
    Position(s) [meters].
v : ndarray of shape (N, 3) or (3,)
    Velocity (or velocities) [meters/second].
GM : float, optional
    Standard gravitational parameter [m^3/s^2]. Default is Earth's value.

Returns
-------
coe : ndarray of shape (N,) and dtype COE_dt
    Per state: eccentricity, semimajor axis [meters], inclination, right
    ascension of the ascending node, argument of periapsis, true anomaly
    [radians] and semilatus rectum [meters].

Notes
-----
- A single state of shape (3,) gives an array of one record.
- A state without angular momentum gives a record of seven NaN.
- The semimajor axis is +inf for an eccentricity of exactly 1 and negative
  for a hyperbolic state.
- An equatorial orbit measures the argument of periapsis from the +x axis; a
  circular orbit measures the true anomaly from the ascending node.
- Accuracy, against the same formulas in extended precision (worst of 1e5
  random states, eccentricities 0.01 to 0.9, inclinations 0.05 to pi - 0.05):
  inc 6e-15, raa 2e-15, arp and tra 5e-14 radians. Vector maths where the
  processor has AVX2 or AVX-512, a few ulp from the C library's functions.
)";

constexpr const char* kSvFromCoeDoc = R"(sv_from_coe(coe: ndarray[COE_dt], double GM: float = EARTH_GM) -> tuple[ndarray[double], 2]

Convert classical orbital elements to Cartesian state vectors.

Parameters
----------
coe : ndarray of shape (N,) and dtype COE_dt
    Element records; strided arrays are accepted.
GM : float, optional
    Standard gravitational parameter [m^3/s^2]. Default is Earth's value.

Returns
-------
r : ndarray of shape (N, 3)
    Positions [meters].
v : ndarray of shape (N, 3)
    Velocities [meters/second].

Notes
-----
- The size of the orbit comes from the semilatus rectum; the semimajor axis
  is not read, so parabolic and hyperbolic records convert like elliptic ones.
- Accuracy, against the same formulas in extended precision (worst of 1e5
  random records, eccentricities up to 0.9): each component of r and v within
  16 * 2**-52 of the vector's norm (vector maths where the processor has AVX2
  or AVX-512; 5 with the C library's scalar functions alone).
)";

// The scalar-or-array docstrings share one layout: signature line, summary,
// Parameters, Returns and optional Notes.
constexpr const char* kAnomalyType = "double | ndarray[double]";
constexpr const char* kScalarOrArray = " : float or ndarray of shape (N,)\n    ";

const char* anomaly_text(const std::string& name) {
    if (name == "mea") return "Mean anomaly [radians].";
    if (name == "eca") return "Eccentric anomaly [radians].";
    return "True anomaly [radians].";
}

std::string sections(const std::string& params, const std::string& returns, const char* notes) {
    std::string doc = "\nParameters\n----------\n" + params + "\nReturns\n-------\n" + returns;
    if (notes) doc += std::string("\nNotes\n-----\n") + notes;
    return doc;
}

// The accuracy note every anomaly conversion ends with: the worst error
// measured against extended precision (tests/test_coe_accuracy.py).
std::string accuracy_note(const char* worst) {
    return std::string("- Accuracy: ") + worst +
           "\n  Vector maths where the processor has AVX2 or AVX-512: a few ulp from the\n"
           "  C library's scalar functions.\n";
}

// An anomaly conversion: summary, result name, optional notes, worst error.
template <const cvrt::ScalarOrArray& D>
void def_anomaly(PyObject* m, const char* summary, const char* result, const char* notes, const char* worst) {
    std::string arg = D.x, T = kAnomalyType;
    const std::string all_notes = std::string(notes ? notes : "") + accuracy_note(worst);
    const std::string doc =
        std::string(D.name) + "(" + arg + ": " + T + ", ecc: " + T + ") -> " + T + "\n\n" + summary + "\n" +
        sections(arg + kScalarOrArray + anomaly_text(arg) + "\necc" + kScalarOrArray + "Eccentricity.\n",
                 result + std::string(kScalarOrArray) + anomaly_text(result) + "\n", all_notes.c_str());
    cvrt::def_scalar_or_array<D>(
        m, {.name = D.name,
            .doc = doc.c_str(),
            .annotations = {{D.x, kAnomalyType}, {"ecc", kAnomalyType}, {"return", kAnomalyType}}});
}

// A period relation: summary, the argument's text, result name and text, notes.
template <const cvrt::ScalarOrArray& D>
void def_period(PyObject* m, const char* summary, const char* arg_text, const char* result, const char* result_text,
                const char* notes) {
    std::string arg = D.x, T = kAnomalyType;
    const std::string doc =
        std::string(D.name) + "(" + arg + ": " + T + ", GM: double = EARTH_GM) -> " + T + "\n\n" + summary + "\n" +
        sections(arg + kScalarOrArray + arg_text +
                     "\nGM : float, optional\n    Standard gravitational parameter [m^3/s^2]. Default is Earth's "
                     "value.\n",
                 result + std::string(kScalarOrArray) + result_text + "\n", notes);
    cvrt::def_scalar_or_array<D>(
        m, {.name = D.name,
            .doc = doc.c_str(),
            .annotations = {{D.x, kAnomalyType}, {"GM", "double"}, {"return", kAnomalyType}}});
}

// ---------------------------------------------------------------------------
// Start-up


void publish(PyObject* m) {
    coe::c_eca_from_mea_fn() = &c_eca_from_mea;  // the inline kernels here call the solver directly
    cvrt::publish_function(m, "c_eca_from_mea", &c_eca_from_mea, coe::kEcaFromMeaSig);
    cvrt::publish_function(m, "c_coe_from_sv", &c_coe_from_sv, coe::kCoeFromSvSig);
    cvrt::publish_function(m, "c_sv_from_coe", &c_sv_from_coe, coe::kSvFromCoeSig);
}

// Everything the declarations used here declare must exist, used or not.
corvanthium::platform::Bound g_bound;

void bind(PyObject*) {
    namespace pl = corvanthium::platform;
    cvrt::import_numpy_types();
    pl::bind_time(g_bound);
    pl::bind_ellipsoid(g_bound);
    pl::bind_frames(g_bound);
    pl::bind_variables(g_bound);
    coe::bind_atan2_asymmetric();
}

void body(PyObject* m) {
    g_kernels = select_kernels();
    cvrt::set_global(m, "_simd", Ref(PyUnicode_FromString(g_kernels->name)));
    cvrt::import_globals(m, "numbers");
    cvrt::import_globals(m, "numpy");
    cvrt::import_globals(m, "corvanthium.datamodel", {"COE_dt"});
    cvrt::import_globals(m, "corvanthium.constants", {"EARTH_GM", "EARTH_Re"});
    cvrt::import_globals(m, "corvanthium.typing", {"DatetimeLike"});

    constexpr const char* kSma = "Semimajor axis (or array of semimajor axes) [meters].";
    constexpr const char* kSmaResult = "Semimajor axis (or axes) [meters].";
    constexpr const char* kOrp = "Orbital period(s) [seconds].";
    constexpr const char* kMnm = "Mean motion(s) [radians/second].";
    def_period<kOrpFromSma>(m, "Compute orbital period(s) from semimajor axis (or axes).", kSma, "orp", kOrp,
                            "- Accepts single values or arrays of values.\n- Formula:\n    ORP = 2π * a * sqrt(a / GM)\n");
    def_period<kSmaFromOrp>(m, "Compute semimajor axis (or axes) from orbital period(s).", kOrp, "sma", kSmaResult,
                            "- Accepts single values or arrays of values.\n- Formula (inversion of period equation):\n"
                            "    SMA = [GM * (ORP / 2π)^2]^{1/3}\n");
    def_period<kMnmFromSma>(m, "Compute mean motion(s) from semimajor axis (or axes).", kSma, "mnm", kMnm,
                            "- Accepts single values or arrays.\n- Formula:\n    MNM = sqrt(GM / a) / a\n");
    def_period<kSmaFromMnm>(m, "Compute semimajor axis (or axes) from mean motion(s).", kMnm, "sma", kSmaResult,
                            "- Accepts single values or arrays.\n- Formula (inversion of mean motion equation):\n"
                            "    a = [GM / mnm^2]^{1/3}\n");
    def_anomaly<kEcaFromMea>(m, "Compute the eccentric anomaly from the mean anomaly.", "eca",
                             "- Accepts scalars or arrays.\n"
                             "- Uses a Newton-Raphson iterative solution for Kepler's equation.\n",
                             "within 5e-13 rad of the root for 0 <= ecc <= 0.9 (worst of 1e5 random\n"
                             "  values in [0, 2π)): the stopping test's share. Nearer ecc = 1 the\n"
                             "  equation is ill-conditioned and the stopping test leaves more.");
    def_anomaly<kMeaFromEca>(m, "Compute the mean anomaly from the eccentric anomaly.", "mea",
                             "- Accepts scalars or arrays.\n"
                             "- Uses the analytical relation: MEA = ECA - e * sin(ECA).\n", "within 1.5e-15 rad for 0 <= ecc <= 0.9 (worst of\n  1e5 random values in [0, 2π)).");
    def_anomaly<kEcaFromTra>(m, "Compute the eccentric anomaly from the true anomaly.", "eca", nullptr,
                             "within 4e-15 rad for 0 <= ecc <= 0.9 (worst of 1e5 random values).");
    def_anomaly<kTraFromEca>(m, "Compute the true anomaly from the eccentric anomaly.", "tra", nullptr,
                             "within 4e-15 rad for 0 <= ecc <= 0.9 (worst of 1e5 random values).");
    def_anomaly<kTraFromMea>(m, "Compute the true anomaly from the mean anomaly.", "tra",
                             "- Composite function: true anomaly is computed via eccentric anomaly.\n",
                             "within 1e-12 rad for 0 <= ecc <= 0.9 (worst of 1e5 random values in\n"
                             "  [0, 2π)): Kepler's equation's share, grown near periapsis.");
    def_anomaly<kMeaFromTra>(m, "Compute the mean anomaly from the true anomaly.", "mea",
                             "- Composite function: mean anomaly is computed via eccentric anomaly.\n",
                             "within 5e-15 rad for 0 <= ecc <= 0.9 (worst of 1e5 random values).");

    // GM is kept as a double here: a default that does not convert fails the load.
    Ref f = cvrt::make_function(m, {.name = "coe_from_sv",
                                    .impl = cvrt::wrap<kCoeFromSvArgs, coe_from_sv>,
                                    .doc = kCoeFromSvDoc,
                                    .annotations = {{"r", "ndarray[double]"},
                                                    {"v", "ndarray[double]"},
                                                    {"GM", "float"},
                                                    {"return", "ndarray[COE_dt]"}},
                                    .defaults_builder = coe_from_sv_defaults});
    g_coe_from_sv_gm = cvrt::as_double(cvrt::module_global(m, "EARTH_GM"));
    cvrt::chk(PyModule_AddObjectRef(m, "coe_from_sv", f));
    f = cvrt::make_function(m, {.name = "sv_from_coe",
                                .impl = cvrt::wrap<kSvFromCoeArgs, sv_from_coe>,
                                .doc = kSvFromCoeDoc,
                                .annotations = {{"coe", "ndarray[COE_dt]"},
                                                {"GM", "float"},
                                                {"return", "tuple[ndarray[double], 2]"}},
                                .defaults_builder = sv_from_coe_defaults});
    g_sv_from_coe_gm = cvrt::as_double(cvrt::module_global(m, "EARTH_GM"));
    cvrt::chk(PyModule_AddObjectRef(m, "sv_from_coe", f));
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.state.coe",
    .doc = "Classical orbital elements: Kepler's equation, anomalies, periods, and state vectors <-> elements.",
    .publish = publish,
    .bind = bind,
    .body = body,
};

}  // namespace

CVRT_MODULE(coe, kSpec)
