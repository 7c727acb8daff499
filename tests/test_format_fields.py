"""Time stamps and calendar fields: datetime64 <-> int64 <-> DTF records."""

import calendar
import datetime

import numpy as np
import pandas as pd
import pytest

import corvanthium.time.format as fmt

NS_MIN = np.iinfo(np.int64).min + 1  # 1677-09-21T00:12:43.145224193
NS_MAX = np.iinfo(np.int64).max  # 2262-04-11T23:47:16.854775807
NAT = np.iinfo(np.int64).min
FIELDS = ("year", "month", "day", "hour", "minute", "second")


def records(*rows):
    return np.array(list(rows), dtype=fmt.DTF_dtype)


def as_tuples(dtf):
    return [tuple(r) for r in dtf.tolist()]


def numpy_fields(x):
    """Fields through NumPy's own unit casts (rounding toward the past)."""
    M, D, h, m = (x.astype(f"datetime64[{u}]") for u in "MDhm")
    return {
        "year": x.astype("datetime64[Y]").astype(np.int64) + 1970,
        "month": M.astype(np.int64) % 12 + 1,
        "day": (D - M).astype(np.int64) + 1,
        "hour": (h - D).astype(np.int64),
        "minute": (m - h).astype(np.int64),
        "second": (x.astype("datetime64[ns]") - m).astype(np.int64) * 1e-9,
    }


# --- int64 <-> datetime64 ------------------------------------------------------------------


def test_stamp_casts_keep_counts_and_units():
    s = np.array(["2000-01-01T12:00:00", "NaT"], "M8[s]")
    assert fmt.int64_from_datetime64(s).tolist() == [946728000, NAT]
    two_d = np.arange(4).view("M8[ns]").reshape(2, 2)
    assert fmt.int64_from_datetime64(two_d).shape == (2, 2)
    ints = np.array([0, -500000000, NS_MIN, NS_MAX])
    back = fmt.datetime64_from_int64(ints[::2])  # strided
    assert back.dtype == np.dtype("M8[ns]") and back.astype(np.int64).tolist() == [0, NS_MIN]


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(lambda: fmt.datetime64_from_int64(np.array([0, -500000000, NS_MIN, NS_MAX]).reshape(2, 2)),
                     ValueError, r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$",
                     id="two-dimensional-ints"),
        pytest.param(lambda: fmt.int64_from_datetime64(None), AttributeError, None, id="none-stamps"),
        pytest.param(lambda: fmt.datetime64_from_int64(None), AttributeError, None, id="none-ints"),
    ],
)
def test_stamp_cast_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


# --- datetime64 -> DTF -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "stamp, unit, expected",
    [
        ("1969-12-31T23:59:59.5", "ns", (1969, 12, 31, 23, 59, 59_500_000_000)),
        ("1970-01-01", "ns", (1970, 1, 1, 0, 0, 0)),
        ("2016-02-29T13:14:15", "D", (2016, 2, 29, 0, 0, 0)),
        ("1999-12", "M", (1999, 12, 1, 0, 0, 0)),
        ("1601", "Y", (1601, 1, 1, 0, 0, 0)),
        ("1999-12-30", "W", (1999, 12, 30, 0, 0, 0)),  # weeks count from Thursday 1970-01-01
        ("0001-01-01T00:00:01", "s", (1, 1, 1, 0, 0, 10**9)),
        ("9999-12-31T23:59:59.999999", "us", (9999, 12, 31, 23, 59, 59_999_999_000)),
        ("1969-12-31T23:59:59.999999999999", "ps", (1969, 12, 31, 23, 59, 59_999_999_999)),
        ("3000-06-30T12:34:56", "s", (3000, 6, 30, 12, 34, 56 * 10**9)),
    ],
)
def test_dtf_from_datetime64_examples(stamp, unit, expected):
    # The second is the nanoseconds of the minute times 1e-9 (so 59.5 s reads 59.50000000000001).
    x = np.array([stamp], f"M8[{unit}]")
    (got,) = as_tuples(fmt.dtf_from_datetime64(x))
    assert got == expected[:5] + (expected[5] * 1e-9,)


