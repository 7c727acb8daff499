// Declarations of corvanthium.propagators.propagators for importers: the instance
// layout of `Propagator` (object header and C method table pointer, sizes checked
// when importers load) and its three-slot C method table, which derived classes
// copy and override.
#pragma once

#include <Python.h>

namespace corvanthium::propagators {

inline constexpr const char* kModule = "corvanthium.propagators.propagators";

struct PropagatorObject;

// Slots 0 and 1 cannot fail by their value: callers hold the interpreter lock and
// test for a pending exception after the call.
struct PropagatorVTable {
    // Gravity gradient d(acceleration)/d(position) [1/s^2] at the time offset t
    // [s] and the state (r [m], v [m/s]), written into out (row-major, symmetric
    // for conservative fields). The base has no force model: NaN and
    // NotImplementedError.
    void (*gravity_gradient)(PropagatorObject* self, double t, const double r[3], const double v[3], double out[3][3]);
    // System matrix df/dx = [[0, I], [G, 0]] of dx/dt = f(x), x = [r, v], with G from
    // slot 0 of self's table (so an override of slot 0 counts).
    void (*system_matrix)(PropagatorObject* self, double t, const double r[3], const double v[3], double out[6][6]);
    // Propagation of `state` over the Time `time`: what the Python-level
    // `propagate(time, state)` returns (a new reference), or NULL with an
    // exception set.
    PyObject* (*propagate)(PropagatorObject* self, PyObject* time, PyObject* state);
};

struct PropagatorObject {
    PyObject_HEAD
    PropagatorVTable* vtab;
};

}  // namespace corvanthium::propagators
