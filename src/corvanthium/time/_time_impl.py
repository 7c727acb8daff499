"""Behaviour of ``corvanthium.time.time.Time``.

The class itself (its instance layout) is defined by the compiled module; this
file supplies its methods, which ``install`` sets on the class at load.

Epochs are UTC instants stored as int64 nanoseconds since 1970-01-01 without leap
seconds (the same numbers as ``datetime64[ns]``); intervals therefore ignore leap
seconds, and the representable range is that of ``datetime64[ns]`` (years 1678 to
2262). Time scales other than UTC are not modelled.
"""

import datetime as _dt
import numbers
import operator
import warnings

import numpy as np

_NS_PER_S = 1_000_000_000
_NS_PER_DAY = 86_400 * _NS_PER_S
_UNIX_EPOCH_JD = 2440587.5
_UNIX_EPOCH_MJD = 40587.0
_NAT = np.iinfo(np.int64).min

_TIME_CLASS = None


def _is_time(obj):
    return _TIME_CLASS is not None and isinstance(obj, _TIME_CLASS)


def _checked(ns):
    """Refuses NaT, which would pass for an instant in the year 1677."""
    if np.any(ns == _NAT):
        raise ValueError("NaT is not an epoch")
    return ns


def _ns_from_datetime64(arr):
    """int64 nanoseconds of datetime64 data of any unit, refusing silent overflow."""
    arr = np.asarray(arr)
    unit, _ = np.datetime_data(arr.dtype)
    if unit == "generic":
        raise ValueError("datetime64 without a unit is not an epoch")
    ns = arr.astype("datetime64[ns]")
    # Units coarser than ns must come back unchanged: otherwise the value lies
    # outside the ns range and the cast wrapped around.
    if unit in ("Y", "M", "W", "D", "h", "m", "s", "ms", "us"):
        back = ns.astype(arr.dtype)
        ok = (back == arr) | np.isnat(arr)
        if not np.all(ok):
            raise OverflowError("epoch outside the datetime64[ns] range (years 1678 to 2262)")
    return _checked(ns.astype(np.int64))


def _ns_from_text(text):
    text = text.strip()
    try:
        with warnings.catch_warnings():
            # numpy only warns about zone designators it then ignores.
            warnings.simplefilter("error")
            return _ns_from_datetime64(np.datetime64(text))
    except (ValueError, Warning):
        pass
    # Texts numpy does not read (time-zone designators, other layouts): pandas,
    # converted to UTC.
    import pandas

    try:
        stamp = pandas.Timestamp(text)
    except (ValueError, TypeError) as exc:
        raise ValueError(f"cannot read an epoch from {text!r}") from exc
    return _ns_from_pandas(stamp)


def _ns_from_pandas(value):
    import pandas

    if isinstance(value, pandas.Timestamp):
        if value is pandas.NaT:
            raise ValueError("NaT is not an epoch")
        if value.tzinfo is not None:
            value = value.tz_convert("UTC").tz_localize(None)
        return np.asarray(value.as_unit("ns").value, dtype=np.int64)
    idx = pandas.DatetimeIndex(value)
    if idx.tz is not None:
        idx = idx.tz_convert("UTC").tz_localize(None)
    return _checked(np.array(idx.as_unit("ns").asi8, dtype=np.int64, copy=True))


def _is_pandas(value):
    return type(value).__module__.split(".")[0] == "pandas"


def _ns_from_value(value, fmt=None):
    """int64 nanoseconds (0-d or 1-d array) of one of the accepted forms."""
    if fmt is not None:
        return _ns_from_format(value, str(fmt).strip().lower())
    if _is_time(value):
        return np.array(value._ns, dtype=np.int64, copy=True)
    if _is_pandas(value):
        return _ns_from_pandas(value)
    if isinstance(value, str):
        return _ns_from_text(value)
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
        return _checked(np.array(value, dtype=np.int64, copy=True))
    arr = np.asarray(value)
    if arr.dtype.kind == "M":
        return _ns_from_datetime64(arr)
    if arr.dtype.kind in "UO" or (arr.dtype.kind == "f" and arr.size == 0):
        if arr.ndim == 0:
            if arr.dtype.kind == "O":  # an object of no accepted form
                raise TypeError(f"cannot make a Time of {type(value).__name__}")
            return _ns_from_value(str(arr))
        flat = [int(_ns_from_value(v)) for v in arr.reshape(-1)]
        return np.array(flat, dtype=np.int64).reshape(arr.shape)
    if arr.dtype == np.int64:
        return _checked(np.array(arr, dtype=np.int64, copy=True))
    raise TypeError(f"cannot make a Time of {type(value).__name__} (give format='jd' for Julian dates)")


