"""Time: construction forms, indexing, arithmetic and conversions against NumPy
datetime64, pandas and ERFA."""

import copy
import datetime as dt
import gc
import inspect
import pickle
import weakref

import erfa
import numpy as np
import pandas as pd
import pytest

from corvanthium.time.time import Time

STAMPS = np.array(["2004-04-06T07:51:28.386009", "1999-12-31T23:59:59.999999999", "2021-07-01T00:00"],
                  dtype="datetime64[ns]")
NS = STAMPS.astype(np.int64)


def test_layout():
    # Importers check 488 bytes: smaller fails their load, larger warns at each.
    assert Time.__basicsize__ == 488
    assert Time.__module__ == "corvanthium.time.time"


class SubTime(Time):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        ("2004-04-06T07:51:28.386009", NS[0]),
        ("2004-04-06 07:51:28.386009", NS[0]),
        (" 2004-04-06T07:51:28.386009Z ", NS[0]),
        ("2004-04-06T09:51:28.386009+02:00", NS[0]),
        (dt.datetime(2004, 4, 6, 7, 51, 28, 386009), NS[0]),
        (dt.datetime(2004, 4, 6, 3, 51, 28, 386009, tzinfo=dt.timezone(dt.timedelta(hours=-4))), NS[0]),
        (dt.date(2021, 7, 1), NS[2]),
        (np.datetime64("2004-04-06T07:51:28.386009"), NS[0]),
        (np.datetime64("2021-07-01"), NS[2]),
        (pd.Timestamp("1999-12-31T23:59:59.999999999"), NS[1]),
        (pd.Timestamp("2004-04-06T07:51:28.386009", tz="UTC"), NS[0]),
        (np.int64(NS[1]), NS[1]),
        ("2021", np.datetime64("2021-01-01", "ns").astype(np.int64)),
    ],
)
def test_scalar_forms(value, expected):
    t = Time(value)
    assert t.size == 1 and t.shape == ()
    assert t.int64 == expected and isinstance(t.int64, np.int64)
    assert t.datetime64 == np.datetime64(int(expected), "ns")
    assert t.to_pandas() == pd.Timestamp(int(expected), unit="ns")


@pytest.mark.parametrize(
    "make",
    [
        lambda: STAMPS,
        lambda: list(STAMPS),
        lambda: list(np.datetime_as_string(STAMPS)),
        lambda: np.datetime_as_string(STAMPS),
        lambda: pd.DatetimeIndex(STAMPS),
        lambda: pd.Series(STAMPS),
        lambda: NS.copy(),
        lambda: Time(STAMPS),
        lambda: SubTime(STAMPS),
        lambda: [Time(s) for s in STAMPS],
        lambda: np.array([Time(s) for s in STAMPS], dtype=object),
    ],
)
def test_array_forms(make):
    t = Time(make())
    assert t.size == 3 and len(t) == 3
    np.testing.assert_array_equal(t.int64, NS)
    np.testing.assert_array_equal(t.datetime64, STAMPS)
    assert t.to_pandas().equals(pd.DatetimeIndex(STAMPS))


def test_mixed_sequence_and_copy_semantics():
    t = Time(["2004-04-06T07:51:28.386009", dt.datetime(2021, 7, 1), np.datetime64("1999-12-31T23:59:59.999999999")])
    np.testing.assert_array_equal(t.int64, NS[[0, 2, 1]])
    src = NS.copy()
    t = Time(src)
    src[0] = 0
    assert t.int64[0] == NS[0]  # the Time owns its data
    out = t.int64
    out[0] = 0
    assert t.int64[0] == NS[0]
    t2 = Time(t)
    assert t2 is not t and type(t2) is Time
    assert type(SubTime(t)) is SubTime and isinstance(SubTime(t), Time)


def test_empty_forms():
    for value in (pd.DatetimeIndex([]), np.array([], dtype="datetime64[ns]"), np.array([], dtype=np.int64), []):
        t = Time(value)
        assert t.size == 0 and t.int64.dtype == np.int64
        assert t.to_pandas().size == 0


def test_julian_dates_against_erfa():
    for text, y, m, d in (("2004", 2004, 1, 1), ("1980-01-06", 1980, 1, 6)):
        jd1, jd2 = erfa.cal2jd(y, m, d)
        assert Time(text).jd == jd1 + jd2
        assert Time(jd1 + jd2, format="jd") == Time(text)
        assert Time(jd2, format="mjd") == Time(text)
    t = Time(STAMPS)
    back = Time(t.jd, format="jd")
    assert np.all(np.abs(back.int64 - t.int64) < 50_000)  # float JD resolution ~ 20 us
    assert (Time("2004").jd - 1.0) + 0.5 == pytest.approx(2453005.0)


@pytest.mark.parametrize(
    "value, error",
    [
        (np.datetime64("NaT", "ns"), ValueError),
        ("3000-01-01", OverflowError),
        (np.array(["1500-01-01"], dtype="datetime64[D]"), OverflowError),
        ("not a date", ValueError),
        (1.5, TypeError),
        (2020, TypeError),  # a year as a number, not 2020 ns after 1970
        (True, TypeError),
        (None, TypeError),
        (object(), TypeError),
        ([None], TypeError),
        (pd.DatetimeIndex(["2020-01-01", None]), ValueError),
    ],
)
def test_refused_values(value, error):
    with pytest.raises(error):
        Time(value)


