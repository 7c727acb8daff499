// Declarations of corvanthium.state.ephemeris for importers: the instance layouts
// of the four ephemeris classes, whose sizes importers check when they load, the
// typed views that other modules read directly (the two-body Jacobian reads the
// positions `_r` of a `StateVectorEphemeris` and tests that `_v` is set), and
// the module's one C entry.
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

// ---------------------------------------------------------------------------
// C entry, published privately in the runtime registry (bound with cvrt::bind_private_function).

// `type(*args, **kw)` (vectorcall arguments) for a caller that gives up the
// arrays of the tuple `given_up` (NULL: none): arrays it made for this one call,
// which nothing else reaches. The ephemeris is made as calling the class makes
// it (allocation, then the class's `__init__`), except that a given-up array
// the construction would only copy becomes its storage: positions and
// velocities of a `StateVectorEphemeris` (exact, C-ordered, writable N x 3
// float64 arrays), elements of a `COEEphemeris` whose `_resolve_parameters` is
// its own (exact writable float64 arrays of one dimension, or views of one of
// them; one element each). Any other class, or one whose `__new__` was
// replaced, is called as it is. A new reference, or NULL with the class call's
// error.
using c_ephemeris_given_up_t = PyObject*(PyTypeObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                                         PyObject* given_up);
inline constexpr const char* kEphemerisGivenUpSig =
    "PyObject *(PyTypeObject *, PyObject *const *, size_t, PyObject *, PyObject *)";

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
