"""Unpickling with hostile state: the reduce values of real objects of every
pickleable compiled class, with their arguments and state tuples mutated
(members replaced by hostile values, dropped, added, nested), are handed back
to their unpicklers and __setstate__. The ephemeris unpickler gets each of the
checksums it accepts, any class and mutated states; the base class's
__setstate__ is also applied to real ephemerides of every concrete class
(their arrays then disagree with the new members), which are used afterwards."""

import hashlib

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
    lambda: __import__("corvanthium.ssa.maneuver_solver.solver", fromlist=["x"]).ManeuverSolution(),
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


mutate = fl.mutate


from corvanthium.frames.frames import GCRF, ITRF  # noqa: E402
from corvanthium.ssa.maneuver_solver import solver  # noqa: E402
from corvanthium.state import ephemeris as ephemeris_module  # noqa: E402
from corvanthium.state.ephemeris import COEEphemeris, Ephemeris, GeoStateEphemeris, StateVectorEphemeris  # noqa: E402

UNPICKLE_EPHEMERIS = ephemeris_module.__pyx_unpickle_Ephemeris
UNPICKLE_SOLUTION = solver.__pyx_unpickle_ManeuverSolution


def checksums(members):
    return [int(hashlib.new(a, members.encode()).hexdigest()[:7], 16) for a in ("sha256", "sha1", "md5")]


EPHEMERIS_SUMS = checksums("_mass epoch frame index")
SOLUTION_SUMS = checksums("")
STAMPS = np.datetime64("2024-03-01", "ns") + np.arange(4) * np.timedelta64(60, "s")
CONCRETE = [
    lambda n: StateVectorEphemeris(STAMPS[:n], np.full((n, 3), 7e6), np.full((n, 3), 7e3), mass=np.arange(n * 1.0)),
    lambda n: COEEphemeris(STAMPS[:n], **{k: np.full(n, x) for k, x in zip(("sma", "ecc", "inc", "raa", "arp", "tra"),
                                                                          (7e6, 0.1, 0.2, 0.3, 0.4, 0.5))}),
    lambda n: GeoStateEphemeris(STAMPS[:n], lon=np.linspace(0, 1, n), lat=np.full(n, 0.5), alt=np.full(n, 4e5)),
]
CLASSES = [Ephemeris, StateVectorEphemeris, COEEphemeris, GeoStateEphemeris, solver.ManeuverSolution, Time, int,
           type("Derived", (Ephemeris,), {})]


def ephemeris_state(fdp):
    """A state (_mass, epoch, frame, index[, dict]) of drawn lengths, then mutated."""
    n = fdp.ConsumeIntInRange(0, 6)
    mass = [None, np.zeros(n), np.arange(float(n))[::-1], memoryview(np.ones(n))][fdp.ConsumeIntInRange(0, 3)]
    epoch = Time(STAMPS[0] + np.arange(fdp.ConsumeIntInRange(0, 6)) * np.timedelta64(1, "s")) \
        if fdp.ConsumeBool() else None
    frame = [GCRF, ITRF, None][fdp.ConsumeIntInRange(0, 2)]
    state = (mass, epoch, frame, fdp.ConsumeIntInRange(-8, 8))
    if fdp.ConsumeIntInRange(0, 3) == 0:
        state += ({fl.text(fdp): fl.value(fdp)},)
    return mutate(fdp, state) if fdp.ConsumeBool() else state


def use(eph, fdp):
    """What a caller does with an ephemeris: every read must stay inside its storage."""
    for read in (lambda: eph.size, lambda: eph.mass, lambda: eph.epoch, repr, lambda: eph.copy()):
        fl.attempt(read) if read is not repr else fl.attempt(repr, eph)
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        key = [fdp.ConsumeIntInRange(-8, 8), slice(fdp.ConsumeIntInRange(-8, 8), None), np.array([True, False]),
               np.arange(fdp.ConsumeIntInRange(0, 6)), fl.value(fdp)][fdp.ConsumeIntInRange(0, 4)]
        fl.attempt(lambda: eph[key])
    fl.attempt(lambda: list(eph))
    fl.attempt(lambda: list(eph.pairwise()))
    for name in ("r", "v", "x", "sma", "lon", "to_sv", "to_coe", "to_numpy", "__reduce__"):
        member = fl.attempt(getattr, eph, name)
        if callable(member):
            fl.attempt(member)


def test_one_input(data):
    fdp = fl.atheris.FuzzedDataProvider(data)
    pick = fdp.ConsumeIntInRange(0, len(REDUCED) + 3)
    if pick == len(REDUCED):
        fl.attempt(ENUM, *mutate(fdp, (fl.value(fdp), fdp.ConsumeInt(8), fl.value(fdp))))
        return
    if pick == len(REDUCED) + 1:  # the unpicklers, past their checksum check
        unpickle, sums = [(UNPICKLE_EPHEMERIS, EPHEMERIS_SUMS), (UNPICKLE_SOLUTION, SOLUTION_SUMS)][fdp.ConsumeBool()]
        checksum = sums[fdp.ConsumeIntInRange(0, 2)] if fdp.ConsumeIntInRange(0, 7) else fl.value(fdp)
        cls = CLASSES[fdp.ConsumeIntInRange(0, len(CLASSES) - 1)]
        state = ephemeris_state(fdp) if fdp.ConsumeIntInRange(0, 3) else fl.value(fdp)
        obj = fl.attempt(unpickle, *mutate(fdp, (cls, checksum, state)) if fdp.ConsumeIntInRange(0, 3) == 0
                         else (cls, checksum, state))
        if isinstance(obj, Ephemeris):
            use(obj, fdp)
        return
    if pick == len(REDUCED) + 2:  # new members for a real ephemeris of a concrete class
        eph = fl.attempt(CONCRETE[fdp.ConsumeIntInRange(0, len(CONCRETE) - 1)], fdp.ConsumeIntInRange(1, 4))
        if eph is not None:
            fl.attempt(Ephemeris.__setstate__, eph, ephemeris_state(fdp))
            use(eph, fdp)
        return
    if pick == len(REDUCED) + 3:  # a pickled ephemeris round trip with mutated members
        eph = Ephemeris()
        if fl.attempt(eph.__setstate__, ephemeris_state(fdp)) is None and fdp.ConsumeBool():
            return
        reduced = fl.attempt(eph.__reduce__)
        if reduced is not None:
            func, args = reduced[0], mutate(fdp, reduced[1])
            back = fl.attempt(func, *args)
            if back is not None and len(reduced) > 2:
                fl.attempt(back.__setstate__, mutate(fdp, reduced[2]))
            if isinstance(back, Ephemeris):
                use(back, fdp)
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
