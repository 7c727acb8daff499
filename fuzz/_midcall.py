"""Python code run in the middle of a library call, and the oracle that judges
the call.

A case builds an object (an ephemeris, an element set, a state), arms one
hostile hook on it and makes one call. The hook is Python the call runs on its
way: a `Time` subclass's operator, `__getitem__`, `__len__` or property, a
subclass's `_getitem_integral` / `__getitem__` / `_resolve_parameters` or
property (`epoch`, `mass`, `r`, `v`), a module's `numpy` replaced by a wrapper
(whose `zeros` may hand out records with a hostile `__getitem__`), a replaced
`coe_from_sv` whose records have such an item access, a `TLE` subclass's
property, an element value's `__array__`. At its k-th run the hook does one
mutation: it restates the object through `Ephemeris.__setstate__` (an equal
copy, fewer or more epochs), resolves the elements again for another number
of epochs, rebinds a state's epoch or eccentricity, swaps `COE_dt` /
`GeoState_dt`, closes or advances the generator that is running, mutates the
lists that refer to the object or the keyword dictionaries that hold an
element value (the caller's and the call's own, found through `gc`), or walks
every list and tuple `gc.get_objects()` gives, reading each slot (a container
the call fills while Python runs must never show an empty one).

The oracle: the call raises a clean exception, or what it returned equals the
same call on an unmolested copy, built either as the object was before the
mutation or as it is after it. A crash, a sanitizer report or SystemError is a
failure, and so is a result that equals neither.

Cases are drawn from a `draw(n) -> int in [0, n)` function: the fuzz harness
(fuzz_midcall.py) gives the fuzzer's bytes, the seeded test in the suite a
random generator; `KNOWN` lists the draws of the shapes found so far."""

import gc
import sys
import types
import warnings

import numpy as np

from corvanthium.datamodel import COE_dt, GeoState_dt
from corvanthium.propagators.analytical.keplerian import keplerian as keplerian_module
from corvanthium.propagators.analytical.keplerian.keplerian import Keplerian
from corvanthium.propagators.analytical.sgp4 import tle as tle_module
from corvanthium.propagators.analytical.sgp4.tle import ELSET, TLE
from corvanthium.state import coe as coe_module
from corvanthium.state import ephemeris as ephemeris_module
from corvanthium.state.ephemeris import COEEphemeris, Ephemeris, GeoStateEphemeris, StateVectorEphemeris
from corvanthium.state.state import COE
from corvanthium.time.time import Time

STAMPS = np.datetime64("2024-03-01T00:00:00", "ns") + np.arange(8) * np.timedelta64(60, "s")
RNG = np.random.default_rng(11)
R = np.array([6778137.0, 0.0, 0.0]) + RNG.normal(size=(8, 3)) * 1e4
V = np.array([0.0, 5000.0, 5850.0]) + RNG.normal(size=(8, 3))
TLES = [("1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927",
         "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537"),
        ("1 25544U 98067A   08265.51782528 -.00002182  00000-0 -11606-4 0  2926",
         "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537")]


class Failure(AssertionError):
    """What the oracle refuses: SystemError, or a result equal to no reference."""


# ---------------------------------------------------------------------------
# The hook: inert until armed; fires its mutation once, at its k-th run.


class Hook:
    def __init__(self):
        self.armed = False
        self.count = 0
        self.at = 1
        self.mutation = None
        self.swallow = True
        self.mutated = False

    def __call__(self):
        if not self.armed:
            return
        self.count += 1
        if self.count != self.at:
            return
        self.armed = False  # once: the mutation itself runs hooks too
        try:
            self.mutation()
            self.mutated = True
        except Exception:
            if not self.swallow:
                raise


HOOK = Hook()
CURRENT = {}  # what the running case's mutations reach: its ephemeris, element set, generator


def _hooked_time(method):
    def hooked(self, *args):
        HOOK()
        return getattr(Time, method)(self, *args)

    return hooked


