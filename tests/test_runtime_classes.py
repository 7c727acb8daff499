"""Pickling helpers of compiled classes: checksums, the module unpickler, and
the refusal of classes with set-up arguments (whose methods test their `self`
as every declared method does); whether a method is still the class's own."""

import hashlib
import pickle
import sys

import numpy as np
import pytest

import corvanthium._runtime_probe as probe
from corvanthium.propagators.analytical.keplerian.keplerian import Keplerian
from corvanthium.propagators.analytical.sgp4.tle import ELSET, TLE
from corvanthium.satellite.satellite import Satellite
from corvanthium.scenario.scenario import Scenario
from corvanthium.ssa.maneuver_solver.solver import ManeuverSolver
from corvanthium.state.ephemeris import COEEphemeris, GeoStateEphemeris, StateVectorEphemeris
from corvanthium.state.state import StateVector
from corvanthium.time.time import Time
from support import output


# ---------------------------------------------------------------------------
# Pickling helpers


def reference_checksums(names):
    data = names.encode()
    return tuple(int(getattr(hashlib, algo)(data).hexdigest()[:7], 16) for algo in ("sha256", "sha1", "md5"))


@pytest.mark.parametrize("names", ["x y", "_r _v epoch frame mass", ""])
def test_pickle_checksums(names):
    assert probe.pickle_checksums(names) == reference_checksums(names)


def test_pickling_through_module_unpickler():
    p = probe.Point()
    p.x, p.y = 1.5, -2.0
    p.label = "a"
    func, args = p.__reduce__()
    assert func is probe.__pyx_unpickle_Point
    assert args == (probe.Point, reference_checksums("x y")[0], (1.5, -2.0, {"label": "a"}))
    q = pickle.loads(pickle.dumps(p))
    assert (type(q), q.x, q.y, q.label) == (probe.Point, 1.5, -2.0, "a")


@pytest.mark.parametrize("other", [5, "x", object()])
def test_reduce_refuses_another_self(other):
    # Called unbound on another object, the method never reads it as a Point.
    with pytest.raises(TypeError) as info:
        probe.Point.__reduce__(other)
    assert str(info.value) == (f"descriptor '__reduce__' requires a 'corvanthium._runtime_probe.Point' object "
                               f"but received a '{type(other).__name__}'")


@pytest.mark.parametrize("which", [0, 1, 2])
def test_unpickler_accepts_each_checksum(which):
    q = probe.__pyx_unpickle_Point(probe.Point, reference_checksums("x y")[which], (3.0, 4.0))
    assert (q.x, q.y) == (3.0, 4.0)


def test_unpickler_refuses_other_checksum():
    with pytest.raises(pickle.PickleError) as info:
        probe.__pyx_unpickle_Point(probe.Point, 0x5, None)
    sha256, sha1, md5 = reference_checksums("x y")
    assert str(info.value) == f"Incompatible checksums (0x5 vs ({sha256:#x}, {sha1:#x}, {md5:#x}) = (x, y))"


def test_class_with_setup_arguments_refuses_pickling():
    with pytest.raises(TypeError) as info:
        pickle.dumps(probe.Sealed())
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"


# ---------------------------------------------------------------------------
# The refusal's methods test `self` as declared methods do

ISS = ("1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927",
       "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537")
T0 = Time("2024-03-20T03:06:00")


def sv_ephemeris():
    return StateVectorEphemeris(T0 + np.arange(3.0) * 60.0, np.tile([7e6, 0.0, 0.0], (3, 1)),
                                np.tile([0.0, 7.5e3, 0.0], (3, 1)))


def state(dt=0.0):
    return StateVector(T0 + dt, [7e6, 0.0, 0.0], [0.0, 7.5e3, 0.0])


# Each class that refuses pickling, with a way to make one.
REFUSING = {
    TLE: lambda: TLE(*ISS),
    ELSET: lambda: ELSET(TLE(*ISS)),
    Keplerian: Keplerian,
    ManeuverSolver: lambda: ManeuverSolver(state(), state(60.0)),
    Scenario: lambda: Scenario(T0),
    Satellite: lambda: Satellite(T0, None),
    StateVectorEphemeris: sv_ephemeris,
    COEEphemeris: lambda: sv_ephemeris().to_coe(),
    GeoStateEphemeris: lambda: sv_ephemeris().to_geostate(),
}
FUNCTION = sys.modules["_corvanthium_runtime_v1"].function


