// corvanthium.mathtools.ellipsoid.ellipsoid: reference ellipsoids of revolution
// and the conversion between geodetic and Cartesian coordinates. The layout and
// C method table (ellipsoid.hpp) are what other modules bind; the array methods
// are written in Python (_ellipsoid_impl.py, on pyerfa) and installed at load.
#include <cmath>
#include <limits>

#include "cvrt/cvrt.hpp"

#include "corvanthium/mathtools/ellipsoid/ellipsoid.hpp"

namespace {

using corvanthium::ellipsoid::EllipsoidObject;
using corvanthium::ellipsoid::EllipsoidVTable;
using cvrt::Ref;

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

// Geodetic coordinates of a Cartesian position by Fukushima's method (2006): one
// Halley step from a start on the ellipsoid's normal, the same arithmetic as
// ERFA's gc2gde, so the two agree to rounding everywhere, deep inside included.
// Within a^2 * 1e-32 of the polar axis (squared distance) the point counts as on
// it: longitude 0, latitude +-pi/2. A non-finite component gives NaN throughout.
void geodetic_from_cartesian(EllipsoidObject* self, const double r[3], double out[3]) {
    const double x = r[0], y = r[1], z = r[2];
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        out[0] = out[1] = out[2] = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    const double a = self->a, f = self->f;
    const double e2 = (2.0 - f) * f;
    const double ec2 = 1.0 - e2;
    const double ec = std::sqrt(ec2);
    const double p2 = x * x + y * y;
    const double absz = std::fabs(z);
    out[0] = p2 > 0.0 ? std::atan2(y, x) : 0.0;
    double lat, h;
    if (p2 > a * a * 1e-32) {
        const double p = std::sqrt(p2);
        // Normalised coordinates and the start values of the correction.
        const double s0 = absz / a, pn = p / a;
        const double zc = ec * s0, c0 = ec * pn;
        const double c02 = c0 * c0, c03 = c02 * c0;
        const double s02 = s0 * s0, s03 = s02 * s0;
        const double a02 = c02 + s02, a0 = std::sqrt(a02), a03 = a02 * a0;
        const double d0 = zc * a03 + e2 * s03;
        const double f0 = pn * a03 - e2 * c03;
        // Halley's correction.
        const double b0 = e2 * e2 * 1.5 * s02 * c02 * pn * (a0 - ec);
        const double s1 = d0 * f0 - b0 * s0;
        const double cc = ec * (f0 * f0 - b0 * c0);
        lat = std::atan(s1 / cc);
        const double s12 = s1 * s1, cc2 = cc * cc;
        h = (p * cc + absz * s1 - a * std::sqrt(ec2 * s12 + cc2)) / std::sqrt(s12 + cc2);
    } else {
        lat = M_PI / 2.0;
        h = absz - a * ec;
    }
    out[1] = z < 0.0 ? -lat : lat;
    out[2] = h;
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
    return cvrt::guard("Ellipsoid.__new__", [&]() -> PyObject* {
        static const char* kw[] = {"a", "f", nullptr};
        double a, f;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dd:Ellipsoid", const_cast<char**>(kw), &a, &f))
            cvrt::raise_here();
                           // A non-positive radius or a flattening outside [0, 1) has no
                           // geodetic coordinates.
        if (!(a > 0.0) || !(f >= 0.0 && f < 1.0) || !std::isfinite(a))
            cvrt::raise(PyExc_ValueError, "Ellipsoid needs a > 0 and a flattening f with 0 <= f < 1");
        return reinterpret_cast<PyObject*>(make_ellipsoid(cls, a, f));
    });
}

void ellipsoid_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMemberDef ellipsoid_members[] = {{"a", Py_T_DOUBLE, offsetof(EllipsoidObject, a), Py_READONLY, nullptr},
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
    .doc =
        "Reference ellipsoids (GRS80, WGS72, WGS84) and geodetic <-> Cartesian conversion.\n\n"
        "Positions convert through pyerfa (gc2gde, gd2gce); rates through the analytic\n"
        "Jacobian of the geodetic-to-Cartesian map. Geoid heights, datum shifts and\n"
        "time-dependent (plate-motion) coordinates are not modelled.",
    .publish = publish,
    .ready = ready,
    .body = body,
};

}  // namespace

CVRT_MODULE(ellipsoid, kSpec)
