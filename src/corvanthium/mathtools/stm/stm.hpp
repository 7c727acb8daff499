// Declarations of corvanthium.mathtools.stm.stm for importers: the instance layout
// of `StateTransitionMatrix`, whose size importers check when they load.
#pragma once

#include <Python.h>

namespace corvanthium::stm {

inline constexpr const char* kModule = "corvanthium.mathtools.stm.stm";

struct StateTransitionMatrixObject {
    PyObject_HEAD
    PyObject* epoch;   // Time of the N epochs of the Jacobians; Phi(t0) = I at the first
    PyObject* jac;     // N x 6 x 6 float64 system matrices A at the epochs
    double step;       // integration step [s]
    PyObject* spline;  // cubic spline of A over the offsets from the first epoch
    PyObject* nodes;   // offsets [s] of the integration nodes
    PyObject* phi;     // Phi at the nodes (M x 6 x 6)
};

}  // namespace corvanthium::stm