class HostileTime(Time):
    """A Time whose operators and indexing run the hook, then do what Time does."""

    __getitem__ = _hooked_time("__getitem__")
    __sub__ = _hooked_time("__sub__")
    __add__ = _hooked_time("__add__")
    __len__ = _hooked_time("__len__")
    __lt__ = _hooked_time("__lt__")
    __eq__ = _hooked_time("__eq__")
    __hash__ = None

    def __rsub__(self, other):
        HOOK()
        return NotImplemented

    @property
    def size(self):
        HOOK()
        return Time.size.__get__(self)

    @property
    def int64(self):
        HOOK()
        return Time.int64.__get__(self)


TIME_HOOKS = ["__getitem__", "__sub__", "__add__", "__len__", "__lt__", "__eq__", "__rsub__", "size", "int64"]


def _time_with(hook_name, stamps):
    """A Time of `stamps` whose one operator `hook_name` runs the hook."""
    cls = type("Hostile" + hook_name.strip("_"), (Time,), {hook_name: vars(HostileTime)[hook_name],
                                                          "__hash__": None} if hook_name == "__eq__" else
               {hook_name: vars(HostileTime)[hook_name]})
    return cls(stamps)


# The properties a subclass may hook (read by concatenate and the record builders).
PROPERTY_HOOKS = ["epoch", "mass", "r", "v"]


def _subclass(base, hook_name):
    """A subclass of the ephemeris class `base` whose `hook_name` (a method or
    a property) runs the hook first."""
    if hook_name in PROPERTY_HOOKS:
        plain = getattr(base, hook_name)

        def read(self):
            HOOK()
            return plain.__get__(self)

        return type("Hostile" + base.__name__, (base,), {hook_name: property(read)})

    def hooked(self, *args, **kwargs):
        HOOK()
        return getattr(base, hook_name)(self, *args, **kwargs)

    return type("Hostile" + base.__name__, (base,), {hook_name: hooked})


class NumpyWrapper(types.ModuleType):
    """What a module's `numpy` global is replaced by: numpy itself, running the
    hook when `watched` functions are looked up; with `records`, `zeros`
    hands out records whose `__getitem__` runs it."""

    def __init__(self, watched, records):
        super().__init__("numpy")
        self._watched, self._records = watched, records

    def __getattr__(self, name):
        value = getattr(np, name)
        if name in self._watched:
            HOOK()
        if name == "zeros" and self._records:
            return lambda *a, **k: np.zeros(*a, **k).view(HostileRecords)
        return value


class HostileRecords(np.ndarray):
    def __getitem__(self, key):
        HOOK()
        return np.ndarray.__getitem__(self, key)

    def __setitem__(self, key, value):
        HOOK()
        np.ndarray.__setitem__(self, key, value)


# ---------------------------------------------------------------------------
# What is built: the case's object, in each mode.


def _elements(n, k=0):
    return dict(sma=np.full(n, 7e6 + k), ecc=np.linspace(0.01, 0.2, n), inc=np.full(n, 0.5), raa=np.full(n, 0.2),
                arp=np.full(n, 0.3), tra=np.linspace(0.1, 2.0, n))


def _apsides(n, k=0):
    return dict(pge=np.full(n, 4e5 + k), apg=np.linspace(5e5, 9e5, n), inc=np.full(n, 0.5), raa=np.full(n, 0.2),
                arp=np.full(n, 0.3), tra=np.linspace(0.1, 2.0, n))


def make_ephemeris(kind, n, epoch, cls=None):
    if kind == "sv":
        return (cls or StateVectorEphemeris)(epoch, R[:n].copy(), V[:n].copy(), mass=np.linspace(500.0, 400.0, n))
    if kind == "coe":
        return (cls or COEEphemeris)(epoch, **_elements(n), mass=3.0)
    if kind == "apsides":
        return (cls or COEEphemeris)(epoch, **_apsides(n))
    return (cls or GeoStateEphemeris)(epoch, lon=np.linspace(0.1, 0.4, n), lat=0.5, alt=np.linspace(4e5, 5e5, n),
                                      lon_dot=1e-4)


KINDS = ["sv", "coe", "apsides", "geo"]
OPERATIONS = {
    "sv": ["index", "index-last", "slice", "mask", "positions", "iterate", "pairwise", "interpolate", "to_coe",
           "to_geostate", "copy", "x", "mass", "concatenate", "transform_to", "window", "repr"],
    "coe": ["index", "slice", "mask", "positions", "iterate", "pairwise", "to_numpy", "to_sv", "pge", "apg", "sma",
            "ecc", "orp", "mea", "copy", "repr", "mass"],
    "geo": ["index", "slice", "iterate", "pairwise", "to_numpy", "to_sv", "lon", "alt", "copy", "repr", "mass"],
}
OPERATIONS["apsides"] = OPERATIONS["coe"]


