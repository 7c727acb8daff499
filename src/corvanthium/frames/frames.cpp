// corvanthium.frames.frames: the reference frames GCRF, ITRF, TEME and local
// East-North-Up frames. Their layouts and C method table (frames.hpp) are what
// other modules bind when they load; the transformations themselves are written
// in Python (_frames_impl.py, on pyerfa) and installed on the classes at load.
#include "cvrt/cvrt.hpp"

#include "corvanthium/frames/frames.hpp"
#include "corvanthium/mathtools/ellipsoid/ellipsoid.hpp"

namespace {

using cvrt::Ref;
using corvanthium::ellipsoid::EllipsoidObject;
using corvanthium::frames::ENUObject;
using corvanthium::frames::FrameObject;
using corvanthium::frames::FrameVTable;
using corvanthium::frames::NamedFrameObject;

namespace ell = corvanthium::ellipsoid;

// The frame objects the C variables point to (set when the module body runs).
NamedFrameObject* GCRF = nullptr;
NamedFrameObject* ITRF = nullptr;
NamedFrameObject* TEME = nullptr;

PyTypeObject* frame_type = nullptr;
PyTypeObject* gcrf_type = nullptr;
PyTypeObject* itrf_type = nullptr;
PyTypeObject* teme_type = nullptr;
PyTypeObject* enu_type = nullptr;
PyTypeObject* ellipsoid_type = nullptr;
EllipsoidObject** wgs84 = nullptr;

// The C method goes through the Python-level method, looked up on the object, so
// that subclasses overriding `transform_to` are honoured from C as well.
PyObject* c_transform_to(FrameObject* self, PyObject* target, PyObject* epoch, PyObject* r, PyObject* v) {
    return cvrt::guard("Frame.transform_to", (PyObject*)nullptr, [&]() -> PyObject* {
        Ref name = cvrt::py_str("transform_to");
        PyObject* argv[] = {reinterpret_cast<PyObject*>(self), target, epoch, r, v};
        return cvrt::chk(PyObject_VectorcallMethod(name, argv, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    });
}

FrameVTable frame_vtable = {c_transform_to};

// ---------------------------------------------------------------------------
// Object life cycle.

int frame_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<FrameObject*>(self)->name);
    return 0;
}

int frame_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<FrameObject*>(self)->name);
    return 0;
}

// Frame(name=None): a frame named `name` (or by its class name). Subclasses
// outside this module define their own frames this way.
PyObject* frame_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return cvrt::guard("Frame.__new__", (PyObject*)nullptr, [&]() -> PyObject* {
        static const char* kw[] = {"name", nullptr};
        PyObject* name = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|U:Frame", const_cast<char**>(kw), &name))
            cvrt::raise_here();
        Ref fallback = Ref::borrow(name);  // held through the allocation
        if (!name) {
            fallback = cvrt::getattr(reinterpret_cast<PyObject*>(cls), "__name__");
            name = fallback.get();
        }
        PyObject* self = cvrt::chk(cls->tp_alloc(cls, 0));
        reinterpret_cast<FrameObject*>(self)->name = Py_NewRef(name);
        return self;
    });
}

// _GCRF(), _ITRF(), _TEME(): the one frame object of the class (its subclasses
// get new objects).
NamedFrameObject** singleton_of(PyTypeObject* cls) {
    if (cls == gcrf_type) return &GCRF;
    if (cls == itrf_type) return &ITRF;
    if (cls == teme_type) return &TEME;
    return nullptr;
}

PyObject* make_named(PyTypeObject* cls, const char* name) {
    PyObject* self = cvrt::chk(cls->tp_alloc(cls, 0));
    auto* f = reinterpret_cast<NamedFrameObject*>(self);
    f->vtab = &frame_vtable;
    f->base.name = PyUnicode_FromString(name);
    if (!f->base.name) {
        Py_DECREF(self);
        cvrt::raise_here();
    }
    return self;
}

const char* named_frame_name(PyTypeObject* cls) {
    for (PyTypeObject* t = cls; t; t = t->tp_base) {
        if (t == gcrf_type) return "GCRF";
        if (t == itrf_type) return "ITRF";
        if (t == teme_type) return "TEME";
    }
    return "?";
}

