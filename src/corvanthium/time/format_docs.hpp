// The docstrings of corvanthium.time.format as help() shows them below each function's
// signature line; the line itself is part of the function's declaration in
// format.cpp, which points here. Included by format.cpp alone.
#pragma once

namespace corvanthium::format::docs {

// The text sits at column zero because a raw string keeps its spaces, so indenting it with the
// code would shift what help() shows. The unit is not converted: 1970-01-02 gives 1 as
// datetime64[D] but 86400000000000 as datetime64[ns], so only the latter count survives
// datetime64_from_int64.
inline constexpr const char* kInt64FromDatetime64 =
    R"(Stored counts of a datetime64 array as int64, in the array's own unit.

Parameters
----------
datetime64 : ndarray
    A datetime64 array; for datetime64[ns], the counts are nanoseconds since
    1970-01-01T00:00:00 without leap seconds. NaT gives the smallest int64.

Returns
-------
ndarray
    New int64 array of the argument's shape. No unit is converted.

See Also
--------
datetime64_from_int64
)";

// NumPy marks NaT by the smallest int64, so that one input value comes back as NaT and not as an
// instant.
inline constexpr const char* kDatetime64FromInt64 =
    R"(datetime64[ns] stamps from int64 nanoseconds since 1970 (no leap seconds).

Parameters
----------
int64 : ndarray
    One-dimensional int64 array, any strides, read-only allowed.

Returns
-------
ndarray
    New datetime64[ns] array of the same length.

Raises
------
ValueError
    When the argument is not one-dimensional int64.

See Also
--------
int64_from_datetime64
)";

// The modulus follows from the uint16 year field of DTF: year -1 is stored as 65535. Rounding
// toward the past makes the stamp -1 ns read 1969-12-31 23:59:59.999999999, which keeps the
// seconds non-negative before 1970.
inline constexpr const char* kDtfFromDatetime64 = R"(Calendar fields of datetime64 stamps of any unit.

Parameters
----------
datetime64 : ndarray[npy_datetime]
    One-dimensional datetime64 array (an array of date texts or date
    objects is first parsed by NumPy). Fields are those of the proleptic
    Gregorian calendar, rounded toward the past (also before 1970); units
    finer than a nanosecond are truncated to whole nanoseconds downward.

Returns
-------
ndarray[DTF]
    New record array of ``DTF_dtype`` (year, month, day, hour, minute,
    second), one record per stamp. The year is kept modulo 65536.

Raises
------
TypeError
    When the argument is not an array, or holds plain numbers (no unit).
ValueError
    When the argument is not one-dimensional.

See Also
--------
int64_from_dtf
)";

// Linear addition makes 2016-12-31 23:59:60 and 2017-01-01 00:00:00 the same stamp, so a leap
// second cannot be recovered from the result. Day 0 of March 2024 is February 29.
inline constexpr const char* kInt64FromDtf =
    R"(Nanosecond stamps (since 1970, no leap seconds) of calendar-field records.

Parameters
----------
dtf : ndarray[DTF]
    One-dimensional, writable array of ``DTF_dtype`` records (or None for
    none). Fields beyond their ranges add linearly: a second of 60 rolls into
    the next minute, month 0 is December of the year before, day 0 the last
    day of the month before. The fraction of the second is rounded to the
    nearest nanosecond, halves away from zero.

Returns
-------
ndarray[int64_t]
    New int64 array, one stamp per record; NaT where the instant lies outside
    the int64 range or the second is not finite.

See Also
--------
dtf_from_datetime64
)";

// The fraction is taken of the day's own length: 2016-12-31 23:59:60 in UTC gives 2457753.5 and
// 86400/86401, not 1. The quotes around UTC need no escape in this raw string, but a closing
// parenthesis directly before a double quote would end it.
inline constexpr const char* kJd12FromDtf =
    R"(Two-part Julian dates of calendar fields in a time scale (ERFA ``dtf2d``).

Parameters
----------
dtf : ndarray[DTF]
    One-dimensional, writable array of ``DTF_dtype`` records.
scale : str
    Time-scale name, stripped and upper-cased. "UTC" counts the length of each
    UTC day, leap seconds included (second 60 is valid in the last minute of
    such a day); every other name means days of 86400 s.

Returns
-------
ndarray[jd_t]
    New float64 array of shape (N, 2): the Julian date of 0h of the day and
    the fraction of the day.

Raises
------
ValueError
    For the first record ERFA refuses or warns about (bad field, time past
    the end of the day, UTC date outside its leap-second table).

See Also
--------
dtf_from_jd12
)";

