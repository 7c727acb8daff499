"""Start-up of corvanthium.state.ephemeris: the namespace and class surface its
body leaves, the instance layouts other modules compile against, and the load
failures when something it binds is missing or differs (fresh interpreters)."""

import ctypes
import textwrap

import numpy as np
import pytest

import corvanthium.state.ephemeris as ephemeris
from capsules import capsule_name, private_capi
from support import Slice, child_report, load_report, run_python, run_reports
from corvanthium.frames.frames import GCRF
from corvanthium.state.ephemeris import COEEphemeris, Ephemeris, GeoStateEphemeris, StateVectorEphemeris
from corvanthium.utils.representable import Representable

STAMPS = np.datetime64("2024-03-01T00:00:00", "ns") + np.arange(3) * np.timedelta64(60, "s")


# ---------------------------------------------------------------------------
# Namespace and classes


def test_module_namespace():
    import abc
    import numbers
    import pathlib
    import typing

    import matplotlib.axes
    import matplotlib.figure
    import matplotlib.pyplot
    import numpy.typing
    import pandas
    import scipy.interpolate

    import corvanthium.constants as constants
    import corvanthium.datamodel as datamodel
    import corvanthium.state.coe as coe
    import corvanthium.typing

    expected = dict(numbers=numbers, numpy=np, pandas=pandas, Path=pathlib.Path,
                    CubicSpline=scipy.interpolate.CubicSpline, abstractmethod=abc.abstractmethod,
                    pyplot=matplotlib.pyplot, Axes=matplotlib.axes.Axes, Figure=matplotlib.figure.Figure,
                    COE_dt=datamodel.COE_dt, GeoState_dt=datamodel.GeoState_dt, EARTH_GM=constants.EARTH_GM,
                    EARTH_Re=constants.EARTH_Re, DatetimeLike=corvanthium.typing.DatetimeLike,
                    ArrayLike=numpy.typing.ArrayLike, Iterator=typing.Iterator, Any=typing.Any)
    for name in ("orp_from_sma", "mnm_from_sma", "sv_from_coe", "coe_from_sv", "mea_from_tra", "eca_from_tra"):
        expected[name] = getattr(coe, name)
    for name, value in expected.items():
        assert getattr(ephemeris, name) is value, name
    # Its one C entry, which only the Keplerian propagator binds, is published
    # privately: the module shows no __pyx_capi__.
    assert not hasattr(ephemeris, "__pyx_capi__")
    assert "__builtins__" not in vars(ephemeris)
    assert [k for k in private_capi() if k.startswith("corvanthium.state.ephemeris.")] == [
        "corvanthium.state.ephemeris.c_ephemeris_given_up"]
    assert capsule_name(private_capi()["corvanthium.state.ephemeris.c_ephemeris_given_up"]) == (
        "PyObject *(PyTypeObject *, PyObject *const *, size_t, PyObject *, PyObject *)")
    assert ephemeris.__test__ == {}
    classes = [n for n, v in vars(ephemeris).items() if isinstance(v, type) and n.endswith("Ephemeris")]
    assert classes == ["Ephemeris", "StateVectorEphemeris", "COEEphemeris", "GeoStateEphemeris"]


def test_class_hierarchy_and_methods():
    assert Ephemeris.__bases__ == (Representable,)
    for cls in (StateVectorEphemeris, COEEphemeris, GeoStateEphemeris):
        assert cls.__bases__ == (Ephemeris,)
        assert cls.__module__ == "corvanthium.state.ephemeris"
    own = [n for n in vars(Ephemeris) if not n.startswith("__") or n in ("__reduce__", "__setstate__")]
    assert own[-7:] == ["_getitem_integral", "_getitem_integral_slice", "_getitem_selection", "copy", "pairwise",
                        "__reduce__", "__setstate__"]
    methods = [n for n in vars(StateVectorEphemeris) if n.startswith("_get") or n == "copy"]
    assert methods == ["_get_header", "_get_body", "_getitem_integral", "_getitem_integral_slice",
                       "_getitem_selection", "copy"]
    methods = [n for n in vars(COEEphemeris) if n.startswith(("_get", "_resolve", "to_")) or n == "copy"]
    assert methods == ["_resolve_parameters", "_get_header", "_get_body", "_getitem_integral",
                       "_getitem_integral_slice", "_getitem_selection", "to_numpy", "to_sv", "copy"]


