"""Unpickling with hostile state: the reduce values of real objects of every
pickleable compiled class, with their arguments and state tuples mutated
(members replaced by hostile values, dropped, added, nested), are handed back
to their unpicklers and __setstate__."""

import numpy as np

import _fuzzlib as fl
from corvanthium import _runtime_probe as probe
from corvanthium.time.time import Time
from corvanthium.utils.representable import Representable

SAMPLES = [
    lambda: Time(np.array(["2020-01-01", "2021-06-30T12:00"], "M8[ns]")),
    lambda: Time("2000-01-01T12:00:00"),
    lambda: probe.Point(),
    lambda: Representable(),
    lambda: memoryview(np.zeros(3)),
]


def _optional_samples():
    try:  # classes of modules that may not be built yet
        from corvanthium.state.ephemeris import StateVectorEphemeris
        SAMPLES.append(lambda: StateVectorEphemeris(
            np.array(["2020-01-01", "2020-01-02"], "M8[ns]"), np.ones((2, 3)) * 7e6, np.ones((2, 3)) * 7e3))
    except ImportError:
        pass
    try:
        from corvanthium.propagators.analytical.sgp4.tle import TLE
        SAMPLES.append(lambda: TLE(
            "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927",
            "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537"))
    except ImportError:
        pass


_optional_samples()
REDUCED = []
for make in SAMPLES:
    obj = fl.attempt(make)
    reduced = fl.attempt(lambda: obj.__reduce_ex__(2)) if obj is not None else None
    if isinstance(reduced, tuple) and len(reduced) >= 2 and callable(reduced[0]):
        REDUCED.append(reduced)
# The typed-view unpickler, reached with its own and with foreign classes.
import corvanthium.time.format as tformat  # noqa: E402

ENUM = tformat.__pyx_unpickle_Enum
ENUM_ARGS = (type(memoryview(b"")), 0, None)


def mutate(fdp, values):
    out = list(values)
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        how = fdp.ConsumeIntInRange(0, 3)
        where = fdp.ConsumeIntInRange(0, len(out))
        if how == 0 and out:
            out[min(where, len(out) - 1)] = fl.value(fdp)
        elif how == 1 and out:
            del out[min(where, len(out) - 1)]
        elif how == 2:
            out.insert(where, fl.value(fdp))
        elif out:
            i = min(where, len(out) - 1)
            if isinstance(out[i], tuple):
                out[i] = tuple(mutate(fdp, out[i]))
    return tuple(out)


def test_one_input(data):
    fdp = fl.atheris.FuzzedDataProvider(data)
    pick = fdp.ConsumeIntInRange(0, len(REDUCED))
    if pick == len(REDUCED):
        fl.attempt(ENUM, *mutate(fdp, (fl.value(fdp), fdp.ConsumeInt(8), fl.value(fdp))))
        return
    reduced = REDUCED[pick]
    func, args = reduced[0], reduced[1]
    args = mutate(fdp, args) if isinstance(args, tuple) else fl.value(fdp)
    obj = fl.attempt(func, *args) if isinstance(args, tuple) else fl.attempt(func, args)
    state = reduced[2] if len(reduced) > 2 else None
    if obj is not None and hasattr(obj, "__setstate__"):
        state = mutate(fdp, state) if isinstance(state, tuple) else fl.value(fdp)
        fl.attempt(obj.__setstate__, state)
    if obj is not None:
        fl.attempt(repr, obj)
        fl.attempt(lambda: obj.__reduce_ex__(2))


if __name__ == "__main__":
    fl.run(test_one_input)