def full_name(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


def declared_method(cls):
    """A declared instance method of `cls` other than the refusal's, if it has one."""
    for name, value in vars(cls).items():
        if (type(value) is FUNCTION and name not in ("__reduce__", "__setstate__")
                and value.__doc__.startswith(f"{cls.__name__}.{name}(self")):
            return name
    return None


def message(call):
    with pytest.raises(TypeError) as info:
        call()
    return str(info.value)


@pytest.mark.parametrize("cls", REFUSING, ids=lambda c: c.__name__)
def test_refusal_called_unbound_tests_self(cls):
    name = full_name(cls)
    assert message(lambda: cls.__reduce__()) == f"unbound method {name}.__reduce__() needs an argument"
    assert message(lambda: cls.__setstate__()) == f"unbound method {name}.__setstate__() needs an argument"
    assert message(lambda: cls.__setstate__(1)) == (
        f"descriptor '__setstate__' requires a '{name}' object but received a 'int'")
    assert message(lambda: cls.__reduce__(None)) == (
        f"descriptor '__reduce__' requires a '{name}' object but received a 'NoneType'")
    # Word for word what the class's other declared methods say.
    other = declared_method(cls)
    if other:
        for call in (lambda f: f(), lambda f: f(1)):
            assert message(lambda: call(getattr(cls, "__reduce__"))) == message(
                lambda: call(getattr(cls, other))).replace(f"'{other}'", "'__reduce__'").replace(
                f".{other}()", ".__reduce__()")


@pytest.mark.parametrize("cls", REFUSING, ids=lambda c: c.__name__)
def test_refusal_of_an_instance(cls):
    obj = REFUSING[cls]()
    refused = "no default __reduce__ due to non-trivial __cinit__"
    assert message(lambda: cls.__reduce__(obj)) == refused
    assert message(lambda: cls.__setstate__(obj, None)) == refused
    assert message(obj.__reduce__) == refused
    # The counts leave `self` out, as before.
    assert message(lambda: obj.__setstate__()) == "__setstate__() takes exactly 1 positional argument (0 given)"


# ---------------------------------------------------------------------------
# Whether a method is still the class's own


def test_still_installed_sees_replacement_and_shadowing():
    p = probe.Point()
    own = probe.Point.__dict__["__reduce__"]
    assert probe.still_installed(p, "__reduce__", own) is True
    p.__reduce__ = lambda: None  # the instance dictionary shadows a method
    assert probe.still_installed(p, "__reduce__", own) is False
    del p.__reduce__
    sub = type("Sub", (probe.Point,), {"__reduce__": lambda self: None})
    assert probe.still_installed(sub(), "__reduce__", own) is False


# A key of the instance dictionary whose comparison (with the name looked up)
# replaces that dictionary: the one being searched must stay alive, else the
# search goes on in whatever takes its memory (here a dictionary that holds the
# name). An error of the comparison is the lookup's.
DICT_REPLACED_IN_LOOKUP = """
import corvanthium._runtime_probe as probe

keep = []

class Key(str):
    def __hash__(self):
        return hash("__reduce__")

    def __eq__(self, other):
        p.__dict__ = {}
        keep.extend({"__reduce__": i} for i in range(100))
        if self.fails:
            raise LookupError("compared")
        return False

own = probe.Point.__dict__["__reduce__"]
for fails in (False, True):
    p = probe.Point()
    key = Key("shadow")
    key.fails = fails
    p.__dict__[key] = 1
    del key
    try:
        print(probe.still_installed(p, "__reduce__", own), p.__dict__)
    except LookupError as e:
        print("LookupError", e)
"""


def test_instance_dictionary_held_while_its_keys_compare(run_py):
    assert output(run_py(DICT_REPLACED_IN_LOOKUP)) == ["True {}", "LookupError compared"]


# ---------------------------------------------------------------------------
# Classes made by a module live as long as the process

# The module's own pointer to a class (its methods' `self` test, its slots)
# must outlive the module attribute: a class deleted there and collected would
# leave it pointing at whatever takes the memory.
CLASS_DELETED = """
import gc
import corvanthium.ssa.maneuver_solver.solver as solver
import corvanthium.scenario.scenario as scenario
headers = [solver.ManeuverSolver.__dict__["_get_header"], scenario.Scenario.__dict__["__reduce__"]]
del solver.ManeuverSolver, scenario.Scenario
gc.collect()
junk = [type(f"T{i}", (), {}) for i in range(200)]
for header in headers:
    try:
        header(1)
    except TypeError as e:
        print(e)
"""

# A failed load gives up the runtime's references to its classes: the scenario
# module keeps none of its own, and fails in its bind step.
FAILED_LOAD_CLASSES = """
import gc
import corvanthium.mathtools.ellipsoid.ellipsoid as ellipsoid
saved = ellipsoid.__pyx_capi__.pop("WGS84")
try:
    import corvanthium.scenario.scenario
except ImportError as e:
    print(e)
gc.collect()
print([t.__name__ for t in gc.get_objects() if isinstance(t, type) and t.__module__ == "corvanthium.scenario.scenario"])
ellipsoid.__pyx_capi__["WGS84"] = saved
import corvanthium.scenario.scenario as scenario
print(scenario.Scenario.__name__)
"""


def test_a_module_class_outlives_its_module_attribute(run_py):
    assert output(run_py(CLASS_DELETED)) == [
        "descriptor '_get_header' requires a 'corvanthium.ssa.maneuver_solver.solver.ManeuverSolver' object but "
        "received a 'int'",
        "descriptor '__reduce__' requires a 'corvanthium.scenario.scenario.Scenario' object but received a 'int'",
    ]


def test_a_failed_load_gives_its_classes_up(run_py):
    assert output(run_py(FAILED_LOAD_CLASSES)) == [
        "corvanthium.mathtools.ellipsoid.ellipsoid does not export expected C variable WGS84", "[]", "Scenario"]