def _ns_from_days(days, origin):
    """Nanoseconds of day counts since ``origin`` days before 1970, rounded to ns."""
    d = np.asarray(days, dtype=np.float64) - origin
    if not np.all(np.isfinite(d)):
        raise ValueError("Julian dates must be finite")
    whole = np.floor(d)
    if np.any(np.abs(whole) > 106_000):  # beyond the datetime64[ns] range
        raise OverflowError(_RANGE_ERROR)
    return whole.astype(np.int64) * _NS_PER_DAY + np.round((d - whole) * _NS_PER_DAY).astype(np.int64)


def _ns_from_format(value, fmt):
    if fmt == "jd":
        return _ns_from_days(value, _UNIX_EPOCH_JD)
    if fmt == "mjd":
        return _ns_from_days(value, _UNIX_EPOCH_MJD)
    raise ValueError(f"unknown time format {fmt!r} (expected 'jd' or 'mjd')")


def _seconds(offsets):
    """Offsets as float64 seconds, or None when they are no numbers."""
    if isinstance(offsets, (str, bytes)) or _is_time(offsets):
        return None
    try:
        return np.asarray(offsets, dtype=np.float64)
    except (TypeError, ValueError):
        return None


_RANGE_ERROR = "epoch outside the datetime64[ns] range (years 1678 to 2262)"


def _offsets_ns(offsets):
    """Seconds (float or array) as rounded int64 nanoseconds."""
    sec = np.asarray(offsets, dtype=np.float64)
    if not np.all(np.isfinite(sec)):
        raise ValueError("time offsets must be finite")
    ns = np.round(sec * _NS_PER_S)
    # The cast of a value beyond int64 would wrap to an arbitrary epoch.
    if np.any(np.abs(ns) >= 2.0**63):
        raise OverflowError(_RANGE_ERROR)
    return ns.astype(np.int64)


def _broadcast(a, b, what):
    """The common shape of two 0-d or 1-d operands (a size-1 array applies to all)."""
    try:
        return np.broadcast_shapes(a.shape, b.shape)
    except ValueError:
        raise ValueError(f"cannot combine {b.size} {what} with {a.size} epochs") from None


def _shifted(ns, off):
    """ns + off, refusing sums outside the int64 range (or on NaT) instead of wrapping."""
    a, b = np.atleast_1d(ns), np.atleast_1d(off)
    with np.errstate(over="ignore"):
        out = a + b
    # Integer addition overflowed exactly where the sum's sign differs from both
    # operands' signs.
    if np.any(((a ^ out) & (b ^ out)) < 0) or np.any(out == _NAT):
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


def _one_epoch(value, what):
    """int nanoseconds of a value that holds exactly one epoch."""
    ns = _ns_from_value(value)
    if ns.size != 1:
        raise ValueError(f"{what} must be one epoch, got {ns.size}")
    return int(ns.reshape(-1)[0])