def test_dtf_from_datetime64_at_both_ends_of_the_nanosecond_range():
    # NumPy's own unit casts overflow in the first minutes of the range.
    x = np.array([NS_MIN, NS_MIN + 60_000_000_000, NS_MAX]).view("M8[ns]")
    assert as_tuples(fmt.dtf_from_datetime64(x)) == [
        (1677, 9, 21, 0, 12, 43145224193 * 1e-9),
        (1677, 9, 21, 0, 13, 43145224193 * 1e-9),
        (2262, 4, 11, 23, 47, 16854775807 * 1e-9),
    ]


@pytest.mark.parametrize("unit", ["ns", "us", "ms", "s", "m", "h", "D", "M", "Y", "10ms", "7m"])
def test_dtf_from_datetime64_matches_numpy_unit_casts(unit):
    rng = np.random.default_rng(7)
    first, last = "1890", "2150"  # the reference casts through nanoseconds
    start = np.datetime64(first, unit).astype(np.int64)
    span = np.datetime64(last, unit).astype(np.int64) - start
    x = (start + rng.integers(0, span, 2000)).view(f"M8[{unit}]")
    got = fmt.dtf_from_datetime64(x)
    ref = numpy_fields(x)
    for name in FIELDS:
        assert np.array_equal(got[name], ref[name]), name


def test_dtf_from_datetime64_fields_match_pandas_and_round_trip():
    rng = np.random.default_rng(11)
    ints = np.concatenate([rng.integers(NS_MIN, NS_MAX, 20000, endpoint=True), [NS_MIN, NS_MAX, 0, -1]])
    x = ints.view("M8[ns]")
    dtf = fmt.dtf_from_datetime64(x)
    idx = pd.DatetimeIndex(x)
    for name in ("year", "month", "day", "hour", "minute"):
        assert np.array_equal(dtf[name], getattr(idx, name)), name
    ns_of_minute = (
        np.asarray(idx.second, np.int64) * 10**9
        + np.asarray(idx.microsecond, np.int64) * 1000
        + np.asarray(idx.nanosecond, np.int64)
    )
    assert np.array_equal(dtf["second"], ns_of_minute * 1e-9)
    assert np.array_equal(fmt.int64_from_dtf(dtf), ints)


