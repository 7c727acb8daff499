// corvanthium.state.state: single states of an orbiting object (state vector,
// classical elements, geodetic state). The layouts and the C method table
// (state.hpp) are what other modules bind when they load; construction and
// conversions are written in Python (_state_impl.py) and installed at load.
#include "cvrt/cvrt.hpp"

#include "corvanthium/state/state.hpp"

namespace {

namespace st = corvanthium::state;

// Bridges a C call to the Python method called name. The lookup is by name on the object at each
// call, so a Python subclass that overrides the method is honoured, and the method need not exist
// until the first call.
PyObject* call_method(st::StateObject* self, const char* name, const char* qualname) {
    return cvrt::guard(qualname, [&]() -> PyObject* {
        cvrt::Ref n = cvrt::py_str(name);
        PyObject* argv[] = {reinterpret_cast<PyObject*>(self)};
        // The count 1 covers self, which sits in argv[0]; there are no other arguments and no
        // keyword names. The offset flag lets the callee temporarily overwrite argv[0], which is
        // fine because argv is a local array.
        return cvrt::chk(PyObject_VectorcallMethod(n, argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    });
}

PyObject* to_sv(st::StateObject* self) { return call_method(self, "to_sv", "State.to_sv"); }
PyObject* to_coe(st::StateObject* self) { return call_method(self, "to_coe", "State.to_coe"); }

// One table serves every type that uses it, since its entries dispatch by name rather than by
// concrete type. The initialisers are positional, so their order must match the fields of
// StateVTable.
st::StateVTable state_vtable = {to_sv, to_coe};

// Stores the table pointer in the instance itself, so C code holding a COE can call through vtab
// without a Python attribute lookup.
void prepare_coe(PyObject* self) { reinterpret_cast<st::COEObject*>(self)->vtab = &state_vtable; }
void prepare_geo(PyObject* self) { reinterpret_cast<st::GeoStateObject*>(self)->vtab = &state_vtable; }

// Exposes field f as a writable attribute with a leading underscore, so epoch becomes _epoch.
// Reading a slot that is still null raises AttributeError instead of returning None.
#define CV_OBJ(T, f) {"_" #f, Py_T_OBJECT_EX, offsetof(T, f), 0, nullptr}
#define CV_DBL(T, f) {"_" #f, Py_T_DOUBLE, offsetof(T, f), 0, nullptr}
// CPython walks a member list until it meets a null name, so each array below must end with this
// entry.
constexpr PyMemberDef kEnd = {nullptr, 0, 0, 0, nullptr};

PyMemberDef state_members[] = {CV_OBJ(st::StateObject, epoch), CV_OBJ(st::StateObject, frame), kEnd};
PyMemberDef sv_members[] = {CV_OBJ(st::StateVectorObject, r), CV_OBJ(st::StateVectorObject, v),
                            CV_DBL(st::StateVectorObject, mass), kEnd};
// These are raw doubles: assigning _sma or _ecc from Python does not recompute _slr, so code that
// changes one must keep the others consistent.
PyMemberDef coe_members[] = {CV_DBL(st::COEObject, ecc),
                             CV_DBL(st::COEObject, sma),
                             CV_DBL(st::COEObject, inc),
                             CV_DBL(st::COEObject, raa),
                             CV_DBL(st::COEObject, arp),
                             CV_DBL(st::COEObject, tra),
                             CV_DBL(st::COEObject, slr),
                             CV_DBL(st::COEObject, GM),
                             CV_DBL(st::COEObject, Re),
                             CV_DBL(st::COEObject, mass),
                             kEnd};
PyMemberDef geo_members[] = {
    CV_DBL(st::GeoStateObject, lon),     CV_DBL(st::GeoStateObject, lat),     CV_DBL(st::GeoStateObject, alt),
    CV_DBL(st::GeoStateObject, lon_dot), CV_DBL(st::GeoStateObject, lat_dot), CV_DBL(st::GeoStateObject, alt_dot),
    CV_DBL(st::GeoStateObject, mass),    CV_OBJ(st::GeoStateObject, ell),     kEnd};
#undef CV_OBJ
#undef CV_DBL

PyType_Spec state_spec = {"corvanthium.state.state.State", sizeof(st::StateObject), 0, cvrt::kLayoutFlags,
                          cvrt::layout_slots<state_members>};
PyType_Spec sv_spec = {"corvanthium.state.state.StateVector", sizeof(st::StateVectorObject), 0, cvrt::kLayoutFlags,
                       cvrt::layout_slots<sv_members>};
PyType_Spec coe_spec = {"corvanthium.state.state.COE", sizeof(st::COEObject), 0, cvrt::kLayoutFlags,
                        cvrt::layout_slots<coe_members, prepare_coe>};
PyType_Spec geo_spec = {"corvanthium.state.state.GeoState", sizeof(st::GeoStateObject), 0, cvrt::kLayoutFlags,
                        cvrt::layout_slots<geo_members, prepare_geo>};

// State is created first because the other three types need it as their base and inherit _epoch
// and _frame from it.
void ready(PyObject* m) {
    PyTypeObject* base = cvrt::add_class(m, state_spec);
    cvrt::add_class(m, sv_spec, base);
    cvrt::add_class(m, coe_spec, base, &state_vtable);
    cvrt::add_class(m, geo_spec, base, &state_vtable);
}

void body(PyObject* m) { cvrt::install_from("corvanthium.state._state_impl", m); }

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.state.state",
    .doc =
        "Single states of an orbiting object at one epoch: StateVector (position and\n"
        "velocity), COE (classical orbital elements with their GM and reference radius)\n"
        "and GeoState (geodetic coordinates and rates on an ellipsoid), all built on\n"
        "State. Conversions go through corvanthium.state.coe and the ellipsoids; no\n"
        "perturbations, covariances or time scales other than UTC are modelled.",
    .ready = ready,
    .body = body,
};

}  // namespace

CVRT_MODULE(state, kSpec)