def test_unknown_format_and_nonfinite_jd():
    with pytest.raises(ValueError):
        Time(2451545.0, format="unix")
    with pytest.raises(ValueError):
        Time(float("nan"), format="jd")


# --- indexing --------------------------------------------------------------


@pytest.mark.parametrize(
    "key",
    [
        slice(None),
        slice(1, None),
        slice(None, None, -1),
        slice(5, 9),
        np.array([True, False, True]),
        [True, True, False],
        np.array([2, 0, 0]),
        [1],
        np.array([], dtype=int),
    ],
)
def test_selection_matches_numpy(key):
    t = Time(STAMPS)
    got = t[key]
    assert isinstance(got, Time) and got.shape == STAMPS[key].shape
    np.testing.assert_array_equal(got.datetime64, STAMPS[key])


@pytest.mark.parametrize("i", [0, 1, 2, np.int32(2), np.int64(1)])
def test_integer_gives_scalar(i):
    t = SubTime(STAMPS)
    s = t[i]
    assert type(s) is SubTime and s.shape == ()
    assert s.datetime64 == STAMPS[int(i)]


@pytest.mark.parametrize(
    "key", [3, -1, -3, 10**20, np.array([0, 3]), np.array([-1]), np.array([True, False]), True, 1.0, "x"]
)
def test_bad_keys_raise_index_error(key):
    with pytest.raises(IndexError):
        Time(STAMPS)[key]


@pytest.mark.parametrize(
    "key, want",
    [
        (0, ()),
        (np.int64(0), ()),
        (slice(None), (1,)),
        (slice(1, None), (0,)),
        (np.array([True]), (1,)),
        (np.array([False]), (0,)),
        (np.array([0, 0]), (2,)),
        ([], (0,)),
    ],
)
def test_scalar_counts_as_one_epoch(key, want):
    # Holders of N states index their epochs at positions 0..N-1 and with masks of
    # N values, also when they were given a single epoch.
    t = SubTime("2004-04-06T07:51:28.386009")
    got = t[key]
    assert type(got) is SubTime and got.shape == want
    np.testing.assert_array_equal(got.datetime64, np.atleast_1d(STAMPS[0])[key])
    assert t[0] is not t and t.shape == ()


@pytest.mark.parametrize("key", [1, -1, np.array([True, False]), np.array([1]), True])
def test_scalar_refuses_other_positions(key):
    with pytest.raises(IndexError):
        Time("2020-01-01")[key]


def test_scalar_has_no_length_and_no_iteration():
    t = Time("2020-01-01")
    with pytest.raises(TypeError):
        len(t)
    with pytest.raises(TypeError):
        iter(t)
    assert [s.int64 for s in Time(STAMPS)] == list(NS)


# --- arithmetic and ordering -------------------------------------------------