@pytest.mark.parametrize(
    "func, first_line, annotations",
    [
        (Ephemeris.__getitem__, "Ephemeris.__getitem__(self, item: Any) -> Ephemeris | State", {}),
        (Ephemeris.__iter__, "Ephemeris.__iter__(self) -> Ephemeris", {}),
        (Ephemeris.__next__, "Ephemeris.__next__(self) -> State", {}),
        (Ephemeris._getitem_integral_slice, "Ephemeris._getitem_integral_slice(self, slice item: slice) -> Ephemeris",
         {"item": "slice", "return": "Ephemeris"}),
        (Ephemeris.pairwise, "Ephemeris.pairwise(self) -> Iterator[tuple[State, State]]",
         {"return": "Iterator[tuple[State, State]]"}),
        (StateVectorEphemeris.copy, "StateVectorEphemeris.copy(self) -> Ephemeris", {"return": "Ephemeris"}),
        (COEEphemeris._resolve_parameters, "COEEphemeris._resolve_parameters(self, **kwargs) -> None",
         {"return": "None"}),
    ],
)
def test_docstrings_and_annotations(func, first_line, annotations):
    assert func.__doc__.splitlines()[0] == first_line
    assert func.__annotations__ == annotations


def test_class_docstrings_and_properties():
    assert StateVectorEphemeris.__doc__.startswith(
        "StateVectorEphemeris(epoch: DatetimeLike, r: ArrayLike, v: ArrayLike, frame: Frame | str = GCRF, "
        "mass: float | ArrayLike = float('nan')) -> None\n")
    assert COEEphemeris.__doc__.startswith(
        "COEEphemeris(epoch: DatetimeLike, frame: Frame | str = GCRF, double GM: float = EARTH_GM, double Re: float"
        " = EARTH_Re, mass: float | ArrayLike = float('nan'), **kwargs: dict[str, ArrayLike]) -> None\n")
    assert Ephemeris.size.__doc__.startswith("Ephemeris.size: int\n\nNumber of states in the ephemeris.")
    assert Ephemeris.mass.__doc__.startswith("Ephemeris.mass: ndarray[double]")
    for name in "rvx":
        assert getattr(StateVectorEphemeris, name).__doc__.startswith(f"StateVectorEphemeris.{name}: ndarray[double]")


def test_imported_again_is_the_same_module():
    import importlib

    assert importlib.import_module("corvanthium.state.ephemeris") is ephemeris


# ---------------------------------------------------------------------------
# Layouts: what ephemeris.hpp declares is where the fields are.

BASE_END = 16 + 8  # object header, instance dictionary


def test_instance_sizes():
    slice_size = ctypes.sizeof(Slice)
    base = BASE_END + 2 * 8 + slice_size + 8
    assert Ephemeris.__basicsize__ == base
    assert StateVectorEphemeris.__basicsize__ == base + 2 * slice_size
    assert COEEphemeris.__basicsize__ == base + 7 * slice_size + 2 * 8
    assert GeoStateEphemeris.__basicsize__ == base + 6 * slice_size + 8


def test_fields_at_their_declared_places():
    r = np.arange(9.0).reshape(3, 3)
    e = StateVectorEphemeris(STAMPS, r, r + 1.0, mass=[1.0, 2.0, 3.0])
    address = id(e)
    assert ctypes.cast(address + BASE_END, ctypes.POINTER(ctypes.py_object))[0] is GCRF
    assert ctypes.cast(address + BASE_END + 8, ctypes.POINTER(ctypes.py_object))[0] is e.epoch
    mass = Slice.from_address(address + BASE_END + 16)
    assert mass.data == e.mass.ctypes.data and mass.shape[0] == 3 and mass.strides[0] == 8
    index_at = BASE_END + 16 + ctypes.sizeof(Slice)
    next(iter(e))
    assert ctypes.c_ssize_t.from_address(address + index_at).value == 1
    positions = Slice.from_address(address + Ephemeris.__basicsize__)
    velocities = Slice.from_address(address + Ephemeris.__basicsize__ + ctypes.sizeof(Slice))
    assert positions.data == e.r.ctypes.data and list(positions.shape[:2]) == [3, 3]
    assert list(positions.strides[:2]) == [24, 8]
    assert velocities.data == e.v.ctypes.data and velocities.memview
    c = COEEphemeris(STAMPS, GM=3.0e14, Re=6.0e6, sma=[7e6] * 3, ecc=[0.0] * 3, inc=[0.0] * 3, raa=[0.0] * 3,
                     arp=[0.0] * 3, tra=[0.0] * 3)
    sma = Slice.from_address(id(c) + Ephemeris.__basicsize__ + ctypes.sizeof(Slice))
    assert ctypes.cast(sma.data, ctypes.POINTER(ctypes.c_double))[2] == 7e6
    gm_at = Ephemeris.__basicsize__ + 7 * ctypes.sizeof(Slice)
    assert ctypes.c_double.from_address(id(c) + gm_at).value == 3.0e14
    assert ctypes.c_double.from_address(id(c) + gm_at + 8).value == 6.0e6


