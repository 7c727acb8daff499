"""Behaviour of ``corvanthium.time.time.Time``.

The class itself (its instance layout) is defined by the compiled module; this
file supplies its methods, which ``install`` sets on the class at load.

Epochs are UTC instants stored as int64 nanoseconds since 1970-01-01 without leap
seconds (the same numbers as ``datetime64[ns]``); intervals therefore ignore leap
seconds, and the representable range is that of ``datetime64[ns]`` (years 1678 to
2262). Time scales other than UTC are not modelled.
"""

import calendar
import datetime as _dt
import inspect
import numbers
import operator
import re

import numpy as np

from corvanthium._runtime import install_methods

_NS_PER_S = 1_000_000_000
_NS_PER_DAY = 86_400 * _NS_PER_S
_UNIX_EPOCH_JD = 2440587.5
_UNIX_EPOCH_MJD = 40587.0
_NAT = np.iinfo(np.int64).min
_INT64_MAX = np.iinfo(np.int64).max
# The instants of int64 nanoseconds (NaT excluded).
_RANGE = "1677-09-21T00:12:43.145224193 to 2262-04-11T23:47:16.854775807"
_RANGE_ERROR = f"result outside the range of epochs, {_RANGE}"

# Nanoseconds per count of the datetime64 / timedelta64 units of fixed length,
# and counts per nanosecond of the finer ones.
_NS_PER_UNIT = {"W": 7 * _NS_PER_DAY, "D": _NS_PER_DAY, "h": 3600 * _NS_PER_S, "m": 60 * _NS_PER_S,
                "s": _NS_PER_S, "ms": 1_000_000, "us": 1_000, "ns": 1}
_UNITS_PER_NS = {"ps": 1_000, "fs": 1_000_000, "as": 1_000_000_000}

_TIME_CLASS = None


def _is_time(obj):
    return _TIME_CLASS is not None and isinstance(obj, _TIME_CLASS)


def _epochs(value):
    """int64 nanoseconds (0-d or 1-d) of any accepted form, read as ``Time`` reads it."""
    return _TIME_CLASS(value)._ns


def _unreadable(value):
    return ValueError(
        f"cannot read an epoch from {value!r}: give an ISO 8601 UTC date and time such as "
        f"'2020-01-01T12:00:00', from {_RANGE}"
    )


def _not_an_epoch(value):
    return ValueError(f"{value!r} (not a time) is not an epoch: epochs range from {_RANGE}")


def _out_of_range(value):
    return OverflowError(f"{value!r} is outside the range of epochs, {_RANGE}")


def _first(arr, mask):
    """The first element of ``arr`` where ``mask`` holds (to name it in an error)."""
    return np.asarray(arr).reshape(-1)[int(np.argmax(np.asarray(mask).reshape(-1)))]


