"""Calendar fields <-> two-part Julian dates in a time scale (ERFA's dtf2d / d2dtf)."""

import sys

import erfa
import numpy as np
import pytest

import corvanthium.time.format as fmt

FIELDS = ("year", "month", "day", "hour", "minute", "second")


def records(*rows):
    return np.array(list(rows), dtype=fmt.DTF_dtype)


def as_tuples(dtf):
    return [tuple(r) for r in dtf.tolist()]


def test_erfa_reference_values():
    # ERFA's own test of dtf2d: 1994-06-30 23:59:60.13599 UTC, in the leap second.
    jd12 = fmt.jd12_from_dtf(records((1994, 6, 30, 23, 59, 60.13599)), "UTC")
    assert jd12[0].sum() == pytest.approx(2449534.49999, abs=1e-6)
    # ... and of d2dtf, the inverse: 2400000.5 + 49533.99999 is 23:59:60.13599.
    (row,) = as_tuples(fmt.dtf_from_jd12(np.array([[2400000.5, 49533.99999]]), "UTC"))
    assert row[:5] == (1994, 6, 30, 23, 59)
    assert row[5] == pytest.approx(60.13599, abs=1e-5)


def test_noon_of_j2000_in_tt():
    assert fmt.jd12_from_dtf(records((2000, 1, 1, 12, 0, 0.0)), "TT").tolist() == [[2451544.5, 0.5]]
    both = fmt.dtf_from_jd12(np.array([[2451544.5, 0.5], [2451545.0, 0.0]]), "TT")
    assert as_tuples(both) == [(2000, 1, 1, 12, 0, 0.0)] * 2


def test_leap_second_2016():
    dtf = records((2016, 12, 31, 23, 59, 60.5))
    jd12 = fmt.jd12_from_dtf(dtf, " utc ")
    assert jd12.tolist() == [[2457753.5, 86400.5 / 86401]]
    assert as_tuples(fmt.dtf_from_jd12(jd12, "UTC")) == [(2016, 12, 31, 23, 59, 60.5)]
    with pytest.raises(ValueError) as info:
        fmt.jd12_from_dtf(dtf, "TT")
    assert str(info.value) == "error in iauDtf2d for entries: scale='TT', ..."
    # Second 60 of an ordinary day is past its end whatever the scale.
    for scale in ("UTC", "TT"):
        with pytest.raises(ValueError, match=r"^error in iauDtf2d for entries: scale="):
            fmt.jd12_from_dtf(records((2016, 12, 30, 23, 59, 60.0)), scale)


@pytest.mark.parametrize(
    "date, utc_ok",
    [((1959, 12, 31), True), ((2028, 12, 30), True), ((1959, 12, 30), False), ((2028, 12, 31), False)],
)
def test_utc_window_edges(date, utc_ok):
    dtf = records(date + (12, 0, 0.0))
    tt = fmt.jd12_from_dtf(dtf, "TT")
    assert as_tuples(fmt.dtf_from_jd12(tt, "TT")) == as_tuples(dtf)
    if utc_ok:
        utc = fmt.jd12_from_dtf(dtf, "UTC")
        assert as_tuples(fmt.dtf_from_jd12(utc, "UTC")) == as_tuples(dtf)
    else:
        with pytest.raises(ValueError, match=r"^error in iauDtf2d for entries: scale='UTC', \.\.\.$"):
            fmt.jd12_from_dtf(dtf, "UTC")
        msg = f"^error in iauD2dtf for entries: scale='UTC', jd1={float(tt[0, 0])!r}, jd2={float(tt[0, 1])!r}$"
        with pytest.raises(ValueError, match=msg):
            fmt.dtf_from_jd12(tt, "UTC")


@pytest.mark.parametrize(
    "row",
    [
        (2023, 13, 1, 0, 0, 0.0),
        (2023, 0, 1, 0, 0, 0.0),
        (2023, 1, 0, 0, 0, 0.0),
        (2023, 2, 29, 0, 0, 0.0),
        (2023, 1, 1, 24, 0, 0.0),
        (2023, 1, 1, 0, 60, 0.0),
        (2023, 1, 1, 0, 0, -1.0),
        (2023, 1, 1, 0, 0, float("nan")),
    ],
)
@pytest.mark.parametrize("scale", ["UTC", "TT"])
def test_bad_fields_refused(row, scale):
    ok = (2020, 1, 1, 0, 0, 0.0)
    with pytest.raises(ValueError, match=f"^error in iauDtf2d for entries: scale='{scale}', \\.\\.\\.$"):
        fmt.jd12_from_dtf(records(ok, row), scale)