def test_bare_instances_have_unset_views():
    e = Ephemeris()
    assert Slice.from_address(id(e) + BASE_END + 16).memview is None


# ---------------------------------------------------------------------------
# Load failures, each in a fresh interpreter

CAPSULE = '''
from capsules import capsule_new as new_capsule
NAME = b"double"
'''


def pop_entry(module, name):
    return f'''
import {module} as target
saved = target.__pyx_capi__.pop({name!r})
def restore():
    target.__pyx_capi__[{name!r}] = saved
'''


def replace_class(module, name, new):
    return f'''
import {module} as target
saved = target.{name}
target.{name} = {new}
def restore():
    target.{name} = saved
'''


SIZE_MSG = "{}.{} size changed, may indicate binary incompatibility. Expected {} from C header, got {} from PyObject"
ST, BO, FR = "corvanthium.state.state", "corvanthium.bodies.bodies", "corvanthium.frames.frames"
TEME_SIG = "struct __pyx_obj_11corvanthium_6frames_6frames__TEME *"

FAILURES = {
    "unit": (pop_entry("corvanthium.units.units", "sec"), "ImportError",
             "corvanthium.units.units does not export expected C variable sec"),
    "ellipsoid": (pop_entry("corvanthium.mathtools.ellipsoid.ellipsoid", "GRS80"), "ImportError",
                  "corvanthium.mathtools.ellipsoid.ellipsoid does not export expected C variable GRS80"),
    "kepler": (pop_entry("corvanthium.state.coe", "c_eca_from_mea"), "ImportError",
               "corvanthium.state.coe does not export expected C function c_eca_from_mea"),
    "signature": (CAPSULE + f'''
import {FR} as target
saved = target.__pyx_capi__["TEME"]
target.__pyx_capi__["TEME"] = new_capsule(1, NAME, None)
def restore():
    target.__pyx_capi__["TEME"] = saved
''', "TypeError", f"C variable {FR}.TEME has wrong signature (expected {TEME_SIG}, got double)"),
    "no_capi": ('''
import corvanthium.units.units as target
saved = target.__pyx_capi__
del target.__pyx_capi__
def restore():
    target.__pyx_capi__ = saved
''', "AttributeError", "__pyx_capi__"),
    "coe_vtable": (replace_class(ST, "COE", "type('COE', (saved,), {})"), "KeyError", "__pyx_vtable__"),
    "sun_vtable": (replace_class(BO, "Sun", "type('Sun', (saved,), {})"), "KeyError", "__pyx_vtable__"),
    "smaller_base": (replace_class("corvanthium.utils.representable", "Representable",
                                   "type('Representable', (), {'__slots__': ()})"), "ValueError",
                     SIZE_MSG.format("corvanthium.utils.representable", "Representable", 24, 16)),
    "not_a_type": (replace_class(ST, "StateVector", "5"), "TypeError", f"{ST}.StateVector is not a type object"),
    "missing_body": (replace_class(BO, "Moon", "None") + "del target.Moon\n", "AttributeError", "Moon"),
    "bad_gm": (replace_class("corvanthium.constants", "EARTH_GM", "'big'"), "TypeError", "must be real number"),
}

SCENARIOS = {name: setup for name, (setup, _, _) in FAILURES.items()}
SCENARIOS["larger_state"] = replace_class(ST, "StateVector", "type('StateVector', (saved,), {'__slots__': ('a',)})")
SCENARIOS["plain"] = ""


# Whether the module's private C entry is in the runtime registry.
HAS_ENTRY = ('"corvanthium.state.ephemeris.c_ephemeris_given_up" in '
             'getattr(sys.modules["_corvanthium_runtime_v1"], "private_capi", {})')