class TimeMethods:
    """Methods installed on ``Time``."""

    def __new__(cls, value, format=None):
        ns = _ns_from_value(value, format)
        if ns.ndim > 1:
            ns = ns.reshape(-1)
        self = object.__new__(cls)
        self._ns = ns
        return self

    @classmethod
    def _from_ns(cls, ns):
        self = object.__new__(cls)
        self._ns = np.asarray(ns, dtype=np.int64)
        return self

    @classmethod
    def range(cls, start, end, n_points=None, step=None):
        """Time.range(start: DatetimeLike, end: DatetimeLike, n_points: int | None = None, step: float | None = None) -> Time

        ``n_points`` epochs evenly spaced from ``start`` to ``end``, both included
        (exact to the nanosecond, non-decreasing), or the epochs every ``step``
        seconds from ``start`` up to ``end``.
        """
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
            k = np.arange(n, dtype=np.int64)
            return cls._from_ns(t0 + k * q + (k * r) // (n - 1))
        if step is not None:
            step_ns = int(_offsets_ns(step))
            if step_ns <= 0:
                raise ValueError("step must be positive")
            return cls._from_ns(np.arange(t0, t1 + 1, step_ns, dtype=np.int64))
        raise TypeError("Time.range needs n_points or step")

    @classmethod
    def concatenate(cls, *times):
        """Time.concatenate(cls, *times: Time) -> Time

        One array ``Time`` of all epochs, in argument order.
        """
        if not times:
            raise ValueError("Time.concatenate needs at least one Time")
        parts = [np.atleast_1d(t._ns if _is_time(t) else _ns_from_value(t)) for t in times]
        return cls._from_ns(np.concatenate(parts))

    @property
    def size(self):
        """Number of epochs (1 for a scalar)."""
        return int(self._ns.size)

    @property
    def shape(self):
        return self._ns.shape

    @property
    def ndim(self):
        return self._ns.ndim

    @property
    def int64(self):
        """Nanoseconds since 1970 without leap seconds: np.int64 or an int64 array."""
        return self._ns.copy() if self._ns.ndim else np.int64(self._ns)

    @property
    def datetime64(self):
        """The epochs as datetime64[ns] (a scalar or an array)."""
        out = self._ns.astype("datetime64[ns]")
        return out if out.ndim else out[()]

    def _days(self, origin):
        days = self._ns // _NS_PER_DAY
        out = (days + origin) + (self._ns - days * _NS_PER_DAY) / _NS_PER_DAY
        return out if out.ndim else np.float64(out)

    @property
    def jd(self):
        """UTC Julian date(s) as float64 (about 20 microseconds resolution)."""
        return self._days(_UNIX_EPOCH_JD)

    @property
    def mjd(self):
        """UTC modified Julian date(s) as float64."""
        return self._days(_UNIX_EPOCH_MJD)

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

    def __getitem__(self, item):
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

    def __sub__(self, other):
        """Seconds between epochs (float64 scalar for two scalars, else an array), or
        this Time moved back by offsets in seconds."""
        if _is_time(other) or isinstance(other, (str, _dt.date, np.datetime64)):
            other_ns = other._ns if _is_time(other) else _ns_from_value(other)
            shape = _broadcast(self._ns, other_ns, "epochs")
            diff = _seconds_between(self._ns, other_ns).reshape(shape)
            return diff if diff.ndim else np.float64(diff[()])
        sec = _seconds(other)
        if sec is None:
            return NotImplemented
        return self + (-sec)

    def __rsub__(self, other):
        if isinstance(other, (str, _dt.date, np.datetime64)):
            other_ns = _ns_from_value(other)
            shape = _broadcast(self._ns, other_ns, "epochs")
            diff = _seconds_between(other_ns, self._ns).reshape(shape)
            return diff if diff.ndim else np.float64(diff[()])
        return NotImplemented

    def __add__(self, other):
        """This Time moved by offsets in seconds (a number or a float array)."""
        sec = _seconds(other)
        if sec is None:
            return NotImplemented
        off = _offsets_ns(sec)
        if off.ndim > 1:
            raise ValueError("time offsets must be a number or a one-dimensional array")
        _broadcast(self._ns, off, "offsets")
        return type(self)._from_ns(_shifted(self._ns, off))

    __radd__ = __add__

    def _cmp(self, other, op):
        if _is_time(other):
            other_ns = other._ns
        else:
            try:
                other_ns = _ns_from_value(other)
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
        return (type(self)._from_ns, (self._ns.copy(),))


_CLASS_DOC = """Time(value, format=None): a scalar or an array of UTC epochs.

``value`` is a Time, a date text (ISO 8601, or a four-digit year for 1 January
00:00), a datetime or date, datetime64 data, a pandas Timestamp, DatetimeIndex or
Series, an int64 array of nanoseconds since 1970, or a sequence of these; with
``format="jd"`` (or "mjd") Julian dates. Stored as int64 nanoseconds since
1970-01-01 without leap seconds (the numbers of ``datetime64[ns]``): differences
and offsets are in seconds and ignore leap seconds.

t - t0 gives seconds (a float64 scalar for two scalars, else a float64 array; a
Time of one epoch applies to all epochs of the other); t0 + offsets gives the
epochs at those offsets, and results outside the datetime64[ns] range raise
OverflowError. Integer indexes 0..N-1 give scalars (no wrap-around of negative
positions); slices, boolean masks and position arrays give array Times. A scalar
Time counts as one epoch (N = 1) for indexing. A bare Python integer is refused
(it would silently mean nanoseconds since 1970).
"""

_SKIP = ("__dict__", "__weakref__", "__module__", "__qualname__", "__firstlineno__", "__static_attributes__", "__doc__")


def install(cls):
    """Sets the methods above on the compiled class."""
    global _TIME_CLASS
    _TIME_CLASS = cls
    install_methods(cls, TimeMethods, [n for n in TimeMethods.__dict__ if n not in _SKIP])
    cls.__doc__ = _CLASS_DOC


def install_methods(cls, source, names):
    """Sets the attributes ``names`` of the helper class ``source`` on the compiled
    class ``cls`` (through setattr, so special methods fill their slots).

    Qualified names follow the class they serve, so that argument errors and
    tracebacks say "Time.range", not the helper class.
    """
    for name in names:
        value = source.__dict__[name]
        for fn in (value, getattr(value, "__func__", None), getattr(value, "fget", None)):
            if hasattr(fn, "__code__"):
                fn.__qualname__ = f"{cls.__name__}.{name}"
                fn.__code__ = fn.__code__.replace(co_qualname=fn.__qualname__)
        setattr(cls, name, value)