def _items(iterable, partial):
    """The items of an iteration; with `partial` (the unmolested copies), those
    given before it raised: an iteration changed under way is judged item by
    item against them."""
    items = []
    try:
        for item in iterable:
            items.append(item)
    except Exception:
        if not partial:
            raise
    return items


def operate(eph, op, n, target_epoch, partial=False):
    if op == "index":
        return eph[n // 2]
    if op == "index-last":
        return eph[-1]
    if op == "slice":
        return eph[1:]
    if op == "mask":
        return eph[np.arange(n) % 2 == 0]
    if op == "positions":
        return eph[np.array([n - 1, 0])]
    if op == "iterate":
        return _items(eph, partial)
    if op == "pairwise":
        gen = eph.pairwise()
        CURRENT["generator"] = gen
        return _items(gen, partial)
    if op == "interpolate":
        return eph.interpolate(target_epoch)
    if op == "window":
        return eph[Time(STAMPS[1]):]
    if op == "concatenate":
        return StateVectorEphemeris.concatenate(eph, make_ephemeris("sv", 2, Time(STAMPS[6:])))
    if op == "transform_to":
        from corvanthium.frames.frames import TEME
        return eph.transform_to(TEME)
    if op == "repr":  # a text of the state part before and part after the change: made, not compared
        return type(repr(eph))
    member = getattr(eph, op)
    return member() if callable(member) else member


# The mutations an ephemeris case's hook may do (see `_mutate`).
EPH_MUTATIONS = ["restate-equal", "restate-fewer", "restate-more", "resolve-fewer", "resolve-more", "close",
                 "advance", "dtype", "mass-strided", "walk-gc"]


def walk_gc():
    """Reads every slot of every list and tuple the collector sees, as any
    Python walking gc.get_objects() may: a container the call fills item by
    item while Python runs shows it an empty slot, and reading that crashes."""
    for obj in gc.get_objects():
        if type(obj) in (list, tuple):
            list(obj)


def _step_generator(how):
    """Closes or advances the running generator from inside its own step; its
    refusal (it is running) is what a sound generator does, and counts as done."""
    try:
        CURRENT["generator"].close() if how == "close" else next(CURRENT["generator"])
    except ValueError as exc:
        if "already executing" not in str(exc):
            raise


def _mutate(name, eph, kind, n):
    """The mutation `name` of the case's ephemeris (of `kind`, with n epochs)."""
    if name.startswith("restate"):
        m = {"restate-equal": n, "restate-fewer": max(n - 2, 0), "restate-more": n + 2}[name]
        mass = np.linspace(500.0, 400.0, 8)[:m].copy()
        cursor = Ephemeris.__reduce__(eph)[2][3]  # an iteration under way goes on where it is
        Ephemeris.__setstate__(eph, (mass, Time(STAMPS[:m].copy()), eph.frame, cursor))
    elif name.startswith("resolve"):
        m = max(n - 2, 0) if name == "resolve-fewer" else n + 2
        Ephemeris.__setstate__(eph, (None, Time(STAMPS[:m].copy()), eph.frame, Ephemeris.__reduce__(eph)[2][3]))
        if kind in ("coe", "apsides"):  # elements for the new epochs
            COEEphemeris._resolve_parameters(eph, **(_elements if kind == "coe" else _apsides)(m, 1))
    elif name in ("close", "advance"):
        _step_generator(name)
    elif name == "dtype":
        ephemeris_module.COE_dt = np.dtype([("ecc", "f8"), ("sma", "f8")])
        ephemeris_module.GeoState_dt = np.dtype([("lon", "f8")])
    elif name == "mass-strided":
        one = memoryview(bytearray(8)).cast("d")[::1 << 40]
        Ephemeris.__setstate__(eph, (one, eph.epoch, eph.frame, Ephemeris.__reduce__(eph)[2][3]))
    elif name == "walk-gc":
        walk_gc()


def _restore_globals(saved):
    for module, name, value in saved:
        setattr(module, name, value)


GLOBALS = [(ephemeris_module, "numpy"), (ephemeris_module, "COE_dt"), (ephemeris_module, "GeoState_dt"),
           (ephemeris_module, "coe_from_sv"), (coe_module, "numpy"), (coe_module, "COE_dt"),
           (keplerian_module, "numpy"), (tle_module, "numpy")]


# ---------------------------------------------------------------------------
# The cases. Each is a function of its draws (a dict) and the mode
# ("hostile", "before", "after") returning the call's result.


def ephemeris_case(c, mode):
    kind, n, op, where, hook_name, mutation = c["kind"], c["n"], c["op"], c["where"], c["hook"], c["mutation"]
    stamps = STAMPS[:n].copy()
    hostile = mode == "hostile"
    epoch = _time_with(hook_name, stamps) if hostile and where == "epoch" else Time(stamps)
    cls = _subclass({"sv": StateVectorEphemeris, "geo": GeoStateEphemeris}.get(kind, COEEphemeris), hook_name) \
        if hostile and where == "subclass" else None
    eph = make_ephemeris(kind, n, Time(stamps), cls)
    if epoch is not None and type(epoch) is not Time:  # the constructors copy their epoch into a Time
        Ephemeris.__setstate__(eph, (eph.mass, epoch, eph.frame, 0))
    target = Time(STAMPS[1:3] + np.timedelta64(15, "s"))
    if hostile and where == "target":
        target = _time_with(hook_name, target.datetime64)
    CURRENT.clear()
    CURRENT["eph"] = eph
    saved = [(m, name, getattr(m, name)) for m, name in GLOBALS]
    try:
        if mode == "after":
            if mutation in ("close", "advance"):
                raise LookupError("no generator before the call")
            _mutate(mutation, eph, kind, n)
        if hostile and where == "numpy":
            ephemeris_module.numpy = NumpyWrapper(c["watched"], c["records"])
        if hostile and where == "coe_from_sv":  # elements whose records' item access runs the hook
            from_sv = ephemeris_module.coe_from_sv
            ephemeris_module.coe_from_sv = lambda *a: from_sv(*a).view(HostileRecords)
        HOOK.mutation = lambda: _mutate(mutation, eph, kind, n)
        HOOK.armed = hostile
        return operate(eph, op, n, target, partial=not hostile)
    finally:
        HOOK.armed = False
        _restore_globals(saved)


def elset_case(c, mode):
    hostile = mode == "hostile"
    prop, count, how = c["prop"], c["count"], c["how"]

    def mutate(referrer):
        if how == "clear":
            referrer.clear()
        elif how == "grow":
            referrer.extend([referrer[0]] * 3 if referrer else [])
        else:
            referrer[:] = [TLE(*TLES[1])]

    def mutation(self):
        for referrer in gc.get_referrers(self):
            if isinstance(referrer, list) and referrer is not CURRENT.get("keep"):
                mutate(referrer)

    class Hostile(TLE):
        pass

    def hooked(self):
        HOOK.mutation = lambda: mutation(self)
        HOOK()
        return getattr(TLE, prop).__get__(self)

    setattr(Hostile, prop, property(hooked))
    cls = Hostile if hostile else TLE
    tles = [cls(*TLES[i % 2]) for i in range(count)]
    CURRENT.clear()
    CURRENT["keep"] = tles
    HOOK.armed = hostile
    try:
        if mode == "after":  # the element set made of the list as the mutation left it
            mutate(tles)
        e = ELSET(*tles, satname="ISS") if c["form"] == "args" else ELSET(tles)
        if c["then"] == "pairwise":
            gen = e.pairwise()
            CURRENT["generator"] = gen
            return list(gen)
        return e
    finally:
        HOOK.armed = False


def elset_pairwise_case(c, mode):
    hostile = mode == "hostile"

    def hooked_getitem(self, key):
        HOOK()
        return ELSET.__getitem__(self, key)

    def hooked_integral(self, key):
        HOOK()
        return ELSET._getitem_integral(self, key)

    name = c["hook"]
    cls = type("HostileELSET", (ELSET,), {name: hooked_getitem if name == "__getitem__" else hooked_integral})
    e = (cls if hostile else ELSET)(*[TLE(*TLES[i % 2]) for i in range(c["count"])])
    CURRENT.clear()
    if mode == "after":
        raise LookupError("no generator before the call")
    gen = e.pairwise()
    CURRENT["generator"] = gen
    HOOK.mutation = lambda: _step_generator(c["mutation"])
    HOOK.armed = hostile
    try:
        return list(gen)
    finally:
        HOOK.armed = False


def keplerian_case(c, mode):
    hostile = mode == "hostile"
    epoch = _time_with(c["hook"], STAMPS[0]) if hostile else Time(STAMPS[0])
    state = COE(epoch, sma=7e6, ecc=0.05, inc=0.5, raa=0.2, arp=0.3, tra=0.4)
    targets = Time(STAMPS[1:4])

    def mutation():
        if c["mutation"] == "epoch":
            state._epoch = Time(STAMPS[2])
        elif c["mutation"] == "epoch-equal":
            state._epoch = Time(STAMPS[0])
        else:
            state._ecc = 1.5

    saved = [(keplerian_module, "numpy", keplerian_module.numpy)]
    try:
        if mode == "after":
            mutation()
        if hostile and c["numpy"]:
            keplerian_module.numpy = NumpyWrapper({"zeros", "empty", "asarray", "array", "zeros_like"}, False)
        HOOK.mutation = mutation
        HOOK.armed = hostile
        k = Keplerian()
        return k.propagate_state(targets, state) if c["op"] == "propagate_state" else k.propagate(targets, state)
    finally:
        HOOK.armed = False
        _restore_globals(saved)


# The element keywords of a construction or resolution, and what the hook of
# one element value's conversion does to every dictionary holding another's.
ELEMENT_KEYS = ["sma", "ecc", "inc", "raa", "arp", "tra"]
KEYWORD_MUTATIONS = ["clear", "drop", "replace", "reshape"]


class HostileValue:
    """An element value whose conversion (`__array__`) runs the hook first."""

    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None, copy=None):
        HOOK()
        return np.array(self.values, dtype=dtype)