PyObject* named_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return cvrt::guard("_Frame.__new__", (PyObject*)nullptr, [&]() -> PyObject* {
        if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs)))
            cvrt::raise(PyExc_TypeError, "the named frames take no arguments");
        NamedFrameObject** one = singleton_of(cls);
        if (one && *one) return Py_NewRef(reinterpret_cast<PyObject*>(*one));
        return make_named(cls, named_frame_name(cls));
    });
}

// ENU ---------------------------------------------------------------------------

int enu_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* e = reinterpret_cast<ENUObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(e->base.name);
    Py_VISIT(e->ellipsoid);
    Py_VISIT(e->origin);
    Py_VISIT(e->dict);
    return 0;
}

int enu_clear(PyObject* self) {
    auto* e = reinterpret_cast<ENUObject*>(self);
    Py_CLEAR(e->base.name);
    Py_CLEAR(e->ellipsoid);
    Py_CLEAR(e->origin);
    Py_CLEAR(e->dict);
    return 0;
}

// ENU(lon, lat, alt=0.0, ell=WGS84): the local frame at a geodetic point (rad, rad,
// m) of the ellipsoid; its origin is the point's ITRF position.
PyObject* enu_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return cvrt::guard("ENU.__new__", (PyObject*)nullptr, [&]() -> PyObject* {
        static const char* kw[] = {"lon", "lat", "alt", "ell", nullptr};
        double geo[3] = {0.0, 0.0, 0.0};
        PyObject* e = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dd|dO:ENU", const_cast<char**>(kw), &geo[0], &geo[1],
                                         &geo[2], &e))
            cvrt::raise_here();
        if (e == Py_None) e = reinterpret_cast<PyObject*>(*wgs84);
        Ref held = Ref::borrow(e);  // the call's keyword dict may change while Python runs below
        cvrt::arg_type_test(e, ellipsoid_type, false, "ell", false);
        auto* eo = reinterpret_cast<EllipsoidObject*>(e);
        double xyz[3];
        eo->vtab->cartesian_from_geodetic(eo, geo, xyz);
        Ref numpy = cvrt::import("numpy");
        Ref origin(Py_BuildValue("[ddd]", xyz[0], xyz[1], xyz[2]));
        origin = cvrt::call(cvrt::getattr(numpy, "array"), origin.get());
        PyObject* self = cvrt::chk(cls->tp_alloc(cls, 0));
        auto* o = reinterpret_cast<ENUObject*>(self);
        o->vtab = &frame_vtable;
        o->base.name = PyUnicode_FromString("ENU");
        o->lon = geo[0];
        o->lat = geo[1];
        o->alt = geo[2];
        o->ellipsoid = Py_NewRef(e);
        o->origin = origin.release();
        if (!o->base.name) {
            Py_DECREF(self);
            cvrt::raise_here();
        }
        return self;
    });
}

// ---------------------------------------------------------------------------
// Classes.

PyMemberDef frame_members[] = {{"name", Py_T_OBJECT_EX, offsetof(FrameObject, name), Py_READONLY, nullptr},
                               {nullptr, 0, 0, 0, nullptr}};

PyType_Slot frame_slots[] = {{Py_tp_new, reinterpret_cast<void*>(frame_new)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(&cvrt::gc_dealloc<frame_clear>)},
                             {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse)},
                             {Py_tp_clear, reinterpret_cast<void*>(frame_clear)},
                             {Py_tp_members, frame_members},
                             {0, nullptr}};

constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

PyType_Spec frame_spec = {"corvanthium.frames.frames.Frame", sizeof(FrameObject), 0, kFlags, frame_slots};

PyType_Slot named_slots[] = {{Py_tp_new, reinterpret_cast<void*>(named_new)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(&cvrt::gc_dealloc<frame_clear>)},
                             {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse)},
                             {Py_tp_clear, reinterpret_cast<void*>(frame_clear)},
                             {0, nullptr}};

PyType_Spec gcrf_spec = {"corvanthium.frames.frames._GCRF", sizeof(NamedFrameObject), 0, kFlags, named_slots};
PyType_Spec itrf_spec = {"corvanthium.frames.frames._ITRF", sizeof(NamedFrameObject), 0, kFlags, named_slots};
PyType_Spec teme_spec = {"corvanthium.frames.frames._TEME", sizeof(NamedFrameObject), 0, kFlags, named_slots};

