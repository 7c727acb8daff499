"""Start-up of corvanthium.state.coe: what it publishes, the function objects its
body makes, and the load failures when something it binds is missing or differs.
Load-time behaviour runs in fresh interpreters with small fake outside modules."""

import subprocess
import sys

import numpy as np
import pytest

import corvanthium.constants as constants
import corvanthium.state.coe as coe
import corvanthium.time.time as time_module
from support import NUMERIC, capsule_name, load_report, run_reports

SIGNATURES = {
    "c_eca_from_mea": "double (double const , double const )",
    "c_coe_from_sv": "void (double *, double *, double const , "
    "struct __pyx_t_11corvanthium_9datamodel_10structured_COE_t *)",
    "c_sv_from_coe": "void (struct __pyx_t_11corvanthium_9datamodel_10structured_COE_t const , "
    "double const , double *, double *)",
}

ORDER = ["orp_from_sma", "sma_from_orp", "mnm_from_sma", "sma_from_mnm", "eca_from_mea", "mea_from_eca",
         "eca_from_tra", "tra_from_eca", "tra_from_mea", "mea_from_tra", "coe_from_sv", "sv_from_coe"]

FIRST_LINES = {
    "orp_from_sma": "orp_from_sma(sma: double | ndarray[double], GM: double = EARTH_GM) -> double | ndarray[double]",
    "sma_from_orp": "sma_from_orp(orp: double | ndarray[double], GM: double = EARTH_GM) -> double | ndarray[double]",
    "mnm_from_sma": "mnm_from_sma(sma: double | ndarray[double], GM: double = EARTH_GM) -> double | ndarray[double]",
    "sma_from_mnm": "sma_from_mnm(mnm: double | ndarray[double], GM: double = EARTH_GM) -> double | ndarray[double]",
    "coe_from_sv": "coe_from_sv(r: ndarray[double], v: ndarray[double], double GM: float = EARTH_GM) -> ndarray[COE_dt]",
    "sv_from_coe": "sv_from_coe(coe: ndarray[COE_dt], double GM: float = EARTH_GM) -> tuple[ndarray[double], 2]",
}
for _name, _arg in [("eca_from_mea", "mea"), ("mea_from_eca", "eca"), ("eca_from_tra", "tra"),
                    ("tra_from_eca", "eca"), ("tra_from_mea", "mea"), ("mea_from_tra", "tra")]:
    FIRST_LINES[_name] = (f"{_name}({_arg}: double | ndarray[double], ecc: double | ndarray[double])"
                          " -> double | ndarray[double]")


def test_published_entries():
    assert list(coe.__pyx_capi__) == list(SIGNATURES)
    for name, sig in SIGNATURES.items():
        assert capsule_name(coe.__pyx_capi__[name]) == sig


def test_module_namespace():
    import numbers

    import corvanthium.typing
    from corvanthium.datamodel import COE_dt

    assert coe.numbers is numbers and coe.numpy is np and coe.COE_dt is COE_dt
    assert coe.EARTH_GM is constants.EARTH_GM and coe.EARTH_Re is constants.EARTH_Re
    assert coe.DatetimeLike is corvanthium.typing.DatetimeLike
    assert coe.__test__ == {}
    public = [n for n in vars(coe) if n in FIRST_LINES]
    assert public == ORDER  # created in this order


@pytest.mark.parametrize("name", ORDER)
def test_function_objects(name):
    f = getattr(coe, name)
    assert f.__module__ == "corvanthium.state.coe"
    assert f.__name__ == f.__qualname__ == name
    assert f.__globals__ is vars(coe)
    assert f.__doc__.split("\n")[0] == FIRST_LINES[name]
    assert f.__doc__.split("\n")[1] == ""
    assert f.__kwdefaults__ is None
    # annotations: the texts after the colons and the arrow of the first line
    params = FIRST_LINES[name].split("(", 1)[1].rsplit(") -> ", 1)
    expected = {}
    for part in params[0].split(", "):
        key, text = part.split(": ")
        expected[key.split()[-1]] = text.split(" = ")[0]
    expected["return"] = params[1]
    assert f.__annotations__ == expected


