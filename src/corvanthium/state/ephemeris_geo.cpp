// `GeoStateEphemeris`: geodetic states (longitude, latitude, altitude and their
// rates) of one object over time, on an ellipsoid. This file holds the class,
// its life cycle and its pickling refusal; construction from coordinates is not
// available yet (it raises NotImplementedError).
#include "corvanthium/state/ephemeris_module.hpp"

namespace corvanthium::ephemeris::impl {
namespace {

#define QUAL "GeoStateEphemeris."

PyTypeObject* cls() { return g_classes.geostate; }

GeoStateEphemerisObject* as_geo(PyObject* o) { return reinterpret_cast<GeoStateEphemerisObject*>(o); }

// The coordinate views in field order.
Slice* coordinates(GeoStateEphemerisObject* g) { return &g->_lon; }
constexpr int kCoordinates = 6;

void construct(PyObject* self, PyObject*, PyObject*) {
    as_geo(self)->ell = Py_NewRef(Py_None);
    cvrt::raise(PyExc_NotImplementedError, "GeoStateEphemeris construction is not available yet");
}

constexpr char kCinitQual[] = QUAL "__cinit__";

int geo_traverse(PyObject* self, visitproc visit, void* arg) {
    if (int r = ephemeris_traverse(self, visit, arg)) return r;
    Py_VISIT(as_geo(self)->ell);
    return 0;
}

int geo_clear(PyObject* self) {
    ephemeris_clear(self);
    Py_XSETREF(as_geo(self)->ell, Py_NewRef(Py_None));
    return 0;
}

void geo_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* g = as_geo(self);
    Py_CLEAR(g->ell);
    for (int k = 0; k < kCoordinates; ++k) release_field(coordinates(g)[k]);
    ephemeris_dealloc(self);
}

PyObject* get_ell(PyObject* self, void*) {
    PyObject* ell = as_geo(self)->ell;
    return Py_NewRef(ell ? ell : Py_None);
}

constexpr const char* kClassDoc =
    "GeoStateEphemeris\n\n"
    "Geodetic states of one object over time: longitude, latitude [rad], altitude [m]\n"
    "above the ellipsoid ``ell`` and their rates, with one mass per epoch.\n"
    "Pickling is refused.\n";

PyGetSetDef getset[] = {{"ell", get_ell, nullptr, "GeoStateEphemeris.ell: Ellipsoid", nullptr},
                        {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kClassDoc)},
                       {Py_tp_new, reinterpret_cast<void*>(concrete_new<kCinitQual, construct>)},
                       {Py_tp_dealloc, reinterpret_cast<void*>(geo_dealloc)},
                       {Py_tp_traverse, reinterpret_cast<void*>(geo_traverse)},
                       {Py_tp_clear, reinterpret_cast<void*>(geo_clear)},
                       {Py_tp_getset, getset},
                       {0, nullptr}};

PyType_Spec spec = {CV_EPH "GeoStateEphemeris", sizeof(GeoStateEphemerisObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};

}  // namespace

void ready_geostate(PyObject* m) { g_classes.geostate = cvrt::make_class(m, spec, g_classes.ephemeris); }

void body_geostate(PyObject* m) {
    PyTypeObject* t = cls();
    cvrt::add_method(t, m, {"__reduce__", "GeoStateEphemeris.__reduce__", refuse_reduce,
                            "GeoStateEphemeris.__reduce__(self)\n\nRefused."});
    cvrt::add_method(t, m, {"__setstate__", "GeoStateEphemeris.__setstate__", refuse_setstate,
                            "GeoStateEphemeris.__setstate__(self, state)\n\nRefused."});
}

}  // namespace corvanthium::ephemeris::impl
