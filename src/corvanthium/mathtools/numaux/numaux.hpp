// Declarations of corvanthium.mathtools.numaux.numaux for importers.
#pragma once

namespace corvanthium::numaux {

inline constexpr const char* kModule = "corvanthium.mathtools.numaux.numaux";

// atan2(y, x) folded onto [0, 2*pi]: 2*pi is added to a strictly negative result.
using atan2_asymmetric_t = double(double, double);
inline constexpr const char* kAtan2AsymmetricSig = "double (double const , double const )";

}  // namespace corvanthium::numaux
