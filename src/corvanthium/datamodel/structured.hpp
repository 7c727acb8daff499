// Record layouts shared by the compiled modules, matching the dtypes of
// corvanthium.datamodel. Compiled in; nothing of this is bound at run time.
#pragma once

#include <cstdint>

#include "cvrt/view.hpp"

namespace corvanthium::datamodel {

// Classical orbital elements: seven packed doubles (56 bytes).
struct COE_t {
    double ecc;  // eccentricity
    double sma;  // semimajor axis [m]
    double inc;  // inclination [rad]
    double raa;  // right ascension of the ascending node [rad]
    double arp;  // argument of periapsis [rad]
    double tra;  // true anomaly [rad]
    double slr;  // semilatus rectum [m]
};
static_assert(sizeof(COE_t) == 56);

// Calendar fields: packed, 14 bytes.
#pragma pack(push, 1)
struct DTF {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    double second;
};
#pragma pack(pop)
static_assert(sizeof(DTF) == 14);

// Typed-view element descriptions: fields compared by kind, size and offset.
inline constexpr cvrt::FieldDesc kCOEFields[] = {
    {"ecc", 'f', 8, 0},  {"sma", 'f', 8, 8},  {"inc", 'f', 8, 16}, {"raa", 'f', 8, 24},
    {"arp", 'f', 8, 32}, {"tra", 'f', 8, 40}, {"slr", 'f', 8, 48},
};
inline constexpr cvrt::TypeDesc kCOE{"COE_t", 'T', 56, kCOEFields, 7};

inline constexpr cvrt::FieldDesc kDTFFields[] = {
    {"year", 'u', 2, 0}, {"month", 'u', 1, 2},  {"day", 'u', 1, 3},
    {"hour", 'u', 1, 4}, {"minute", 'u', 1, 5}, {"second", 'f', 8, 6},
};
inline constexpr cvrt::TypeDesc kDTF{"DTF", 'T', 14, kDTFFields, 6};

}  // namespace corvanthium::datamodel