def test_docstring_sections():
    for name in ORDER:
        doc = getattr(coe, name).__doc__
        for section in ("Parameters", "Returns"):
            assert f"\n{section}\n{'-' * len(section)}\n" in doc
    assert "- Uses a Newton-Raphson iterative solution for Kepler's equation." in coe.eca_from_mea.__doc__
    assert "    ORP = 2π * a * sqrt(a / GM)" in coe.orp_from_sma.__doc__
    assert "GM : float, optional\n    Standard gravitational parameter [m^3/s^2]. Default is Earth's value." in (
        coe.sma_from_mnm.__doc__)
    # every anomaly conversion states its worst error in its notes
    for name in ("eca_from_mea", "mea_from_eca", "eca_from_tra", "tra_from_eca", "tra_from_mea", "mea_from_tra"):
        notes = getattr(coe, name).__doc__.split("Notes\n-----\n")[1]
        assert notes.count("- Accuracy: within ") == 1 and " rad " in notes
    assert "- Composite function" not in coe.eca_from_tra.__doc__
    assert coe.eca_from_tra.__doc__.split("\n")[2] == "Compute the eccentric anomaly from the true anomaly."


def test_defaults():
    for name in ORDER[:4]:
        assert getattr(coe, name).__defaults__ == (constants.EARTH_GM,)
        assert getattr(coe, name).__defaults__[0] is constants.EARTH_GM
    for name in ORDER[4:10]:
        assert getattr(coe, name).__defaults__ is None
    for name in ORDER[10:]:
        (gm,) = getattr(coe, name).__defaults__
        assert type(gm) is float and gm == float(constants.EARTH_GM)
    assert coe.coe_from_sv.__annotations__["GM"] == "float"
    assert coe.orp_from_sma.__annotations__["GM"] == "double"


def test_defaults_are_captured_at_load(monkeypatch):
    r, v = np.array([7e6, 1e5, 0]), np.array([0, 7.5e3, 1e3])
    before = (coe.orp_from_sma(7e6), coe.coe_from_sv(r, v).tobytes(), coe.sv_from_coe(coe.coe_from_sv(r, v))[0][0, 0])
    monkeypatch.setattr(constants, "EARTH_GM", 1.0)
    monkeypatch.setattr(coe, "EARTH_GM", 1.0)
    monkeypatch.setattr(coe.orp_from_sma, "__defaults__", (1.0,))
    monkeypatch.setattr(coe.coe_from_sv, "__defaults__", (1.0,))
    monkeypatch.setattr(coe.sv_from_coe, "__defaults__", (1.0,))
    after = (coe.orp_from_sma(7e6), coe.coe_from_sv(r, v).tobytes(), coe.sv_from_coe(coe.coe_from_sv(r, v))[0][0, 0])
    assert after == before


# ---------------------------------------------------------------------------
# Fresh interpreters

FAKES = r'''
"""Fake outside modules with the layouts corvanthium.state.coe binds at load."""
import ctypes
import sys
import types

from capsules import capsule_new as _new
_keep = []
_target = ctypes.create_string_buffer(64)
ELL = "struct __pyx_obj_11corvanthium_9mathtools_9ellipsoid_9ellipsoid_Ellipsoid *"
FRAME = "struct __pyx_obj_11corvanthium_6frames_6frames__{} *"
CLASSES = [("ell", "Ellipsoid", 48, True), ("fr", "Frame", 24, False), ("fr", "_GCRF", 32, True),
           ("fr", "_ITRF", 32, True), ("fr", "_TEME", 32, True), ("fr", "ENU", 88, True)]


def capsule(name):
    if name is not None:
        name = name.encode()
        _keep.append(name)
    return _new(ctypes.addressof(_target), name, None)


def make_class(name, size, vtable=None):
    ns = {"__slots__": tuple("s%d" % i for i in range((size - 16) // 8))}
    if vtable is not None:
        ns["__pyx_vtable__"] = vtable
    return type(name, (), ns)


def build(key, spec):
    """("class", size) and ("capsule", name) stand for those objects, also inside dicts."""
    if isinstance(spec, dict):
        return {k: build(k, v) for k, v in spec.items()}
    if isinstance(spec, tuple) and spec[0] == "class":
        return make_class(key, spec[1])
    if isinstance(spec, tuple) and spec[0] == "capsule":
        return capsule(spec[1])
    return spec


def install(skip=(), sizes={}, vtables={}, signatures={}, replace={}):
    mods = {"ell": types.ModuleType("corvanthium.mathtools.ellipsoid.ellipsoid"),
            "fr": types.ModuleType("corvanthium.frames.frames")}
    for key, name, size, has_vtable in CLASSES:
        if name not in skip:
            vt = vtables.get(name, "capsule") if has_vtable else None
            if vt == "capsule":
                vt = capsule(None)
            elif vt == "missing":
                vt = None
            setattr(mods[key], name, make_class(name, sizes.get(name, size), vt))
    mods["ell"].__pyx_capi__ = {n: capsule(signatures.get(n, ELL)) for n in ("GRS80", "WGS72", "WGS84") if n not in skip}
    mods["fr"].__pyx_capi__ = {n: capsule(signatures.get(n, FRAME.format(n))) for n in ("GCRF", "ITRF", "TEME")
                               if n not in skip}
    for m in mods.values():
        sys.modules[m.__name__] = m
    for modname, attrs in replace.items():
        m = types.ModuleType(modname)
        for k, v in attrs.items():
            setattr(m, k, build(k, v))
        sys.modules[modname] = m


def restore(replace={}):
    for modname in replace:
        del sys.modules[modname]
    install()
'''

