// corvanthium.bodies.bodies: the Earth, the Sun and the Moon at an epoch. The
// layouts and the C method table (bodies.hpp) are what other modules bind when
// they load; positions are computed in Python (_bodies_impl.py, on pyerfa) and
// installed on the classes at load.
#include "cvrt/cvrt.hpp"

#include "corvanthium/bodies/bodies.hpp"

namespace {

using corvanthium::bodies::BodyObject;
using corvanthium::bodies::MovingBodyObject;
using corvanthium::bodies::MovingBodyVTable;

// Through the Python-level property, so that subclasses overriding `r` count.
PyObject* position(MovingBodyObject* self) {
    return cvrt::guard("position",
                       [&]() -> PyObject* { return cvrt::getattr(reinterpret_cast<PyObject*>(self), "r").release(); });
}

MovingBodyVTable moving_vtable = {position};

void prepare_moving(PyObject* self) { reinterpret_cast<MovingBodyObject*>(self)->vtab = &moving_vtable; }

PyMemberDef body_members[] = {{"_epoch", Py_T_OBJECT_EX, offsetof(BodyObject, epoch), 0, nullptr},
                              {nullptr, 0, 0, 0, nullptr}};

PyMemberDef moving_members[] = {{"_r", Py_T_OBJECT_EX, offsetof(MovingBodyObject, r), 0, nullptr},
                                {"_v", Py_T_OBJECT_EX, offsetof(MovingBodyObject, v), 0, nullptr},
                                {nullptr, 0, 0, 0, nullptr}};

constexpr unsigned kFlags = cvrt::kLayoutFlags;
// Earth adds no field, so no member table of its own.
PyType_Spec body_spec = {"corvanthium.bodies.bodies.CelestialBody", sizeof(BodyObject), 0, kFlags,
                         cvrt::layout_slots<body_members>};
PyType_Spec earth_spec = {"corvanthium.bodies.bodies.Earth", sizeof(BodyObject), 0, kFlags, cvrt::layout_slots<>};
PyType_Spec sun_spec = {"corvanthium.bodies.bodies.Sun", sizeof(MovingBodyObject), 0, kFlags,
                        cvrt::layout_slots<moving_members, prepare_moving>};
PyType_Spec moon_spec = {"corvanthium.bodies.bodies.Moon", sizeof(MovingBodyObject), 0, kFlags,
                         cvrt::layout_slots<moving_members, prepare_moving>};
void ready(PyObject* m) {
    PyTypeObject* base = cvrt::add_class(m, body_spec);
    cvrt::add_class(m, earth_spec, base);
    cvrt::add_class(m, sun_spec, base, &moving_vtable);
    cvrt::add_class(m, moon_spec, base, &moving_vtable);
}

void body(PyObject* m) { cvrt::install_from("corvanthium.bodies._bodies_impl", m); }

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.bodies.bodies",
    .doc =
        "The Earth, the Sun and the Moon at an epoch (a scalar or array Time).\n\n"
        "Sun and Moon give geometric geocentric positions r [m] and velocities v [m/s]\n"
        "in GCRF: the Sun from ERFA's epv00 (VSOP2000-fitted Earth ephemeris), the Moon\n"
        "from ERFA's moon98 (Meeus, simplified ELP). Epochs are taken as UTC and turned\n"
        "into TT, which stands in for TDB (within 2 ms). Light time, aberration and\n"
        "nutation of the apparent place are not applied.",
    .ready = ready,
    .body = body,
};

}  // namespace

CVRT_MODULE(bodies, kSpec)