PyMemberDef enu_members[] = {
    {"lon", Py_T_DOUBLE, offsetof(ENUObject, lon), Py_READONLY, nullptr},
    {"lat", Py_T_DOUBLE, offsetof(ENUObject, lat), Py_READONLY, nullptr},
    {"alt", Py_T_DOUBLE, offsetof(ENUObject, alt), Py_READONLY, nullptr},
    {"ell", Py_T_OBJECT_EX, offsetof(ENUObject, ellipsoid), Py_READONLY, nullptr},
    {"origin", Py_T_OBJECT_EX, offsetof(ENUObject, origin), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(ENUObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(ENUObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot enu_slots[] = {{Py_tp_new, reinterpret_cast<void*>(enu_new)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(&cvrt::gc_dealloc<enu_clear>)},
                           {Py_tp_traverse, reinterpret_cast<void*>(enu_traverse)},
                           {Py_tp_clear, reinterpret_cast<void*>(enu_clear)},
                           {Py_tp_members, enu_members},
                           {0, nullptr}};

PyType_Spec enu_spec = {"corvanthium.frames.frames.ENU", sizeof(ENUObject), 0, kFlags, enu_slots};

void publish(PyObject* m) {
    namespace fr = corvanthium::frames;
    cvrt::publish_variable(m, "GCRF", &GCRF, fr::kGCRFSig);
    cvrt::publish_variable(m, "ITRF", &ITRF, fr::kITRFSig);
    cvrt::publish_variable(m, "TEME", &TEME, fr::kTEMESig);
}

void ready(PyObject* m) {
    frame_type = cvrt::make_class(m, frame_spec);
    gcrf_type = cvrt::make_class(m, gcrf_spec, frame_type);
    itrf_type = cvrt::make_class(m, itrf_spec, frame_type);
    teme_type = cvrt::make_class(m, teme_spec, frame_type);
    enu_type = cvrt::make_class(m, enu_spec, frame_type);
    for (PyTypeObject* t : {gcrf_type, itrf_type, teme_type, enu_type}) cvrt::publish_vtable(t, &frame_vtable);
}

// The default ellipsoid of ENU frames, and the class its argument is tested against.
void bind(PyObject*) {
    ellipsoid_type = cvrt::import_type(ell::kModule, "Ellipsoid", sizeof(EllipsoidObject));
    cvrt::bind_variable(ell::kModule, "WGS84", wgs84, ell::kEllipsoidSig);
}

void body(PyObject* m) {
    GCRF = reinterpret_cast<NamedFrameObject*>(make_named(gcrf_type, "GCRF"));
    ITRF = reinterpret_cast<NamedFrameObject*>(make_named(itrf_type, "ITRF"));
    TEME = reinterpret_cast<NamedFrameObject*>(make_named(teme_type, "TEME"));
    cvrt::set_global(m, "GCRF", Ref::borrow(reinterpret_cast<PyObject*>(GCRF)));
    cvrt::set_global(m, "ITRF", Ref::borrow(reinterpret_cast<PyObject*>(ITRF)));
    cvrt::set_global(m, "TEME", Ref::borrow(reinterpret_cast<PyObject*>(TEME)));
    cvrt::install_from("corvanthium.frames._frames_impl", m);
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.frames.frames",
    .doc = "Reference frames: GCRF, ITRF, TEME and local East-North-Up frames.\n\n"
           "GCRF <-> ITRF follows the IAU 2006/2000A CIO-based model (through pyerfa) without\n"
           "Earth-orientation data: UT1 is taken equal to UTC and polar motion is zero. The\n"
           "missing UT1 - UTC (within 0.9 s) turns Earth-fixed positions by up to 6.6e-5 rad,\n"
           "about 420 m at the equator and proportionally more farther out; polar motion adds\n"
           "some tens of metres. TEME <-> GCRF\n"
           "goes through the pseudo-Earth-fixed frame (GMST 1982 about the pole). Velocities\n"
           "include the Earth-rotation term; accelerations, light time and aberration are not\n"
           "modelled.",
    .publish = publish,
    .ready = ready,
    .bind = bind,
    .body = body,
};

}  // namespace

CVRT_MODULE(frames, kSpec)
