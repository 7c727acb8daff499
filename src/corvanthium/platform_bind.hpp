// The platform layer's classes and C variables as an importer binds them at
// load: each must exist (and have at least its declared size) for the importer
// to load, used or not. A module calls the groups it declares, in its own order;
// a failure names the module's own line.
#pragma once

#include "cvrt/capi.hpp"

#include "bodies/bodies.hpp"
#include "frames/frames.hpp"
#include "mathtools/ellipsoid/ellipsoid.hpp"
#include "time/time.hpp"

namespace corvanthium::platform {

struct Bound {
    PyTypeObject* time = nullptr;
    PyTypeObject *celestial_body = nullptr, *earth = nullptr, *sun = nullptr, *moon = nullptr;
    PyTypeObject* ellipsoid = nullptr;
    PyTypeObject *frame = nullptr, *gcrf = nullptr, *itrf = nullptr, *teme = nullptr, *enu = nullptr;
    ellipsoid::EllipsoidObject **grs80 = nullptr, **wgs72 = nullptr, **wgs84 = nullptr;
    frames::NamedFrameObject **gcrf_var = nullptr, **itrf_var = nullptr, **teme_var = nullptr;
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
    b.frame =
        cvrt::import_type(frames::kModule, "Frame", sizeof(frames::FrameObject), cvrt::SizeCheck::Warn, loc);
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

}  // namespace corvanthium::platform
