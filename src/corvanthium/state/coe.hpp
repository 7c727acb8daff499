// Declarations of corvanthium.state.coe for importers: the C entries the module
// publishes, and the inline anomaly and period kernels that importers compile in.
//
// The anomaly kernels fold angles through numaux's `atan2_asymmetric` and
// `c_tra_from_mea` solves Kepler's equation through `c_eca_from_mea`; both are
// reached through pointers that every module compiling these kernels binds at
// load (`bind_atan2_asymmetric()`, `bind_c_eca_from_mea()`). The pointers are
// function-local statics of inline functions: with hidden visibility each
// module's shared library has its own copy, as for the runtime's own state.
//
// Kernel conventions: two doubles in, one double out, callable without the
// interpreter lock. -1.0 is the error value: a caller that gets exactly -1.0 tests
// whether an exception is pending (-1.0 is also an ordinary result).
#pragma once

#include <cmath>

#include "cvrt/capi.hpp"
#include "../datamodel/structured.hpp"
#include "../mathtools/numaux/numaux.hpp"

namespace corvanthium::coe {

inline constexpr const char* kModule = "corvanthium.state.coe";

// ---------------------------------------------------------------------------
// C entries published in __pyx_capi__, in this order.

// Eccentric anomaly from mean anomaly and eccentricity (Kepler's equation). No
// error value: callers through the entry test for a pending exception after each
// call.
using c_eca_from_mea_t = double(double, double);
// Position [m], velocity [m/s], GM [m^3/s^2] -> element record.
using c_coe_from_sv_t = void(double*, double*, double, datamodel::COE_t*);
// Element record (by value), GM -> position, velocity.
using c_sv_from_coe_t = void(datamodel::COE_t, double, double*, double*);

inline constexpr const char* kEcaFromMeaSig = "double (double const , double const )";
inline constexpr const char* kCoeFromSvSig =
    "void (double *, double *, double const , struct __pyx_t_11corvanthium_9datamodel_10structured_COE_t *)";
inline constexpr const char* kSvFromCoeSig =
    "void (struct __pyx_t_11corvanthium_9datamodel_10structured_COE_t const , double const , double *, double *)";

// ---------------------------------------------------------------------------
// Entries the inline kernels call, one copy per module.

inline numaux::atan2_asymmetric_t*& atan2_asymmetric_fn() {
    static numaux::atan2_asymmetric_t* f = nullptr;
    return f;
}

inline c_eca_from_mea_t*& c_eca_from_mea_fn() {
    static c_eca_from_mea_t* f = nullptr;
    return f;
}

// For a module's bind step. The orbital-elements module itself binds only the
// fold and points `c_eca_from_mea_fn()` at its own solver.
inline void bind_atan2_asymmetric() {
    cvrt::bind_function(numaux::kModule, "atan2_asymmetric", atan2_asymmetric_fn(), numaux::kAtan2AsymmetricSig);
}

inline void bind_c_eca_from_mea() {
    cvrt::bind_function(kModule, "c_eca_from_mea", c_eca_from_mea_fn(), kEcaFromMeaSig);
}

namespace detail {

// Whether an exception is pending, from any thread: the interpreter lock is
// taken for the test alone.
inline bool exception_pending() {
    PyGILState_STATE gil = PyGILState_Ensure();
    bool pending = PyErr_Occurred() != nullptr;
    PyGILState_Release(gil);
    return pending;
}

// Passes a pending exception on with a traceback entry naming the kernel and
// its source, by default this file.
[[gnu::cold, gnu::noinline]] inline double fail(const char* qualname, int line, const char* file = __FILE__) {
    PyGILState_STATE gil = PyGILState_Ensure();
    cvrt::add_traceback(qualname, line, file);
    PyGILState_Release(gil);
    return -1.0;
}

// The arithmetic of the two folding kernels, without the pending-exception
// test, for loops that hold the lock and test after each element themselves.
inline double eca_from_tra(double tra, double ecc, numaux::atan2_asymmetric_t* fold) {
    double y = std::sin(tra) * std::sqrt(1.0 - ecc * ecc);  // 1 - e*e, not (1 - e)(1 + e)
    double x = std::cos(tra) + ecc;
    return fold(y, x);
}

inline double tra_from_eca(double eca, double ecc, numaux::atan2_asymmetric_t* fold) {
    double x = std::cos(eca) - ecc;
    double y = std::sin(eca) * std::sqrt(1.0 - ecc * ecc);
    return fold(y, x);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Anomaly kernels. Angles in radians; built for 0 <= ecc < 1, where |ecc| > 1
// gives NaN from the square root rather than an error.

// Mean anomaly from eccentric anomaly, not folded. Never fails.
inline double c_mea_from_eca(double eca, double ecc) { return eca - (std::sin(eca) * ecc); }

// Eccentric anomaly from true anomaly, in [0, 2*pi].
inline double c_eca_from_tra(double tra, double ecc) {
    double eca = detail::eca_from_tra(tra, ecc, atan2_asymmetric_fn());
    if (detail::exception_pending()) return detail::fail("corvanthium.state.coe.c_eca_from_tra", __LINE__);
    return eca;
}

// True anomaly from eccentric anomaly, in [0, 2*pi].
inline double c_tra_from_eca(double eca, double ecc) {
    double tra = detail::tra_from_eca(eca, ecc, atan2_asymmetric_fn());
    if (detail::exception_pending()) return detail::fail("corvanthium.state.coe.c_tra_from_eca", __LINE__);
    return tra;
}

// True anomaly from mean anomaly of any size and sign, in [0, 2*pi].
inline double c_tra_from_mea(double mea, double ecc) {
    double eca = c_eca_from_mea_fn()(mea, ecc);
    if (detail::exception_pending()) return detail::fail("corvanthium.state.coe.c_tra_from_mea", __LINE__);
    double tra = c_tra_from_eca(eca, ecc);
    if (tra == -1.0 && detail::exception_pending())
        return detail::fail("corvanthium.state.coe.c_tra_from_mea", __LINE__);
    return tra;
}

// Mean anomaly from true anomaly; in [0, 2*pi] for 0 <= ecc < 1.
inline double c_mea_from_tra(double tra, double ecc) {
    double eca = c_eca_from_tra(tra, ecc);
    if (eca == -1.0 && detail::exception_pending())
        return detail::fail("corvanthium.state.coe.c_mea_from_tra", __LINE__);
    double mea = c_mea_from_eca(eca, ecc);
    if (mea == -1.0 && detail::exception_pending())
        return detail::fail("corvanthium.state.coe.c_mea_from_tra", __LINE__);
    return mea;
}

// ---------------------------------------------------------------------------
// Period kernels: sma [m], orp [s], mnm [rad/s], GM [m^3/s^2]. Plain IEEE
// arithmetic in the order written; never fail.

inline double c_orp_from_sma(double sma, double GM) { return (sma * 6.283185307179586) * std::sqrt(sma / GM); }

// Divides by 2*pi after each multiplication by the period rather than squaring it.
inline double c_sma_from_orp(double orp, double GM) {
    return std::cbrt((((GM * orp) / 6.283185307179586) * orp) / 6.283185307179586);
}

inline double c_mnm_from_sma(double sma, double GM) { return std::sqrt(GM / sma) / sma; }

inline double c_sma_from_mnm(double mnm, double GM) { return std::cbrt((GM / mnm) / mnm); }

}  // namespace corvanthium::coe
