"""Scenario: an epoch with the Sun, the Moon and the Earth built at it, an
ellipsoid, three free texts and the ITRF-to-GCRF rotation cached on first read.
Load-time behaviour runs in fresh interpreters."""

import copy
import gc
import pickle
import traceback

import numpy as np
import pytest

import corvanthium.scenario.scenario as scenario_module
from corvanthium.bodies.bodies import Earth, Moon, Sun
from corvanthium.frames import rotations
from corvanthium.mathtools.ellipsoid.ellipsoid import WGS72, WGS84, Ellipsoid
from corvanthium.scenario.scenario import Scenario
from corvanthium.time.time import Time
from support import output, traceback_names

MODULE = "corvanthium.scenario.scenario"
EPOCH = "2024-03-20T03:06:00"
ELLIPSOID = f"{Ellipsoid.__module__}.{Ellipsoid.__qualname__}"


def test_module_namespace():
    from corvanthium.typing import DatetimeLike

    assert scenario_module.numpy is np
    assert scenario_module.rot_GCRF_from_ITRF is rotations.rot_GCRF_from_ITRF
    assert scenario_module.DatetimeLike is DatetimeLike
    assert Scenario.__module__ == MODULE and Scenario.__mro__ == (Scenario, object)
    assert scenario_module.__test__ == {}
    assert Scenario.rot_GCRF_from_ITRF.__doc__ == "Scenario.rot_GCRF_from_ITRF: numpy.ndarray"
    assert [getattr(Scenario, p).__doc__ for p in ("name", "author", "description")] == [
        "Scenario.name: str", "Scenario.author: str", "Scenario.description: str"]
    assert Scenario.time.__doc__ is None


def test_construction_from_an_epoch():
    s = Scenario(EPOCH)
    assert isinstance(s.time, Time) and s.time.int64 == Time(EPOCH).int64
    assert (type(s.sun), type(s.moon), type(s.earth)) == (Sun, Moon, Earth)
    # the one stored Time object, not copies
    assert s.sun.epoch is s.time and s.moon.epoch is s.time and s.earth.epoch is s.time
    assert s.ellipsoid is WGS84
    assert s.time is s.time and s.sun is s.sun


@pytest.mark.parametrize("kwargs", [{"ellipsoid": WGS72}, {}])
def test_ellipsoid_is_kept_itself(kwargs):
    s = Scenario(Time(EPOCH), **kwargs)
    assert s.ellipsoid is kwargs.get("ellipsoid", WGS84)
    sub = type("MyEllipsoid", (Ellipsoid,), {})
    try:
        e = sub(6378137.0, 1 / 298.257223563)
    except TypeError:
        pytest.skip("Ellipsoid subclass needs other arguments")
    assert Scenario(EPOCH, e).ellipsoid is e


def test_time_forms_and_arrays():
    t = Time(EPOCH)
    assert Scenario(t).time.int64 == t.int64
    arr = Time(np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[ns]"))
    s = Scenario(arr)
    assert s.time.size == 2
    assert s.rot_GCRF_from_ITRF.shape == (2, 3, 3)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__cinit__() takes at least 1 positional argument (0 given)"),
        ((), {"ellipsoid": WGS84}, "__cinit__() takes at least 1 positional argument (0 given)"),
        ((EPOCH, WGS84, 3), {}, "__cinit__() takes at most 2 positional arguments (3 given)"),
        ((EPOCH,), {"epoch": 1}, "__cinit__() got an unexpected keyword argument 'epoch'"),
        ((EPOCH,), {"time": EPOCH}, "__cinit__() got multiple values for keyword argument 'time'"),
        # the ellipsoid is tested before any Time is built
        ((object(), None), {}, f"Argument 'ellipsoid' has incorrect type (expected {ELLIPSOID}, got NoneType)"),
        ((object(),), {"ellipsoid": None}, f"Argument 'ellipsoid' has incorrect type (expected {ELLIPSOID}, got NoneType)"),
        ((EPOCH, "WGS84"), {}, f"Argument 'ellipsoid' has incorrect type (expected {ELLIPSOID}, got str)"),
    ],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        Scenario(*args, **kwargs)
    assert str(e.value) == message
    assert traceback_names(e.value)[-1] == f"{MODULE}.Scenario.__cinit__"