@pytest.mark.parametrize(
    "given, error, message",
    [
        pytest.param([1], TypeError, "^Cannot convert list to numpy.ndarray$", id="list"),
        pytest.param(np.zeros((2, 2), "M8[ns]"), ValueError,
                     r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$", id="two-dimensional"),
        # Plain numbers carry no unit: refused rather than read in six different units.
        pytest.param(np.zeros(2, np.int64), TypeError, "datetime64", id="int64"),
        pytest.param(np.zeros(2), TypeError, "datetime64", id="float64"),
        pytest.param(np.zeros(2, bool), TypeError, "datetime64", id="bool"),
        pytest.param(None, AttributeError, "'astype'", id="none"),
    ],
)
def test_dtf_from_datetime64_refusals(given, error, message):
    with pytest.raises(error, match=message):
        fmt.dtf_from_datetime64(given)


def test_dtf_from_datetime64_big_endian_and_empty():
    big_endian = np.array(["2001-02-03T04:05:06"], ">M8[s]")
    assert as_tuples(fmt.dtf_from_datetime64(big_endian)) == [(2001, 2, 3, 4, 5, 6.0)]
    empty = fmt.dtf_from_datetime64(np.zeros(0, "M8[ns]"))
    assert empty.shape == (0,) and empty.dtype == fmt.DTF_dtype


def cast_by(result):
    """An ndarray subclass whose `astype` answers `result(own cast)`."""

    class Cast(np.ndarray):
        def astype(self, dtype, *args, **kwargs):
            return result(np.asarray(self).astype(dtype, *args, **kwargs))

    return Cast


@pytest.mark.parametrize(
    "result, error, message",
    [
        (lambda r: 0, TypeError, "^Cannot convert int to numpy.ndarray$"),
        (lambda r: r[:1], ValueError, "shape"),
        (lambda r: np.concatenate([r, r, r]), ValueError, "shape"),
        (lambda r: r.reshape(1, 2), ValueError, "shape"),
        (lambda r: r.view(np.int64), TypeError, "returned dtype"),
        (lambda r: r.astype(">M8[s]"), TypeError, "returned dtype"),
    ],
)
def test_dtf_from_datetime64_checks_what_astype_returns(result, error, message):
    # Byte-swapped stamps are cast to native order through the array's own astype.
    swapped = np.array(["2001-02-03T04:05:06", "2002-01-01"], ">M8[s]").view(cast_by(result))
    with pytest.raises(error, match=message):
        fmt.dtf_from_datetime64(swapped)


@pytest.mark.parametrize(
    "result, error", [(lambda r: 0, TypeError), (lambda r: r[:1], ValueError), (lambda r: r.repeat(3), ValueError)]
)
def test_dtf_from_datetime64_checks_what_astype_returns_for_texts(result, error):
    # Date texts are parsed through the array's own astype.
    texts = np.array(["2001-02-03", "2002-01-01"]).view(cast_by(result))
    with pytest.raises(error):
        fmt.dtf_from_datetime64(texts)


def test_dtf_from_datetime64_uses_what_a_subclass_astype_returns():
    swapped = np.array(["2001-02-03T04:05:06"], ">M8[s]").view(cast_by(lambda r: r))
    assert as_tuples(fmt.dtf_from_datetime64(swapped)) == [(2001, 2, 3, 4, 5, 6.0)]
    # A cast to another unit is read in that unit.
    days = np.array(["2001-02-03T04:05:06"], ">M8[s]").view(cast_by(lambda r: r.astype("M8[D]")))
    assert as_tuples(fmt.dtf_from_datetime64(days)) == [(2001, 2, 3, 0, 0, 0.0)]
    texts = np.array(["2001-02-03"]).view(cast_by(lambda r: r))
    assert as_tuples(fmt.dtf_from_datetime64(texts)) == [(2001, 2, 3, 0, 0, 0.0)]


# --- DTF -> int64 --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "row, stamp",
    [
        ((1970, 1, 1, 0, 0, 0.0), 0),
        ((1969, 12, 31, 23, 59, 59.5), -500_000_000),
        ((2000, 1, 1, 12, 0, 0.0), 946_728_000_000_000_000),
        ((2016, 12, 31, 23, 59, 60.25), np.datetime64("2017-01-01T00:00:00.25", "ns").astype(np.int64)),
        ((2000, 1, 1, 0, 0, 59.9999999996), 946_684_860_000_000_000),
        ((2000, 1, 1, 0, 0, 0.0000000005), 946_684_800_000_000_001),
        ((2000, 0, 1, 0, 0, 0.0), np.datetime64("1999-12-01", "ns").astype(np.int64)),
        ((2000, 13, 1, 0, 0, 0.0), np.datetime64("2001-01-01", "ns").astype(np.int64)),
        ((2000, 3, 0, 0, 0, 0.0), np.datetime64("2000-02-29", "ns").astype(np.int64)),
        ((2000, 1, 1, 24, 0, 0.0), np.datetime64("2000-01-02", "ns").astype(np.int64)),
        ((1970, 1, 1, 0, 0, -0.5), -500_000_000),
        # The first and last nanosecond of the int64 range.
        ((1677, 9, 21, 0, 12, 43.145224193), NS_MIN),
        ((2262, 4, 11, 23, 47, 16.854775807), NS_MAX),
        # A second beyond 32 bits still adds linearly.
        ((1970, 1, 1, 0, 0, 3e9), 3_000_000_000 * 10**9),
    ],
)
def test_int64_from_dtf_examples(row, stamp):
    assert fmt.int64_from_dtf(records(row)).tolist() == [stamp]