def _ns_of_counts(counts, unit, mult):
    """Exact int64 nanoseconds of int64 counts of a datetime64 / timedelta64 unit
    (rounded half up below the nanosecond), and the mask of those beyond int64."""
    counts = np.asarray(counts, dtype=np.int64)
    if unit in _NS_PER_UNIT:
        factor = _NS_PER_UNIT[unit] * mult
        if factor > _INT64_MAX:
            bad = counts != 0
            return np.zeros_like(counts), bad
        bad = (counts > _INT64_MAX // factor) | (counts < -(_INT64_MAX // factor))
        ns = np.where(bad, 0, counts) * factor
        return ns, bad | (ns == _NAT)
    div = _UNITS_PER_NS[unit]
    if mult != 1:  # rare: exact in Python integers
        flat = [(int(c) * mult + div // 2) // div for c in counts.reshape(-1)]
        bad = np.array([not -_INT64_MAX <= v <= _INT64_MAX for v in flat], dtype=bool).reshape(counts.shape)
        flat = [0 if not -_INT64_MAX <= v <= _INT64_MAX else v for v in flat]
        return np.array(flat, dtype=np.int64).reshape(counts.shape), bad
    q, r = np.divmod(counts, div)
    return q + (2 * r >= div), np.zeros(counts.shape, dtype=bool)


def _ns_from_datetime64(arr):
    """int64 nanoseconds of datetime64 data of any unit, refusing NaT and instants
    outside the range instead of wrapping them around."""
    arr = np.asarray(arr)
    if np.any(np.isnat(arr)):
        raise _not_an_epoch(_first(arr, np.isnat(arr)))
    unit, mult = np.datetime_data(arr.dtype)
    if unit == "generic":
        raise ValueError(f"{arr!r}: datetime64 without a unit is not an epoch")
    if unit in ("Y", "M"):  # no fixed length: their days first
        arr = arr.astype("datetime64[D]")
        unit, mult = "D", 1
    ns, bad = _ns_of_counts(arr.astype(np.int64), unit, mult)
    if np.any(bad):
        raise _out_of_range(_first(arr, bad))
    return ns


# The ISO 8601 texts ``Time`` reads: a calendar date, alone or with a time of
# day and a zone designator, all in the extended format (2024-01-02T03:04:05) or
# all in the basic one (20240102T030405). A year of four digits, or a sign and
# four or more (expanded years, extended format only); the date to the year or
# the month (extended), or complete; the time to the hour, the minute or the
# second, its last part with a decimal fraction ("." or ","); "T" or a space
# before it, "Z" or an offset +hh:mm, +hhmm or +hh after it. Nothing else is
# read: other layouts ("01/02/2024") would be guesses.
_FRACTION = r"(?:[.,](?P<frac>[0-9]+))?"
_ZONE = r"(?P<zone>[Zz]|(?P<sign>[+-])(?P<zh>[0-9]{2})(?::?(?P<zm>[0-9]{2}))?)?"
_ISO_TEXT = (
    re.compile(
        r"(?P<year>[0-9]{4}|[+-][0-9]{4,})(?:-(?P<month>[0-9]{2})(?:-(?P<day>[0-9]{2})"
        r"(?:[Tt ](?P<hour>[0-9]{2})(?::(?P<minute>[0-9]{2})(?::(?P<second>[0-9]{2}))?)?"
        + _FRACTION + _ZONE + r")?)?)?",
        re.ASCII,
    ),
    re.compile(
        r"(?P<year>[0-9]{4})(?P<month>[0-9]{2})(?P<day>[0-9]{2})"
        r"(?:[Tt ](?P<hour>[0-9]{2})(?:(?P<minute>[0-9]{2})(?P<second>[0-9]{2})?)?" + _FRACTION + _ZONE + r")?",
        re.ASCII,
    ),
)
# The blanks the compiled reader strips too (not every Unicode space).
_BLANKS = " \t\n\v\f\r"


def _fraction_ns(digits, unit_ns):
    """``0.<digits>`` of ``unit_ns`` nanoseconds, rounded half up, exactly at any length."""
    value = 0
    for k in range(0, len(digits), 1000):  # int() of a text is bounded in length
        chunk = digits[k : k + 1000]
        value = value * 10 ** len(chunk) + int(chunk)
    scale = 10 ** len(digits)
    return (2 * value * unit_ns + scale) // (2 * scale)


def _ns_from_text(text):
    """int64 nanoseconds (0-d) of an ISO 8601 text (the layouts in ``_ISO_TEXT``),
    in UTC: the compiled reader takes the common ones itself and hands every other
    text here."""
    stripped = text.strip(_BLANKS)
    if stripped.lower() == "nat":
        raise _not_an_epoch(text)
    for layout in _ISO_TEXT:
        match = layout.fullmatch(stripped)
        if match:
            break
    else:
        raise _unreadable(text)
    part = match.groupdict()
    # Expanded years of more than four digits lie far outside the range (and
    # int() reads texts of bounded length only).
    year = int(part["year"]) if len(part["year"].lstrip("+-0")) <= 4 else 10_000
    month, day = (int(part[name] or 1) for name in ("month", "day"))
    hour, minute, second = (int(part[name] or 0) for name in ("hour", "minute", "second"))
    offset = 0
    if part["sign"]:
        zh, zm = int(part["zh"]), int(part["zm"] or 0)
        if zh > 23 or zm > 59:
            raise _unreadable(text)
        offset = (1 if part["sign"] == "+" else -1) * (zh * 3600 + zm * 60)
    if not (1 <= month <= 12 and 1 <= day <= calendar.monthrange(year, month)[1] and hour <= 23 and minute <= 59
            and second <= 59):
        raise _unreadable(text)
    # Whatever its zone, no instant of another year is an epoch.
    if not 1677 <= year <= 2262:
        raise _out_of_range(text)
    days = int(np.datetime64(f"{year:04d}-{month:02d}-{day:02d}", "D").astype(np.int64))
    ns = (days * 86_400 + hour * 3600 + minute * 60 + second - offset) * _NS_PER_S
    if part["frac"]:
        # The fraction is of the last part given: the hour, the minute or the second.
        unit = 3600 if part["minute"] is None else 60 if part["second"] is None else 1
        ns += _fraction_ns(part["frac"], unit * _NS_PER_S)
    if not _NAT < ns <= _INT64_MAX:
        raise _out_of_range(text)
    return np.asarray(ns, dtype=np.int64)


def _ns_from_pandas(value):
    import pandas

    if value is pandas.NaT:
        raise _not_an_epoch(value)
    if isinstance(value, pandas.Timestamp):
        if value.tzinfo is not None:
            value = value.tz_convert("UTC").tz_localize(None)
        return np.asarray(value.as_unit("ns").value, dtype=np.int64)
    dtype = getattr(value, "dtype", None)
    if dtype is not None and getattr(dtype, "kind", "O") not in "MOSU":
        raise TypeError(f"cannot make a Time of a pandas {type(value).__name__} of {dtype} (give dates)")
    idx = pandas.DatetimeIndex(value)
    if idx.tz is not None:
        idx = idx.tz_convert("UTC").tz_localize(None)
    ns = np.array(idx.as_unit("ns").asi8, dtype=np.int64, copy=True)
    if np.any(ns == _NAT):
        raise _not_an_epoch(pandas.NaT)
    return ns


def _is_pandas(value):
    return type(value).__module__.split(".")[0] == "pandas"


def _ns_from_value(value, fmt=None):
    """int64 nanoseconds (0-d or 1-d array) of one of the accepted forms: the general
    reader behind ``Time``, which reads the common forms itself."""
    if fmt is not None:
        return _ns_from_format(value, str(fmt).strip().lower())
    if _is_time(value):
        return np.array(value._ns, dtype=np.int64, copy=True)
    if _is_pandas(value):
        return _ns_from_pandas(value)
    if isinstance(value, str):
        return _epochs(str(value)) if type(value) is not str else _ns_from_text(value)
    if isinstance(value, _dt.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
        return _ns_from_datetime64(np.datetime64(value, "us"))
    if isinstance(value, _dt.date):
        return _ns_from_datetime64(np.datetime64(value, "D"))
    if isinstance(value, np.datetime64):
        return _ns_from_datetime64(value)
    if isinstance(value, (bool, int)):
        # A bare number as nanoseconds since 1970 is almost always a mistake (a
        # year, a Julian date): only int64 data is read as nanoseconds.
        raise TypeError(
            f"cannot make a Time of {type(value).__name__} (give a date text such as '2020', "
            "format='jd' for Julian dates, or an int64 array of nanoseconds)"
        )
    if isinstance(value, (np.integer, np.ndarray)) and np.asarray(value).dtype == np.int64:
        ns = np.array(value, dtype=np.int64, copy=True)
        if np.any(ns == _NAT):
            raise _not_an_epoch(np.datetime64("NaT", "ns"))
        return ns
    arr = np.asarray(value)
    if arr.dtype.kind == "M":
        return _ns_from_datetime64(arr)
    if arr.dtype.kind in "UO" or (arr.dtype.kind == "f" and arr.size == 0):
        if arr.ndim == 0:
            if arr.dtype.kind == "O":  # an object of no accepted form
                raise TypeError(f"cannot make a Time of {type(value).__name__}")
            return _epochs(str(arr))
        flat = [int(_epochs(v)) for v in arr.reshape(-1)]
        return np.array(flat, dtype=np.int64).reshape(arr.shape)
    if arr.dtype.kind in "iub" and not isinstance(value, np.ndarray):
        # Lists of integers would be nanoseconds since 1970 (or years, or Julian
        # dates): as for a single integer, only int64 arrays are read so.
        raise TypeError(
            f"cannot make a Time of a {type(value).__name__} of integers (give date texts, "
            "format='jd' for Julian dates, or an int64 NumPy array of nanoseconds since 1970)"
        )
    raise TypeError(
        f"cannot make a Time of {type(value).__name__} of {arr.dtype} (give format='jd' for Julian dates, "
        "or an int64 NumPy array of nanoseconds since 1970)"
    )


def _ns_from_days(days, origin):
    """Nanoseconds of day counts since ``origin`` days before 1970, rounded to ns."""
    value = np.asarray(days, dtype=np.float64)
    d = value - origin
    if not np.all(np.isfinite(d)):
        raise ValueError(f"Julian dates must be finite, got {_first(value, ~np.isfinite(d))!r}")
    whole = np.floor(d)
    far = (whole > 106_751) | (whole < -106_752)  # beyond the range, whatever the fraction
    if np.any(far):
        raise _out_of_range(_first(value, far))
    frac = np.round((d - whole) * _NS_PER_DAY).astype(np.int64)
    # Whole days toward zero keep the product inside int64 at both ends.
    neg = whole < 0
    ns, bad = _sum_checked((whole + neg).astype(np.int64) * _NS_PER_DAY, frac - neg * _NS_PER_DAY)
    if np.any(bad):
        raise _out_of_range(_first(value, bad))
    return ns


def _ns_from_format(value, fmt):
    if fmt == "jd":
        return _ns_from_days(value, _UNIX_EPOCH_JD)
    if fmt == "mjd":
        return _ns_from_days(value, _UNIX_EPOCH_MJD)
    raise ValueError(f"unknown time format {fmt!r} (expected 'jd' or 'mjd')")


def _is_datetime_like(value):
    """Whether ``value`` holds epochs (dates, texts, datetime64 data, Times) rather
    than offsets."""
    if isinstance(value, (str, _dt.date, np.datetime64)) or _is_time(value):
        return True
    kind = getattr(getattr(value, "dtype", None), "kind", None)
    if kind is not None:
        if kind == "O" and isinstance(value, np.ndarray) and value.size:
            return all(_is_datetime_like(v) for v in value.reshape(-1))
        return kind in "MU"
    if isinstance(value, (list, tuple)) and value:
        return all(_is_datetime_like(v) for v in value)
    return False


def _ns_of_seconds(sec):
    """Seconds (a number or an array) as rounded int64 nanoseconds."""
    sec = np.asarray(sec, dtype=np.float64)
    if not np.all(np.isfinite(sec)):
        raise ValueError(f"time offsets must be finite, got {_first(sec, ~np.isfinite(sec))!r}")
    ns = np.round(sec * _NS_PER_S)
    # The cast of a value beyond int64 would wrap to an arbitrary epoch.
    if np.any(np.abs(ns) >= 2.0**63):
        raise OverflowError(_RANGE_ERROR)
    return ns.astype(np.int64)


def _ns_of_timedelta64(arr):
    """Exact int64 nanoseconds of timedelta64 data of a fixed-length unit."""
    if np.any(np.isnat(arr)):
        raise ValueError("NaT is not a time offset")
    unit, mult = np.datetime_data(arr.dtype)
    if unit not in _NS_PER_UNIT and unit not in _UNITS_PER_NS:
        raise ValueError(f"time offsets in {unit!r} units have no fixed length in seconds")
    ns, bad = _ns_of_counts(arr.astype(np.int64), unit, mult)
    if np.any(bad):
        raise OverflowError(_RANGE_ERROR)
    return ns


def _offsets_ns(offsets):
    """int64 nanoseconds of offsets, or None when they are no offsets.

    Numbers are seconds; numpy.timedelta64, datetime.timedelta and pandas
    Timedelta / TimedeltaIndex data are their own durations.
    """
    if offsets is None or isinstance(offsets, bytes) or _is_datetime_like(offsets):
        return None
    if isinstance(offsets, _dt.timedelta):  # pandas.Timedelta too
        if hasattr(offsets, "to_timedelta64"):
            offsets = offsets.to_timedelta64()
        else:
            offsets = np.timedelta64(offsets, "us")
    try:
        arr = np.asarray(offsets)
    except (TypeError, ValueError):
        return None
    kind = arr.dtype.kind
    if kind == "m":
        return _ns_of_timedelta64(arr)
    if kind in "iuf":
        return _ns_of_seconds(arr)
    if kind == "O" and arr.size:
        items = arr.reshape(-1)
        if all(isinstance(v, (_dt.timedelta, np.timedelta64)) for v in items):
            return np.array([int(_offsets_ns(v)) for v in items], dtype=np.int64).reshape(arr.shape)
        if all(isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_)) for v in items):
            return _ns_of_seconds(arr)
    return None


def _broadcast(a, b, what):
    """The common shape of two 0-d or 1-d operands (a size-1 array applies to all)."""
    try:
        return np.broadcast_shapes(a.shape, b.shape)
    except ValueError:
        raise ValueError(f"cannot combine {b.size} {what} with {a.size} epochs") from None


def _sum_checked(a, b):
    """a + b (int64) and the mask of sums outside the int64 range or on NaT."""
    with np.errstate(over="ignore"):
        out = a + b
    # Integer addition overflowed exactly where the sum's sign differs from both
    # operands' signs.
    return out, (((a ^ out) & (b ^ out)) < 0) | (out == _NAT)


def _shifted(ns, off):
    """ns + off, refusing sums outside the int64 range (or on NaT) instead of wrapping."""
    out, bad = _sum_checked(np.atleast_1d(ns), np.atleast_1d(off))
    if np.any(bad):
        raise OverflowError(_RANGE_ERROR)
    return out.reshape(np.broadcast_shapes(ns.shape, off.shape))


def _seconds_between(a, b):
    """(a - b) in float64 seconds; exact integer difference unless it leaves int64."""
    a, b = np.broadcast_arrays(np.atleast_1d(a), np.atleast_1d(b))
    with np.errstate(over="ignore"):
        diff = a - b
    out = diff.astype(np.float64) / _NS_PER_S
    # Spans beyond 292 years wrap in int64: those are taken in floating point.
    wrapped = ((a ^ b) & (a ^ diff)) < 0
    if np.any(wrapped):
        out[wrapped] = (a[wrapped].astype(np.float64) - b[wrapped].astype(np.float64)) / _NS_PER_S
    return out


def _difference(a, b):
    """Seconds a - b of two operands of epochs: a float64 scalar for two scalars."""
    shape = _broadcast(a, b, "epochs")
    diff = _seconds_between(a, b).reshape(shape)
    return diff if diff.ndim else np.float64(diff[()])


def _modular(value):
    """A Python integer modulo 2**64, as uint64."""
    return np.uint64(value % 2**64)


def _from_start(t0, offsets):
    """int64 epochs t0 + offsets of uint64 offsets modulo 2**64: exact wherever
    the true sums are epochs, though a span between two epochs may leave int64."""
    return (_modular(t0) + offsets).view(np.int64)


def _one_epoch(value, what):
    """int nanoseconds of a value that holds exactly one epoch."""
    ns = _epochs(value)
    if ns.size != 1:
        raise ValueError(f"{what} must be one epoch, got {ns.size}")
    return int(ns.reshape(-1)[0])


class TimeMethods:
    """Methods installed on ``Time``."""

    @classmethod
    def range(cls, start, end, n_points=None, step=None):
        """Time.range(start: DatetimeLike, end: DatetimeLike, n_points: int | None = None, step: float | None = None) -> Time

        The epochs from ``start`` to ``end``, in that order (increasing, or
        decreasing when ``end`` is before ``start``), given by one of
        ``n_points`` or ``step``: ``n_points`` epochs evenly spaced, both ends
        included (exact to the nanosecond), or the epochs every ``step`` seconds
        (positive: a duration, not a direction) from ``start`` as far as ``end``.
        """
        if n_points is not None and step is not None:
            raise TypeError("Time.range takes n_points or step, not both")
        t0 = _one_epoch(start, "start")
        t1 = _one_epoch(end, "end")
        if n_points is not None:
            n = operator.index(n_points)
            if n < 1:
                raise ValueError("n_points must be at least 1")
            if n == 1:
                return cls._from_ns(np.array([t0], dtype=np.int64))
            # Integer interpolation: exact end points, no float rounding.
            q, r = divmod(t1 - t0, n - 1)
            k = np.arange(n, dtype=np.uint64)
            if k.size != n:  # NumPy gives an empty range for a length it cannot count
                raise ValueError(f"n_points={n} is more epochs than an array can hold")
            return cls._from_ns(_from_start(t0, k * _modular(q) + (k * np.uint64(r)) // np.uint64(n - 1)))
        if step is not None:
            step_ns = _offsets_ns(step)
            if step_ns is None or step_ns.ndim:
                raise TypeError(f"step must be one offset in seconds, got {step!r}")
            step_ns = int(step_ns)
            if step_ns <= 0:
                raise ValueError("step must be positive")
            # Toward end, in whichever direction it lies.
            sign = -1 if t1 < t0 else 1
            n = abs(t1 - t0) // step_ns + 1
            return cls._from_ns(_from_start(t0, np.arange(n, dtype=np.uint64) * _modular(sign * step_ns)))
        raise TypeError("Time.range needs n_points or step")

    @classmethod
    def concatenate(cls, *times):
        """Time.concatenate(cls, *times: Time) -> Time

        One array ``Time`` of all epochs, in argument order.
        """
        if not times:
            raise ValueError("Time.concatenate needs at least one Time")
        parts = [np.atleast_1d(t._ns if _is_time(t) else _epochs(t)) for t in times]
        return cls._from_ns(np.concatenate(parts))

    @property
    def shape(self):
        return self._ns.shape

    @property
    def ndim(self):
        return self._ns.ndim

    @property
    def datetime64(self):
        """The epochs as datetime64[ns] (a scalar or an array)."""
        out = self._ns.astype("datetime64[ns]")
        return out if out.ndim else out[()]

    @property
    def utc(self):
        """ISO 8601 UTC texts to the nanosecond (a str or an array of str)."""
        out = np.datetime_as_string(self._ns.astype("datetime64[ns]"), unit="ns")
        return str(out) if out.ndim == 0 else out

    def to_pandas(self):
        """A pandas Timestamp (scalar) or DatetimeIndex of the epochs."""
        import pandas

        if self._ns.ndim == 0:
            return pandas.Timestamp(int(self._ns), unit="ns")
        return pandas.DatetimeIndex(self._ns.astype("datetime64[ns]"))

    def __len__(self):
        if self._ns.ndim == 0:
            raise TypeError("len() of a scalar Time")
        return int(self._ns.shape[0])

    def _select(self, item):
        """t[item] (the compiled subscript reads plain positions itself)."""
        # A scalar counts as one epoch: position 0, masks of one value, slices and
        # position arrays select from it as from a Time of size 1.
        ns = self._ns.reshape(-1)
        n = ns.shape[0]
        if isinstance(item, slice):
            return type(self)._from_ns(ns[item])
        if isinstance(item, (bool, np.bool_)):
            raise IndexError("a truth value is not a Time index")
        if isinstance(item, numbers.Integral) or (hasattr(item, "__index__") and not hasattr(item, "__len__")):
            i = operator.index(item)
            # No wrap-around: a negative position is an error, not a count from the end.
            if not 0 <= i < n:
                raise IndexError(f"index {i} is out of range for a Time of {n} epochs")
            return type(self)._from_ns(ns[i])
        sel = np.asarray(item)
        if sel.dtype == bool:
            if sel.shape != (n,):
                raise IndexError(f"boolean mask of shape {sel.shape} for a Time of {n} epochs")
            return type(self)._from_ns(ns[sel])
        if sel.size == 0:
            return type(self)._from_ns(ns[:0])
        if sel.dtype.kind not in "iu" or sel.ndim != 1:
            raise IndexError("Time indices are integers, slices, boolean masks or 1-d integer arrays")
        if sel.min() < 0 or sel.max() >= n:
            raise IndexError(f"position out of range for a Time of {n} epochs")
        return type(self)._from_ns(ns[sel])

    def __iter__(self):
        if self._ns.ndim == 0:
            raise TypeError("a scalar Time is not iterable")
        cls = type(self)
        return (cls._from_ns(v) for v in self._ns)

    def __bool__(self):
        """A scalar Time is true; an array Time is true when it holds epochs."""
        return self._ns.ndim == 0 or self._ns.shape[0] > 0

    # The compiled operators take Python numbers, float64 arrays and Times, and
    # hand every other operand to these.

    def _sub(self, other):
        """Seconds between epochs (float64 scalar for two scalars, else an array) for
        a Time or any date-like value, or this Time moved back by offsets."""
        if _is_datetime_like(other):
            return _difference(self._ns, other._ns if _is_time(other) else _epochs(other))
        off = _offsets_ns(other)
        if off is None:
            return NotImplemented
        return self._moved(-off)

    def _rsub(self, other):
        if _is_datetime_like(other):
            return _difference(_epochs(other), self._ns)
        return NotImplemented

    def _add(self, other):
        """This Time moved by offsets: numbers of seconds (a number or an array), or
        numpy.timedelta64, datetime.timedelta and pandas Timedelta(Index) durations."""
        if _is_datetime_like(other):
            raise TypeError(
                f"cannot add {type(other).__name__} to a Time: epochs are subtracted (giving seconds), "
                "offsets added"
            )
        off = _offsets_ns(other)
        if off is None:
            return NotImplemented
        return self._moved(off)

    def _moved(self, off):
        if off.ndim > 1:
            raise ValueError("time offsets must be a number or a one-dimensional array")
        _broadcast(self._ns, off, "offsets")
        return type(self)._from_ns(_shifted(self._ns, off))

    # NumPy and pandas operands leave the arithmetic and comparisons to Time.
    __array_ufunc__ = None
    __pandas_priority__ = 5000

    def _cmp(self, other, op):
        if _is_time(other):
            other_ns = other._ns
        else:
            try:
                other_ns = _epochs(other)
            except (TypeError, ValueError, OverflowError):
                return NotImplemented
        out = op(self._ns, other_ns)
        return out if np.ndim(out) else bool(out)

    def __lt__(self, other):
        return self._cmp(other, np.less)

    def __le__(self, other):
        return self._cmp(other, np.less_equal)

    def __gt__(self, other):
        return self._cmp(other, np.greater)

    def __ge__(self, other):
        return self._cmp(other, np.greater_equal)

    def __eq__(self, other):
        return self._cmp(other, np.equal)

    def __ne__(self, other):
        return self._cmp(other, np.not_equal)

    def __hash__(self):
        if self._ns.ndim:
            raise TypeError("unhashable: an array Time")
        return hash(int(self._ns))

    def __repr__(self):
        text = self.utc
        if self._ns.ndim == 0:
            return f"Time('{text}')"
        if text.size > 8:
            head = ", ".join(f"'{s}'" for s in text[:3])
            tail = ", ".join(f"'{s}'" for s in text[-3:])
            return f"Time([{head}, ..., {tail}], size={text.size})"
        return "Time([" + ", ".join(f"'{s}'" for s in text) + "])"

    __str__ = __repr__

    def __reduce__(self):
        # The instance dictionary travels as the state.
        state = self.__dict__
        return (type(self)._from_ns, (self._ns.copy(),), dict(state) if state else None)


_CLASS_DOC = """Time(value, format=None): a scalar or an array of UTC epochs.

``value`` is a Time, an ISO 8601 text (below), a datetime or date, datetime64
data, a pandas Timestamp, DatetimeIndex or Series, or a sequence of these; with
``format="jd"`` (or "mjd") Julian dates. Stored as int64
nanoseconds since 1970-01-01 without leap seconds (the numbers of
``datetime64[ns]``): differences and offsets are in seconds and ignore leap
seconds. Epochs range from 1677-09-21T00:12:43.145224193 to
2262-04-11T23:47:16.854775807; beyond that OverflowError, NaT and unreadable
texts ValueError.

Texts are read as ISO 8601 and nothing else, never guessed: a calendar date,
2024-01-02 (or only the year, 2024, or the month, 2024-01, for its first
instant); after it, following "T" or a space, a time of day to the hour, the
minute or the second, 03, 03:04 or 03:04:05, its last part with a decimal
fraction ("." or ",", rounded half up to the nanosecond); after the time a zone
designator, "Z" or an offset +hh:mm, +hhmm or +hh (without one the time is
UTC). Date and time are both in that extended format or both in the basic one,
20240102T030405. A year has four digits, or a sign and four or more (extended
format). Other layouts ("01/02/2024", "2 January 2024", week or ordinal dates)
raise ValueError.

Integers are read as nanoseconds since 1970 only in the form ``int64`` returns:
a NumPy int64 array or a numpy.int64 (for round trips). Python integers, lists of
integers and other integer types are refused with TypeError (they would silently
mean nanoseconds, where a year or a Julian date was meant).

t - t0 gives seconds (a float64 scalar for two scalars, else a float64 array; a
Time of one epoch applies to all epochs of the other), t0 being a Time or any
date-like value (texts, datetimes, datetime64 data, pandas Timestamps and
DatetimeIndexes); t0 + offsets gives the epochs at those offsets: numbers are
seconds, numpy.timedelta64, datetime.timedelta and pandas Timedelta data their
own durations; a date-like value cannot be added. Results outside the range
raise OverflowError. Integer indexes 0..N-1 give scalars (no wrap-around of
negative positions); slices, boolean masks and position arrays give array Times.
A scalar Time counts as one epoch (N = 1) for indexing, and is true.
"""

_SKIP = ("__dict__", "__weakref__", "__module__", "__qualname__", "__firstlineno__", "__static_attributes__", "__doc__")


def install(cls):
    """Sets the methods above on the compiled class."""
    global _TIME_CLASS
    _TIME_CLASS = cls
    install_methods(cls, TimeMethods, [n for n in TimeMethods.__dict__ if n not in _SKIP])
    cls.__doc__ = _CLASS_DOC
    # The compiled constructor carries no signature of its own.
    cls.__signature__ = inspect.Signature(
        [
            inspect.Parameter("value", inspect.Parameter.POSITIONAL_OR_KEYWORD),
            inspect.Parameter("format", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=None),
        ]
    )
