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
#include "corvanthium/bind_groups.hpp"
#include "corvanthium/state/coe.hpp"
#include "corvanthium/state/coe_docs.hpp"
#include "corvanthium/state/coe_lanes.hpp"
#include "corvanthium/time/time.hpp"

namespace {

using corvanthium::datamodel::COE_t;
using cvrt::Ref;
using cvrt::View;
namespace coe = corvanthium::coe;
namespace docs = corvanthium::coe::docs;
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

template <lanes::Block2 lanes::Kernels::* F>
void by_kernels(const double* x, const double* y, double* out, Py_ssize_t n) {
    (g_kernels->*F)(x, y, out, n);
}

using SA = cvrt::ScalarOrArray;

// Anomalies: (anomaly, ecc), each a number or an array.
constexpr cvrt::Def kEcaFromMea{
    .sig = "eca_from_mea(mea: double | ndarray[double], ecc: double | ndarray[double]) -> double | ndarray[double]",
    .doc = docs::kEcaFromMea};
constexpr cvrt::Def kMeaFromEca{
    .sig = "mea_from_eca(eca: double | ndarray[double], ecc: double | ndarray[double]) -> double | ndarray[double]",
    .doc = docs::kMeaFromEca};
constexpr cvrt::Def kEcaFromTra{
    .sig = "eca_from_tra(tra: double | ndarray[double], ecc: double | ndarray[double]) -> double | ndarray[double]",
    .doc = docs::kEcaFromTra};
constexpr cvrt::Def kTraFromEca{
    .sig = "tra_from_eca(eca: double | ndarray[double], ecc: double | ndarray[double]) -> double | ndarray[double]",
    .doc = docs::kTraFromEca};
constexpr cvrt::Def kTraFromMea{
    .sig = "tra_from_mea(mea: double | ndarray[double], ecc: double | ndarray[double]) -> double | ndarray[double]",
    .doc = docs::kTraFromMea};
constexpr cvrt::Def kMeaFromTra{
    .sig = "mea_from_tra(tra: double | ndarray[double], ecc: double | ndarray[double]) -> double | ndarray[double]",
    .doc = docs::kMeaFromTra};

constexpr SA kEcaFromMeaKernels{.kernel = c_eca_from_mea, .block = by_kernels<&lanes::Kernels::eca_from_mea>};
constexpr SA kMeaFromEcaKernels{.kernel = coe::c_mea_from_eca, .block = by_kernels<&lanes::Kernels::mea_from_eca>};
constexpr SA kEcaFromTraKernels{.kernel = coe::c_eca_from_tra, .block = by_kernels<&lanes::Kernels::eca_from_tra>};
constexpr SA kTraFromEcaKernels{.kernel = coe::c_tra_from_eca, .block = by_kernels<&lanes::Kernels::tra_from_eca>};
constexpr SA kTraFromMeaKernels{.kernel = coe::c_tra_from_mea, .block = by_kernels<&lanes::Kernels::tra_from_mea>};
constexpr SA kMeaFromTraKernels{.kernel = coe::c_mea_from_tra, .block = by_kernels<&lanes::Kernels::mea_from_tra>};

// Periods: a number or an array, with one GM.
constexpr cvrt::Def kOrpFromSma{
    .sig = "orp_from_sma(sma: double | ndarray[double], GM: double = EARTH_GM) -> double | ndarray[double]",
    .doc = docs::kOrpFromSma};
constexpr cvrt::Def kSmaFromOrp{
    .sig = "sma_from_orp(orp: double | ndarray[double], GM: double = EARTH_GM) -> double | ndarray[double]",
    .doc = docs::kSmaFromOrp};
constexpr cvrt::Def kMnmFromSma{
    .sig = "mnm_from_sma(sma: double | ndarray[double], GM: double = EARTH_GM) -> double | ndarray[double]",
    .doc = docs::kMnmFromSma};
constexpr cvrt::Def kSmaFromMnm{
    .sig = "sma_from_mnm(mnm: double | ndarray[double], GM: double = EARTH_GM) -> double | ndarray[double]",
    .doc = docs::kSmaFromMnm};

constexpr SA kOrpFromSmaKernels{.kernel = coe::c_orp_from_sma};
constexpr SA kSmaFromOrpKernels{.kernel = coe::c_sma_from_orp};
constexpr SA kMnmFromSmaKernels{.kernel = coe::c_mnm_from_sma};
constexpr SA kSmaFromMnmKernels{.kernel = coe::c_sma_from_mnm};

// ---------------------------------------------------------------------------
// coe_from_sv, sv_from_coe

// With assertions disabled, the shapes are still checked where the loop would
// otherwise read past a row or past the last row of v.
void require_readable_states(PyObject* r, PyObject* v) {
    Ref rs = cvrt::getattr(r, "shape");
    Ref vs = cvrt::getattr(v, "shape");
    bool ok = false;
    if (PyTuple_Check(rs.get()) && PyTuple_Check(vs.get()) && PyTuple_GET_SIZE(rs.get()) == 2 &&
        PyTuple_GET_SIZE(vs.get()) == 2) {
        Py_ssize_t r0 = cvrt::as_ssize(PyTuple_GET_ITEM(rs.get(), 0)),
                   r1 = cvrt::as_ssize(PyTuple_GET_ITEM(rs.get(), 1));
        Py_ssize_t v0 = cvrt::as_ssize(PyTuple_GET_ITEM(vs.get(), 0)),
                   v1 = cvrt::as_ssize(PyTuple_GET_ITEM(vs.get(), 1));
        ok = v0 >= r0 && r1 >= 3 && v1 >= 3;
    }
    if (!ok) {
        PyErr_Format(PyExc_ValueError, "coe_from_sv() needs r and v of shape (N, 3) or (3,), got shapes %R and %R",
                     rs.get(), vs.get());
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

constexpr cvrt::Def kCoeFromSv{
    .sig = "coe_from_sv(r: ndarray[double], v: ndarray[double], double GM: float = EARTH_GM) -> ndarray[COE_dt]",
    .doc = docs::kCoeFromSv};

Ref coe_from_sv(cvrt::Args& a) {
    const double GM = cvrt::as_double(a.value(2));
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

constexpr cvrt::Def kSvFromCoe{
    .sig = "sv_from_coe(coe: ndarray[COE_dt], double GM: float = EARTH_GM) -> tuple[ndarray[double], 2]",
    .doc = docs::kSvFromCoe};

Ref sv_from_coe(cvrt::Args& a) {
    const double GM = cvrt::as_double(a.value(1));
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
// Start-up

void publish(PyObject* m) {
    coe::c_eca_from_mea_fn() = &c_eca_from_mea;  // the inline kernels here call the solver directly
    cvrt::publish_function(m, "c_eca_from_mea", &c_eca_from_mea, coe::kEcaFromMeaSig);
    cvrt::publish_function(m, "c_coe_from_sv", &c_coe_from_sv, coe::kCoeFromSvSig);
    cvrt::publish_function(m, "c_sv_from_coe", &c_sv_from_coe, coe::kSvFromCoeSig);
}

// Everything the declarations used here declare must exist, used or not.
corvanthium::bind_groups::Bound g_bound;

void bind(PyObject*) {
    namespace bg = corvanthium::bind_groups;
    cvrt::import_numpy_types();
    bg::bind_time(g_bound);
    bg::bind_ellipsoid(g_bound);
    bg::bind_frames(g_bound);
    bg::bind_variables(g_bound);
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

    cvrt::def_scalar_or_array<kOrpFromSma, kOrpFromSmaKernels>(m);
    cvrt::def_scalar_or_array<kSmaFromOrp, kSmaFromOrpKernels>(m);
    cvrt::def_scalar_or_array<kMnmFromSma, kMnmFromSmaKernels>(m);
    cvrt::def_scalar_or_array<kSmaFromMnm, kSmaFromMnmKernels>(m);
    cvrt::def_scalar_or_array<kEcaFromMea, kEcaFromMeaKernels>(m);
    cvrt::def_scalar_or_array<kMeaFromEca, kMeaFromEcaKernels>(m);
    cvrt::def_scalar_or_array<kEcaFromTra, kEcaFromTraKernels>(m);
    cvrt::def_scalar_or_array<kTraFromEca, kTraFromEcaKernels>(m);
    cvrt::def_scalar_or_array<kTraFromMea, kTraFromMeaKernels>(m);
    cvrt::def_scalar_or_array<kMeaFromTra, kMeaFromTraKernels>(m);
    // GM is a C double here: its default is held as a float, converted at load.
    cvrt::def_function<kCoeFromSv, coe_from_sv>(m);
    cvrt::def_function<kSvFromCoe, sv_from_coe>(m);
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
