"""Shared pieces of the fuzz harnesses: hostile values drawn from the fuzzer's
bytes, calls that accept any clean Python exception, and the run itself.

A harness fails (and the fuzzer keeps the input) when a call crashes the
process, when a sanitizer reports, or when a call raises SystemError (a C
function that failed without setting an exception, or set one and returned a
result)."""

import os
import sys
import warnings

import atheris
import numpy as np

# Overflow and invalid-value warnings of NumPy and SciPy on extreme inputs are
# expected; they only slow the runs down.
warnings.simplefilter("ignore")
np.seterr(all="ignore")

FORBIDDEN = (SystemError,)


def attempt(f, *args, **kwargs):
    """f(*args, **kwargs), or None where it raised a clean exception."""
    try:
        return f(*args, **kwargs)
    except FORBIDDEN:
        raise
    except Exception:  # any clean refusal is fine
        return None


class Raising:
    """Every conversion raises: exercises the error paths of argument parsing."""

    def __float__(self):
        raise ArithmeticError("float")

    def __index__(self):
        raise ArithmeticError("index")

    def __len__(self):
        raise ArithmeticError("len")

    def __iter__(self):
        raise ArithmeticError("iter")

    def __getitem__(self, i):
        raise ArithmeticError("getitem")

    def __array__(self, dtype=None, copy=None):
        raise ArithmeticError("array")


INTS = [0, 1, -1, 2, 3, 7, 2**31 - 1, -(2**31), 2**63 - 1, -(2**63), 2**64, -(2**64), 10**30]
FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, 5e-324, 1e300, -1e300, float("inf"), float("-inf"), float("nan"),
          2451545.0, 2400000.5, 86400.0, 1e18, 9.3e18]
DTYPES = ["f8", "f4", "i8", "i4", "u1", "b1", "c16", "O", "M8[ns]", "M8[D]", "M8[s]", "m8[ns]", ">f8", ">i8", "U4", "S8"]


def number(fdp):
    pick = fdp.ConsumeIntInRange(0, 4)
    if pick == 0:
        return INTS[fdp.ConsumeIntInRange(0, len(INTS) - 1)]
    if pick == 1:
        return FLOATS[fdp.ConsumeIntInRange(0, len(FLOATS) - 1)]
    if pick == 2:
        return fdp.ConsumeInt(8)
    if pick == 3:
        return fdp.ConsumeRegularFloat()
    return fdp.ConsumeFloat()


def array(fdp, dtype=None):
    """An array of a drawn (or given) dtype and shape, with drawn contents and,
    now and then, a non-contiguous or read-only layout."""
    if dtype is None:
        dtype = DTYPES[fdp.ConsumeIntInRange(0, len(DTYPES) - 1)]
    dtype = np.dtype(dtype)
    ndim = fdp.ConsumeIntInRange(0, 3)
    shape = tuple(fdp.ConsumeIntInRange(0, 4) for _ in range(ndim))
    n = int(np.prod(shape, dtype=np.int64))
    raw = fdp.ConsumeBytes(n * dtype.itemsize)
    raw += bytes(n * dtype.itemsize - len(raw))
    if dtype.kind == "U":  # NumPy makes invalid str objects of code points past U+10FFFF
        a = np.array([text(fdp) for _ in range(n)], dtype).reshape(shape)
    elif dtype.hasobject:
        a = np.empty(shape, dtype)
        for i in range(n):
            a.flat[i] = value(fdp, 2)
    else:
        a = np.frombuffer(raw, dtype).reshape(shape).copy() if n and dtype.itemsize else np.zeros(shape, dtype)
    layout = fdp.ConsumeIntInRange(0, 5)
    if layout == 1 and ndim:
        a = np.repeat(a, 2, axis=-1)[..., ::2]
    elif layout == 2 and ndim >= 2:
        a = a.T
    elif layout == 3:
        a.flags.writeable = False
    elif layout == 4 and ndim:
        a = a[::-1]
    return a


def text(fdp):
    # Copied through UTF-8: the provider's own strings are not always in
    # CPython's canonical form, which str methods then refuse with SystemError.
    return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 24)).encode("utf-8").decode("utf-8")


def value(fdp, depth=0):
    """Any hostile value: numbers at their extremes, texts, arrays of any
    dtype and layout, containers of the above, objects whose conversions raise."""
    pick = fdp.ConsumeIntInRange(0, 11 if depth < 2 else 6)
    if pick == 0:
        return None
    if pick in (1, 2):
        return number(fdp)
    if pick == 3:
        return text(fdp)
    if pick == 4:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 16))
    if pick == 5:
        return Raising()
    if pick == 6:
        return [True, False, object(), type, np.float64(1.5), np.int64(-3), np.datetime64("NaT")][
            fdp.ConsumeIntInRange(0, 6)]
    if pick in (7, 8):
        return array(fdp)
    if pick == 9:
        return tuple(value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 5)))
    if pick == 10:
        return [value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 5))]
    return {text(fdp): value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))}


def maybe(fdp, valid, odds=4):
    """`valid` mostly; one time in `odds` any hostile value instead."""
    return value(fdp) if fdp.ConsumeIntInRange(0, odds - 1) == 0 else valid


def mutate(fdp, values):
    """values (a tuple) with up to three members replaced, dropped, added or nested."""
    out = list(values)
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        how = fdp.ConsumeIntInRange(0, 3)
        where = fdp.ConsumeIntInRange(0, len(out))
        if how == 0 and out:
            out[min(where, len(out) - 1)] = value(fdp)
        elif how == 1 and out:
            del out[min(where, len(out) - 1)]
        elif how == 2:
            out.insert(where, value(fdp))
        elif out:
            i = min(where, len(out) - 1)
            if isinstance(out[i], tuple):
                out[i] = tuple(mutate(fdp, out[i]))
    return tuple(out)


