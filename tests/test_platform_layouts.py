"""The declarations headers of the bodies, single states, propagators and state
transition matrix as other modules use them: a small extension compiled against
them imports the classes with the size check, reads a COE's fields directly,
fetches the C method tables and derives a propagator that overrides the gravity
gradient while inheriting the other two slots."""

import math

import numpy as np
import pytest

from corvanthium.bodies.bodies import Moon, Sun
from corvanthium.frames.frames import TEME
from corvanthium.propagators.propagators import Propagator
from corvanthium.state.state import COE, GeoState, StateVector
from corvanthium.time.time import Time
from support import build_extension


PROBE = r"""
#include "cvrt/cvrt.hpp"
#include "corvanthium/bodies/bodies.hpp"
#include "corvanthium/mathtools/stm/stm.hpp"
#include "corvanthium/propagators/propagators.hpp"
#include "corvanthium/state/state.hpp"

namespace {
namespace pr = corvanthium::propagators;
namespace st = corvanthium::state;
namespace bo = corvanthium::bodies;

PyTypeObject* coe_type = nullptr;
PyTypeObject* propagator_type = nullptr;
PyTypeObject* derived_type = nullptr;
pr::PropagatorVTable* base_table = nullptr;
st::StateVTable* coe_table = nullptr;
bo::MovingBodyVTable* sun_table = nullptr;

// Two-body gradient with GM = 1 (the derived class's override of slot 0).
void two_body(pr::PropagatorObject*, double, const double r[3], const double*, double out[3][3]) {
    double r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2], k = 1.0 / (std::sqrt(r2) * r2 * r2);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = (3.0 * r[i] * r[j] - (i == j ? r2 : 0.0)) * k;
}
pr::PropagatorVTable derived_table;

PyObject* derived_new(PyTypeObject* cls, PyObject* args, PyObject* kw) {
    PyObject* self = propagator_type->tp_new(cls, args, kw);  // the base's allocation, our arguments
    if (self) reinterpret_cast<pr::PropagatorObject*>(self)->vtab = &derived_table;
    return self;
}
PyType_Slot derived_slots[] = {{Py_tp_new, reinterpret_cast<void*>(derived_new)}, {0, nullptr}};
PyType_Spec derived_spec = {"layout_probe.Derived", sizeof(pr::PropagatorObject), 0, Py_TPFLAGS_DEFAULT,
                            derived_slots};

PyObject* bind(PyObject* m, PyObject*) {
    try {
        using cvrt::import_type;
        for (const char* name : {"CelestialBody", "Earth"}) Py_DECREF(import_type(bo::kModule, name, sizeof(bo::BodyObject)));
        for (const char* name : {"Sun", "Moon"}) {
            PyTypeObject* t = import_type(bo::kModule, name, sizeof(bo::MovingBodyObject));
            sun_table = static_cast<bo::MovingBodyVTable*>(cvrt::fetch_vtable(t));
            Py_DECREF(t);
        }
        Py_DECREF(import_type(st::kModule, "State", sizeof(st::StateObject)));
        Py_DECREF(import_type(st::kModule, "StateVector", sizeof(st::StateVectorObject)));
        coe_type = import_type(st::kModule, "COE", sizeof(st::COEObject));
        coe_table = static_cast<st::StateVTable*>(cvrt::fetch_vtable(coe_type));
        PyTypeObject* geo = import_type(st::kModule, "GeoState", sizeof(st::GeoStateObject));
        cvrt::fetch_vtable(geo);
        Py_DECREF(geo);
        Py_DECREF(import_type(corvanthium::stm::kModule, "StateTransitionMatrix",
                              sizeof(corvanthium::stm::StateTransitionMatrixObject)));
        propagator_type = import_type(pr::kModule, "Propagator", sizeof(pr::PropagatorObject));
        base_table = static_cast<pr::PropagatorVTable*>(cvrt::fetch_vtable(propagator_type));
        derived_table = cvrt::inherit_vtable<pr::PropagatorVTable>(propagator_type);
        derived_table.gravity_gradient = two_body;
        cvrt::Ref bases(PyTuple_Pack(1, reinterpret_cast<PyObject*>(propagator_type)));
        derived_type = reinterpret_cast<PyTypeObject*>(cvrt::chk(PyType_FromSpecWithBases(&derived_spec, bases)));
        cvrt::publish_vtable(derived_type, &derived_table);
        cvrt::chk(PyModule_AddObjectRef(m, "Derived", reinterpret_cast<PyObject*>(derived_type)));
    } catch (const cvrt::Error&) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The fields of a COE read through the layout: (epoch, frame, ecc, ..., slr, GM, Re, mass).
PyObject* coe_fields(PyObject*, PyObject* obj) {
    if (!PyObject_TypeCheck(obj, coe_type)) {
        PyErr_SetString(PyExc_TypeError, "not a COE");
        return nullptr;
    }
    auto* c = reinterpret_cast<st::COEObject*>(obj);
    corvanthium::datamodel::COE_t e = st::elements(c);
    return Py_BuildValue("(OOdddddddddd)", c->base.epoch, c->base.frame, e.ecc, e.sma, e.inc, e.raa, e.arp, e.tra,
                         e.slr, c->GM, c->Re, c->mass);
}

PyObject* coe_to_sv(PyObject*, PyObject* obj) {
    return coe_table->to_sv(reinterpret_cast<st::StateObject*>(obj));
}

PyObject* body_position(PyObject*, PyObject* obj) {
    return sun_table->position(reinterpret_cast<bo::MovingBodyObject*>(obj));
}

// system_matrix(propagator, x, y, z): slot 1 of the object's own table, as a
// 36-tuple, or the pending exception.
PyObject* system_matrix(PyObject*, PyObject* args) {
    PyObject* p;
    double r[3], v[3] = {0.0, 0.0, 0.0}, out[6][6];
    if (!PyArg_ParseTuple(args, "Oddd", &p, &r[0], &r[1], &r[2])) return nullptr;
    auto* self = reinterpret_cast<pr::PropagatorObject*>(p);
    self->vtab->system_matrix(self, 0.0, r, v, out);
    if (PyErr_Occurred()) return nullptr;
    PyObject* t = PyTuple_New(36);
    for (int i = 0; i < 36; ++i) PyTuple_SET_ITEM(t, i, PyFloat_FromDouble(out[i / 6][i % 6]));
    return t;
}

PyObject* propagate(PyObject*, PyObject* args) {
    PyObject *p, *time, *state;
    if (!PyArg_ParseTuple(args, "OOO", &p, &time, &state)) return nullptr;
    auto* self = reinterpret_cast<pr::PropagatorObject*>(p);
    return self->vtab->propagate(self, time, state);
}

PyMethodDef methods[] = {{"bind", bind, METH_NOARGS, nullptr},
                         {"coe_fields", coe_fields, METH_O, nullptr},
                         {"coe_to_sv", coe_to_sv, METH_O, nullptr},
                         {"body_position", body_position, METH_O, nullptr},
                         {"system_matrix", system_matrix, METH_VARARGS, nullptr},
                         {"propagate", propagate, METH_VARARGS, nullptr},
                         {nullptr, nullptr, 0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "layout_probe", nullptr, -1, methods};
}  // namespace

PyMODINIT_FUNC PyInit_layout_probe(void) { return PyModule_Create(&def); }
"""


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    module = build_extension("layout_probe", PROBE, tmp_path_factory.mktemp("probe"))
    if module is None:
        pytest.skip("needs a C++ compiler and the source tree")
    module.bind()
    return module