def _edit_keywords(keywords, how, key, n):
    if how == "clear":
        keywords.clear()
    elif how == "drop":
        del keywords[key]
    elif how == "replace":  # a value of another length
        keywords[key] = np.full(n + 1, 0.25)
    else:  # another plan: the shape from the perigee altitude
        keywords.pop("ecc", None)
        keywords["pge"] = np.full(n, 3e5)


def elements_case(c, mode):
    """The element keywords of a construction or resolution: one value's
    conversion changes every dictionary holding the `target` value (the
    caller's, and those of the call itself, found through gc)."""
    n, key, target, how = c["n"], c["hostile"], c["target"], c["mutation"]
    hostile = mode == "hostile"
    epoch = Time(STAMPS[:n].copy())
    keywords = _elements(n)
    if hostile:
        keywords[key] = HostileValue(keywords[key])
    if mode == "after":
        _edit_keywords(keywords, how, target, n)
    held = keywords[target]

    def mutation():
        found = [d for d in gc.get_referrers(held) if type(d) is dict and d.get(target) is held]
        if not found:
            raise LookupError("no dictionary holds the value")
        for d in found:
            _edit_keywords(d, how, target, n)

    HOOK.mutation = mutation
    eph = COEEphemeris(epoch, sma=np.full(n, 6.9e6), ecc=np.full(n, 0.3), inc=np.zeros(n), raa=np.zeros(n),
                       arp=np.zeros(n), tra=np.zeros(n)) if c["op"] == "resolve" else None
    HOOK.armed = hostile
    try:
        if eph is None:
            return COEEphemeris(epoch, mass=2.0, **keywords)
        eph._resolve_parameters(**keywords)
        return eph
    finally:
        HOOK.armed = False


