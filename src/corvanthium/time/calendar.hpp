// Proleptic Gregorian calendar arithmetic shared by the time modules (days since
// 1970-01-01); compiled into each of them.
#pragma once

#include <cstdint>

namespace corvanthium::calendar {

// Quotient rounded toward minus infinity.
template <class T>
inline T floor_div(T a, T b) {
    T q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Whole days (rounded toward minus infinity) and the nanoseconds into the last
// of them. Never days * ns_per_day: in the first day of the int64 range that
// product lies below the smallest int64.
struct DaysNs {
    int64_t days, ns;
};
inline DaysNs split_days(int64_t ns, int64_t ns_per_day) {
    DaysNs r{ns / ns_per_day, ns % ns_per_day};
    if (r.ns < 0) {
        r.ns += ns_per_day;
        --r.days;
    }
    return r;
}

// Days since 1970-01-01 of a date (Hinnant's algorithm).
inline int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    int64_t era = floor_div<int64_t>(y, 400);
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace corvanthium::calendar
