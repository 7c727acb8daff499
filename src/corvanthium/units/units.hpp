// Declarations of corvanthium.units.units: unit factors published as C variables
// (each the size of the unit in SI units; capsule signature "double").
#pragma once

namespace corvanthium::units {

inline constexpr const char* kModule = "corvanthium.units.units";
inline constexpr const char* kUnitSig = "double";
// The published names, in order.
inline constexpr const char* kNames[] = {"day", "deg", "hour", "kg",   "km",  "m",     "minute",
                                         "rad", "rev", "s",    "sday", "sec", "second"};

}  // namespace corvanthium::units