# What the ephemeris module looks up in its `numpy` global.
NUMPY_LOOKUPS = ["zeros", "zeros_like", "asarray", "array", "empty", "double", "vstack", "hstack", "concatenate"]


def _pick(draw, options):
    return options[draw(len(options))]


def draw_case(draw):
    """The draws of one case: its function and its dictionary of choices."""
    which = draw(11)
    if which < 7:
        kind = _pick(draw, KINDS)
        where = _pick(draw, ["epoch", "subclass", "numpy", "target"] + (["coe_from_sv"] if kind == "sv" else []))
        if where in ("epoch", "target"):
            hook = _pick(draw, TIME_HOOKS)
        elif where == "subclass":
            hook = _pick(draw, ["_getitem_integral", "__getitem__"] +
                         (["_resolve_parameters"] if kind in ("coe", "apsides") else []) +
                         (PROPERTY_HOOKS if kind == "sv" else ["mass"]))
        else:
            hook = where
        c = dict(kind=kind, n=1 + draw(5), op=_pick(draw, OPERATIONS[kind]), where=where, hook=hook,
                 mutation=_pick(draw, EPH_MUTATIONS), at=1 + draw(2),
                 watched=tuple(sorted({_pick(draw, NUMPY_LOOKUPS) for _ in range(1 + draw(3))})),
                 records=bool(draw(2)), swallow=bool(draw(4)))
        return ephemeris_case, c
    if which == 7:
        return elset_case, dict(prop=_pick(draw, ["satno", "epoch", "line1", "ecc", "inc"]), count=1 + draw(4),
                                how=_pick(draw, ["clear", "grow", "replace"]), form=_pick(draw, ["args", "list"]),
                                then=_pick(draw, ["none", "pairwise"]), at=1 + draw(3), swallow=bool(draw(4)))
    if which == 10:
        return elements_case, dict(n=1 + draw(5), hostile=_pick(draw, ELEMENT_KEYS), target=_pick(draw, ELEMENT_KEYS),
                                   mutation=_pick(draw, KEYWORD_MUTATIONS), op=_pick(draw, ["construct", "resolve"]),
                                   at=1, swallow=bool(draw(4)))
    if which == 8:
        return elset_pairwise_case, dict(hook=_pick(draw, ["__getitem__", "_getitem_integral"]), count=2 + draw(3),
                                         mutation=_pick(draw, ["close", "advance"]), at=1 + draw(3),
                                         swallow=bool(draw(4)))
    return keplerian_case, dict(hook=_pick(draw, ["__rsub__", "__sub__", "__getitem__", "int64", "size"]),
                                mutation=_pick(draw, ["epoch", "epoch-equal", "ecc"]),
                                op=_pick(draw, ["propagate_state", "propagate"]), numpy=bool(draw(2)),
                                at=1 + draw(3), swallow=bool(draw(4)))


