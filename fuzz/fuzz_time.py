"""Time conversions: every conversion of the format module and the Time
constructors, given drawn epochs (extreme integers, NaT, non-finite and huge
Julian dates, calendar fields out of range, texts) and drawn scales."""

import numpy as np

import _fuzzlib as fl
from corvanthium.datamodel import DTF_dtype
from corvanthium.time import format as tformat
from corvanthium.time.time import Time

SCALES = ["utc", "tai", "tt", "tdb", "tcg", "tcb", "ut1", "UTC", "", "x" * 40]
FUNCTIONS = fl.public_callables(tformat)


def epochs(fdp):
    """Epoch-like arrays: datetime64 of drawn units, int64, DTF records, Julian-date pairs, plain floats."""
    pick = fdp.ConsumeIntInRange(0, 5)
    n = fdp.ConsumeIntInRange(0, 5)
    if pick == 0:
        unit = ["ns", "us", "s", "D", "M", "Y", "ps"][fdp.ConsumeIntInRange(0, 6)]
        return np.array([fdp.ConsumeInt(8) for _ in range(n)], np.int64).view(f"M8[{unit}]")
    if pick == 1:
        return np.array([fdp.ConsumeInt(8) for _ in range(n)], np.int64)
    if pick == 2:
        out = np.zeros(n, DTF_dtype)
        for name in DTF_dtype.names:
            kind = DTF_dtype[name].kind
            for i in range(n):
                v = fl.number(fdp) if kind == "f" else fdp.ConsumeInt(4)
                out[name][i] = np.array(v).astype(out.dtype[name])  # wraps like C
        return out
    if pick == 3:
        return np.array([[fl.number(fdp), fl.number(fdp)] for _ in range(n)], float).reshape(n, 2)
    if pick == 4:
        return np.array([fl.number(fdp) for _ in range(n)], float)
    return fl.array(fdp)


def test_one_input(data):
    fdp = fl.atheris.FuzzedDataProvider(data)
    f = FUNCTIONS[fdp.ConsumeIntInRange(0, len(FUNCTIONS) - 1)]
    x = epochs(fdp) if fdp.ConsumeIntInRange(0, 4) else fl.value(fdp)
    scale = SCALES[fdp.ConsumeIntInRange(0, len(SCALES) - 1)]
    fl.attempt(f, x)
    fl.attempt(f, x, scale)
    if isinstance(x, np.ndarray) and x.ndim:
        fl.attempt(f, x[:1])
    pick = fdp.ConsumeIntInRange(0, 3)
    if pick == 0:
        t = fl.attempt(Time, x)
    elif pick == 1:
        t = fl.attempt(Time, fl.text(fdp))
    elif pick == 2:
        t = fl.attempt(Time, fl.value(fdp), fl.value(fdp))
    else:
        t = fl.attempt(Time, fl.number(fdp), scale)
    if t is not None:
        for name in ("jd", "mjd", "size", "datetime64", "__repr__", "__str__"):
            attr = fl.attempt(getattr, t, name)
            if callable(attr):
                fl.attempt(attr)
        fl.attempt(lambda: t + fl.value(fdp))
        fl.attempt(lambda: t - t)
        fl.attempt(lambda: t[fl.value(fdp)])


if __name__ == "__main__":
    fl.run(test_one_input)