SIZE_MSG = "{}.{} size changed, may indicate binary incompatibility. Expected {} from C header, got {} from PyObject"
FR = "corvanthium.frames.frames"
ELL = "corvanthium.mathtools.ellipsoid.ellipsoid"
NUMAUX = "corvanthium.mathtools.numaux.numaux"
ATAN2_SIG = "double (double const , double const )"
TIME_SIZE = time_module.Time.__basicsize__

FAILURES = [
    (dict(skip=["Ellipsoid"]), "AttributeError", "Ellipsoid"),
    (dict(skip=["ENU"]), "AttributeError", "ENU"),
    (dict(sizes={"Frame": 16}), "ValueError", SIZE_MSG.format(FR, "Frame", 24, 16)),
    (dict(sizes={"ENU": 80}), "ValueError", SIZE_MSG.format(FR, "ENU", 88, 80)),
    (dict(sizes={"Ellipsoid": 40}), "ValueError", SIZE_MSG.format(ELL, "Ellipsoid", 48, 40)),
    (dict(replace={"corvanthium.time.time": {"Time": ("class", TIME_SIZE - 8)}}), "ValueError",
     SIZE_MSG.format("corvanthium.time.time", "Time", TIME_SIZE, TIME_SIZE - 8)),
    (dict(vtables={"_TEME": "missing"}), "KeyError", "__pyx_vtable__"),
    (dict(vtables={"Ellipsoid": "not a capsule"}), "ValueError", "PyCapsule_GetPointer"),
    (dict(skip=["WGS72"]), "ImportError", f"{ELL} does not export expected C variable WGS72"),
    (dict(skip=["TEME"]), "ImportError", f"{FR} does not export expected C variable TEME"),
    (dict(signatures={"ITRF": "struct __pyx_obj_11corvanthium_6frames_6frames__GCRF *"}), "TypeError",
     f"C variable {FR}.ITRF has wrong signature (expected struct __pyx_obj_11corvanthium_6frames_6frames__ITRF *, "
     "got struct __pyx_obj_11corvanthium_6frames_6frames__GCRF *)"),
    (dict(replace={NUMAUX: {"__pyx_capi__": {}}}), "ImportError",
     f"{NUMAUX} does not export expected C function atan2_asymmetric"),
    (dict(replace={NUMAUX: {"__pyx_capi__": {"atan2_asymmetric": ("capsule", "double (double, double)")}}}),
     "TypeError", f"C function {NUMAUX}.atan2_asymmetric has wrong signature (expected {ATAN2_SIG}, "
     "got double (double, double))"),
    (dict(replace={"corvanthium.constants": {"EARTH_Re": 1.0}}), "ImportError", "cannot import name EARTH_GM"),
    (dict(replace={"corvanthium.constants": {"EARTH_GM": 1.0}}), "ImportError", "cannot import name EARTH_Re"),
    (dict(replace={"corvanthium.datamodel": {}}), "ImportError", "cannot import name COE_dt"),
    (dict(replace={"corvanthium.typing": {}}), "ImportError", "cannot import name DatetimeLike"),
    (dict(replace={"corvanthium.constants": {"EARTH_GM": "3.986e14", "EARTH_Re": 1.0}}), "TypeError", "str"),
    (dict(setup=f"sys.modules[{FR!r}].Frame = 5"), "TypeError", f"{FR}.Frame is not a type object"),
]