def test_time_errors_propagate_unchanged():
    with pytest.raises(ValueError, match="cannot read an epoch"):
        Scenario("not a date")
    with pytest.raises(TypeError) as e:
        Scenario(object())
    assert str(e.value) == "cannot make a Time of object"
    assert f"{MODULE}.Scenario.__cinit__" in traceback_names(e.value)


def test_bodies_are_built_in_order_from_the_stored_time(run_py):
    # Recording subclasses stand in for the bodies before the module binds them.
    lines = output(run_py(f"""
        import corvanthium.bodies.bodies as bodies
        calls = []
        def recording(base):
            ns = {{"__new__": lambda cls, *a, **k: (calls.append((base.__name__, a, k)),
                                                  base.__new__(cls, *a, **k))[1]}}
            if "__pyx_vtable__" in base.__dict__:
                ns["__pyx_vtable__"] = base.__dict__["__pyx_vtable__"]
            return type(base.__name__, (base,), ns)
        for name in ("Sun", "Moon", "Earth"):
            setattr(bodies, name, recording(getattr(bodies, name)))
        from {MODULE} import Scenario
        s = Scenario("{EPOCH}")
        print([c[0] for c in calls])
        print(all(len(a) == 1 and a[0] is s.time and not k for _, a, k in calls))
        print(s.sun.epoch is s.time, type(s.earth).__mro__[1].__name__)
        """))
    assert lines == ["['Sun', 'Moon', 'Earth']", "True", "True Earth"]


# ---------------------------------------------------------------------------
# Texts


@pytest.mark.parametrize("prop", ["name", "author", "description"])
def test_text_properties(prop):
    s = Scenario(EPOCH)
    assert getattr(s, prop) == "None"
    setattr(s, prop, None)
    assert getattr(s, prop) == "None"
    setattr(s, prop, "  LEO survey \n")
    assert getattr(s, prop) == "  LEO survey \n"  # stored unchanged
    text = "x" * 10
    setattr(s, prop, text)
    assert getattr(s, prop) is text
    with pytest.raises(NotImplementedError) as e:
        delattr(s, prop)
    assert str(e.value) == "__del__" and getattr(s, prop) is text


@pytest.mark.parametrize("value, got", [(1, "int"), (b"x", "bytes"), (["a"], "list")])
def test_text_refuses_other_types(value, got):
    s = Scenario(EPOCH)
    s.author = "kept"
    with pytest.raises(TypeError) as e:
        s.author = value
    assert str(e.value) == f"Argument 'value' has incorrect type (expected str, got {got})"
    assert not getattr(e.value, "__notes__", None)
    assert traceback_names(e.value)[-1] == f"{MODULE}.Scenario.author.__set__"
    assert traceback.extract_tb(e.value.__traceback__)[-1].filename == "corvanthium/scenario/scenario.cpp"
    assert s.author == "kept"


def test_text_refuses_str_subclasses_with_a_note():
    class Name(str):
        pass

    s = Scenario(EPOCH)
    with pytest.raises(TypeError) as e:
        s.name = Name("ISS")
    assert str(e.value) == "Argument 'value' has incorrect type (expected str, got Name)"
    assert len(e.value.__notes__) == 1 and "subclasses of built-in types" in e.value.__notes__[0].lower()
    assert s.name == "None"


@pytest.mark.parametrize("prop", ["time", "sun", "earth", "moon", "ellipsoid", "rot_GCRF_from_ITRF"])
def test_read_only_properties(prop):
    s = Scenario(EPOCH)
    before = getattr(s, prop)
    with pytest.raises(AttributeError):
        setattr(s, prop, None)
    with pytest.raises(AttributeError):
        delattr(s, prop)
    assert getattr(s, prop) is before


