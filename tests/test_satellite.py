"""Satellite: an orbiting object's epoch, name and description, with the state,
propagator and state-vector ephemeris it was built with (type-tested in a fixed
order before the epoch is built). Load-time behaviour runs in fresh interpreters."""

import copy
import gc
import pickle
import traceback
import weakref

import numpy as np
import pytest

import corvanthium.satellite.satellite as satellite_module
from corvanthium.propagators import SGP4, Propagator
from corvanthium.propagators.analytical.sgp4.tle import TLE
from corvanthium.satellite.satellite import Satellite
from corvanthium.state.ephemeris import COEEphemeris, StateVectorEphemeris
from corvanthium.time.time import Time
from support import output, run_forked, traceback_names

MODULE = "corvanthium.satellite.satellite"
EPOCH = "2008-09-20T12:25:40"
ISS = (
    "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927",
    "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537",
)
PROPAGATOR = f"{Propagator.__module__}.{Propagator.__qualname__}"
SVE = f"{StateVectorEphemeris.__module__}.{StateVectorEphemeris.__qualname__}"
COE_EPHEMERIS = f"{COEEphemeris.__module__}.{COEEphemeris.__qualname__}"


@pytest.fixture(scope="module")
def tle():
    return TLE(*ISS)


@pytest.fixture(scope="module")
def sv_ephemeris(tle):
    return SGP4().propagate(Time.range(start=EPOCH, end="2008-09-20T14:00:00", n_points=5), tle)


def test_module_namespace():
    import typing

    from corvanthium.typing import DatetimeLike

    assert satellite_module.Iterable is typing.Iterable
    assert satellite_module.DatetimeLike is DatetimeLike
    assert not hasattr(satellite_module, "numpy")
    assert Satellite.__module__ == MODULE and Satellite.__mro__ == (Satellite, object)
    assert [getattr(Satellite, p).__doc__ for p in ("time", "name", "description")] == [
        "Satellite.time: Time", "Satellite.name: str | None", "Satellite.description: str | None"]


def test_built_from_an_epoch_and_a_state(tle):
    s = Satellite(EPOCH, tle)
    assert isinstance(s.time, Time) and s.time.int64 == Time(EPOCH).int64
    assert s.state is tle
    assert s.propagator is None and s.ephemeris is None
    assert s.name is None and s.description is None
    t = Time(EPOCH)
    assert Satellite(t, None).time.int64 == t.int64


@pytest.mark.parametrize("state", [None, 42, "a state", object()])
def test_any_state_is_accepted(state):
    assert Satellite(EPOCH, state).state is state


def test_everything_given_is_kept(tle, sv_ephemeris):
    prop = SGP4()
    s = Satellite(EPOCH, tle, prop, sv_ephemeris, "  ISS (ZARYA)\t", "\nInternational Space Station ")
    assert s.propagator is prop and s.ephemeris is sv_ephemeris
    assert s.name == "ISS (ZARYA)" and s.description == "International Space Station"
    k = Satellite(time=EPOCH, state=tle, propagator=prop, ephemeris=None, name="ISS", description=None)
    assert k.name == "ISS" and k.description is None


def test_keplerian_propagator_and_subclassed_ephemeris(tle, sv_ephemeris):
    from corvanthium.propagators import Keplerian

    class Track(StateVectorEphemeris):
        pass

    sub = Track(sv_ephemeris.epoch, sv_ephemeris.r, sv_ephemeris.v)
    kep = Keplerian()
    s = Satellite(EPOCH, tle, kep, sub)
    assert s.propagator is kep and s.ephemeris is sub


def coe_ephemeris():
    return COEEphemeris(Time(EPOCH), sma=7e6, ecc=0.0, inc=0.0, raa=0.0, arp=0.0, tra=0.0)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"propagator": "SGP4"}, f"Argument 'propagator' has incorrect type (expected {PROPAGATOR}, got str)"),
        ({"propagator": SGP4, "ephemeris": 1},  # the class, not an instance; both wrong: propagator first
         f"Argument 'propagator' has incorrect type (expected {PROPAGATOR}, got type)"),
        ({"ephemeris": "coe"}, f"Argument 'ephemeris' has incorrect type (expected {SVE}, got str)"),
        ({"ephemeris": coe_ephemeris}, f"Argument 'ephemeris' has incorrect type (expected {SVE}, got {COE_EPHEMERIS})"),
        ({"name": 25544}, "Argument 'name' has incorrect type (expected str, got int)"),
        ({"name": b"ISS", "description": 1}, "Argument 'name' has incorrect type (expected str, got bytes)"),
        ({"description": ["x"]}, "Argument 'description' has incorrect type (expected str, got list)"),
    ],
)
def test_type_errors_come_before_the_epoch(kwargs, message):
    kwargs = {k: v() if v is coe_ephemeris else v for k, v in kwargs.items()}
    # an epoch Time refuses: the type error comes first, so no Time is built
    with pytest.raises(TypeError) as e:
        Satellite("not a date", None, **kwargs)
    assert str(e.value) == message
    assert traceback_names(e.value)[-1] == f"{MODULE}.Satellite.__cinit__"