UNUSUAL_GM_CHECK = (
    "[type(coe.orp_from_sma.__defaults__[0]).__name__, coe.orp_from_sma.__defaults__[0] is "
    "sys.modules['corvanthium.constants'].EARTH_GM, coe.coe_from_sv.__defaults__, coe.sv_from_coe.__defaults__,"
    " coe.orp_from_sma(7e6) == coe.orp_from_sma(7e6, 398600441800000.0)]"
)

# Every fresh interpreter of this file, started together: each one loads SciPy.
SCENARIOS = {f"failure{i}": kwargs for i, (kwargs, _, _) in enumerate(FAILURES)}
SCENARIOS.update(
    plain={},
    used_after_load=dict(check="float(coe.tra_from_mea(2.0, 0.3))"),
    larger_frame=dict(sizes={"_GCRF": 40}),
    larger_time=dict(replace={"corvanthium.time.time": {"Time": ("class", TIME_SIZE + 8)}}),
    unusual_gm=dict(setup="from fractions import Fraction; "
                    "sys.modules['corvanthium.constants'].EARTH_GM = Fraction(398600441800000)",
                    replace={"corvanthium.constants": {"EARTH_Re": 1.0}}, check=UNUSUAL_GM_CHECK),
)


def scenario_code(setup="", check="None", **kwargs):
    return load_report(
        "corvanthium.state.coe",
        setup=f"import coe_fakes\nkwargs = {kwargs!r}\ncoe_fakes.install(**kwargs)\n{setup}",
        mend='coe_fakes.restore(kwargs.get("replace", {}))',
        after=f'coe = m\nreport["capi"] = sorted(coe.__pyx_capi__)\nreport["check"] = {check}',
    )


# The reports of one table of fresh children, computed once: the tests that read
# them share a worker.
pytestmark = pytest.mark.xdist_group("coe_load")


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    d = tmp_path_factory.mktemp("coe_fakes")
    (d / "coe_fakes.py").write_text(FAKES)
    return run_reports({name: scenario_code(**kw) for name, kw in SCENARIOS.items()}, path=[d], preload=NUMERIC)


def report_of(reports, name):
    report = reports[name]
    assert report["capi"] == sorted(SIGNATURES)
    return report


def test_loads_with_unused_outside_modules_and_no_warning(reports):
    report = report_of(reports, "plain")
    assert "error" not in report and report["warnings"] == []
    # nothing of them is touched afterwards either
    report = report_of(reports, "used_after_load")
    assert report["check"] == coe.tra_from_mea(2.0, 0.3)


def test_real_modules_load_without_warnings():
    out = subprocess.run([sys.executable, "-W", "error", "-c", "import corvanthium.state.coe"], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr


@pytest.mark.parametrize("index", range(len(FAILURES)))
def test_load_failures(reports, index):
    _, exc, text = FAILURES[index]
    report = report_of(reports, f"failure{index}")
    name, message, where = report["error"]
    assert report["left_behind"] is False
    assert name == exc
    assert text in message
    assert where == "init corvanthium.state.coe"


def test_larger_classes_warn(reports):
    report = report_of(reports, "larger_frame")
    assert "error" not in report
    assert report["warnings"] == [SIZE_MSG.format(FR, "_GCRF", 32, 40)]
    report = report_of(reports, "larger_time")
    assert "error" not in report
    assert SIZE_MSG.format("corvanthium.time.time", "Time", TIME_SIZE, TIME_SIZE + 8) in report["warnings"]


def test_defaults_of_an_unusual_gm(reports):
    report = report_of(reports, "unusual_gm")
    assert "error" not in report
    assert report["check"] == ["Fraction", True, [398600441800000.0], [398600441800000.0], True]


def test_only_the_module_init_is_exported():
    import os
    import shutil

    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf not available")
    out = subprocess.run([readelf, "--dyn-syms", "-W", coe.__file__], capture_output=True, text=True, check=True)
    defined = [line.split()[-1] for line in out.stdout.splitlines()
               if len(line.split()) >= 8 and line.split()[6] != "UND" and line.split()[3] in ("FUNC", "OBJECT")]
    assert defined == ["PyInit_coe"], os.path.basename(coe.__file__)