@pytest.mark.parametrize(
    "row",
    [
        (1970, 1, 1, 0, 0, float("nan")),
        (1970, 1, 1, 0, 0, float("inf")),
        (1970, 1, 1, 0, 0, -float("inf")),
        (1970, 1, 1, 0, 0, 1e300),
        (1677, 9, 21, 0, 12, 43.145224192),  # one nanosecond before the range (NaT's own count)
        (1677, 9, 21, 0, 12, 43.14522419),
        (2262, 4, 11, 23, 47, 16.854775808),
        (65535, 255, 255, 255, 255, 59.0),
        (0, 1, 1, 0, 0, 0.0),
    ],
)
def test_int64_from_dtf_without_stamp_gives_nat(row):
    assert fmt.int64_from_dtf(records(row)).tolist() == [NAT]


def test_int64_from_dtf_matches_timegm_on_random_fields():
    rng = np.random.default_rng(3)
    n = 5000
    y = rng.integers(1678, 2262, n)
    mo = rng.integers(1, 13, n)
    d = np.array([rng.integers(1, calendar.monthrange(a, b)[1] + 1) for a, b in zip(y, mo)])
    h, mi, s = rng.integers(0, 24, n), rng.integers(0, 60, n), rng.integers(0, 60, n)
    ns = rng.integers(0, 10**9, n)
    dtf = np.zeros(n, fmt.DTF_dtype)
    for name, v in zip(FIELDS, (y, mo, d, h, mi, s + ns * 1e-9)):
        dtf[name] = v
    expected = [calendar.timegm(t) * 10**9 + f for t, f in zip(zip(y, mo, d, h, mi, s), ns)]
    assert fmt.int64_from_dtf(dtf).tolist() == expected


def test_int64_from_dtf_views():
    dtf = records((2000, 1, 1, 12, 0, 0.0), (1970, 1, 1, 0, 0, 1.0))
    assert fmt.int64_from_dtf(dtf[::-1]).tolist() == [10**9, 946_728_000_000_000_000]
    none = fmt.int64_from_dtf(None)
    assert none.dtype == np.int64 and none.shape == (0,)

def read_only(a):
    a.setflags(write=False)
    return a


@pytest.mark.parametrize(
    "given, message",
    [
        pytest.param(read_only(records((2000, 1, 1, 12, 0, 0.0), (1970, 1, 1, 0, 0, 1.0))), None, id="read-only"),
        pytest.param(records((2000, 1, 1, 12, 0, 0.0), (1970, 1, 1, 0, 0, 1.0)).reshape(1, 2),
                     r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$", id="two-dimensional"),
        pytest.param(np.zeros(1, np.dtype(fmt.DTF_dtype.descr, align=True)), "offset", id="aligned"),
        pytest.param(np.zeros(2, np.int64), "Buffer dtype mismatch", id="int64"),
    ],
)
def test_int64_from_dtf_refusals(given, message):
    with pytest.raises(ValueError, match=message):
        fmt.int64_from_dtf(given)


@pytest.mark.parametrize(
    "values, dtype",
    [
        (["2000-01-15T12:30:01.5", "1969-12-31T23:59:59.999999999", "3000-07-04"], "U"),
        ([b"2000-01-15T12:30:01.5", b"1601-02-03"], "S"),
        ([datetime.datetime(2000, 1, 15, 12, 30, 1, 500000), np.datetime64("1969-12-31T23:59:59.25")], object),
    ],
)
def test_dtf_from_datetime64_parses_date_texts_and_objects(values, dtype):
    x = np.array(values, dtype=dtype)
    got = fmt.dtf_from_datetime64(x)
    ref = np.array([np.datetime64(v.decode() if isinstance(v, bytes) else v) for v in values])
    assert as_tuples(got) == as_tuples(fmt.dtf_from_datetime64(ref))
    # Independent of the module: the calendar fields of the first entry.
    assert as_tuples(got[:1]) == [(2000, 1, 15, 12, 30, 1_500_000_000 * 1e-9)]
