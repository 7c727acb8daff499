// Declarations of corvanthium.state.state for importers: the instance layouts of
// the single states (sizes are checked when importers load) and the C method
// table of COE and GeoState. The two-body propagation reads a COE's epoch, frame
// and seven elements directly through COEObject.
#pragma once

#include <Python.h>

#include <cstddef>

#include "../datamodel/structured.hpp"

namespace corvanthium::state {

inline constexpr const char* kModule = "corvanthium.state.state";

struct StateObject {
    PyObject_HEAD
    PyObject* epoch;  // scalar Time
    PyObject* frame;  // Frame, or None
};

// C method table of COE and GeoState: the conversions, each a new state or NULL
// with an exception set. They go through the Python-level methods, so that
// subclasses overriding them count.
struct StateVTable {
    PyObject* (*to_sv)(StateObject* self);   // StateVector in the state's frame
    PyObject* (*to_coe)(StateObject* self);  // COE with the default GM
};

struct StateVectorObject {
    StateObject base;
    PyObject* r;  // 3 float64 [m], read-only array
    PyObject* v;  // 3 float64 [m/s], read-only array
    double mass;  // kg, NaN when unknown
};

// Classical elements: the seven doubles follow epoch and frame contiguously, in
// the order of COE_t.
struct COEObject {
    StateObject base;
    double ecc;  // eccentricity
    double sma;  // semimajor axis [m]
    double inc;  // inclination [rad]
    double raa;  // right ascension of the ascending node [rad]
    double arp;  // argument of periapsis [rad]
    double tra;  // true anomaly [rad]
    double slr;  // semilatus rectum [m]
    StateVTable* vtab;
    double GM;    // gravitational parameter [m^3/s^2]
    double Re;    // reference radius [m]
    double mass;  // kg
};
static_assert(offsetof(COEObject, ecc) == sizeof(StateObject));
static_assert(offsetof(COEObject, slr) - offsetof(COEObject, ecc) == sizeof(datamodel::COE_t) - sizeof(double));

// The seven elements of a COE as one record.
inline datamodel::COE_t elements(const COEObject* c) {
    return {c->ecc, c->sma, c->inc, c->raa, c->arp, c->tra, c->slr};
}

struct GeoStateObject {
    StateObject base;
    double lon, lat, alt;              // rad, rad, m
    double lon_dot, lat_dot, alt_dot;  // rad/s, rad/s, m/s
    StateVTable* vtab;
    double mass;    // kg
    PyObject* ell;  // Ellipsoid
};

}  // namespace corvanthium::state