def test_no_other_attributes():
    s = Scenario(EPOCH)
    with pytest.raises(AttributeError):
        s.mission = "x"
    assert not hasattr(s, "__dict__") and not hasattr(s, "_rot_GCRF_from_ITRF")


# ---------------------------------------------------------------------------
# The cached rotation


def test_rotation_equals_the_frames_rotation():
    s = Scenario(EPOCH)
    r = s.rot_GCRF_from_ITRF
    assert isinstance(r, np.ndarray) and r.shape == (3, 3)
    np.testing.assert_array_equal(r, rotations.rot_GCRF_from_ITRF(Time(EPOCH)))
    np.testing.assert_allclose(r @ r.T, np.eye(3), atol=1e-14)
    assert np.linalg.det(r) == pytest.approx(1.0, abs=1e-14)
    # the Earth's rotation axis stays close to the celestial pole (precession
    # since J2000 moves it by a few tenths of a degree)
    assert r[:, 2] @ [0, 0, 1] > np.cos(np.radians(0.5))


@pytest.fixture
def counted(monkeypatch):
    """Replaces the module's function by one that counts its calls and returns
    `counted.result` (the real rotation unless set)."""
    calls = []

    def fake(time):
        calls.append(time)
        return counted.result if hasattr(counted, "result") else rotations.rot_GCRF_from_ITRF(time)

    counted = fake
    counted.calls = calls
    monkeypatch.setattr(scenario_module, "rot_GCRF_from_ITRF", fake)
    return counted


def test_rotation_is_computed_once(counted):
    s = Scenario(EPOCH)
    first = s.rot_GCRF_from_ITRF
    assert s.rot_GCRF_from_ITRF is first and s.rot_GCRF_from_ITRF is first
    assert len(counted.calls) == 1 and counted.calls[0] is s.time


def test_rotation_of_none_is_computed_again(counted):
    counted.result = None
    s = Scenario(EPOCH)
    assert s.rot_GCRF_from_ITRF is None and s.rot_GCRF_from_ITRF is None
    assert len(counted.calls) == 2


def test_rotation_array_subclass_is_accepted(counted):
    counted.result = np.eye(3).view(np.matrix)
    s = Scenario(EPOCH)
    assert s.rot_GCRF_from_ITRF is counted.result


def test_rotation_of_another_type_is_refused_and_computed_again(counted):
    counted.result = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
    s = Scenario(EPOCH)
    with pytest.raises(TypeError) as e:
        s.rot_GCRF_from_ITRF
    assert str(e.value) == "Cannot convert list to numpy.ndarray"
    assert traceback_names(e.value)[-1] == f"{MODULE}.Scenario.rot_GCRF_from_ITRF.__get__"
    counted.result = np.eye(3)
    assert s.rot_GCRF_from_ITRF is counted.result
    assert len(counted.calls) == 2


def test_rotation_errors_propagate(monkeypatch):
    def broken(time):
        raise RuntimeError("no Earth orientation")

    s = Scenario(EPOCH)
    monkeypatch.setattr(scenario_module, "rot_GCRF_from_ITRF", broken)
    with pytest.raises(RuntimeError, match="no Earth orientation"):
        s.rot_GCRF_from_ITRF
    monkeypatch.delattr(scenario_module, "rot_GCRF_from_ITRF")
    with pytest.raises(NameError) as e:
        s.rot_GCRF_from_ITRF
    assert str(e.value) == "name 'rot_GCRF_from_ITRF' is not defined"
    monkeypatch.undo()
    assert s.rot_GCRF_from_ITRF.shape == (3, 3)


# ---------------------------------------------------------------------------
# Object protocol


def test_pickling_is_refused():
    s = Scenario(EPOCH)
    for attempt in (lambda: pickle.dumps(s), lambda: copy.copy(s), lambda: s.__setstate__({})):
        with pytest.raises(TypeError) as e:
            attempt()
        assert str(e.value) == "no default __reduce__ due to non-trivial __cinit__"


