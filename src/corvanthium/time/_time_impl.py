"""Behaviour of ``corvanthium.time.time.Time``.

The class itself (its instance layout) is defined by the compiled module; this
file supplies its methods, which ``install`` sets on the class at load.

Epochs are UTC instants stored as int64 nanoseconds since 1970-01-01 without leap
seconds (the same numbers as ``datetime64[ns]``); intervals therefore ignore leap
seconds.
"""

import datetime as _dt

import numpy as np

_NS_PER_S = 1_000_000_000
_UNIX_EPOCH_JD = 2440587.5


def _ns_from_value(value, fmt=None):
    """int64 nanoseconds (0-d or 1-d array) from one of the accepted forms."""
    if fmt is not None:
        fmt = str(fmt).lower()
        if fmt == "jd":
            jd = np.asarray(value, dtype=np.float64)
            days = jd - _UNIX_EPOCH_JD
            whole = np.floor(days)
            ns = whole.astype(np.int64) * (86400 * _NS_PER_S) + np.round((days - whole) * 86400e9).astype(np.int64)
            return ns
        raise ValueError(f"unknown time format {fmt!r}")
    if hasattr(value, "_ns") and type(value).__name__ == "Time":
        return np.array(value._ns, dtype=np.int64, copy=True)
    if isinstance(value, str):
        return np.asarray(np.datetime64(value, "ns").astype(np.int64))
    if isinstance(value, _dt.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
        return np.asarray(np.datetime64(value, "ns").astype(np.int64))
    if isinstance(value, _dt.date):
        return np.asarray(np.datetime64(value, "ns").astype(np.int64))
    if isinstance(value, np.datetime64):
        return np.asarray(value.astype("datetime64[ns]").astype(np.int64))
    if hasattr(value, "to_numpy") and not isinstance(value, np.ndarray):  # pandas objects
        arr = np.asarray(value.to_numpy(dtype="datetime64[ns]"))
        return arr.astype(np.int64).reshape(-1) if arr.ndim else arr.astype(np.int64)
    arr = np.asarray(value)
    if arr.dtype == np.int64:
        return np.array(arr, dtype=np.int64, copy=True)
    if arr.dtype.kind == "M":
        return arr.astype("datetime64[ns]").astype(np.int64)
    if arr.dtype.kind in "UO":
        if arr.ndim == 0:
            return _ns_from_value(arr.item())
        return np.array([_ns_from_value(v) for v in arr.reshape(-1)], dtype=np.int64).reshape(arr.shape)
    raise TypeError(f"cannot make a Time of {type(value).__name__}")


class TimeMethods:
    """Methods installed on ``Time``."""

    def __new__(cls, value, format=None):
        self = object.__new__(cls)
        ns = _ns_from_value(value, format)
        if ns.ndim > 1:
            ns = ns.reshape(-1)
        self._ns = ns
        return self

    @classmethod
    def _from_ns(cls, ns):
        self = object.__new__(cls)
        self._ns = np.asarray(ns, dtype=np.int64)
        return self

    @classmethod
    def range(cls, start, end, n_points=None, step=None):
        """Evenly spaced epochs from ``start`` to ``end`` (both included) in
        ``n_points`` instants, or every ``step`` seconds from ``start`` up to ``end``."""
        t0 = int(_ns_from_value(start if not isinstance(start, cls) else start._ns))
        t1 = int(_ns_from_value(end if not isinstance(end, cls) else end._ns))
        if n_points is not None:
            if int(n_points) < 1:
                raise ValueError("n_points must be at least 1")
            offsets = np.linspace(0.0, float(t1 - t0), int(n_points))
            return cls._from_ns(t0 + np.round(offsets).astype(np.int64))
        if step is not None:
            step_ns = int(round(float(step) * _NS_PER_S))
            if step_ns <= 0:
                raise ValueError("step must be positive")
            return cls._from_ns(np.arange(t0, t1 + 1, step_ns, dtype=np.int64))
        raise TypeError("Time.range needs n_points or step")

    @classmethod
    def concatenate(cls, *times):
        """One Time of all epochs, in argument order."""
        return cls._from_ns(np.concatenate([np.atleast_1d(t._ns) for t in times]))

    @property
    def size(self):
        return int(self._ns.size)

    @property
    def shape(self):
        return self._ns.shape

    @property
    def int64(self):
        return self._ns.copy() if self._ns.ndim else np.int64(self._ns)

    @property
    def datetime64(self):
        return self._ns.astype("datetime64[ns]")

    @property
    def jd(self):
        days = self._ns // (86400 * _NS_PER_S)
        rem = self._ns - days * (86400 * _NS_PER_S)
        return (days + _UNIX_EPOCH_JD) + rem / 86400e9

    @property
    def utc(self):
        return np.datetime_as_string(self.datetime64, unit="ns")

    def to_pandas(self):
        import pandas

        return pandas.to_datetime(np.atleast_1d(self._ns).astype("datetime64[ns]"))

    def __len__(self):
        if self._ns.ndim == 0:
            raise TypeError("len() of a scalar Time")
        return int(self._ns.shape[0])

    def __getitem__(self, item):
        if self._ns.ndim == 0:
            raise TypeError("a scalar Time cannot be indexed")
        n = self._ns.shape[0]
        if isinstance(item, (int, np.integer)) and not isinstance(item, (bool, np.bool_)):
            i = int(item)
            if not 0 <= i < n:
                raise IndexError(f"index {i} is out of bounds for a Time of {n} epochs")
            return type(self)._from_ns(self._ns[i])
        if isinstance(item, slice):
            return type(self)._from_ns(self._ns[item])
        sel = np.asarray(item)
        if sel.dtype == bool:
            if sel.shape != (n,):
                raise IndexError(f"boolean mask of shape {sel.shape} for a Time of {n} epochs")
            return type(self)._from_ns(self._ns[sel])
        if sel.dtype.kind not in "iu":
            raise IndexError("Time indices must be integers, slices, boolean masks or integer arrays")
        if sel.size and (sel.min() < 0 or sel.max() >= n):
            raise IndexError(f"index out of bounds for a Time of {n} epochs")
        return type(self)._from_ns(self._ns[sel])

    def __iter__(self):
        if self._ns.ndim == 0:
            raise TypeError("a scalar Time is not iterable")
        for v in self._ns:
            yield type(self)._from_ns(v)

    def __sub__(self, other):
        if _is_time(other):
            diff = (self._ns - other._ns).astype(np.float64) / _NS_PER_S
            return diff if diff.ndim else np.float64(diff)
        return NotImplemented

    def __add__(self, other):
        if _is_time(other):
            return NotImplemented
        offsets = np.asarray(other, dtype=np.float64)
        return type(self)._from_ns(self._ns + np.round(offsets * _NS_PER_S).astype(np.int64))

    __radd__ = __add__

    def _cmp(self, other, op):
        if _is_time(other):
            return op(self._ns, other._ns)
        try:
            return op(self._ns, Time(other)._ns)  # noqa: F821 - bound at install
        except (TypeError, ValueError):
            return NotImplemented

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

    __hash__ = None

    def __repr__(self):
        text = self.utc
        if self._ns.ndim == 0:
            return f"Time('{text}')"
        return "Time([" + ", ".join(f"'{s}'" for s in text) + "])"

    __str__ = __repr__

    def __reduce__(self):
        return (type(self)._from_ns, (self._ns.copy(),))


_CLASS_DOC = """Scalar or array of UTC epochs.

Stored as int64 nanoseconds since 1970-01-01 without leap seconds (the numbers of
``datetime64[ns]``): differences and offsets are in seconds and ignore leap seconds.
"""

_TIME_CLASS = None


def _is_time(obj):
    return _TIME_CLASS is not None and isinstance(obj, _TIME_CLASS)


def install(cls):
    """Sets the methods above on the compiled class."""
    global _TIME_CLASS
    _TIME_CLASS = cls
    globals()["Time"] = cls
    for name, value in TimeMethods.__dict__.items():
        if name in ("__dict__", "__weakref__", "__module__", "__qualname__", "__firstlineno__", "__static_attributes__"):
            continue
        if name == "__doc__":
            continue
        setattr(cls, name, value)
    cls.__doc__ = _CLASS_DOC