def test_scale_names():
    dtf = records((2016, 12, 31, 23, 59, 59.0), (2017, 1, 1, 0, 0, 0.5))
    tt = fmt.jd12_from_dtf(dtf, "TT")
    for other in ("TAI", "UT1", "", "nonsense", "UTC " * 5, "UTCX", "xUTC"):
        assert np.array_equal(fmt.jd12_from_dtf(dtf, other), tt), other
    utc = fmt.jd12_from_dtf(dtf, "UTC")
    assert not np.array_equal(utc, tt)
    for same in ("utc", "\tUtC\n", "UTC\x00junk"):
        assert np.array_equal(fmt.jd12_from_dtf(dtf, same), utc), repr(same)
    with pytest.raises(UnicodeEncodeError):
        fmt.jd12_from_dtf(np.zeros(0, fmt.DTF_dtype), "UTC\u00e9")
    with pytest.raises(UnicodeEncodeError):
        fmt.dtf_from_jd12(np.zeros((0, 2)), "\u00e9")

    class Scale(str):
        pass

    for bad, name in ((b"UTC", "bytes"), (None, "NoneType"), (Scale("UTC"), "Scale")):
        msg = f"^Argument 'scale' has incorrect type \\(expected str, got {name}\\)"
        with pytest.raises(TypeError, match=msg):
            fmt.jd12_from_dtf(dtf, bad)
        with pytest.raises(TypeError, match=msg):
            fmt.dtf_from_jd12(tt, bad)


def test_d2dtf_error_text_and_rounding():
    with pytest.raises(ValueError) as info:
        fmt.dtf_from_jd12(np.array([[2451545.0, 0.0], [1e10, 0.0]]), "TT")
    assert str(info.value) == "error in iauD2dtf for entries: scale='TT', jd1=10000000000.0, jd2=0.0"
    up = fmt.dtf_from_jd12(np.array([[2451544.5, 0.999999999999999]]), "TT")
    assert as_tuples(up) == [(2000, 1, 2, 0, 0, 0.0)]
    down = fmt.dtf_from_jd12(np.array([[2451544.5, 0.99999999999999]]), "TT")
    assert as_tuples(down) == [(2000, 1, 1, 23, 59, 59.0 + 999999999 * 1e-9)]


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_julian_dates_refused_like_erfa_failures(bad):
    scale = "UTC"
    with pytest.raises(ValueError) as info:
        fmt.dtf_from_jd12(np.array([[2451545.0, 0.0], [2451545.0, bad]]), scale)
    assert str(info.value) == f"error in iauD2dtf for entries: scale='UTC', jd1=2451545.0, jd2={bad!r}"
    # The first refused row is named, whichever way it fails.
    with pytest.raises(ValueError, match="jd1=10000000000.0"):
        fmt.dtf_from_jd12(np.array([[1e10, 0.0], [bad, 0.0]]), scale)
    with pytest.raises(ValueError, match=f"jd1={bad!r}, jd2=1e\\+16"):
        fmt.dtf_from_jd12(np.array([[bad, 1e16], [1e10, 0.0]]), scale)


def test_round_trip_random_epochs_against_erfa_and_stamps():
    rng = np.random.default_rng(17)
    n = 20000
    lo = np.datetime64("1972-01-01", "ns").astype(np.int64)
    hi = np.datetime64("2028-12-01", "ns").astype(np.int64)
    stamps = rng.integers(lo, hi, n)
    dtf = fmt.dtf_from_datetime64(stamps.view("M8[ns]"))
    for scale in ("UTC", "TT"):
        jd12 = fmt.jd12_from_dtf(dtf, scale)
        ref = erfa.dtf2d(scale, *(dtf[k] for k in FIELDS))
        assert np.array_equal(jd12[:, 0], ref[0]) and np.array_equal(jd12[:, 1], ref[1])
        back = fmt.dtf_from_jd12(jd12, scale)
        assert np.array_equal(fmt.int64_from_dtf(back), stamps)
    # Uniform days: the Julian date is the stamp in days from JD 2440587.5.
    tt = fmt.jd12_from_dtf(dtf, "TT")
    days = (stamps - lo) / 86400e9 + (lo / 86400e9 + 2440587.5)
    assert np.allclose(tt.sum(axis=1), days, rtol=0, atol=1e-9)