# ---------------------------------------------------------------------------
# The oracle


def canon(x, depth=0):
    """A plain, comparable form of a result (arrays by value, NaN equal to NaN)."""
    if depth > 6:
        return "..."
    if isinstance(x, np.ndarray):
        if x.dtype.names:
            return ("records", x.dtype.names, tuple(canon(x[name], depth + 1) for name in x.dtype.names))
        a = np.asarray(x)
        if a.dtype.kind in "fc":
            return ("array", a.shape, tuple(np.where(np.isnan(a), 0, a).ravel().tolist()),
                    tuple(np.isnan(a).ravel().tolist()))
        return ("array", a.shape, tuple(a.astype(object).ravel().tolist()))
    if isinstance(x, Time):
        return ("time", canon(Time.int64.__get__(x), depth + 1))
    if isinstance(x, Ephemeris):
        parts = [_public_class(x).__name__, canon(Ephemeris.epoch.__get__(x), depth + 1), canon(x.mass, depth + 1)]
        for name in ("x", "to_numpy"):
            member = getattr(x, name, None)
            if member is not None:
                parts.append(canon(member() if callable(member) else member, depth + 1))
        return tuple(parts)
    if isinstance(x, TLE):
        return ("tle", TLE.line1.__get__(x), TLE.line2.__get__(x))
    if isinstance(x, ELSET):
        return ("elset", tuple(canon(t, depth + 1) for t in ELSET.__iter__(x)))
    if isinstance(x, (list, tuple)):
        return (type(x).__name__, tuple(canon(v, depth + 1) for v in x))
    if isinstance(x, float):
        return ("float", "nan" if x != x else x)
    to_numpy = getattr(x, "to_numpy", None)
    if callable(to_numpy):
        return (_public_class(x).__name__, canon(to_numpy(), depth + 1))
    return repr(x)