// Rows [2451545.0, 0.0] and [2451544.5, 0.5] both mean 2000-01-01 12:00:00. Two parts are needed
// for nanoseconds, since one float64 near these dates has steps of about 40 microseconds.
inline constexpr const char* kDtfFromJd12 =
    R"(Calendar fields of two-part Julian dates in a time scale (ERFA ``d2dtf``).

Parameters
----------
jd12 : ndarray[jd_t]
    Writable float64 array of shape (N, 2) or wider; JD = jd12[:, 0] + jd12[:, 1],
    split in any way.
scale : str
    Time-scale name, stripped and upper-cased; "UTC" reports leap seconds as
    23:59:60.

Returns
-------
ndarray[DTF]
    New record array of ``DTF_dtype``, seconds rounded to the nanosecond.

Raises
------
ValueError
    For the first row that is not finite or that ERFA refuses or warns about.

See Also
--------
jd12_from_dtf
)";

// The sum of [2400000.5, 51544.5] is 2451545.0. Detail finer than about 40 microseconds in the
// second column is lost here for present-day dates.
inline constexpr const char* kJdFromJd12 = R"(Julian dates of two-part Julian dates: the sum of each row.

Parameters
----------
jd12 : ndarray
    Two-dimensional float64 array of shape (N, 2).

Returns
-------
ndarray
    New float64 array of shape (N,).

See Also
--------
jd12_from_jd
)";

// 2451545.0 becomes [2400000.5, 51544.5]. The split cannot restore precision that the single
// float64 had already lost.
inline constexpr const char* kJd12FromJd = R"(Two-part Julian dates [2400000.5, jd - 2400000.5] of Julian dates.

Parameters
----------
jd : ndarray
    One-dimensional float64 array of Julian dates.

Returns
-------
ndarray
    New float64 array of shape (N, 2).

See Also
--------
jd_from_jd12
)";

// 2440587.5, the start of 1970, gives 40587.0. For present-day dates the subtraction is exact, but
// the result keeps the coarse steps of its input.
inline constexpr const char* kMjdFromJd = R"(Modified Julian dates: jd - 2400000.5.

Parameters
----------
jd : ndarray
    One-dimensional float64 array of Julian dates.

Returns
-------
ndarray
    New float64 array of modified Julian dates.

See Also
--------
jd_from_mjd
)";

// Adding the large offset rounds a present-day date to steps of about 40 microseconds, so
// mjd_from_jd may not return the exact starting value.
inline constexpr const char* kJdFromMjd = R"(Julian dates: mjd + 2400000.5.

Parameters
----------
mjd : ndarray
    One-dimensional float64 array of modified Julian dates.

Returns
-------
ndarray
    New float64 array of Julian dates.

See Also
--------
mjd_from_jd
)";

// The scale counts tropical years from B1900.0: [2400000.5, 15019.81352] gives 1900.0.
inline constexpr const char* kByearFromJd12 = R"(Besselian epoch years of two-part Julian dates (SOFA ``epb``).

Parameters
----------
jd12 : ndarray
    Float64 array of shape (N, 2) or wider; columns 0 and 1 are read.

Returns
-------
ndarray
    New float64 array of shape (N,).

See Also
--------
jd12_from_byear
)";

// 1950.0 gives an MJD of about 33281.92346, that is 15019.81352 plus 50 tropical years of
// 365.242198781 days.
inline constexpr const char* kJd12FromByear =
    R"(Two-part Julian dates [2400000.5, MJD] of Besselian epoch years (SOFA ``epb2jd``).

Parameters
----------
byear : ndarray
    One-dimensional float64 array of Besselian epoch years.

Returns
-------
ndarray
    New float64 array of shape (N, 2).

See Also
--------
byear_from_jd12
)";

// The scale counts years of 365.25 days from J2000.0: [2400000.5, 51544.5] gives 2000.0.
inline constexpr const char* kJyearFromJd12 = R"(Julian epoch years of two-part Julian dates (SOFA ``epj``).

Parameters
----------
jd12 : ndarray
    Float64 array of shape (N, 2) or wider; columns 0 and 1 are read.

Returns
-------
ndarray
    New float64 array of shape (N,).

See Also
--------
jd12_from_jyear
)";

// 1950.0 gives MJD 33282.0, from 51544.5 - 50 * 365.25. The Besselian epoch of the same number
// lies about 0.077 days earlier, so the two kinds of year must not be interchanged.
inline constexpr const char* kJd12FromJyear =
    R"(Two-part Julian dates [2400000.5, MJD] of Julian epoch years (SOFA ``epj2jd``).

Parameters
----------
jyear : ndarray
    One-dimensional float64 array of Julian epoch years.

Returns
-------
ndarray
    New float64 array of shape (N, 2).

See Also
--------
jyear_from_jd12
)";

}  // namespace corvanthium::format::docs