def test_fractional_utc_steps_of_the_1960s_as_erfa_has_them():
    rng = np.random.default_rng(19)
    lo = np.datetime64("1960-01-01", "ns").astype(np.int64)
    hi = np.datetime64("1972-01-01", "ns").astype(np.int64)
    dtf = fmt.dtf_from_datetime64(rng.integers(lo, hi, 20000).view("M8[ns]"))
    jd12 = fmt.jd12_from_dtf(dtf, "UTC")
    back = fmt.dtf_from_jd12(jd12, "UTC")
    y, m, d, hmsf = erfa.d2dtf("UTC", 9, jd12[:, 0], jd12[:, 1])
    assert np.array_equal(back["year"], y) and np.array_equal(back["month"], m) and np.array_equal(back["day"], d)
    assert np.array_equal(back["hour"], hmsf["h"]) and np.array_equal(back["minute"], hmsf["m"])
    assert np.array_equal(back["second"], hmsf["s"] + hmsf["f"] * 1e-9)


def test_any_split_and_wider_jd12_and_empty():
    jd12 = np.array([[2451545.0, 0.25, 99.0], [2451545.25, 0.0, -5.0]])
    assert as_tuples(fmt.dtf_from_jd12(jd12, "TT")) == [(2000, 1, 1, 18, 0, 0.0)] * 2
    assert fmt.jd12_from_dtf(np.zeros(0, fmt.DTF_dtype), "UTC").shape == (0, 2)
    empty = fmt.dtf_from_jd12(np.zeros((0, 2)), "UTC")
    assert empty.shape == (0,) and empty.dtype == fmt.DTF_dtype
    ro = np.array([[2451545.0, 0.0]])
    ro.setflags(write=False)
    with pytest.raises(ValueError):
        fmt.dtf_from_jd12(ro, "TT")


def test_year_beyond_sixteen_bits_is_kept_modulo():
    # JD 1e9 lies in year 2 733 192, which the routine accepts.
    (row,) = as_tuples(fmt.dtf_from_jd12(np.array([[1e9, 0.0]]), "TT"))
    y, m, d = erfa.jd2cal(1e9, 0.0)[:3]
    assert row[:3] == (y % 65536, m, d)


# --- mended shape faults ------------------------------------------------------------------------


class Liar:
    """Exports a buffer of one length and claims another shape."""

    def __init__(self, array, shape):
        self.array, self.shape = array, shape

    def __buffer__(self, flags):
        return memoryview(self.array)


def test_shape_faults_refused_before_reading():
    with pytest.raises(ValueError, match="^dtf must be an array, not None$"):
        fmt.jd12_from_dtf(None, "UTC")
    with pytest.raises(ValueError, match="^jd12 must be an array, not None$"):
        fmt.dtf_from_jd12(None, "UTC")
    with pytest.raises(ValueError, match="^jd12 needs at least 2 columns, got 1$"):
        fmt.dtf_from_jd12(np.full((3, 1), 2451545.0), "TT")



@pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ needs Python 3.12")
def test_claimed_row_counts_that_disagree_with_the_buffer_are_refused():
    dtf = records((2000, 1, 1, 0, 0, 0.0))
    with pytest.raises(ValueError, match="row counts differ"):
        fmt.jd12_from_dtf(Liar(dtf, (4,)), "TT")
    with pytest.raises(ValueError, match="row counts differ"):
        fmt.dtf_from_jd12(Liar(np.array([[2451545.0, 0.0]] * 2), (5, 2)), "TT")
    with pytest.raises(AttributeError):
        fmt.jd12_from_dtf(Liar.__new__(Liar), "TT")


def test_traceback_entries_name_kernel_then_function():
    import traceback

    with pytest.raises(ValueError) as info:
        fmt.dtf_from_jd12(np.array([[1e10, 0.0]]), "TT")
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    # Innermost last: the kernel's entry was added first.
    assert names[-2:] == ["corvanthium.time.format.dtf_from_jd12", "corvanthium.time.format.c_dtf_from_jd12"]


@pytest.mark.parametrize("scale", ["UTC", "TT"])
def test_negative_strides_read_and_written_in_place(scale):
    jd12 = np.array([[0.25, 2451545.0], [0.5, 2451544.5], [0.1, 2457753.5]])
    reversed_view = jd12[::-1, ::-1]  # rows [2457753.5, 0.1], [2451544.5, 0.5], [2451545.0, 0.25]
    got = fmt.dtf_from_jd12(reversed_view, scale)
    y, m, d, hmsf = erfa.d2dtf(scale, 9, reversed_view[:, 0].copy(), reversed_view[:, 1].copy())
    assert got["year"].tolist() == y.tolist() and got["day"].tolist() == d.tolist()
    assert got["second"].tolist() == (hmsf["s"] + hmsf["f"] * 1e-9).tolist()
    back = fmt.jd12_from_dtf(got[::-1], scale)
    ref = erfa.dtf2d(scale, *(got[::-1][k].copy() for k in FIELDS))
    assert back[:, 0].tolist() == ref[0].tolist() and back[:, 1].tolist() == ref[1].tolist()