def test_differences_in_seconds():
    t = Time(STAMPS)
    t0 = t[0]
    d = t - t0
    assert d.dtype == np.float64 and d.shape == (3,)
    np.testing.assert_array_equal(d, (STAMPS - STAMPS[0]) / np.timedelta64(1, "s"))
    s = t[2] - t0
    # Two scalars: a NumPy float64 scalar, which reshapes, floors and converts.
    assert isinstance(s, np.float64)
    assert s.reshape(-1).shape == (1,)
    assert int(s // 30.0) == int((STAMPS[2] - STAMPS[0]) // np.timedelta64(30, "s"))
    np.testing.assert_array_equal(t - t, np.zeros(3))
    assert Time("2020-01-01T00:00:10") - "2020-01-01" == 10.0
    assert "2020-01-01" - Time("2020-01-01T00:00:10") == -10.0
    with pytest.raises(ValueError):
        t - t[:2]


def test_offsets_invert_differences():
    t0 = Time("2004-04-06T07:51:28.386009")
    offsets = np.array([-1.5e6, 0.0, 1e-9, 86400.25, 3.1e8])
    t = t0 + offsets
    np.testing.assert_array_equal(t - t0, offsets)
    np.testing.assert_array_equal(t.datetime64, STAMPS[0] + np.round(offsets * 1e9).astype("timedelta64[ns]"))
    assert (t0 + np.array([])).size == 0
    assert (10.0 + t0) - t0 == 10.0 and (t0 - 10.0) - t0 == -10.0
    with pytest.raises(ValueError):
        t0 + np.array([np.nan])
    with pytest.raises(TypeError):
        t0 + t0


# Extreme instants of the int64 range: differences beyond 292 years and sums
# beyond the range must neither wrap around nor land on NaT.
LO = np.iinfo(np.int64).min + 1
HI = np.iinfo(np.int64).max


@pytest.mark.parametrize(
    "a, b",
    [(HI, LO), (LO, HI), (HI, 0), (LO, 0), (HI, HI - 1), (LO + 7, LO), (0, -5)],
)
def test_differences_never_wrap(a, b):
    want = (a - b) / 1e9  # Python integers: exact, then one rounding
    got = Time(np.array([a], dtype=np.int64)) - Time(np.int64(b))
    assert got.shape == (1,) and got[0] == pytest.approx(want, rel=1e-15, abs=0)
    scalar = Time(np.int64(a)) - Time(np.int64(b))
    assert isinstance(scalar, np.float64) and scalar == got[0]
    # Two values near each other keep every nanosecond.
    if abs(a - b) < 2**53:
        assert scalar == np.float64(a - b) / 1e9


@pytest.mark.parametrize(
    "start, offsets",
    [
        ("2020-01-01", 1e12),  # 31700 years later
        ("2020-01-01", np.array([0.0, -1e13])),
        ("2262-04-11T23:47:16.854775", 1.0),  # one second past the last instant
        ("1677-09-21T00:12:43.145224193", -1.0),
        ("1677-09-21T00:12:43.145224193", -1e-9),  # would land on NaT
    ],
)
def test_offsets_beyond_the_range_are_refused(start, offsets):
    t0 = Time(start)
    with pytest.raises(OverflowError):
        t0 + offsets
    with pytest.raises(OverflowError):
        t0 - np.negative(offsets)


def test_last_representable_instants_are_reachable():
    hi = Time(np.int64(HI))
    assert (hi - 1.0) + 1.0 == hi
    assert (Time(np.int64(LO)) + 1e-9).int64 == LO + 1


def test_single_epoch_arrays_apply_to_all():
    # A Time of one epoch (array form) behaves like the scalar against N epochs.
    t = Time(STAMPS)
    one = t[[0]]
    np.testing.assert_array_equal(t - one, t - t[0])
    np.testing.assert_array_equal((one + np.array([1.0, 2.0])).int64, NS[0] + np.array([1, 2]) * 10**9)
    np.testing.assert_array_equal((t + np.array([1.0])).int64, NS + 10**9)
    np.testing.assert_array_equal(Time.range(start=one, end=t[[2]], n_points=2).int64, NS[[0, 2]])
    with pytest.raises(ValueError, match="start must be one epoch"):
        Time.range(start=t, end=t[2], n_points=3)
    with pytest.raises(ValueError):
        t + np.array([1.0, 2.0])


def test_method_names_name_the_class():
    with pytest.raises(TypeError, match=r"^Time\.__new__\(\) missing"):
        Time()
    with pytest.raises(TypeError, match=r"^Time\.__new__\(\) takes at most 2 arguments"):
        Time("2020", "jd", 3)
    assert str(inspect.signature(Time)) == "(value, format=None)"
    assert Time.range.__qualname__ == "Time.range"


def test_ordering():
    a, b = Time("2020-01-01"), Time("2020-01-02")
    assert a < b and b > a and a <= a and a >= a and a == Time(a) and a != b
    assert not (a > b) and not (b < a)
    assert a < "2020-01-01T00:00:01"
    assert a != None and not (a == object())  # noqa: E711 - no recursion, just unequal
    with pytest.raises(TypeError):
        a < None
    t = Time(STAMPS)
    np.testing.assert_array_equal(t >= t[0], STAMPS >= STAMPS[0])
    np.testing.assert_array_equal(t.int64 < t[1].int64, NS < NS[1])
    assert hash(a) == hash(Time(a))
    with pytest.raises(TypeError):
        hash(t)


def test_range():
    t = Time.range(start="2020-01-01", end="2020-01-01T01:00", n_points=122)
    assert t.size == 122
    assert t[0] == Time("2020-01-01") and t[121] == Time("2020-01-01T01:00")
    assert np.all(np.diff(t.int64) > 0)
    np.testing.assert_allclose(np.diff(t - t[0]), 3600 / 121, rtol=0, atol=1e-9)
    # Exact end points over a span where float arithmetic in ns would round.
    long = Time.range(start="1700-01-01", end="2250-01-01T00:00:00.000000001", n_points=7)
    assert long[6].int64 == np.datetime64("2250-01-01T00:00:00.000000001", "ns").astype(np.int64)
    assert Time.range(start=Time("2020-01-01"), end="2020-01-02", n_points=1).size == 1
    assert Time.range(start="2020-01-01", end="2020-01-01T00:01", step=30.0).size == 3
    with pytest.raises(ValueError):
        Time.range(start="2020-01-01", end="2020-01-02", n_points=0)
    with pytest.raises(TypeError):
        Time.range(start="2020-01-01", end="2020-01-02")


def ns_of(*texts):
    return np.array(texts, dtype="datetime64[ns]").astype(np.int64)


@pytest.mark.parametrize(
    "start, end, kwargs, want",
    [
        # From start to end in that order: a later start gives decreasing epochs.
        ("2020-01-01T00:02", "2020-01-01", {"n_points": 3}, ("2020-01-01T00:02", "2020-01-01T00:01", "2020-01-01")),
        ("2020-01-01T00:02", "2020-01-01", {"step": 45.0},
         ("2020-01-01T00:02", "2020-01-01T00:01:15", "2020-01-01T00:00:30")),
        ("2020-01-01", "2020-01-01T00:02", {"step": 45.0},
         ("2020-01-01", "2020-01-01T00:00:45", "2020-01-01T00:01:30")),
        ("2020-01-01", "2020-01-01", {"step": 45.0}, ("2020-01-01",)),
        ("2020-01-01", "2020-01-01", {"n_points": 2}, ("2020-01-01", "2020-01-01")),
        # Spans beyond int64 nanoseconds, both ways (73048 days: 1677-09-22 to 1877-09-22).
        ("1677-09-22", "2262-04-10", {"step": 73_048 * 86_400}, ("1677-09-22", "1877-09-22", "2077-09-21")),
        ("1677-09-22", "2262-04-10", {"n_points": 2}, ("1677-09-22", "2262-04-10")),
        ("2262-04-10", "1677-09-22", {"n_points": 2}, ("2262-04-10", "1677-09-22")),
        ("2262-04-10", "1677-09-22", {"step": 73_048 * 86_400}, ("2262-04-10", "2062-04-10", "1862-04-11")),
    ],
)
def test_range_runs_from_start_to_end(start, end, kwargs, want):
    t = Time.range(start=start, end=end, **kwargs)
    np.testing.assert_array_equal(t.int64, ns_of(*want))


def test_range_takes_one_of_n_points_and_step():
    with pytest.raises(TypeError, match="n_points or step, not both"):
        Time.range(start="2020-01-01", end="2020-01-02", n_points=3, step=60.0)
    assert "decreasing when ``end`` is before ``start``" in Time.range.__doc__


def test_concatenate():
    t = Time.concatenate(Time(STAMPS[:2]), Time(STAMPS[2]), Time(STAMPS[:1]))
    np.testing.assert_array_equal(t.datetime64, STAMPS[[0, 1, 2, 0]])
    assert Time.concatenate(Time(STAMPS)).size == 3
    assert type(SubTime.concatenate(Time(STAMPS))) is SubTime
    with pytest.raises(ValueError):
        Time.concatenate()


def test_texts_and_pickling():
    t = Time(STAMPS)
    assert repr(t[0]) == "Time('2004-04-06T07:51:28.386009000')"
    assert t[0].utc == "2004-04-06T07:51:28.386009000"
    assert list(t.utc) == list(np.datetime_as_string(STAMPS, unit="ns"))
    assert repr(Time.range(start="2020-01-01", end="2020-01-02", n_points=20)).endswith("size=20)")
    for obj in (t, t[1], SubTime(STAMPS)):
        for back in (pickle.loads(pickle.dumps(obj)), copy.deepcopy(obj)):
            assert type(back) is type(obj)
            np.testing.assert_array_equal(back.int64, obj.int64)


def test_pandas_and_matplotlib_consumers():
    t = Time(STAMPS)
    frame = pd.DataFrame({"epoch": t.to_pandas(), "x": [1.0, 2.0, 3.0]})
    assert frame["epoch"].dtype == "datetime64[ns]"
    assert t.datetime64.dtype == np.dtype("datetime64[ns]")


def test_instance_dictionary_is_reachable():
    from corvanthium.time import Time

    t = Time("2020-01-01")
    t.note = "launch"
    assert t.__dict__ == {"note": "launch"}


# --- offsets with units, differences with date-likes -----------------------

T0 = "2020-01-02T03:04:05.000000006"


@pytest.mark.parametrize(
    "offset, ns",
    [
        (np.timedelta64(1, "D"), 86_400 * 10**9),
        (np.timedelta64(-3, "W"), -3 * 7 * 86_400 * 10**9),
        (np.timedelta64(1500, "ms"), 1_500_000_000),
        (np.timedelta64(7, "ns"), 7),
        (np.timedelta64(2500, "ps"), 3),  # below the nanosecond: rounded half up
        (np.timedelta64(90, "10s"), 900 * 10**9),
        (np.array([1, -2], "timedelta64[h]"), np.array([1, -2]) * 3_600 * 10**9),
        (dt.timedelta(days=1, microseconds=3), 86_400 * 10**9 + 3_000),
        (pd.Timedelta(1, "ns"), 1),
        (pd.TimedeltaIndex(["1D", "-2h"]), np.array([86_400, -7_200]) * 10**9),
        (pd.Series(pd.to_timedelta([5], unit="s")), np.array([5 * 10**9])),
        (np.array([dt.timedelta(seconds=1), np.timedelta64(2, "ms")], dtype=object), np.array([10**9, 2 * 10**6])),
        (2, 2 * 10**9),  # plain numbers stay seconds
        (np.array([0.5, 1e-9]), np.array([500_000_000, 1])),
    ],
)
def test_offsets_add_their_real_duration(offset, ns):
    t0 = Time(T0)
    for moved in (t0 + offset, offset + t0):
        np.testing.assert_array_equal(moved.int64 - t0.int64, ns)
    np.testing.assert_array_equal((t0 - offset).int64 - t0.int64, -np.asarray(ns))


@pytest.mark.parametrize(
    "offset, error",
    [
        (np.timedelta64(1, "Y"), ValueError),  # no fixed length
        (np.timedelta64("NaT", "s"), ValueError),
        (np.timedelta64(2**62, "s"), OverflowError),
        (None, TypeError),
        (True, TypeError),
        ([None], TypeError),
    ],
)
def test_offsets_refused(offset, error):
    with pytest.raises(error):
        Time(T0) + offset


def _as_ns(value):
    """Reference: the value's instants in int64 ns through NumPy / pandas."""
    if isinstance(value, pd.Timestamp):
        return value.as_unit("ns").value
    if isinstance(value, (pd.DatetimeIndex, pd.Series)):
        return np.asarray(value, dtype="datetime64[ns]").astype(np.int64)
    return np.asarray(value).astype("datetime64[ns]").astype(np.int64)


@pytest.mark.parametrize(
    "other",
    [
        np.datetime64("2020-01-01"),
        np.datetime64("2020-01-01T00:00:00.123456", "us"),
        np.array(["2020-01-01", "2019-12-31"], "datetime64[D]"),
        np.array(["2020-01-01T10:00:00"], "datetime64[s]"),
        dt.datetime(2020, 1, 1, 12, 30),
        pd.Timestamp("2020-01-01T00:00:00.000000001"),
        pd.DatetimeIndex(["2020-01-01", "2020-01-03"]),
        pd.Series(pd.DatetimeIndex(["2020-01-01", "2020-01-03"])),
    ],
)
def test_differences_with_date_likes_in_seconds(other):
    t0 = Time(T0)
    want = (t0.int64 - _as_ns(other)) / 1e9
    got = t0 - other
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(other - t0, -want)
    assert np.ndim(got) == np.ndim(want)
    if np.ndim(got) == 0:
        assert isinstance(got, np.float64) and isinstance(other - t0, np.float64)
    with pytest.raises(TypeError, match="cannot add"):
        t0 + other
    with pytest.raises(TypeError):
        other + t0


def test_array_operands_leave_arithmetic_to_time():
    t = Time(STAMPS)
    back = np.array([1.0, 2.0, 3.0]) + t
    assert isinstance(back, Time)
    np.testing.assert_array_equal(back.int64, NS + np.array([1, 2, 3]) * 10**9)
    np.testing.assert_array_equal(STAMPS - t, np.zeros(3))
    np.testing.assert_array_equal(STAMPS == t, np.ones(3, dtype=bool))


# --- truth value, integers, error texts --------------------------------------


def test_truth_value():
    t = Time("2020")
    assert bool(t) and (t or None) is t
    assert bool(Time(STAMPS)) and not Time([])
    assert bool(Time(STAMPS)[[0]])


@pytest.mark.parametrize(
    "value",
    [
        [2020, 2021],
        (2020,),
        [np.int64(NS[0])],
        np.array([2020, 2021], dtype=np.int32),
        np.array([1], dtype=np.uint64),
        np.int32(2020),
        pd.Series(NS),
        pd.Index(NS),
    ],
)
def test_integers_other_than_int64_data_are_refused(value):
    with pytest.raises(TypeError, match="Time"):
        Time(value)


def test_int64_data_stays_accepted():
    np.testing.assert_array_equal(Time(NS).int64, NS)
    np.testing.assert_array_equal(Time(NS.reshape(3, 1)).int64, NS)
    assert Time(np.int64(NS[0])).int64 == NS[0]
    assert "int64" in Time.__doc__ and "lists of" in Time.__doc__


RANGE_TEXT = "1677-09-21T00:12:43.145224193 to 2262-04-11T23:47:16.854775807"


@pytest.mark.parametrize(
    "value, error, named",
    [
        ("", ValueError, "''"),
        ("   ", ValueError, "'   '"),
        ("NaT", ValueError, "'NaT'"),
        (pd.NaT, ValueError, "NaT"),
        (np.datetime64("NaT", "s"), ValueError, "NaT"),
        (["2020", "nat"], ValueError, "'nat'"),
        ("2020-02-30", ValueError, "'2020-02-30'"),
        ("1600-01-01", OverflowError, "'1600-01-01'"),
        ("2262-04-11T23:47:16.854775808", OverflowError, "'2262-04-11T23:47:16.854775808'"),
        ("1677-09-21T00:12:43.145224192", OverflowError, "'1677-09-21T00:12:43.145224192'"),
        (np.array(["2020", "3000-01-01"]), OverflowError, "'3000-01-01'"),
        # Signed (expanded) years: four digits at least.
        ("+731-04-19T12:23:21.008284293", ValueError, "'+731-04-19T12:23:21.008284293'"),
        ("-0001-01-01T00:00:00.000000001", OverflowError, "'-0001-01-01T00:00:00.000000001'"),
        ("+12020-01-01T00:00:00.5+01:00", OverflowError, "'+12020-01-01T00:00:00.5+01:00'"),
        ("+20240102", OverflowError, "'+20240102'"),  # a year, not a date in the basic format
        ("-" + "9" * 5000 + "-01-01", OverflowError, "'-999999"),
        # Ends of the range reached through a zone offset.
        ("2262-04-12T00:47:16.854775808+01:00", OverflowError, "'2262-04-12T00:47:16.854775808+01:00'"),
        ("1677-09-20T23:12:43.145224192-01", OverflowError, "'1677-09-20T23:12:43.145224192-01'"),
        (np.datetime64("1600-01-01"), OverflowError, "1600-01-01"),
        (np.array(["2020", "1600"], "datetime64[Y]"), OverflowError, "1600"),
        (3e6, TypeError, "float"),
    ],
)
def test_bad_values_name_the_value_and_the_range(value, error, named):
    with pytest.raises(error) as info:
        Time(value)
    text = str(info.value)
    assert named in text
    if error is not TypeError:
        assert RANGE_TEXT in text
    assert "DatetimeIndex" not in text and "datetime64 units" not in text


def test_signed_years_in_range_are_read():
    assert Time("+2020-01-01T00:00:00.5").int64 == np.datetime64("2020-01-01T00:00:00.5", "ns").astype(np.int64)
    assert Time("+2020-01-01T00:00:00.123456789012").int64 == ns_of("2020-01-01T00:00:00.123456789")[0]
    assert Time("2262-04-12T00:47:16.854775807+01:00").int64 == np.iinfo(np.int64).max
    assert Time("1677-09-20T23:12:43.145224193-01").int64 == np.iinfo(np.int64).min + 1


# ISO 8601 texts and the instants they name (UTC, to the nanosecond).
ISO_TEXTS = [
    ("2024", "2024-01-01"),
    ("2024-02", "2024-02-01"),
    ("2024-02-29", "2024-02-29"),
    ("+2024-02-29", "2024-02-29"),
    ("+02024-02-29", "2024-02-29"),
    ("20240229", "2024-02-29"),
    ("2024-01-02T03", "2024-01-02T03:00"),
    ("2024-01-02t03:04", "2024-01-02T03:04"),
    ("2024-01-02 03:04:05", "2024-01-02T03:04:05"),
    ("2024-01-02T03:04:05.25", "2024-01-02T03:04:05.25"),
    ("2024-01-02T03:04:05,25", "2024-01-02T03:04:05.25"),
    ("2024-01-02T03.25", "2024-01-02T03:15"),  # a fraction of the last part given
    ("2024-01-02T03:04,5", "2024-01-02T03:04:30"),
    ("2024-01-02T03:04.0000000000083", "2024-01-02T03:04:00.000000000"),  # 0.498 ns
    ("2024-01-02T03:04.0000000000084", "2024-01-02T03:04:00.000000001"),  # 0.504 ns
    ("2024-01-02T03.000000000000138888", "2024-01-02T03:00:00.000000000"),  # 0.49999968 ns
    ("2024-01-02T03.000000000000138889", "2024-01-02T03:00:00.000000001"),  # 0.5000004 ns
    # Longer than int() reads from a text at once.
    ("2024-01-02T03:04:05." + "0" * 9 + "5" + "0" * 5000 + "+00:00", "2024-01-02T03:04:05.000000001"),
    ("2024-01-02T03:04:05." + "0" * 9 + "4" + "9" * 5000 + "+00:00", "2024-01-02T03:04:05"),
    ("2024-01-02T03:04:05Z", "2024-01-02T03:04:05"),
    ("2024-01-02T03:04:05z", "2024-01-02T03:04:05"),
    ("2024-01-02T03Z", "2024-01-02T03:00"),
    ("2024-01-02T03:04:05+01:30", "2024-01-02T01:34:05"),
    ("2024-01-02T03:04:05-0130", "2024-01-02T04:34:05"),
    ("2024-01-02T03:04:05.5+14", "2024-01-01T13:04:05.5"),
    ("2024-01-01T00:30-01:00", "2024-01-01T01:30"),
    ("2024-03-01T00:30+01:00", "2024-02-29T23:30"),
    ("20240102T030405", "2024-01-02T03:04:05"),
    ("20240102 0304", "2024-01-02T03:04"),
    ("20240102T030405,5Z", "2024-01-02T03:04:05.5"),
    ("20240102T030405+0100", "2024-01-02T02:04:05"),
    ("20240102T03-02:00", "2024-01-02T05:00"),
    (" \t2024-01-02T03:04:05+01:00\r\n", "2024-01-02T02:04:05"),
]


@pytest.mark.parametrize("text, instant", ISO_TEXTS)
def test_iso_8601_texts_are_read(text, instant):
    want = ns_of(instant)[0]
    assert Time(text).int64 == want
    np.testing.assert_array_equal(Time([text, "2020"]).int64, [want, ns_of("2020")[0]])
    np.testing.assert_array_equal(Time(np.array([text])).int64, [want])


# Texts of other layouts: none is guessed.
NOT_ISO_TEXTS = [
    "01/02/2024",  # 2 January or 1 February?
    "13/02/2024",
    "2024/01/02",
    "2024.01.02",
    "2 January 2024",
    "Jan 2 2024",
    "today",
    "now",
    "24-01-02",
    "2024-1-2",
    "2024-01-02T3:04",
    "202401",  # the basic format has no year and month alone
    "2024-0102",
    "202401-02",
    "2024-01-02T030405",  # extended date, basic time
    "20240102T03:04:05",  # basic date, extended time
    "12345",
    "2024-W01-1",
    "2024-032",
    "2024-01-02Z",
    "2024-01-02T03:04:05.",
    "2024-01-02T03:04:05 Z",
    "2024-01-02T03:04:05 +01:00",
    "2024-01-02T03:04:05UTC",
    "2024-01-02T03:04:05+01:00:00",
    "2024-01-02T03:04:05+24:00",
    "2024-01-02T03:04:05+01:60",
    "2024-01-02T24:00:00",
    "2024-01-02T23:60",
    "2024-12-31T23:59:60",
    "2023-02-29",
    "2024-13-01",
    "2024-00-10",
    "2024-01-00",
    "\uff12\uff10\uff12\uff14-01-02",  # digits of other scripts
    "2024-01-02\u3000",
    "\x1c2024-01-02",
    "T03:04",
    "03:04:05",
]


@pytest.mark.parametrize("text", NOT_ISO_TEXTS)
def test_other_layouts_are_refused(text):
    for value in (text, [text], np.array(["2020", text])):
        with pytest.raises(ValueError, match="give an ISO 8601 UTC date") as info:
            Time(value)
        assert repr(text) in str(info.value) and RANGE_TEXT in str(info.value)


def test_first_and_last_instants_read_from_text():
    assert Time("2262-04-11T23:47:16.854775807").int64 == np.iinfo(np.int64).max
    assert Time("1677-09-21T00:12:43.145224193").int64 == np.iinfo(np.int64).min + 1


@pytest.mark.parametrize(
    "jd, error",
    [(np.inf, ValueError), (np.array([2451545.0, np.nan]), ValueError), (2440587.5 + 106_752.0, OverflowError),
     (np.array([2440587.5 - 106_752.5]), OverflowError)],
)
def test_bad_julian_dates(jd, error):
    with pytest.raises(error):
        Time(jd, format="jd")


def test_julian_dates_reach_the_ends_of_the_range():
    # The first and last days of the range (1677 and 2262) are epochs as well.
    for days in (106_751.9, -106_751.9):
        t = Time(2440587.5 + days, format="jd")
        assert abs(t.int64 / 86_400e9 - days) < 1e-9


# --- the compiled readers against NumPy and the general reader ---------------


def random_texts(n=400, seed=11):
    rng = np.random.default_rng(seed)
    ns = rng.integers(np.iinfo(np.int64).min + 1, np.iinfo(np.int64).max, n)
    stamps = ns.view("datetime64[ns]")
    out = []
    for k, unit in enumerate(rng.choice(["Y", "M", "D", "h", "m", "s", "ms", "us", "ns"], n)):
        text = str(np.datetime_as_string(stamps[k], unit=unit))
        if k % 3 == 0 and "T" in text:
            text = text.replace("T", " ")
        if k % 5 == 0:
            text = f"  {text}\t"
        out.append(text)
    return out


def test_texts_agree_with_numpy_in_every_form():
    texts = random_texts()
    want = np.array([t.strip() for t in texts], dtype="datetime64[ns]").astype(np.int64)
    np.testing.assert_array_equal(Time(texts).int64, want)
    np.testing.assert_array_equal(Time(np.array(texts)).int64, want)
    np.testing.assert_array_equal(Time(tuple(texts)).int64, want)
    np.testing.assert_array_equal([Time(t).int64 for t in texts], want)
    # Texts of other layouts beside them go through the general reader.
    mixed = [texts[0], "2004-04-06T09:51:28.386009+02:00", np.str_(texts[1])]
    np.testing.assert_array_equal(Time(mixed).int64, [want[0], NS[0], want[1]])


@pytest.mark.parametrize("unit", ["W", "D", "h", "m", "s", "ms", "us", "ns", "10s", "25ms"])
def test_datetime64_units_agree_with_numpy(unit):
    rng = np.random.default_rng(4)
    stamps = rng.integers(-9 * 10**18, 9 * 10**18, 50).view("datetime64[ns]").astype(f"datetime64[{unit}]")
    want = stamps.astype("datetime64[ns]").astype(np.int64)
    np.testing.assert_array_equal(Time(stamps).int64, want)
    np.testing.assert_array_equal(Time(stamps[::-3]).int64, want[::-3])
    np.testing.assert_array_equal(Time(stamps.astype(stamps.dtype.newbyteorder())).int64, want)
    assert Time(stamps[7]).int64 == want[7]


def test_julian_dates_compiled_and_general_agree():
    rng = np.random.default_rng(8)
    jd = 2440587.5 + rng.uniform(-106_000, 106_000, 300)
    jd[:4] = [2451545.0, 2451545.0 + 0.5 / 86_400e9, 2440587.5, 2440587.5 - 1e-7]
    array = Time(jd, format="jd").int64
    listed = Time(list(jd), format="jd").int64  # the general reader
    np.testing.assert_array_equal(array, listed)
    np.testing.assert_array_equal([Time(x, format="jd").int64 for x in jd], array)
    np.testing.assert_array_equal(Time(jd - 2400000.5, format="mjd").int64, Time(list(jd - 2400000.5), format="MJD").int64)
    np.testing.assert_array_equal(Time(jd, format="jd").jd, [Time(x, format="jd").jd for x in jd])


@pytest.mark.parametrize(
    "text, ns",
    [
        ("2020-01-01T00:00:00.1234567891", 123_456_789),
        ("2020-01-01T00:00:00.1234567895", 123_456_790),
        ("2020-01-01T00:00:00.12345678949999", 123_456_789),
        ("2020-01-01T00:00:00.5", 500_000_000),
        ("2019-12-31T23:59:59.99999999951", 0),  # rounds into the next year
    ],
)
def test_fractions_beyond_nanoseconds_round(text, ns):
    base = np.datetime64("2020-01-01", "ns").astype(np.int64)
    assert Time(text).int64 == base + ns
    assert Time([text]).int64[0] == base + ns
    assert Time(np.array([text])).int64[0] == base + ns


def test_picoseconds_round_to_nanoseconds():
    stamps = np.array([1499, 1500, -1500, -1501], dtype="datetime64[ps]")
    np.testing.assert_array_equal(Time(stamps).int64, [1, 2, -1, -2])
    assert Time(stamps[1]).int64 == 2


def test_pickles_keep_the_instance_dictionary():
    for t in (Time("2020"), Time(STAMPS), SubTime(STAMPS)):
        t.note = "launch"
        t.counter = [1, 2]
        for back in (pickle.loads(pickle.dumps(t)), copy.deepcopy(t), copy.copy(t)):
            assert type(back) is type(t) and back.__dict__ == t.__dict__
            np.testing.assert_array_equal(back.int64, t.int64)
        assert copy.deepcopy(t).counter is not t.counter
    assert pickle.loads(pickle.dumps(Time("2020"))).__dict__ == {}


def test_compiled_and_general_arithmetic_agree():
    # float64 arrays and Times take the compiled operators; lists and datetime64
    # operands the general ones: both must give the same epochs and seconds.
    rng = np.random.default_rng(21)
    a = Time(rng.integers(-9 * 10**18, 9 * 10**18, 200))
    b = Time(rng.integers(-9 * 10**18, 9 * 10**18, 200))
    off = rng.uniform(-1e8, 1e8, 200) * rng.choice([1e-9, 1.0, 1e-4], 200)
    np.testing.assert_array_equal((a + off).int64, (a + list(off)).int64)
    np.testing.assert_array_equal((a - off).int64, (a - list(off)).int64)
    np.testing.assert_array_equal((off + a[0]).int64, (list(off) + a[0]).int64)
    np.testing.assert_array_equal(a - b, a - b.datetime64)
    np.testing.assert_array_equal(a[3] - b, a[3].datetime64 - b)
    assert a[3] - b[4] == a[3] - b[4].datetime64 and isinstance(a[3] - b[4], np.float64)
    assert (a[5] + 1.25).int64 == (a[5] + np.float32(1.25)).int64 == a[5].int64 + 1_250_000_000


def test_epochs_of_any_int64_layout_are_read():
    raw = np.zeros(4 * 8 + 1, dtype=np.uint8)[1:].view(np.int64)  # not aligned
    raw[:] = NS[[0, 1, 2, 0]]
    for ns in (raw, NS.astype(">i8"), NS.astype(np.longlong), NS[::-1]):
        t = Time._from_ns(ns)
        np.testing.assert_array_equal(t.int64, np.asarray(ns, dtype=np.int64))
        np.testing.assert_array_equal(t[1].int64, np.int64(ns[1]))
        np.testing.assert_array_equal((t + 1.0).int64, np.asarray(ns, dtype=np.int64) + 10**9)
    t = Time(STAMPS)
    t._ns = np.array([1.5])  # a damaged Time refuses instead of misreading
    with pytest.raises(TypeError):
        t.int64


# ---------------------------------------------------------------------------
# The cyclic collector


def test_a_plain_time_is_left_to_reference_counting():
    for t in (Time(STAMPS[0]), Time(STAMPS), Time._from_ns(NS), Time(STAMPS)[1], Time(STAMPS[0]) + 1.0):
        assert not gc.is_tracked(t)
    assert gc.is_tracked(SubTime(STAMPS[0]))


def _attribute(t, back):
    t.note = back


def _dict(t, back):
    vars(t)["note"] = back


def _new_dict(t, back):
    t.__dict__ = {"note": back}


def _ns(t, back):
    Time.__dict__["_ns"].__set__(t, back)


@pytest.mark.parametrize("cls", [Time, SubTime])
@pytest.mark.parametrize("link", [_attribute, _dict, _new_dict, _ns])
def test_the_collector_frees_a_cycle_through_a_time(cls, link):
    t = cls(STAMPS)
    back = [t]
    link(t, back)
    assert gc.is_tracked(t)
    gone = weakref.ref(t)
    del t, back
    gc.collect()
    assert gone() is None


def test_ns_attribute_behaves_as_an_object_attribute():
    t = Time(STAMPS)
    assert t._ns is t._ns and t._ns.dtype == np.int64
    del t._ns
    with pytest.raises(AttributeError, match="'corvanthium.time.time.Time' object has no attribute '_ns'"):
        t._ns
    with pytest.raises(AttributeError, match="no attribute '_ns'"):
        del t._ns
    t._ns = NS
    np.testing.assert_array_equal(t.int64, NS)
