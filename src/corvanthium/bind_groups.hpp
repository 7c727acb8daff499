// The platform layer's classes and C variables as an importer binds them at
// load, and the ephemeris classes, which several importers bind alike: each must
// exist (and have at least its declared size) for the importer to load, used or
// not. A module calls the groups it declares, in its own order; a failure names
// the module's own line.
#pragma once

#include <iterator>

#include "cvrt/capi.hpp"

#include "bodies/bodies.hpp"
#include "frames/frames.hpp"
#include "mathtools/ellipsoid/ellipsoid.hpp"
#include "state/ephemeris.hpp"
#include "state/state.hpp"
#include "time/time.hpp"
#include "units/units.hpp"

namespace corvanthium::bind_groups {

struct Bound {
    PyTypeObject* time = nullptr;
    PyTypeObject *celestial_body = nullptr, *earth = nullptr, *sun = nullptr, *moon = nullptr;
    PyTypeObject* ellipsoid = nullptr;
    PyTypeObject *frame = nullptr, *gcrf = nullptr, *itrf = nullptr, *teme = nullptr, *enu = nullptr;
    ellipsoid::EllipsoidObject **grs80 = nullptr, **wgs72 = nullptr, **wgs84 = nullptr;
    frames::NamedFrameObject **gcrf_var = nullptr, **itrf_var = nullptr, **teme_var = nullptr;
    PyTypeObject *state = nullptr, *state_vector = nullptr, *coe = nullptr, *geostate = nullptr;
    double* units[std::size(units::kNames)] = {};  // in the order of units::kNames
    PyTypeObject *ephemeris = nullptr, *sv_ephemeris = nullptr, *coe_ephemeris = nullptr, *geo_ephemeris = nullptr;
};

// A class whose C method table must be there too.
inline PyTypeObject* import_with_vtable(const char* module, const char* name, size_t size,
                                        std::source_location loc = std::source_location::current()) {
    PyTypeObject* t = cvrt::import_type(module, name, size, cvrt::SizeCheck::Warn, loc);
    cvrt::fetch_vtable(t, loc);
    return t;
}

inline void bind_time(Bound& b, std::source_location loc = std::source_location::current()) {
    b.time = cvrt::import_type(time::kModule, "Time", sizeof(time::TimeObject), cvrt::SizeCheck::Warn, loc);
}

// CelestialBody, Earth, Sun, Moon.
inline void bind_bodies(Bound& b, std::source_location loc = std::source_location::current()) {
    b.celestial_body = cvrt::import_type(bodies::kModule, "CelestialBody", sizeof(bodies::CelestialBodyObject),
                                         cvrt::SizeCheck::Warn, loc);
    b.earth = cvrt::import_type(bodies::kModule, "Earth", sizeof(bodies::EarthObject), cvrt::SizeCheck::Warn, loc);
    b.sun = import_with_vtable(bodies::kModule, "Sun", sizeof(bodies::SunObject), loc);
    b.moon = import_with_vtable(bodies::kModule, "Moon", sizeof(bodies::MoonObject), loc);
}

inline void bind_ellipsoid(Bound& b, std::source_location loc = std::source_location::current()) {
    b.ellipsoid = import_with_vtable(ellipsoid::kModule, "Ellipsoid", sizeof(ellipsoid::EllipsoidObject), loc);
}

// Frame, _GCRF, _ITRF, _TEME, ENU.
inline void bind_frames(Bound& b, std::source_location loc = std::source_location::current()) {
    b.frame = cvrt::import_type(frames::kModule, "Frame", sizeof(frames::FrameObject), cvrt::SizeCheck::Warn, loc);
    b.gcrf = import_with_vtable(frames::kModule, "_GCRF", sizeof(frames::NamedFrameObject), loc);
    b.itrf = import_with_vtable(frames::kModule, "_ITRF", sizeof(frames::NamedFrameObject), loc);
    b.teme = import_with_vtable(frames::kModule, "_TEME", sizeof(frames::NamedFrameObject), loc);
    b.enu = import_with_vtable(frames::kModule, "ENU", sizeof(frames::ENUObject), loc);
}

// The ellipsoids GRS80, WGS72, WGS84 and the frames GCRF, ITRF, TEME.
inline void bind_variables(Bound& b, std::source_location loc = std::source_location::current()) {
    cvrt::bind_variable(ellipsoid::kModule, "GRS80", b.grs80, ellipsoid::kEllipsoidSig, loc);
    cvrt::bind_variable(ellipsoid::kModule, "WGS72", b.wgs72, ellipsoid::kEllipsoidSig, loc);
    cvrt::bind_variable(ellipsoid::kModule, "WGS84", b.wgs84, ellipsoid::kEllipsoidSig, loc);
    cvrt::bind_variable(frames::kModule, "GCRF", b.gcrf_var, frames::kGCRFSig, loc);
    cvrt::bind_variable(frames::kModule, "ITRF", b.itrf_var, frames::kITRFSig, loc);
    cvrt::bind_variable(frames::kModule, "TEME", b.teme_var, frames::kTEMESig, loc);
}

// State, StateVector, COE, GeoState.
inline void bind_states(Bound& b, std::source_location loc = std::source_location::current()) {
    b.state = cvrt::import_type(state::kModule, "State", sizeof(state::StateObject), cvrt::SizeCheck::Warn, loc);
    b.state_vector =
        cvrt::import_type(state::kModule, "StateVector", sizeof(state::StateVectorObject), cvrt::SizeCheck::Warn, loc);
    b.coe = import_with_vtable(state::kModule, "COE", sizeof(state::COEObject), loc);
    b.geostate = import_with_vtable(state::kModule, "GeoState", sizeof(state::GeoStateObject), loc);
}

// The unit factors, in the order of units::kNames.
inline void bind_units(Bound& b, std::source_location loc = std::source_location::current()) {
    for (size_t k = 0; k < std::size(units::kNames); ++k)
        cvrt::bind_variable(units::kModule, units::kNames[k], b.units[k], units::kUnitSig, loc);
}

// Ephemeris, StateVectorEphemeris, COEEphemeris, GeoStateEphemeris.
inline void bind_ephemerides(Bound& b, std::source_location loc = std::source_location::current()) {
    namespace eph = corvanthium::ephemeris;
    constexpr auto warn = cvrt::SizeCheck::Warn;
    b.ephemeris = cvrt::import_type(eph::kModule, "Ephemeris", sizeof(eph::EphemerisObject), warn, loc);
    b.sv_ephemeris =
        cvrt::import_type(eph::kModule, "StateVectorEphemeris", sizeof(eph::StateVectorEphemerisObject), warn, loc);
    b.coe_ephemeris = cvrt::import_type(eph::kModule, "COEEphemeris", sizeof(eph::COEEphemerisObject), warn, loc);
    b.geo_ephemeris =
        cvrt::import_type(eph::kModule, "GeoStateEphemeris", sizeof(eph::GeoStateEphemerisObject), warn, loc);
}

}  // namespace corvanthium::bind_groups
