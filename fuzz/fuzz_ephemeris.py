"""Ephemeris classes: the constructors of state-vector, element and geodetic
ephemerides given drawn epochs, arrays of any dtype, shape and layout, element
keywords in any combination, masses and frames; then indexing with hostile
index objects (integers past the ends, slices of any bounds and steps,
booleans, masks and position arrays of any dtype and shape), iteration,
copies, conversions, concatenation and interpolation of what was made."""

import numpy as np

import _fuzzlib as fl
from corvanthium.frames.frames import GCRF, ITRF, TEME
from corvanthium.mathtools.ellipsoid.ellipsoid import WGS72, WGS84
from corvanthium.state.ephemeris import COEEphemeris, GeoStateEphemeris, StateVectorEphemeris

ELEMENTS = ["ecc", "sma", "inc", "raa", "arp", "tra", "slr", "orp", "mnm", "mea", "eca", "pge", "apg"]
TYPICAL = dict(ecc=0.1, sma=7e6, inc=0.5, raa=1.0, arp=2.0, tra=0.3, slr=6.9e6, orp=5800.0, mnm=1e-3, mea=0.2,
               eca=0.25, pge=6.5e6, apg=7.5e6)
GEO = ["lon", "lat", "alt", "lon_dot", "lat_dot", "alt_dot"]
FRAMES = [GCRF, ITRF, TEME, "GCRF", "ITRF", "TEME", "nonsense", None]


def values_for(fdp, n, typical):
    """An element or coordinate: a number, one per epoch, or hostile."""
    pick = fdp.ConsumeIntInRange(0, 3)
    if pick == 0:
        return typical if fdp.ConsumeBool() else fl.number(fdp)
    if pick == 1:
        return np.full(n, typical)
    return fl.shaped(fdp, (n,))


def mass(fdp, n):
    pick = fdp.ConsumeIntInRange(0, 3)
    return [float("nan"), fl.number(fdp), np.arange(n, dtype=float)][pick] if pick < 3 else fl.shaped(fdp, (n,))


def optional(fdp, kwargs, name, make):
    if fdp.ConsumeBool():
        kwargs[name] = make()


def state_vectors(fdp, n):
    kwargs = {}
    optional(fdp, kwargs, "frame", lambda: FRAMES[fdp.ConsumeIntInRange(0, len(FRAMES) - 1)])
    optional(fdp, kwargs, "mass", lambda: mass(fdp, n))
    return StateVectorEphemeris(fl.epochs(fdp, n), fl.shaped(fdp, (n, 3)), fl.shaped(fdp, (n, 3)), **kwargs)


# Element sets that each fix an orbit; the harness adds, drops and spoils members.
SETS = [("sma", "ecc", "inc", "raa", "arp", "tra"), ("slr", "ecc", "inc", "raa", "arp", "mea"),
        ("pge", "apg", "inc", "raa", "arp", "eca"), ("orp", "ecc", "inc", "raa", "arp", "tra"),
        ("mnm", "ecc", "inc", "raa", "arp", "mea"), ("pge", "ecc", "inc", "raa", "arp", "tra")]


def elements(fdp, n):
    names = list(SETS[fdp.ConsumeIntInRange(0, len(SETS) - 1)])
    for _ in range(fdp.ConsumeIntInRange(0, 2)):
        if fdp.ConsumeBool():
            names.append(ELEMENTS[fdp.ConsumeIntInRange(0, len(ELEMENTS) - 1)])
        else:
            del names[fdp.ConsumeIntInRange(0, len(names) - 1)]
    kwargs = {}
    for name in names:
        kwargs[name] = np.full(n, TYPICAL[name]) if fdp.ConsumeIntInRange(0, 2) else values_for(fdp, n, TYPICAL[name])
    for name in ("GM", "Re"):
        optional(fdp, kwargs, name, lambda: fl.maybe(fdp, fl.number(fdp)))
    optional(fdp, kwargs, "frame", lambda: FRAMES[fdp.ConsumeIntInRange(0, len(FRAMES) - 1)])
    optional(fdp, kwargs, "mass", lambda: mass(fdp, n))
    if fdp.ConsumeIntInRange(0, 7) == 0:
        kwargs[fl.text(fdp)] = fl.value(fdp)
    return COEEphemeris(fl.epochs(fdp, n), **kwargs)


def geodetic(fdp, n):
    kwargs = {}
    for name in GEO:
        if fdp.ConsumeIntInRange(0, 2):
            kwargs[name] = values_for(fdp, n, 0.1)
    optional(fdp, kwargs, "frame", lambda: FRAMES[fdp.ConsumeIntInRange(0, len(FRAMES) - 1)])
    optional(fdp, kwargs, "ell", lambda: fl.maybe(fdp, [WGS84, WGS72][fdp.ConsumeBool()]))
    optional(fdp, kwargs, "mass", lambda: mass(fdp, n))
    return GeoStateEphemeris(fl.epochs(fdp, n), **kwargs)


MAKERS = [state_vectors, elements, geodetic]
READS = {
    StateVectorEphemeris: ("r", "v", "x", "to_coe", "to_geostate", "copy", "_get_body"),
    COEEphemeris: tuple(ELEMENTS) + ("to_numpy", "to_sv", "copy", "_get_body"),
    GeoStateEphemeris: tuple(GEO) + ("to_numpy", "to_sv", "copy", "_get_body"),
}


def use(fdp, eph):
    n = fl.attempt(lambda: eph.size) or 0
    for _ in range(fdp.ConsumeIntInRange(1, 4)):
        key = fl.index(fdp, n)
        part = fl.attempt(lambda: eph[key])
        if part is not None and fdp.ConsumeBool():
            fl.attempt(repr, part)
    for name in READS[type(eph)]:
        if fdp.ConsumeIntInRange(0, 2) == 0:
            member = fl.attempt(getattr, eph, name)
            if callable(member):
                fl.attempt(member)
    pick = fdp.ConsumeIntInRange(0, 5)
    if pick == 0:
        fl.attempt(lambda: [s for s in eph])
    elif pick == 1:
        fl.attempt(lambda: list(eph.pairwise()))
    elif pick == 2 and isinstance(eph, StateVectorEphemeris):
        other = fl.attempt(state_vectors, fdp, fdp.ConsumeIntInRange(0, 4))
        fl.attempt(eph.concatenate, fl.maybe(fdp, other))
    elif pick == 3 and isinstance(eph, StateVectorEphemeris):
        fl.attempt(eph.interpolate, fl.epochs(fdp, fdp.ConsumeIntInRange(0, 6)))
    elif pick == 4 and isinstance(eph, StateVectorEphemeris):
        fl.attempt(eph.transform_to, FRAMES[fdp.ConsumeIntInRange(0, len(FRAMES) - 1)])


def test_one_input(data):
    fdp = fl.atheris.FuzzedDataProvider(data)
    make = MAKERS[fdp.ConsumeIntInRange(0, len(MAKERS) - 1)]
    eph = fl.attempt(make, fdp, fdp.ConsumeIntInRange(0, 6))
    if eph is not None:
        use(fdp, eph)


if __name__ == "__main__":
    fl.run(test_one_input)