def test_geodetic_ephemeris_is_refused():
    from corvanthium.state.ephemeris import GeoStateEphemeris

    epochs = Time(np.array(["2024-01-01T00:00", "2024-01-01T00:01", "2024-01-01T00:02"], dtype="datetime64[ns]"))
    geo = GeoStateEphemeris(epochs, lon=np.zeros(3), lat=np.zeros(3), alt=np.full(3, 4e5))
    with pytest.raises(TypeError) as e:
        Satellite(EPOCH, None, ephemeris=geo)
    assert str(e.value).startswith("Argument 'ephemeris' has incorrect type") and "GeoStateEphemeris" in str(e.value)


def test_str_subclasses_are_refused_with_a_note():
    class Name(str):
        pass

    with pytest.raises(TypeError) as e:
        Satellite(EPOCH, None, name=Name("ISS"))
    assert str(e.value) == "Argument 'name' has incorrect type (expected str, got Name)"
    assert len(e.value.__notes__) == 1 and "subclasses of built-in types" in e.value.__notes__[0].lower()


def test_epoch_errors_propagate_once_the_arguments_pass(tle, sv_ephemeris):
    with pytest.raises(ValueError, match="cannot read an epoch") as e:
        Satellite("not a date", tle, SGP4(), sv_ephemeris, "ISS", "station")
    assert f"{MODULE}.Satellite.__cinit__" in traceback_names(e.value)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((EPOCH,), {}, "__cinit__() takes at least 2 positional arguments (1 given)"),
        ((), {"state": None}, "__cinit__() takes at least 2 positional arguments (0 given)"),
        ((EPOCH, None, None, None, None, None, None), {},
         "__cinit__() takes at most 6 positional arguments (7 given)"),
        ((EPOCH, None), {"mass": 1.0}, "__cinit__() got an unexpected keyword argument 'mass'"),
        ((EPOCH, None, None), {"propagator": None},
         "__cinit__() got multiple values for keyword argument 'propagator'"),
    ],
)
def test_argument_count_and_keywords(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        Satellite(*args, **kwargs)
    assert str(e.value) == message


# ---------------------------------------------------------------------------
# Texts


@pytest.mark.parametrize("prop", ["name", "description"])
def test_text_setters(prop):
    s = Satellite(EPOCH, None)
    setattr(s, prop, "  ISS \n")
    assert getattr(s, prop) == "ISS"
    setattr(s, prop, None)
    assert getattr(s, prop) == "None"  # the text, never None again
    setattr(s, prop, "   ")
    assert getattr(s, prop) == ""
    setattr(s, prop, "kept")
    with pytest.raises(TypeError) as e:
        setattr(s, prop, 7)
    assert str(e.value) == "Argument 'value' has incorrect type (expected str, got int)"
    assert traceback_names(e.value)[-1] == f"{MODULE}.Satellite.{prop}.__set__"
    assert traceback.extract_tb(e.value.__traceback__)[-1].filename == "corvanthium/satellite/satellite.cpp"
    with pytest.raises(NotImplementedError) as e:
        delattr(s, prop)
    assert str(e.value) == "__del__"
    assert getattr(s, prop) == "kept"


def test_setter_refuses_str_subclasses_with_a_note():
    class Text(str):
        pass

    s = Satellite(EPOCH, None, description="orig")
    with pytest.raises(TypeError) as e:
        s.description = Text("new")
    assert "got Text" in str(e.value) and len(e.value.__notes__) == 1
    assert s.description == "orig"


def test_reads_return_the_stored_object():
    s = Satellite(EPOCH, None)
    text = "ISS"
    s.name = text
    assert s.name is text and s.time is s.time


@pytest.mark.parametrize("prop", ["time", "state", "propagator", "ephemeris"])
def test_read_only_properties(prop):
    s = Satellite(EPOCH, None)
    with pytest.raises(AttributeError):
        setattr(s, prop, None)
    with pytest.raises(AttributeError):
        s.mission = "x"


# ---------------------------------------------------------------------------
# Object protocol


def test_pickling_is_refused():
    s = Satellite(EPOCH, None, name="ISS")
    for attempt in (lambda: pickle.dumps(s), lambda: copy.deepcopy(s)):
        with pytest.raises(TypeError) as e:
            attempt()
        assert str(e.value) == "no default __reduce__ due to non-trivial __cinit__"


def test_subclasses_and_direct_allocation_run_the_set_up():
    class Probe(Satellite):
        pass

    p = Probe(EPOCH, None, name=" probe ")
    assert p.name == "probe" and p.time.int64 == Time(EPOCH).int64
    d = Satellite.__new__(Satellite, EPOCH, None)
    assert isinstance(d.time, Time)
    with pytest.raises(TypeError, match="at least 2 positional"):
        Satellite.__new__(Probe, EPOCH)


def test_a_cycle_through_the_state_is_collected():
    class State:
        pass

    state = State()
    state.owner = Satellite(EPOCH, state)
    ref = weakref.ref(state)
    del state
    gc.collect()
    assert ref() is None


def test_collector_sees_the_objects_not_the_texts():
    state = object()
    s = Satellite(EPOCH, state, name="ISS")
    refs = gc.get_referents(s)
    assert any(r is s.time for r in refs) and any(r is state for r in refs)
    assert not any(r is s.name for r in refs)


# ---------------------------------------------------------------------------
# Load


MISSING = [
    ("corvanthium.propagators.analytical.keplerian.keplerian", "Keplerian"),
    ("corvanthium.propagators.analytical.sgp4.tle", "ELSET"),
    ("corvanthium.state.ephemeris", "GeoStateEphemeris"),
    ("corvanthium.propagators.propagators", "Propagator"),
]

LOADS = {missing: f"""
import importlib, traceback
# what the module binds is loaded before one class goes missing
for path in ("corvanthium.propagators.analytical.keplerian.keplerian",
             "corvanthium.propagators.analytical.sgp4.tle", "corvanthium.state.ephemeris"):
    importlib.import_module(path)
owner = importlib.import_module("{owner}")
saved = getattr(owner, "{missing}")
delattr(owner, "{missing}")
try:
    importlib.import_module("{MODULE}")
except Exception as e:
    print(type(e).__name__, [f.name for f in traceback.extract_tb(e.__traceback__)][-1])
setattr(owner, "{missing}", saved)
m = importlib.import_module("{MODULE}")
print(m.Satellite("{EPOCH}", None, name=" ok ").name)
""" for owner, missing in MISSING}
LOADS["no table"] = f"""
import importlib, traceback
import corvanthium.propagators.analytical.sgp4.tle as tle
import corvanthium.state.ephemeris
import corvanthium.propagators.analytical.keplerian.keplerian
class TLE(tle.TLE):
    pass
tle.TLE = TLE  # a class whose dictionary has no C method table
try:
    importlib.import_module("{MODULE}")
except Exception as e:
    print(type(e).__name__, [f.name for f in traceback.extract_tb(e.__traceback__)][-1])
"""


@pytest.fixture(scope="module")
def loads():
    """Each load above in a fresh child, all forked from one parent interpreter."""
    return run_forked(LOADS)


@pytest.mark.xdist_group("satellite_load")
@pytest.mark.parametrize("owner, missing", MISSING)
def test_missing_classes_fail_the_load_then_a_retry_loads(loads, owner, missing):
    assert output(loads[missing]) == [f"AttributeError init {MODULE}", "ok"]


@pytest.mark.xdist_group("satellite_load")
def test_a_class_without_its_method_table_fails_the_load(loads):
    assert output(loads["no table"]) == [f"KeyError init {MODULE}"]


def test_assertions_off(run_py):
    lines = output(run_py(f"""
        from {MODULE} import Satellite
        s = Satellite("{EPOCH}", None, name=" ISS ")
        s.description = None
        print(s.name, s.description)
        """, flags=("-O",)))
    assert lines == ["ISS None"]
