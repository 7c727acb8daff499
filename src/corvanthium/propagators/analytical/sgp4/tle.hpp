// Declarations of corvanthium.propagators.analytical.sgp4.tle for importers: the
// instance layouts of `TLE` and `ELSET` (their sizes are checked when importers
// load) and `TLE`'s C method table, published as `__pyx_vtable__` in its class
// dictionary.
//
// A `TLE` keeps both element lines as stored (69 bytes and a NUL each): a
// propagator reads `line1` and `line2` straight from the fields. All fields are
// written once, by the constructor.
#pragma once

#include <Python.h>

#include "cvrt/view.hpp"
#include "../../../utils/representable.hpp"

namespace corvanthium::tle {

inline constexpr const char* kModule = "corvanthium.propagators.analytical.sgp4.tle";

inline constexpr int kLineWidth = 69;  // columns of an element line

struct TLEObject;

// C method table of `TLE`, in slot order. Each reads the stored line into the
// fields; a failure leaves an exception pending (test PyErr_Occurred()).
struct TLEVTable {
    void (*parse_line1)(TLEObject* self);  // `_satno` and `epoch`
    void (*parse_line2)(TLEObject* self);  // the six mean elements; never fails
};

struct TLEObject {
    representable::RepresentableObject base;  // header and instance dictionary
    TLEVTable* vtab;
    char line1[kLineWidth + 1];  // as stored: 69 bytes, NUL
    char line2[kLineWidth + 1];
    char _satno[6];  // columns 3-7 of line 1, NUL
    PyObject* epoch;  // the element set's epoch, a `Time`
    double inc;  // inclination [rad]
    double raa;  // right ascension of the ascending node [rad]
    double ecc;  // eccentricity
    double mea;  // mean anomaly at epoch [rad]
    double arp;  // argument of perigee [rad]
    double mnm;  // mean motion [rad/s]
    double sma;  // semimajor axis [m]
    double orp;  // orbital period [s]
    double eca;  // eccentric anomaly [rad]
    double tra;  // true anomaly [rad]
    double pge;  // perigee altitude above the Earth's equatorial radius [m]
    double apg;  // apogee altitude above the Earth's equatorial radius [m]
};

// One satellite's element sets in epoch order, with one float64 array per
// element (entry k belongs to tles[k]).
struct ELSETObject {
    representable::RepresentableObject base;
    PyObject* epoch;  // array `Time` of the N epochs
    int satno;
    PyObject* tles;  // list of the `TLE` objects
    cvrt::Slice ecc, sma, inc, raa, arp, tra, mnm, orp, eca, mea, pge, apg;  // 1-D float64 views
};

}  // namespace corvanthium::tle
