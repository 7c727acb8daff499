// corvanthium.propagators.propagators: the propagator base class `Propagator`
// (layout and C method table in propagators.hpp, bound by derived classes of
// other modules) and the SGP4 propagator, written in Python
// (_propagators_impl.py) on the `sgp4` package.
#include <cmath>
#include <limits>

#include "cvrt/cvrt.hpp"

#include "corvanthium/propagators/propagators.hpp"

namespace {

namespace pr = corvanthium::propagators;
using pr::PropagatorObject;

// A void slot has no return value to signal failure, so the exception tells the caller and the
// NaNs keep an unset matrix from passing for a result.
void gravity_gradient(PropagatorObject*, double, const double*, const double*, double out[3][3]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = std::numeric_limits<double>::quiet_NaN();
    PyErr_SetString(PyExc_NotImplementedError, "Propagator has no force model");
}

void system_matrix(PropagatorObject* self, double t, const double r[3], const double v[3], double out[6][6]) {
    double g[3][3];
    // No early return on failure: with the base's slot 0 the NaNs land in the lower-left block and
    // the exception stays pending for the caller to test.
    self->vtab->gravity_gradient(self, t, r, v, g);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) out[i][j] = 0.0;
    for (int i = 0; i < 3; ++i) {
        // Rows 0 to 2 stand for dr/dt = v, rows 3 to 5 for the acceleration: out[0][3] is 1, and
        // out[4][2] is g[1][2], the change of the y acceleration with z. The lower-right block
        // stays zero, so velocity-dependent acceleration does not enter.
        out[i][i + 3] = 1.0;
        for (int j = 0; j < 3; ++j) out[i + 3][j] = g[i][j];
    }
}

// Through the Python-level method, so that every subclass's propagation is reached.
PyObject* propagate(PropagatorObject* self, PyObject* time, PyObject* state) {
    return cvrt::guard("Propagator.propagate", [&]() -> PyObject* {
        cvrt::Ref name = cvrt::py_str("propagate");
        PyObject* argv[] = {reinterpret_cast<PyObject*>(self), time, state};
        // The count of 3 includes self; the flag lets the call change argv[0] for its duration.
        return cvrt::chk(PyObject_VectorcallMethod(name, argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    });
}

pr::PropagatorVTable vtable = {gravity_gradient, system_matrix, propagate};

// Allocation takes any arguments: derived classes hand theirs on and parse them
// themselves.
PyObject* propagator_new(PyTypeObject* cls, PyObject*, PyObject*) {
    PyObject* self = cls->tp_alloc(cls, 0);
    // tp_alloc zeroes the memory, so without this line the first slot call would go through a null
    // table.
    if (self) reinterpret_cast<PropagatorObject*>(self)->vtab = &vtable;
    return self;
}

void propagator_dealloc(PyObject* self) {
    // An instance of a heap type owns a reference to it. The type is read before the memory goes
    // and released last, because tp_free is still read from it.
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(propagator_new)},
                       {Py_tp_dealloc, reinterpret_cast<void*>(propagator_dealloc)},
                       {0, nullptr}};

PyType_Spec spec = {"corvanthium.propagators.propagators.Propagator", sizeof(PropagatorObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};

void ready(PyObject* m) { cvrt::add_class(m, spec, nullptr, &vtable); }

void body(PyObject* m) { cvrt::install_from("corvanthium.propagators._propagators_impl", m); }

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.propagators.propagators",
    .doc =
        "The propagator base class Propagator and the SGP4 propagator.\n\n"
        "Propagator.propagate(time, state) reaches the subclass's propagate_state;\n"
        "jacobian(eph) gives the system matrices of its equations of motion along an\n"
        "ephemeris. SGP4 wraps the sgp4 package (WGS72 constants, epochs as UTC) and\n"
        "returns TEME state-vector ephemerides; its Jacobian is that of two-body motion\n"
        "with J2 (WGS72), not of the full SGP4 theory.",
    .ready = ready,
    .body = body,
};

}  // namespace

CVRT_MODULE(propagators, kSpec)
