// corvanthium.units.units: unit factors, each the size of its unit in SI units
// (metre, kilogram, second, radian), published as C variables. Inputs are
// multiplied by a factor, displays divide by it. Only the units other modules
// bind are here; there is no unit algebra or dimension checking.
#include <cmath>

#include "cvrt/cvrt.hpp"

#include "corvanthium/units/units.hpp"

namespace {

using cvrt::Ref;

// Mean sidereal day (IERS conventions: 86400 s / 1.002737909350795).
constexpr double kSiderealDay = 86164.09053826;

// Published in the order of units.hpp's kNames.
double factors[] = {
    86400.0,           // day
    M_PI / 180.0,      // deg
    3600.0,            // hour
    1.0,               // kg
    1000.0,            // km
    1.0,               // m
    60.0,              // minute
    1.0,               // rad
    2.0 * M_PI,        // rev
    1.0,               // s
    kSiderealDay,      // sday
    1.0,               // sec
    1.0,               // second
};
static_assert(std::size(factors) == std::size(corvanthium::units::kNames));

void publish(PyObject* m) {
    namespace u = corvanthium::units;
    for (size_t i = 0; i < std::size(factors); ++i) cvrt::publish_variable(m, u::kNames[i], &factors[i], u::kUnitSig);
}

// The same factors as Python floats, for Python callers.
void body(PyObject* m) {
    namespace u = corvanthium::units;
    for (size_t i = 0; i < std::size(factors); ++i) cvrt::set_global(m, u::kNames[i], cvrt::py_float(factors[i]));
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.units.units",
    .doc =
        "Unit factors in SI units: day, deg, hour, kg, km, m, minute, rad, rev, s, sday\n"
        "(mean sidereal day), sec, second. Published as C variables and module floats;\n"
        "no unit algebra, dimensions or conversions between systems.",
    .publish = publish,
    .body = body,
};

}  // namespace

CVRT_MODULE(units, kSpec)
