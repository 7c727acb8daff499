// corvanthium.mathtools.ellipsoid.ellipsoid: reference ellipsoids of revolution
// and the conversion between geodetic and Cartesian coordinates. The layout and
// C method table (ellipsoid.hpp) are what other modules bind; the array methods
// are written in Python (_ellipsoid_impl.py, on pyerfa) and installed at load.
#include <cmath>

#include "cvrt/cvrt.hpp"

#include "corvanthium/mathtools/ellipsoid/ellipsoid.hpp"

namespace {

using cvrt::Ref;
using corvanthium::ellipsoid::EllipsoidObject;
using corvanthium::ellipsoid::EllipsoidVTable;

EllipsoidObject* GRS80 = nullptr;
EllipsoidObject* WGS72 = nullptr;
EllipsoidObject* WGS84 = nullptr;

PyTypeObject* ellipsoid_type = nullptr;

// Cartesian position of a geodetic point: the prime-vertical radius N places the
// point on the ellipsoid's normal.
void cartesian_from_geodetic(EllipsoidObject* self, const double geo[3], double out[3]) {
    const double e2 = self->f * (2.0 - self->f);
    const double sl = std::sin(geo[1]), cl = std::cos(geo[1]);
    const double n = self->a / std::sqrt(1.0 - e2 * sl * sl);
    out[0] = (n + geo[2]) * cl * std::cos(geo[0]);
    out[1] = (n + geo[2]) * cl * std::sin(geo[0]);
    out[2] = (n * (1.0 - e2) + geo[2]) * sl;
}

// Geodetic coordinates of a Cartesian position by Heikkinen's closed form, exact
// to well below a millimetre outside the ellipsoid's inner focal region. Points
// where the closed form has no real solution (deep inside the Earth) fall back
// to a fixed-point iteration of the latitude; on the axis the latitude is +-pi/2.
void geodetic_from_cartesian(EllipsoidObject* self, const double r[3], double out[3]) {
    const double a = self->a, b = self->b;
    const double e2 = self->f * (2.0 - self->f);
    const double ep2 = (a * a - b * b) / (b * b);
    const double x = r[0], y = r[1], z = r[2];
    const double p = std::hypot(x, y);
    out[0] = std::atan2(y, x);
    if (p == 0.0) {
        out[1] = z >= 0.0 ? M_PI / 2 : -M_PI / 2;
        out[2] = std::fabs(z) - b;
        return;
    }
    const double F = 54.0 * b * b * z * z;
    const double G = p * p + (1.0 - e2) * z * z - e2 * (a * a - b * b);
    const double c = e2 * e2 * F * p * p / (G * G * G);
    const double s = std::cbrt(1.0 + c + std::sqrt(c * c + 2.0 * c));
    const double k = s + 1.0 / s + 1.0;
    const double P = F / (3.0 * k * k * G * G);
    const double Q = std::sqrt(1.0 + 2.0 * e2 * e2 * P);
    const double rad = a * a / 2.0 * (1.0 + 1.0 / Q) - P * (1.0 - e2) * z * z / (Q * (1.0 + Q)) - P * p * p / 2.0;
    if (G > 0.0 && rad >= 0.0) {
        const double r0 = -(P * e2 * p) / (1.0 + Q) + std::sqrt(rad);
        const double t = p - e2 * r0;
        const double U = std::sqrt(t * t + z * z);
        const double V = std::sqrt(t * t + (1.0 - e2) * z * z);
        const double z0 = b * b * z / (a * V);
        out[1] = std::atan2(z + ep2 * z0, p);
        out[2] = U * (1.0 - b * b / (a * V));
        return;
    }
    double lat = std::atan2(z, p * (1.0 - e2)), h = 0.0;
    for (int i = 0; i < 50; ++i) {
        const double sl = std::sin(lat);
        const double n = a / std::sqrt(1.0 - e2 * sl * sl);
        h = p / std::cos(lat) - n;
        const double next = std::atan2(z, p * (1.0 - e2 * n / (n + h)));
        if (std::fabs(next - lat) < 1e-15) {
            lat = next;
            break;
        }
        lat = next;
    }
    out[1] = lat;
    const double sl = std::sin(lat);
    out[2] = p / std::cos(lat) - a / std::sqrt(1.0 - e2 * sl * sl);
}

EllipsoidVTable ellipsoid_vtable = {geodetic_from_cartesian, cartesian_from_geodetic};

EllipsoidObject* make_ellipsoid(PyTypeObject* cls, double a, double f) {
    PyObject* self = cvrt::chk(cls->tp_alloc(cls, 0));
    auto* e = reinterpret_cast<EllipsoidObject*>(self);
    e->vtab = &ellipsoid_vtable;
    e->a = a;
    e->f = f;
    e->b = a * (1.0 - f);
    return e;
}

// Ellipsoid(a, f): equatorial radius [m] and flattening.
PyObject* ellipsoid_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return cvrt::guard("Ellipsoid.__new__", (PyObject*)nullptr,
                       [&]() -> PyObject* {
                           static const char* kw[] = {"a", "f", nullptr};
                           double a, f;
                           if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dd:Ellipsoid", const_cast<char**>(kw),
                                                            &a, &f))
                               cvrt::raise_here();
                           // A non-positive radius or a flattening outside [0, 1) has no
                           // geodetic coordinates.
                           if (!(a > 0.0) || !(f >= 0.0 && f < 1.0) || !std::isfinite(a))
                               cvrt::raise(PyExc_ValueError,
                                           "Ellipsoid needs a > 0 and a flattening f with 0 <= f < 1");
                           return reinterpret_cast<PyObject*>(make_ellipsoid(cls, a, f));
                       });
}

