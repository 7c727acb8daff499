// Declarations of corvanthium.bodies.bodies for importers: the instance layouts
// of the celestial bodies (sizes are checked when importers load) and the C
// method table of the Sun and the Moon.
#pragma once

#include <Python.h>

namespace corvanthium::bodies {

inline constexpr const char* kModule = "corvanthium.bodies.bodies";

// CelestialBody, Earth: a body at an epoch.
struct BodyObject {
    PyObject_HEAD
    PyObject* epoch;  // the Time the body was built from (scalar or array)
};

struct MovingBodyObject;

// C method table of Sun and Moon.
struct MovingBodyVTable {
    // Geocentric position [m] in GCRF at the epoch: a new array (3 for a scalar
    // epoch, N x 3 for N epochs), or NULL with an exception set.
    PyObject* (*position)(MovingBodyObject* self);
};

// Sun, Moon.
struct MovingBodyObject {
    BodyObject base;
    MovingBodyVTable* vtab;
    PyObject* r;  // position cache (None until first computed)
    PyObject* v;  // velocity cache [m/s]
};

// One name per class, for importers' size checks.
using CelestialBodyObject = BodyObject;
using EarthObject = BodyObject;
using SunObject = MovingBodyObject;
using MoonObject = MovingBodyObject;

}  // namespace corvanthium::bodies
