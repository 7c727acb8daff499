// Declarations of corvanthium.state.ephemeris for importers: the instance layouts
// of the four ephemeris classes, whose sizes importers check when they load, and
// the typed views that other modules read directly (the two-body Jacobian reads
// the positions `_r` of a `StateVectorEphemeris` and tests that `_v` is set).
//
// Importing a class:
//
//   g_sv = cvrt::import_type(ephemeris::kModule, "StateVectorEphemeris",
//                            sizeof(ephemeris::StateVectorEphemerisObject));
//
// Reading a view: a view is set while its view object is not NULL. A view's
// extent is its own: code that walks a view bounds the walk by the view's shape
// (`rows()`), never by the number of epochs alone, since a state applied through
// `Ephemeris.__setstate__` can change `epoch` without changing the views.
#pragma once

#include <Python.h>

#include "cvrt/view.hpp"
#include "../utils/representable.hpp"

namespace corvanthium::ephemeris {

inline constexpr const char* kModule = "corvanthium.state.ephemeris";

// Abstract base of a time series of one object's states.
struct EphemerisObject {
    representable::RepresentableObject base;  // header + instance dictionary
    PyObject* frame;                          // Frame or None
    PyObject* epoch;                          // Time of N epochs, or None
    cvrt::Slice _mass;                        // 1-D double: N masses [kg], NaN where not given
    Py_ssize_t index;                         // iteration cursor
};

// Cartesian states: positions [m] and velocities [m/s], N x 3 each, any strides.
struct StateVectorEphemerisObject {
    EphemerisObject base;
    cvrt::Slice _r;
    cvrt::Slice _v;
};

// Classical elements, one 1-D double view per element in the order of COE_t.
struct COEEphemerisObject {
    EphemerisObject base;
    cvrt::Slice _ecc;
    cvrt::Slice _sma;  // [m]; +inf where ecc is exactly 1 or NaN
    cvrt::Slice _inc;
    cvrt::Slice _raa;
    cvrt::Slice _arp;
    cvrt::Slice _tra;
    cvrt::Slice _slr;  // [m]
    double GM;         // [m^3/s^2]
    double Re;         // [m], reference radius of perigee and apogee altitudes
};

// Geodetic states: longitude, latitude [rad], altitude [m] and their rates, 1-D each.
struct GeoStateEphemerisObject {
    EphemerisObject base;
    cvrt::Slice _lon;
    cvrt::Slice _lat;
    cvrt::Slice _alt;
    cvrt::Slice _lon_dot;
    cvrt::Slice _lat_dot;
    cvrt::Slice _alt_dot;
    PyObject* ell;  // Ellipsoid or None
};

inline bool view_is_set(const cvrt::Slice& s) { return s.memview != nullptr; }

// Extent of the first dimension of a set view (0 for an unset one).
inline Py_ssize_t rows(const cvrt::Slice& s) { return s.memview ? s.shape[0] : 0; }

}  // namespace corvanthium::ephemeris
