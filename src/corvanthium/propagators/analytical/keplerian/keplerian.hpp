// Declarations of corvanthium.propagators.analytical.keplerian.keplerian for
// importers: the instance layout of `Keplerian` (its size is checked when
// importers load) and its C method table, published as `__pyx_vtable__` in the
// class dictionary. The table starts with the three slots of `Propagator`'s
// table (slot 0 overridden by the two-body gravity gradient, slots 1 and 2
// inherited) and adds three of its own.
#pragma once

#include <Python.h>

#include "cvrt/view.hpp"
#include "../../propagators.hpp"
#include "../../../state/state.hpp"
#include "../../../time/time.hpp"

namespace corvanthium::keplerian {

inline constexpr const char* kModule = "corvanthium.propagators.analytical.keplerian.keplerian";

struct KeplerianObject {
    propagators::PropagatorObject base;  // header + C method table pointer
    double GM;                           // gravitational parameter [m^3/s^2], read-only
};

// Slot 0 (`gravity_gradient`) reads only r and GM: G = GM/|r|^5 (3 r r^T - |r|^2 I).
// Slots 3 to 5 are called by the class's own methods through the instance's table.
struct KeplerianVTable : propagators::PropagatorVTable {
    // True anomalies [rad, in [0, 2*pi)] at the time offsets `dt` [s] from the
    // epoch of the initial true anomaly `tra0`, for the eccentricity `ecc` and the
    // mean motion `mnm` [rad/s]: a new 1-D double view, or an empty view with an
    // exception set.
    cvrt::Slice (*propagate_tra)(KeplerianObject* self, cvrt::Slice dt, double tra0, double ecc, double mnm);
    // The elements `coe0` propagated to the epochs of `time`: a new
    // `COEEphemeris` carrying self's GM, or NULL with an exception set.
    PyObject* (*c_propagate_state)(KeplerianObject* self, time::TimeObject* time, state::COEObject* coe0);
    // System matrix A = [[0, I], [G(r), 0]] (row-major) at the position r [m].
    // Cannot fail.
    void (*c_jacobian)(KeplerianObject* self, const double r[3], double out[6][6]);
};

}  // namespace corvanthium::keplerian