void ellipsoid_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMemberDef ellipsoid_members[] = {
    {"a", Py_T_DOUBLE, offsetof(EllipsoidObject, a), Py_READONLY, nullptr},
    {"f", Py_T_DOUBLE, offsetof(EllipsoidObject, f), Py_READONLY, nullptr},
    {"b", Py_T_DOUBLE, offsetof(EllipsoidObject, b), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot ellipsoid_slots[] = {{Py_tp_new, reinterpret_cast<void*>(ellipsoid_new)},
                                 {Py_tp_dealloc, reinterpret_cast<void*>(ellipsoid_dealloc)},
                                 {Py_tp_members, ellipsoid_members},
                                 {0, nullptr}};

PyType_Spec ellipsoid_spec = {"corvanthium.mathtools.ellipsoid.ellipsoid.Ellipsoid", sizeof(EllipsoidObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, ellipsoid_slots};

void publish(PyObject* m) {
    namespace el = corvanthium::ellipsoid;
    cvrt::publish_variable(m, "GRS80", &GRS80, el::kEllipsoidSig);
    cvrt::publish_variable(m, "WGS72", &WGS72, el::kEllipsoidSig);
    cvrt::publish_variable(m, "WGS84", &WGS84, el::kEllipsoidSig);
}

void ready(PyObject* m) {
    ellipsoid_type = cvrt::make_class(m, ellipsoid_spec);
    cvrt::publish_vtable(ellipsoid_type, &ellipsoid_vtable);
}

void body(PyObject* m) {
    GRS80 = make_ellipsoid(ellipsoid_type, 6378137.0, 1.0 / 298.257222101);
    WGS72 = make_ellipsoid(ellipsoid_type, 6378135.0, 1.0 / 298.26);
    WGS84 = make_ellipsoid(ellipsoid_type, 6378137.0, 1.0 / 298.257223563);
    cvrt::set_global(m, "GRS80", Ref::borrow(reinterpret_cast<PyObject*>(GRS80)));
    cvrt::set_global(m, "WGS72", Ref::borrow(reinterpret_cast<PyObject*>(WGS72)));
    cvrt::set_global(m, "WGS84", Ref::borrow(reinterpret_cast<PyObject*>(WGS84)));
    cvrt::install_from("corvanthium.mathtools.ellipsoid._ellipsoid_impl", m);
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.mathtools.ellipsoid.ellipsoid",
    .doc = "Reference ellipsoids (GRS80, WGS72, WGS84) and geodetic <-> Cartesian conversion.\n\n"
           "Positions convert through pyerfa (gc2gde, gd2gce); rates through the analytic\n"
           "Jacobian of the geodetic-to-Cartesian map. Geoid heights, datum shifts and\n"
           "time-dependent (plate-motion) coordinates are not modelled.",
    .publish = publish,
    .ready = ready,
    .body = body,
};

}  // namespace

CVRT_MODULE(ellipsoid, kSpec)
