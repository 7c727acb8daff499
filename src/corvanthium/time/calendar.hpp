// Proleptic Gregorian calendar arithmetic shared by the time modules and the SP
// ephemeris reader (days since 1970-01-01); compiled into each of them.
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

inline bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

inline int days_in_month(int64_t year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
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