EPOCH = Time("2024-05-01T12:00:00")


def test_coe_fields_read_through_the_header(probe):
    c = COE(EPOCH, frame=TEME, GM=3.0e14, Re=6.4e6, mass=12.5, ecc=0.1, sma=7.0e6, inc=0.5, raa=1.0, arp=2.0,
            tra=3.0, slr=6.93e6)
    epoch, frame, *values = probe.coe_fields(c)
    assert epoch is c.epoch and frame is TEME
    assert values == [0.1, 7.0e6, 0.5, 1.0, 2.0, 3.0, 6.93e6, 3.0e14, 6.4e6, 12.5]


def test_c_method_tables_reach_the_python_behaviour(probe):
    c = COE(EPOCH, ecc=0.0, sma=7.0e6, inc=0.0, raa=0.0, arp=0.0, tra=0.0)
    sv = probe.coe_to_sv(c)
    assert isinstance(sv, StateVector)
    np.testing.assert_allclose(sv.r, [7.0e6, 0.0, 0.0])
    sun = Sun(EPOCH)
    assert probe.body_position(sun) is sun.r
    assert probe.body_position(Moon(EPOCH)).shape == (3,)


def test_base_propagator_has_no_force_model(probe):
    with pytest.raises(NotImplementedError, match="no force model"):
        probe.system_matrix(Propagator(), 7.0e6, 0.0, 0.0)


def test_derived_table_overrides_the_gradient_and_inherits_the_system_matrix(probe):
    p = probe.Derived(1.0, GM=2.0)  # the base's allocation accepts the derived class's arguments
    assert isinstance(p, Propagator)
    a = np.array(probe.system_matrix(p, 2.0, 0.0, 0.0)).reshape(6, 6)
    want = np.zeros((6, 6))
    want[:3, 3:] = np.eye(3)
    want[3:, :3] = np.diag([2.0, -1.0, -1.0]) / 8.0
    np.testing.assert_array_equal(a, want)


def test_propagate_slot_reaches_the_subclass(probe):
    class Fixed(Propagator):
        def propagate_state(self, time, state):
            return ("propagated", time, state)

    assert probe.propagate(Fixed(), EPOCH, "s") == ("propagated", EPOCH, "s")
    with pytest.raises(NotImplementedError):
        probe.propagate(Propagator(), EPOCH, "s")


def test_geostate_and_state_vector_sizes_are_the_headers(probe):
    # bind() checked every size; a subclass in Python still works with the layout
    class Mine(GeoState):
        pass

    g = Mine(EPOCH, lon=0.0, lat=0.0, alt=0.0)
    assert math.isclose(g.to_sv().r[0], 6378137.0)