def scenario_code(setup):
    return load_report(
        "corvanthium.state.ephemeris",
        # loaded first, as they are by themselves
        setup="import corvanthium.state.coe, corvanthium.state.state\ndef restore():\n    pass\n"
        + textwrap.dedent(setup),
        # Every failure comes after the module published its entry: none is left behind.
        mend=f'report["entry_left_behind"] = {HAS_ENTRY}\nrestore()',
        after=f'report["loaded"] = m.StateVectorEphemeris.__name__\nreport["entry"] = {HAS_ENTRY}',
    )


# The reports of one table of fresh children, computed once: the tests that read
# them share a worker.
pytestmark = pytest.mark.xdist_group("ephemeris_load")


@pytest.fixture(scope="module")
def reports():
    return run_reports({name: scenario_code(setup) for name, setup in SCENARIOS.items()})


def test_real_modules_load_without_warnings(reports):
    assert reports["plain"] == {"loaded": "StateVectorEphemeris", "entry": True, "warnings": []}


@pytest.mark.parametrize("name", sorted(FAILURES))
def test_load_failures(reports, name):
    _, exc, text = FAILURES[name]
    report = reports[name]
    kind, message, where = report["error"]
    assert kind == exc and text in message
    assert where == "init corvanthium.state.ephemeris"
    assert report["left_behind"] is False and report["loaded"] == "StateVectorEphemeris"
    assert report["entry_left_behind"] is False and report["entry"] is True


def test_a_larger_class_only_warns(reports):
    report = reports["larger_state"]
    assert "error" not in report
    size = __import__(ST, fromlist=["StateVector"]).StateVector.__basicsize__
    assert report["warnings"] == [SIZE_MSG.format(ST, "StateVector", size, size + 8)]


# ---------------------------------------------------------------------------
# Without assertions (python -O): mismatched lengths are still refused.

WITHOUT_ASSERTIONS = '''
import json
import numpy as np
from corvanthium.state.ephemeris import COEEphemeris, StateVectorEphemeris
t = np.datetime64("2024-03-01T00:00:00", "ns") + np.arange(3) * np.timedelta64(60, "s")
r = np.ones((3, 3))
out = {}
def attempt(name, make):
    try:
        make()
        out[name] = "accepted"
    except Exception as exc:
        out[name] = [type(exc).__name__, str(exc)]
attempt("rows", lambda: StateVectorEphemeris(t, r, np.ones((2, 3))))
attempt("epochs", lambda: StateVectorEphemeris(t, r[:2], r[:2]))
attempt("columns", lambda: StateVectorEphemeris(t, np.ones((3, 4)), np.ones((3, 4))))
attempt("sv_mass", lambda: StateVectorEphemeris(t, r, r, mass=[1.0, 2.0]))
el = dict(inc=[0.0] * 3, raa=[0.0] * 3, arp=[0.0] * 3, tra=[0.0] * 3)
attempt("coe_mass", lambda: COEEphemeris(t, mass=[1.0], sma=[7e6] * 3, ecc=[0.1] * 3, **el))
attempt("element", lambda: COEEphemeris(t, sma=[7e6] * 2, ecc=[0.1] * 3, **el))
out["contradiction"] = COEEphemeris(t, sma=[-7e6] * 3, ecc=[0.5] * 3, **el).sma.tolist()
print(json.dumps(out))
'''


def test_lengths_are_refused_without_assertions():
    out = child_report(run_python(WITHOUT_ASSERTIONS, flags=["-O"], timeout=300))
    assert out["rows"] == ["ValueError", "r and v need one row per epoch: got 3 and 2 rows"]
    assert out["epochs"] == ["ValueError", "r and v need one row per epoch: got 2 rows for 3 epochs"]
    assert out["columns"] == ["ValueError", "r and v need 3 columns: got 4 and 4"]
    assert out["sv_mass"] == ["ValueError", "mass needs one value per epoch: got 2 values for 3 epochs"]
    assert out["coe_mass"] == ["ValueError", "mass needs one value per epoch: got 1 values for 3 epochs"]
    assert out["element"] == ["ValueError", "'sma' needs one value per epoch: got 2 values for 3 epochs"]
    assert out["contradiction"] == [-7e6] * 3  # accepted as given without assertions