def _public_class(x):
    for cls in type(x).__mro__:
        if not cls.__name__.startswith("Hostile"):
            return cls
    return type(x)


def outcome(case, c, mode):
    """("ok", canonical result) or ("raised", exception type); SystemError fails."""
    HOOK.__init__()
    HOOK.at, HOOK.swallow = c["at"], c["swallow"]
    try:
        result = case(c, mode)
    except SystemError as exc:
        raise Failure(f"{mode}: SystemError {exc}") from exc
    except Exception as exc:  # a clean refusal
        return ("raised", type(exc).__name__)
    finally:
        HOOK.armed = False
    try:
        return ("ok", canon(result))
    except SystemError as exc:
        raise Failure(f"{mode}: SystemError reading the result: {exc}") from exc
    except Exception as exc:
        return ("ok", f"unreadable {type(exc).__name__}")


def check(case, c):
    """Runs the case hostile; raises Failure unless the call raised cleanly or
    returned what one of the unmolested copies returns. Returns the outcome
    and whether the hook's mutation ran."""
    got = outcome(case, c, "hostile")
    fired = HOOK.mutated
    if got[0] == "raised":
        return got, fired
    references = [outcome(case, c, "before")]
    if fired:
        references.append(outcome(case, c, "after"))
    if got not in references and not _item_by_item(got, references, c.get("op")):
        raise Failure(f"{case.__name__}{c}: returned {str(got)[:400]}\n"
                      f"unmolested copies gave {[str(r)[:400] for r in references]}")
    return got, fired


def _item_by_item(got, references, op):
    """An iteration changed while under way: each item it gave is the item an
    unmolested copy gives at that place, before or after the mutation."""
    if op not in ("iterate", "pairwise") or got[0] != "ok" or not isinstance(got[1], tuple) or got[1][0] != "list":
        return False
    lists = [r[1][1] for r in references if r[0] == "ok" and isinstance(r[1], tuple) and r[1][0] == "list"]
    return all(any(i < len(items) and items[i] == item for items in lists) for i, item in enumerate(got[1][1]))


def run_seeds(seeds, skip=()):
    """The seeded bounded run of the suite: one case a seed, each named on
    standard error before it runs (so that a crash names its case). Returns
    (cases run, cases whose mutation ran, failures as texts)."""
    import random

    warnings.simplefilter("ignore")  # overflow and invalid-value warnings of extreme states
    np.seterr(all="ignore")
    failures, ran, fired = [], 0, 0
    for seed in seeds:
        case, c = draw_case(random.Random(seed).randrange)
        if seed in skip:
            continue
        print(f"seed {seed}: {case.__name__}{c}", file=sys.stderr, flush=True)
        ran += 1
        try:
            fired += check(case, c)[1]
        except Failure as exc:
            failures.append(f"seed {seed}: {exc}")
        gc.collect()
    return ran, fired, failures


# The shapes found so far (by the known faults and by fuzzing): each a case
# function and its draws; the suite checks each in a fresh interpreter.
def _eph(kind, op, where, hook, mutation, n=3, at=1, watched=("zeros",), records=False):
    return "ephemeris_case", dict(kind=kind, n=n, op=op, where=where, hook=hook, mutation=mutation, at=at,
                                  watched=watched, records=records, swallow=True)


