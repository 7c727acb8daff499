// Declarations of corvanthium.mathtools.ellipsoid.ellipsoid for importers: the
// instance layout of `Ellipsoid`, its C method table and the C variables GRS80,
// WGS72 and WGS84.
#pragma once

#include <Python.h>

namespace corvanthium::ellipsoid {

inline constexpr const char* kModule = "corvanthium.mathtools.ellipsoid.ellipsoid";

struct EllipsoidObject;

// C method table: geodetic <-> Cartesian for one point (no interpreter calls).
struct EllipsoidVTable {
    // lon, lat [rad], alt [m] of the Cartesian position r [m].
    void (*geodetic_from_cartesian)(EllipsoidObject* self, const double r[3], double out[3]);
    // Cartesian position [m] of lon, lat [rad], alt [m].
    void (*cartesian_from_geodetic)(EllipsoidObject* self, const double geo[3], double out[3]);
};

struct EllipsoidObject {
    PyObject_HEAD
    EllipsoidVTable* vtab;
    double a;  // equatorial radius [m]
    double f;  // flattening
    double b;  // polar radius [m]
};

inline constexpr const char* kEllipsoidSig =
    "struct __pyx_obj_11corvanthium_9mathtools_9ellipsoid_9ellipsoid_Ellipsoid *";

}  // namespace corvanthium::ellipsoid