def test_subclasses_and_direct_allocation_run_the_set_up():
    class Mission(Scenario):
        pass

    m = Mission(EPOCH, ellipsoid=WGS72)
    assert m.ellipsoid is WGS72 and isinstance(m.sun, Sun)
    d = Scenario.__new__(Scenario, EPOCH)
    assert d.time.int64 == Time(EPOCH).int64
    with pytest.raises(TypeError, match="at least 1 positional"):
        Scenario.__new__(Mission)


def test_garbage_collection_sees_the_objects_not_the_texts():
    s = Scenario(EPOCH)
    s.name = "visible only to its owner"
    rot = s.rot_GCRF_from_ITRF
    refs = gc.get_referents(s)
    for obj in (s.time, s.sun, s.earth, s.moon, s.ellipsoid, rot):
        assert any(r is obj for r in refs)
    assert not any(r is s.name for r in refs)


def test_cycles_through_a_subclass_are_collected():
    class Holder(Scenario):
        pass

    h = Holder(EPOCH)
    h.loop = h  # a subclass instance has a dictionary
    import weakref

    ref = weakref.ref(h)
    del h
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# Load


def test_missing_rotation_function_fails_the_load_then_a_retry_loads(run_py):
    lines = output(run_py(f"""
        import importlib, sys, traceback, types
        real = importlib.import_module("corvanthium.frames.rotations")
        sys.modules[real.__name__] = types.ModuleType(real.__name__)
        try:
            importlib.import_module("{MODULE}")
        except ImportError as e:
            print(type(e).__name__, [f.name for f in traceback.extract_tb(e.__traceback__)][-1])
        sys.modules[real.__name__] = real
        m = importlib.import_module("{MODULE}")
        print(m.Scenario("{EPOCH}").rot_GCRF_from_ITRF.shape)
        """))
    assert lines == [f"ImportError init {MODULE}", "(3, 3)"]


@pytest.mark.parametrize("missing", ["ENU", "Moon", "WGS84"])
def test_missing_platform_names_fail_the_load(run_py, missing):
    owner = {"ENU": "corvanthium.frames.frames", "Moon": "corvanthium.bodies.bodies",
             "WGS84": "corvanthium.mathtools.ellipsoid.ellipsoid"}[missing]
    lines = output(run_py(f"""
        import importlib, sys, traceback
        # everything the module binds is loaded before one name goes missing
        for path in ("corvanthium.frames.frames", "corvanthium.bodies.bodies", "corvanthium.frames.rotations",
                     "corvanthium.typing"):
            importlib.import_module(path)
        owner = importlib.import_module("{owner}")
        if "{missing}" == "WGS84":
            capi = owner.__pyx_capi__
            saved = capi.pop("WGS84")
        else:
            saved = getattr(owner, "{missing}")
            delattr(owner, "{missing}")
        try:
            importlib.import_module("{MODULE}")
        except Exception as e:
            print(type(e).__name__, [f.name for f in traceback.extract_tb(e.__traceback__)][-1])
        """))
    expected = "ImportError" if missing == "WGS84" else "AttributeError"
    assert lines == [f"{expected} init {MODULE}"]


def test_default_ellipsoid_is_read_at_load(run_py):
    lines = output(run_py(f"""
        import corvanthium.mathtools.ellipsoid.ellipsoid as el
        from {MODULE} import Scenario
        before = el.WGS84
        el.WGS84 = el.WGS72
        print(Scenario("{EPOCH}").ellipsoid is before)
        """))
    assert lines == ["True"]


def test_assertions_off(run_py):
    lines = output(run_py(f"""
        from {MODULE} import Scenario
        s = Scenario("{EPOCH}")
        s.description = "no asserts"
        print(s.description, s.rot_GCRF_from_ITRF.shape)
        """, flags=("-O",)))
    assert lines == ["no asserts (3, 3)"]