KNOWN = {
    "elset-satno-empties-list": ("elset_case", dict(prop="satno", count=3, how="clear", form="args", then="none",
                                                    at=1, swallow=True)),
    "interpolate-epoch-getitem-restates": _eph("sv", "interpolate", "epoch", "__getitem__", "restate-equal", n=4),
    "interpolate-epoch-getitem-fewer": _eph("sv", "interpolate", "epoch", "__getitem__", "restate-fewer", n=4),
    "keplerian-rsub-rebinds-epoch": ("keplerian_case", dict(hook="__rsub__", mutation="epoch", op="propagate_state",
                                                            numpy=False, at=1, swallow=True)),
    "keplerian-rsub-changes-ecc": ("keplerian_case", dict(hook="__rsub__", mutation="ecc", op="propagate_state",
                                                          numpy=False, at=1, swallow=True)),
    "ephemeris-pairwise-closed": _eph("sv", "pairwise", "subclass", "_getitem_integral", "close"),
    "ephemeris-pairwise-advanced": _eph("sv", "pairwise", "subclass", "_getitem_integral", "advance"),
    "elset-pairwise-closed": ("elset_pairwise_case", dict(hook="__getitem__", count=3, mutation="close", at=1,
                                                          swallow=True)),
    "elset-pairwise-advanced": ("elset_pairwise_case", dict(hook="_getitem_integral", count=3, mutation="advance",
                                                            at=1, swallow=True)),
    "pge-zeros_like-resolves-fewer": _eph("coe", "pge", "numpy", "numpy", "resolve-fewer", n=5,
                                          watched=("zeros_like",)),
    "apg-zeros_like-resolves-fewer": _eph("apsides", "apg", "numpy", "numpy", "resolve-fewer", n=5,
                                          watched=("zeros_like",)),
    "resolve-zeros-resolves-fewer": _eph("coe", "copy", "numpy", "numpy", "resolve-fewer", n=5,
                                         watched=("zeros",)),
    "to_numpy-records-swap-dtype": _eph("coe", "to_numpy", "numpy", "numpy", "dtype", watched=("zeros",),
                                        records=True),
    "to_coe-records-swap-dtype": _eph("sv", "to_coe", "numpy", "numpy", "dtype", watched=("zeros",), records=True),
    "geo-to_numpy-records-swap-dtype": _eph("geo", "to_numpy", "numpy", "numpy", "dtype", watched=("zeros",),
                                            records=True),
    "elset-satno-empties-list-late": ("elset_case", dict(prop="satno", count=4, how="clear", form="args",
                                                         then="none", at=3, swallow=True)),
    "elset-satno-grows-list": ("elset_case", dict(prop="satno", count=2, how="grow", form="args", then="none",
                                                  at=2, swallow=True)),
    "geo-copy-swaps-dtype": _eph("geo", "copy", "numpy", "numpy", "dtype", at=2,
                                 watched=("asarray", "empty", "zeros_like")),
    "row-epoch-getitem-restates-more": _eph("sv", "index-last", "epoch", "__getitem__", "restate-more", n=5),
    "records-setitem-resolves-fewer": _eph("apsides", "to_numpy", "numpy", "numpy", "resolve-fewer", at=2,
                                           watched=("array",), records=True),
    "pairwise-getitem-restates-more": _eph("sv", "pairwise", "subclass", "__getitem__", "restate-more", n=4, at=2),
    "row-epoch-size-restates-more": _eph("sv", "index-last", "epoch", "size", "restate-more"),
    "selection-numpy-resolves-more": _eph("coe", "positions", "numpy", "numpy", "resolve-more", n=1,
                                          watched=("asarray", "zeros")),
    "row-epoch-getitem-strided-mass": _eph("sv", "index", "epoch", "__getitem__", "mass-strided"),
    "elements-array-clears-keywords": ("elements_case", dict(n=3, hostile="sma", target="ecc", mutation="clear",
                                                             op="construct", at=1, swallow=True)),
    "resolve-array-drops-keyword": ("elements_case", dict(n=2, hostile="tra", target="inc", mutation="drop",
                                                          op="resolve", at=1, swallow=True)),
    "concatenate-epoch-walks-gc": _eph("sv", "concatenate", "subclass", "epoch", "walk-gc"),
    "to_coe-records-walk-gc": _eph("sv", "to_coe", "coe_from_sv", "coe_from_sv", "walk-gc"),
    "copy-mass-walks-gc": _eph("coe", "copy", "subclass", "mass", "walk-gc"),
}


def check_known(name):
    warnings.simplefilter("ignore")
    case_name, c = KNOWN[name]
    return check(globals()[case_name], c)


if __name__ == "__main__":  # python _midcall.py FIRST LAST: a seeded run, for a look by hand
    ran, fired, failures = run_seeds(range(int(sys.argv[1]), int(sys.argv[2])), {int(a) for a in sys.argv[3:]})
    print(ran, "cases,", fired, "mutated,", len(failures), "failures")
    print("\n".join(failures))
