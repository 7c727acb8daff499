"""Argument checks of the propagators and the classes around them: the
Keplerian propagator (epochs to propagate to, states of every kind, Jacobian
positions), state transition matrices (epochs, Jacobians of any shape and
type, steps), celestial bodies, the state classes, the maneuver solver,
scenarios and satellites, each given near-valid arguments with one or more
spoiled, and then used."""

import numpy as np

import _fuzzlib as fl
from corvanthium.bodies.bodies import CelestialBody, Earth, Moon, Sun
from corvanthium.frames.frames import GCRF, ITRF, TEME
from corvanthium.mathtools.ellipsoid.ellipsoid import WGS72, WGS84
from corvanthium.mathtools.stm.stm import StateTransitionMatrix
from corvanthium.propagators.analytical.keplerian.keplerian import Keplerian
from corvanthium.propagators.analytical.sgp4.tle import TLE
from corvanthium.propagators.propagators import SGP4
from corvanthium.satellite.satellite import Satellite
from corvanthium.scenario.scenario import Scenario
from corvanthium.ssa.maneuver_solver.solver import ManeuverSolver
from corvanthium.state.ephemeris import StateVectorEphemeris
from corvanthium.state.state import COE, GeoState, State, StateVector
from corvanthium.time.time import Time

T0 = fl.STAMPS[0]
R0, V0 = np.array([6778137.0, 0.0, 0.0]), np.array([0.0, 5000.0, 5850.0])
FRAMES = [GCRF, ITRF, TEME, "GCRF", "ITRF", "nonsense", None]
# An element set of the epoch T0: grids between it and the other states stay small.
ISS = TLE("1 25544U 98067A   24061.00000000 -.00002182  00000-0 -11606-4 0  2922",
          "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537")
# Steps that a grid is cut into: tiny positive steps ask for grids too big for
# the memory (NumPy's MemoryError, which the sanitizer's allocator reports as
# a fault), so only these, and values that are no number.
STEPS = [60.0, 30.0, 600.0, 1e300, 0.0, -1.0, float("nan"), float("inf"), -0.0, 1e-300, 5e-324]


def step(fdp, tiny=True):
    """A step; `tiny` admits the subnormal ones (a state transition matrix of one
    epoch takes span / step steps out to each instant, however many)."""
    pick = fdp.ConsumeIntInRange(0, 5)
    if pick == 0:
        return [None, "60", fl.Raising(), np.float64(60.0), np.array([60.0]), 60][fdp.ConsumeIntInRange(0, 5)]
    return STEPS[fdp.ConsumeIntInRange(0, len(STEPS) - (1 if tiny else 4))]


def epoch(fdp, near=False):
    """One epoch within minutes of T0, or (unless `near`: the solver's grid runs
    between two epochs in steps of seconds) any epochs at all."""
    pick = fdp.ConsumeIntInRange(0, 7)
    t = T0 + np.timedelta64(fdp.ConsumeIntInRange(-600, 600), "s")
    if pick == 0 and not near:
        return fl.epochs(fdp, fdp.ConsumeIntInRange(0, 3))
    if pick == 1:
        return Time(t)
    if pick == 2:
        return str(t)
    return t


def state(fdp, near=False):
    pick = fdp.ConsumeIntInRange(0, 7)
    if pick == 0:
        return fl.value(fdp)
    if pick == 1:
        return ISS
    if pick == 2:
        return COE(epoch(fdp, near), **{k: fl.maybe(fdp, v, 8) for k, v in
                                  dict(sma=7e6, ecc=0.01, inc=0.9, raa=1.0, arp=2.0, tra=0.5).items()})
    if pick == 3:
        return GeoState(epoch(fdp, near), lon=fl.maybe(fdp, 0.1), lat=fl.maybe(fdp, 0.2), alt=fl.maybe(fdp, 4e5))
    if pick == 4:
        return State(epoch(fdp, near), fl.maybe(fdp, FRAMES[fdp.ConsumeIntInRange(0, len(FRAMES) - 1)]))
    r = R0 if fdp.ConsumeIntInRange(0, 2) else fl.shaped(fdp, (3,))
    v = V0 if fdp.ConsumeIntInRange(0, 2) else fl.shaped(fdp, (3,))
    kwargs = {"frame": FRAMES[fdp.ConsumeIntInRange(0, len(FRAMES) - 1)]} if fdp.ConsumeBool() else {}
    if fdp.ConsumeBool():
        kwargs["mass"] = fl.maybe(fdp, 100.0)
    return StateVector(epoch(fdp, near), r, v, **kwargs)


NOT_TIMES = [None, "nonsense", fl.Raising(), object(), np.zeros((2, 2)), [[]]]


def times(fdp, near=False):
    """Epochs to propagate or evaluate at: a Time of offsets around T0 or, unless
    `near` (a state transition matrix integrates out to each instant in steps of
    its step, however far), any epochs at all."""
    pick = fdp.ConsumeIntInRange(0, 4)
    offsets = np.array([fdp.ConsumeIntInRange(-900, 900) for _ in range(fdp.ConsumeIntInRange(0, 5))], "m8[s]")
    if pick == 0:
        if near:
            return NOT_TIMES[fdp.ConsumeIntInRange(0, len(NOT_TIMES) - 1)]
        return fl.epochs(fdp, fdp.ConsumeIntInRange(0, 6))
    if pick == 1:
        return Time(T0 + offsets[0]) if len(offsets) else None
    return Time(T0 + offsets)


def ephemeris(fdp):
    n = fdp.ConsumeIntInRange(0, 6)
    return StateVectorEphemeris(fl.STAMPS[:n], fl.maybe(fdp, np.tile(R0, (n, 1)) + fl.floats(fdp, (n, 3)) * 0, 6),
                                fl.maybe(fdp, np.tile(V0, (n, 1)), 6))


