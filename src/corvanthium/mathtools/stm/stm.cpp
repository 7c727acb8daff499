// corvanthium.mathtools.stm.stm: the state transition matrix of a linear
// variational equation. The layout (stm.hpp) is what other modules check when
// they load; the integration is written in Python (_stm_impl.py) and installed
// at load.
#include "cvrt/cvrt.hpp"

#include "corvanthium/mathtools/stm/stm.hpp"

namespace {

using corvanthium::stm::StateTransitionMatrixObject;
using T = StateTransitionMatrixObject;

PyMemberDef members[] = {{"_epoch", Py_T_OBJECT_EX, offsetof(T, epoch), 0, nullptr},
                         {"_jac", Py_T_OBJECT_EX, offsetof(T, jac), 0, nullptr},
                         {"_step", Py_T_DOUBLE, offsetof(T, step), 0, nullptr},
                         {"_spline", Py_T_OBJECT_EX, offsetof(T, spline), 0, nullptr},
                         {"_nodes", Py_T_OBJECT_EX, offsetof(T, nodes), 0, nullptr},
                         {"_phi", Py_T_OBJECT_EX, offsetof(T, phi), 0, nullptr},
                         {nullptr, 0, 0, 0, nullptr}};

PyType_Spec spec = {"corvanthium.mathtools.stm.stm.StateTransitionMatrix", sizeof(T), 0, cvrt::kLayoutFlags,
                    cvrt::layout_slots<members>};

void ready(PyObject* m) { cvrt::add_class(m, spec); }

void body(PyObject* m) { cvrt::install_from("corvanthium.mathtools.stm._stm_impl", m); }

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.mathtools.stm.stm",
    .doc =
        "State transition matrix Phi(t, t0) of dPhi/dt = A(t) Phi, Phi(t0) = I, from\n"
        "system matrices A given at epochs (cubic-spline interpolated between them),\n"
        "integrated by the classical fourth-order Runge-Kutta method with a fixed step.",
    .ready = ready,
    .body = body,
};

}  // namespace

CVRT_MODULE(stm, kSpec)