STAMPS = np.datetime64("2024-03-01T00:00:00", "ns") + np.arange(8) * np.timedelta64(60, "s")


def epochs(fdp, n):
    """Epochs for n states in the forms callers give them, now and then disordered,
    repeated, NaT, of another unit or length, or anything at all."""
    pick = fdp.ConsumeIntInRange(0, 9)
    stamps = STAMPS[:n].copy()
    if pick == 0:
        return value(fdp)
    if pick == 1:
        return array(fdp, ["M8[ns]", "M8[s]", "M8[D]", "f8", "i8", "U30", "O"][fdp.ConsumeIntInRange(0, 6)])
    if pick == 2 and n:
        stamps[fdp.ConsumeIntInRange(0, n - 1)] = [np.datetime64("NaT"), STAMPS[0], np.datetime64(0, "ns"),
                                                   np.datetime64(-(2**63) + 1, "ns")][fdp.ConsumeIntInRange(0, 3)]
    if pick == 3:
        stamps = stamps[::-1]
    if pick == 4:
        return str(STAMPS[0]) if fdp.ConsumeBool() else STAMPS[0]
    if pick == 5:
        return STAMPS[:fdp.ConsumeIntInRange(0, 8)]
    if pick == 6:
        from corvanthium.time.time import Time
        return Time(stamps)
    if pick == 7:
        return stamps.astype("M8[us]") if fdp.ConsumeBool() else list(stamps)
    return stamps


def floats(fdp, shape):
    """A float64 array of `shape` holding drawn numbers (extremes, NaN, infinities)."""
    n = int(np.prod(shape, dtype=np.int64))
    a = np.array([float(number(fdp)) if fdp.ConsumeIntInRange(0, 3) == 0 else 7e6 * (1 + i) for i in range(n)])
    return a.reshape(shape)


def shaped(fdp, shape):
    """An array argument meant to have `shape`: mostly so, in float64 or another
    layout or type, now and then of another shape, a list, a view or anything."""
    pick = fdp.ConsumeIntInRange(0, 9)
    if pick == 0:
        return value(fdp)
    if pick == 1:
        return array(fdp)
    if pick == 2:
        other = tuple(fdp.ConsumeIntInRange(0, 4) for _ in range(fdp.ConsumeIntInRange(0, 3)))
        return floats(fdp, other)
    a = floats(fdp, shape)
    if pick == 3:
        return a.tolist()
    if pick == 4:
        return memoryview(a)
    if pick == 5:
        return a.astype([">f8", "f4", "i8", "O", "c16"][fdp.ConsumeIntInRange(0, 4)])
    if pick == 6 and a.ndim:
        return np.repeat(a, 2, axis=-1)[..., ::2]
    if pick == 7:
        a.flags.writeable = False
    return a


def index(fdp, n):
    """An index for a sequence of n: integers at and past the ends, slices of any
    bounds and steps, booleans, masks and arrays of positions of any dtype and shape."""
    pick = fdp.ConsumeIntInRange(0, 11)
    end = max(n, 1)
    if pick == 0:
        return fdp.ConsumeIntInRange(-end - 2, end + 1)
    if pick == 1:
        return INTS[fdp.ConsumeIntInRange(0, len(INTS) - 1)]
    if pick == 2:
        bound = lambda: [None, fdp.ConsumeIntInRange(-end - 2, end + 1), INTS[fdp.ConsumeIntInRange(0, len(INTS) - 1)],
                         STAMPS[fdp.ConsumeIntInRange(0, 7)], value(fdp)][fdp.ConsumeIntInRange(0, 4)]
        return slice(bound(), bound(), bound())
    if pick == 3:
        return [True, False, np.True_, np.int64(-1), np.uint64(2**64 - 1), np.float64(1.0)][fdp.ConsumeIntInRange(0, 5)]
    if pick == 4:
        return np.array([fdp.ConsumeBool() for _ in range(fdp.ConsumeIntInRange(0, n + 2))], bool)
    if pick == 5:
        positions = np.array([fdp.ConsumeIntInRange(-end - 2, end + 1) for _ in range(fdp.ConsumeIntInRange(0, 5))],
                             np.int64)
        return positions.astype(["i8", "i4", "u1", "u8", "f8", "i2"][fdp.ConsumeIntInRange(0, 5)])
    if pick == 6:
        return [fdp.ConsumeIntInRange(-end - 2, end + 1) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    if pick == 7:
        return tuple(index(fdp, n) for _ in range(fdp.ConsumeIntInRange(0, 2)))
    if pick == 8:
        return [Ellipsis, None, Raising(), STAMPS[0], "2024-03-01"][fdp.ConsumeIntInRange(0, 4)]
    if pick == 9:
        return np.full((fdp.ConsumeIntInRange(0, 2),) * fdp.ConsumeIntInRange(0, 3), fdp.ConsumeIntInRange(-2, 2))
    return array(fdp)


def public_callables(module):
    """The module's public functions and classes (no C-entry table, no private names)."""
    return [getattr(module, name) for name in sorted(vars(module)) if not name.startswith("_")
            and callable(getattr(module, name)) and getattr(getattr(module, name), "__module__", None) == module.__name__]


def run(test_one_input):
    # A merge runs the harness again in child processes, as argv[0]: FUZZ_SELF
    # names a command that does so (a script is no program of its own).
    argv = [os.environ.get("FUZZ_SELF", sys.argv[0]), *sys.argv[1:]]
    atheris.Setup(argv, test_one_input)
    atheris.Fuzz()