def use(obj, fdp, names, near=False):
    for name in names:
        if fdp.ConsumeIntInRange(0, 2) == 0:
            continue
        member = fl.attempt(getattr, obj, name)
        if callable(member) and not isinstance(member, type):
            fl.attempt(member, *([] if fdp.ConsumeBool() else [times(fdp, near)]))
    fl.attempt(repr, obj)


def keplerian(fdp):
    kep = Keplerian(GM=fl.maybe(fdp, 3.986004418e14)) if fdp.ConsumeBool() else Keplerian()
    pick = fdp.ConsumeIntInRange(0, 3)
    if pick == 0:
        eph = fl.attempt(ephemeris, fdp)
        fl.attempt(kep.jacobian, eph if fdp.ConsumeIntInRange(0, 3) else fl.value(fdp))
        return
    s = fl.attempt(state, fdp)
    kwargs = {fl.text(fdp): fl.value(fdp)} if fdp.ConsumeIntInRange(0, 7) == 0 else {}
    call = kep.propagate_state if pick == 1 else kep.propagate
    eph = fl.attempt(call, times(fdp), s, **kwargs) if pick == 1 else fl.attempt(call, times(fdp), s)
    if eph is not None:
        use(eph, fdp, ("r", "v", "to_coe"))
        fl.attempt(kep.jacobian, eph)


def stm(fdp):
    n = fdp.ConsumeIntInRange(0, 5)
    # Its epochs stay near too: it integrates over nodes `step` apart between them.
    pick = fdp.ConsumeIntInRange(0, 5)
    t = [Time(fl.STAMPS[:n]), fl.STAMPS[:n], fl.STAMPS[:n][::-1], np.repeat(fl.STAMPS[:max(n // 2, 1)], 2)[:n],
         NOT_TIMES[fdp.ConsumeIntInRange(0, len(NOT_TIMES) - 1)], fl.STAMPS[:fdp.ConsumeIntInRange(0, 8)]][pick]
    jac = np.broadcast_to(np.eye(6), (n, 6, 6)) if fdp.ConsumeIntInRange(0, 2) == 0 else fl.shaped(fdp, (n, 6, 6))
    m = StateTransitionMatrix(t, jac, step=step(fdp, False)) if fdp.ConsumeBool() else StateTransitionMatrix(t, jac)
    for _ in range(fdp.ConsumeIntInRange(1, 3)):
        fl.attempt(m.jac, None if fdp.ConsumeIntInRange(0, 3) == 0 else times(fdp, True))
    use(m, fdp, ("epoch", "step"))


def body(fdp):
    cls = [CelestialBody, Earth, Moon, Sun][fdp.ConsumeIntInRange(0, 3)]
    b = cls(times(fdp) if fdp.ConsumeBool() else epoch(fdp))
    use(b, fdp, ("r", "v", "GM", "Re", "epoch", "__reduce__"))


def states(fdp):
    s = state(fdp)
    use(s, fdp, ("to_sv", "to_coe", "to_numpy", "r", "v", "mass", "ell", "sma", "lon", "__reduce__"))
    fl.attempt(lambda: s.transform_to(FRAMES[fdp.ConsumeIntInRange(0, len(FRAMES) - 1)], *(
        [times(fdp)] if fdp.ConsumeBool() else [])))


def solver(fdp):
    def near_state():  # mostly a state the solver can take
        return fl.attempt(state, fdp, True) or (StateVector(epoch(fdp, True), R0, V0) if fdp.ConsumeIntInRange(0, 7)
                                                else None)

    args = [near_state(), near_state()]
    if fdp.ConsumeBool():
        args.append(near_state() if fdp.ConsumeBool() else None)
        if fdp.ConsumeBool():
            args.append([None, "KEPLERIAN", "Keplerian", Keplerian(), SGP4(), fl.value(fdp)][fdp.ConsumeIntInRange(0, 5)])
            if fdp.ConsumeBool():
                args.append(step(fdp))
    s = ManeuverSolver(*args)
    use(s, fdp, ("ta", "tb", "x_fwd", "x_bwd", "Dx", "x_ref", "J", "PhiJ", "_eph_ref", "_aux_time"), True)


def scenario(fdp):
    ell = [WGS84, WGS72, fl.value(fdp)][fdp.ConsumeIntInRange(0, 2)]
    s = Scenario(epoch(fdp), ell) if fdp.ConsumeBool() else Scenario(epoch(fdp))
    use(s, fdp, ("sun", "earth", "moon", "rot_GCRF_from_ITRF", "ellipsoid", "time", "name", "author", "description"))
    if fdp.ConsumeBool():
        kwargs = {}
        for name in ("propagator", "ephemeris", "name", "description"):
            if fdp.ConsumeBool():
                kwargs[name] = fl.value(fdp) if fdp.ConsumeBool() else {
                    "propagator": Keplerian(), "name": " sat ", "description": "x\x00y",
                    "ephemeris": fl.attempt(ephemeris, fdp)}[name]
        sat = Satellite(epoch(fdp), fl.attempt(state, fdp), **kwargs)
        use(sat, fdp, ("time", "name", "description", "state", "propagator", "ephemeris"))


PARTS = [keplerian, stm, body, states, solver, scenario]


def test_one_input(data):
    fdp = fl.atheris.FuzzedDataProvider(data)
    fl.attempt(PARTS[fdp.ConsumeIntInRange(0, len(PARTS) - 1)], fdp)


if __name__ == "__main__":
    fl.run(test_one_input)
