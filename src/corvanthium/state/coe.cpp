// corvanthium.state.coe: classical orbital elements. Kepler's equation and the
// anomaly conversions, the period and mean-motion relations, and the conversions
// between state vectors and element records, for one value or for arrays.
//
// Publishes c_eca_from_mea, c_coe_from_sv and c_sv_from_coe; the inline kernels
// other modules compile in are in coe.hpp.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#define CVRT_NUMPY_C_API
#include "cvrt/cvrt.hpp"
#include "cvrt/numpy.hpp"
#include "cvrt/scalar_array.hpp"

#include "corvanthium/datamodel/structured.hpp"
#include "corvanthium/frames/frames.hpp"
#include "corvanthium/mathtools/ellipsoid/ellipsoid.hpp"
#include "corvanthium/mathtools/vecops/vecops.hpp"
#include "corvanthium/state/coe.hpp"
#include "corvanthium/time/time.hpp"

namespace {

using cvrt::Ref;
using cvrt::View;
using corvanthium::datamodel::COE_t;
using corvanthium::vecops::norm;
using corvanthium::vecops::normalize;
namespace coe = corvanthium::coe;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Kepler's equation

// Inside the elliptic domain the Newton iteration itself is the contract. It
// needs a few dozen updates at most, except where rounding keeps it wandering
// (eccentricities within about 1e-10 of 1 with tiny mean anomalies), where it
// may still end after thousands of updates: the bound is far out. Outside the
// domain convergence is luck, and the bound is short.
constexpr long kMaxUpdatesElliptic = 100000;
constexpr long kMaxUpdatesOther = 500;

// The root of the increasing E - ecc sin(E) - mea (0 < ecc < 1) lies within ecc
// of mea; halves the bracket until it stops shrinking.
double bisect_kepler(double mea, double ecc) {
    double lo = mea - ecc, hi = mea + ecc;
    for (int k = 0; k < 2100; ++k) {
        double mid = lo + (hi - lo) * 0.5;
        if (!(mid > lo && mid < hi)) break;
        double residual = (std::sin(mid) * ecc) + (mea - mid);  // mea - f(mid)
        if (residual > 0.0) lo = mid;
        else if (residual < 0.0) hi = mid;
        else return mid;
    }
    return lo + (hi - lo) * 0.5;
}

// Newton's iteration as the contract writes it (start at mea +- ecc, stop once
// an update is at most 1e-7 of the previous iterate), with two guards that never
// change a result the plain iteration reaches: an update bound, and Brent's
// cycle test, since the next iterate depends on the current one alone and a
// repeated iterate can only cycle forever. Without convergence: NaN for an
// eccentricity outside [0, 1), there the bracketed root.
double solve_kepler(double mea, double ecc) {
    if (mea == 0.0 || mea == kPi || ecc == 0.0) return mea;
    const bool elliptic = ecc >= 0.0 && ecc < 1.0;
    const long max_updates = elliptic ? kMaxUpdatesElliptic : kMaxUpdatesOther;
    double E = mea < kPi ? mea + ecc : mea - ecc;
    uint64_t mark = std::bit_cast<uint64_t>(E);
    long power = 1, since_mark = 0;
    for (long k = 0; k < max_updates; ++k) {
        double num = (std::sin(E) * ecc) + (mea - E);
        double den = 1.0 - (std::cos(E) * ecc);
        double d = num / den;
        double q = d / E;
        E = E + d;
        if (!(std::fabs(q) > 1e-7)) return E;
        if (std::bit_cast<uint64_t>(E) == mark) break;
        if (++since_mark == power) {
            mark = std::bit_cast<uint64_t>(E);
            power *= 2;
            since_mark = 0;
        }
    }
    return elliptic ? bisect_kepler(mea, ecc) : kNaN;
}

// C entry. A mean anomaly outside [0, 2*pi) is solved on its reduction to one
// turn and the whole turns are added back, as mea + (E - m), which keeps the
// result on mea's turn and as accurate as mea itself over long propagations.
double c_eca_from_mea(double mea, double ecc) {
    if ((mea >= 0.0 && mea < kTwoPi) || ecc == 0.0 || !std::isfinite(mea)) return solve_kepler(mea, ecc);
    double m = std::fmod(mea, kTwoPi);  // exact
    if (m < 0.0) m = m + kTwoPi;
    return mea + (solve_kepler(m, ecc) - m);
}

// ---------------------------------------------------------------------------
// State vector <-> elements

inline double dot(const double* a, const double* b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

// Component i of (a x b) / s.
inline void cross_over(const double* a, const double* b, double s, double* out) {
    out[0] = (a[1] * b[2] - a[2] * b[1]) / s;
    out[1] = (a[2] * b[0] - a[0] * b[2]) / s;
    out[2] = (a[0] * b[1] - a[1] * b[0]) / s;
}

// `kLockTest`: the published entry may run without the interpreter lock and
// takes it to test for a pending exception; the Python-level loop holds the lock
// and tests after each record itself.
template <bool kLockTest>
void coe_from_sv_kernel(double* r, double* v, double GM, COE_t* coe) {
    const double h[3] = {r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0]};
    if constexpr (kLockTest) {
        if (coe::detail::exception_pending()) {
            coe::detail::fail("corvanthium.state.coe.c_coe_from_sv", __LINE__, __FILE__);
            return;
        }
    }
    const double h2 = (h[0] * h[0] + h[1] * h[1]) + h[2] * h[2];
    if (h2 == 0.0) {
        *coe = COE_t{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
        return;
    }
    const double hn = std::sqrt(h2);
    const double inc = std::acos(h[2] / hn);
    double rhat[3];
    normalize(r, rhat);
    double e[3];
    e[0] = (v[1] * h[2] - v[2] * h[1]) / GM - rhat[0];
    e[1] = (v[2] * h[0] - v[0] * h[2]) / GM - rhat[1];
    e[2] = (v[0] * h[1] - v[1] * h[0]) / GM - rhat[2];
    const double ecc = norm(e);
    const double slr = h2 / GM;
    const double sma = ecc == 1.0 ? kInf : slr / (1.0 - ecc * ecc);
    auto* fold = coe::atan2_asymmetric_fn();
    const double raa = inc == 0.0 ? 0.0 : fold(h[0], -h[1]);
    const double n[3] = {std::cos(raa), std::sin(raa), 0.0};
    double arp;
    double p[3];
    if (ecc == 0.0) {
        // Circular: the anomaly is counted from the node.
        arp = 0.0;
        p[0] = n[0], p[1] = n[1], p[2] = n[2];
    } else {
        double q[3];
        cross_over(h, n, hn, q);
        arp = fold(dot(q, e), dot(n, e));
        normalize(e, p);
    }
    double w[3];
    cross_over(h, p, hn, w);
    const double tra = fold(dot(w, r), dot(p, r));
    *coe = COE_t{ecc, sma, inc, raa, arp, tra, slr};
}

void c_coe_from_sv(double* r, double* v, double GM, COE_t* coe) { coe_from_sv_kernel<true>(r, v, GM, coe); }

// Perifocal state turned by arp about z, inc about x, raa about z. `sma` is
// never read: the size comes from `slr`.
void c_sv_from_coe(COE_t coe, double GM, double* r, double* v) {
    const double ci = std::cos(coe.inc), si = std::sin(coe.inc);
    const double cO = std::cos(coe.raa), sO = std::sin(coe.raa);
    const double cw = std::cos(coe.arp), sw = std::sin(coe.arp);
    const double cv = std::cos(coe.tra), sv = std::sin(coe.tra);
    const double p = coe.slr / (cv * coe.ecc + 1.0);
    const double s = std::sqrt(GM / coe.slr);
    const double R11 = cw * cO - (sw * sO) * ci;
    const double R12 = -cO * sw - ci * (cw * sO);
    const double R21 = (sw * cO) * ci + cw * sO;
    const double R22 = -sO * sw + ci * (cw * cO);
    const double R31 = sw * si;
    const double R32 = cw * si;
    r[0] = (R12 * sv + R11 * cv) * p;
    r[1] = (R22 * sv + R21 * cv) * p;
    r[2] = (R32 * sv + R31 * cv) * p;
    const double c = cv + coe.ecc;
    v[0] = (-R11 * sv + R12 * c) * s;
    v[1] = (-R21 * sv + R22 * c) * s;
    v[2] = (-R31 * sv + R32 * c) * s;
}

// ---------------------------------------------------------------------------
// Scalar-or-array functions

// The same values as the header's folding kernels, for loops that hold the
// interpreter lock and test for a pending exception after each element.
double eca_from_tra_locked(double tra, double ecc) {
    return coe::detail::eca_from_tra(tra, ecc, coe::atan2_asymmetric_fn());
}
double tra_from_eca_locked(double eca, double ecc) {
    return coe::detail::tra_from_eca(eca, ecc, coe::atan2_asymmetric_fn());
}
double tra_from_mea_locked(double mea, double ecc) {
    return coe::detail::tra_from_eca(c_eca_from_mea(mea, ecc), ecc, coe::atan2_asymmetric_fn());
}
double mea_from_tra_locked(double tra, double ecc) {
    return coe::c_mea_from_eca(coe::detail::eca_from_tra(tra, ecc, coe::atan2_asymmetric_fn()), ecc);
}

using SA = cvrt::ScalarOrArray;
constexpr auto kGM = SA::Second::Parameter;

// Anomalies: (anomaly, ecc), each a number or an array.
constexpr SA kEcaFromMea{.name = "eca_from_mea", .x = "mea", .y = "ecc", .kernel = c_eca_from_mea};
constexpr SA kMeaFromEca{.name = "mea_from_eca", .x = "eca", .y = "ecc", .kernel = coe::c_mea_from_eca};
constexpr SA kEcaFromTra{.name = "eca_from_tra", .x = "tra", .y = "ecc",
                         .kernel = coe::c_eca_from_tra, .kernel_locked = eca_from_tra_locked};
constexpr SA kTraFromEca{.name = "tra_from_eca", .x = "eca", .y = "ecc",
                         .kernel = coe::c_tra_from_eca, .kernel_locked = tra_from_eca_locked};
constexpr SA kTraFromMea{.name = "tra_from_mea", .x = "mea", .y = "ecc",
                         .kernel = coe::c_tra_from_mea, .kernel_locked = tra_from_mea_locked};
constexpr SA kMeaFromTra{.name = "mea_from_tra", .x = "tra", .y = "ecc",
                         .kernel = coe::c_mea_from_tra, .kernel_locked = mea_from_tra_locked};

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
    double rr[3], vv[3];
    if (rd && vd && rd.shape[0] >= n && vd.shape[0] >= n && rd.shape[1] >= 3 && vd.shape[1] >= 3) {
        for (Py_ssize_t j = 0; j < n; ++j) {
            for (int i = 0; i < 3; ++i) {
                rr[i] = rd.at(j, i);
                vv[i] = vd.at(j, i);
            }
            COE_t rec;
            coe_from_sv_kernel<false>(rr, vv, GM, &rec);
            if (PyErr_Occurred()) cvrt::raise_here();
            std::memcpy(&out.at<COE_t>(j), &rec, sizeof rec);
        }
    } else {
        for (Py_ssize_t j = 0; j < n; ++j) {
            for (int i = 0; i < 3; ++i) {
                Ref index(Py_BuildValue("(nn)", j, static_cast<Py_ssize_t>(i)));
                rr[i] = item_as_double(r, index);
                vv[i] = item_as_double(v, index);
            }
            COE_t rec;
            c_coe_from_sv(rr, vv, GM, &rec);
            cvrt::chk_pending();
            std::memcpy(&out.at<COE_t>(j), &rec, sizeof rec);
        }
    }
    return cvrt::call_kw(cvrt::numpy_attr("asarray"), {out.object().get()}, {{"dtype", coe_dt}});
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
    View r = cvrt::zeros({n, 3}).view;
    View v = cvrt::zeros({n, 3}).view;
    double rr[3], vv[3];
    for (Py_ssize_t j = 0; j < n; ++j) {
        COE_t rec;
        std::memcpy(&rec, records.data() + j * records.stride(0), sizeof rec);  // any alignment
        c_sv_from_coe(rec, GM, rr, vv);
        if (PyErr_Occurred()) cvrt::raise_here();
        for (int i = 0; i < 3; ++i) {
            r.at<double>(j, i) = rr[i];
            v.at<double>(j, i) = vv[i];
        }
    }
    Ref ra = cvrt::asarray(r);
    Ref va = cvrt::asarray(v);
    return Ref(PyTuple_Pack(2, ra.get(), va.get()));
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

// An anomaly conversion: summary, result name, optional notes.
template <const cvrt::ScalarOrArray& D>
void def_anomaly(PyObject* m, const char* summary, const char* result, const char* notes) {
    std::string arg = D.x, T = kAnomalyType;
    const std::string doc =
        std::string(D.name) + "(" + arg + ": " + T + ", ecc: " + T + ") -> " + T + "\n\n" + summary + "\n" +
        sections(arg + kScalarOrArray + anomaly_text(arg) + "\necc" + kScalarOrArray + "Eccentricity.\n",
                 result + std::string(kScalarOrArray) + anomaly_text(result) + "\n", notes);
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
struct Bound {
    PyTypeObject *time = nullptr, *ellipsoid = nullptr, *frame = nullptr, *gcrf = nullptr, *itrf = nullptr,
                 *teme = nullptr, *enu = nullptr;
    corvanthium::ellipsoid::EllipsoidObject **grs80 = nullptr, **wgs72 = nullptr, **wgs84 = nullptr;
    corvanthium::frames::NamedFrameObject **gcrf_var = nullptr, **itrf_var = nullptr, **teme_var = nullptr;
};
Bound g_bound;

PyTypeObject* import_with_vtable(const char* module, const char* name, size_t size) {
    PyTypeObject* t = cvrt::import_type(module, name, size);
    cvrt::fetch_vtable(t);
    return t;
}

void bind(PyObject*) {
    namespace el = corvanthium::ellipsoid;
    namespace fr = corvanthium::frames;
    cvrt::import_numpy_types();
    Bound& b = g_bound;
    b.time = cvrt::import_type(corvanthium::time::kModule, "Time", sizeof(corvanthium::time::TimeObject));
    b.ellipsoid = import_with_vtable(el::kModule, "Ellipsoid", sizeof(el::EllipsoidObject));
    b.frame = cvrt::import_type(fr::kModule, "Frame", sizeof(fr::FrameObject));
    b.gcrf = import_with_vtable(fr::kModule, "_GCRF", sizeof(fr::NamedFrameObject));
    b.itrf = import_with_vtable(fr::kModule, "_ITRF", sizeof(fr::NamedFrameObject));
    b.teme = import_with_vtable(fr::kModule, "_TEME", sizeof(fr::NamedFrameObject));
    b.enu = import_with_vtable(fr::kModule, "ENU", sizeof(fr::ENUObject));
    cvrt::bind_variable(el::kModule, "GRS80", b.grs80, el::kEllipsoidSig);
    cvrt::bind_variable(el::kModule, "WGS72", b.wgs72, el::kEllipsoidSig);
    cvrt::bind_variable(el::kModule, "WGS84", b.wgs84, el::kEllipsoidSig);
    cvrt::bind_variable(fr::kModule, "GCRF", b.gcrf_var, fr::kGCRFSig);
    cvrt::bind_variable(fr::kModule, "ITRF", b.itrf_var, fr::kITRFSig);
    cvrt::bind_variable(fr::kModule, "TEME", b.teme_var, fr::kTEMESig);
    coe::bind_atan2_asymmetric();
}

void body(PyObject* m) {
    cvrt::set_global(m, "numbers", cvrt::import("numbers"));
    cvrt::set_global(m, "numpy", cvrt::import("numpy"));
    cvrt::set_global(m, "COE_dt", cvrt::import_from("corvanthium.datamodel", "COE_dt"));
    cvrt::set_global(m, "EARTH_GM", cvrt::import_from("corvanthium.constants", "EARTH_GM"));
    cvrt::set_global(m, "EARTH_Re", cvrt::import_from("corvanthium.constants", "EARTH_Re"));
    cvrt::set_global(m, "DatetimeLike", cvrt::import_from("corvanthium.typing", "DatetimeLike"));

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
                             "- Uses a Newton-Raphson iterative solution for Kepler's equation.\n");
    def_anomaly<kMeaFromEca>(m, "Compute the mean anomaly from the eccentric anomaly.", "mea",
                             "- Accepts scalars or arrays.\n"
                             "- Uses the analytical relation: MEA = ECA - e * sin(ECA).\n");
    def_anomaly<kEcaFromTra>(m, "Compute the eccentric anomaly from the true anomaly.", "eca", nullptr);
    def_anomaly<kTraFromEca>(m, "Compute the true anomaly from the eccentric anomaly.", "tra", nullptr);
    def_anomaly<kTraFromMea>(m, "Compute the true anomaly from the mean anomaly.", "tra",
                             "- Composite function: true anomaly is computed via eccentric anomaly.\n");
    def_anomaly<kMeaFromTra>(m, "Compute the mean anomaly from the true anomaly.", "mea",
                             "- Composite function: mean anomaly is computed via eccentric anomaly.\n");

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
