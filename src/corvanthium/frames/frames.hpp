// Declarations of corvanthium.frames.frames for importers: the instance layouts
// of the frame classes (sizes are checked when importers load), their C method
// table, and the C variables GCRF, ITRF and TEME.
#pragma once

#include <Python.h>

namespace corvanthium::frames {

inline constexpr const char* kModule = "corvanthium.frames.frames";

struct FrameObject;

// C method table of the concrete frames.
struct FrameVTable {
    // Positions and velocities (N x 3, m and m/s) of `self` expressed in `target`
    // at the epochs of the `Time` `epoch`: a new tuple (r, v), or NULL with an
    // exception set.
    PyObject* (*transform_to)(FrameObject* self, PyObject* target, PyObject* epoch, PyObject* r, PyObject* v);
};

struct FrameObject {
    PyObject_HEAD
    PyObject* name;  // str
};

// _GCRF, _ITRF, _TEME
struct NamedFrameObject {
    FrameObject base;
    FrameVTable* vtab;
};

// Local East-North-Up frame at a geodetic point.
struct ENUObject {
    FrameObject base;
    FrameVTable* vtab;
    double lon;    // rad
    double lat;    // rad
    double alt;    // m
    PyObject* ellipsoid;
    PyObject* origin;  // ITRF position of the point (3 doubles as an array)
    PyObject* dict;
    PyObject* weakrefs;
};

// C variables: each capsule holds the address of a pointer to the frame object.
inline constexpr const char* kGCRFSig = "struct __pyx_obj_11corvanthium_6frames_6frames__GCRF *";
inline constexpr const char* kITRFSig = "struct __pyx_obj_11corvanthium_6frames_6frames__ITRF *";
inline constexpr const char* kTEMESig = "struct __pyx_obj_11corvanthium_6frames_6frames__TEME *";

}  // namespace corvanthium::frames
