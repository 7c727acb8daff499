"""Start-up of corvanthium.ssa.maneuver_solver.solver: what it binds when it loads
and the failures of a binding, each in a fresh interpreter (a failed load leaves
nothing behind, and a retry after the cause is mended loads)."""

import pytest

from support import failed_then_loaded, load_report, output, run_forked

MODULE = "corvanthium.ssa.maneuver_solver.solver"

PRELOAD = ["corvanthium.propagators.analytical.keplerian.keplerian", "corvanthium.propagators.analytical.sgp4.tle",
           "corvanthium.propagators.propagators", "corvanthium.mathtools.stm.stm", "corvanthium.state.ephemeris",
           "scipy.interpolate"]

# (what breaks before the import, how to mend it, the error's first line)
BREAKS = {
    "state transition matrix module missing": (
        "saved = sys.modules.get('corvanthium.mathtools.stm.stm')\n"
        "sys.modules['corvanthium.mathtools.stm.stm'] = None",
        "sys.modules['corvanthium.mathtools.stm.stm'] = saved",
        "ModuleNotFoundError: import of corvanthium.mathtools.stm.stm halted; None in sys.modules",
    ),
    "state transition matrix class missing": (
        "import corvanthium.mathtools.stm.stm as s\n"
        "saved = s.StateTransitionMatrix\n"
        "del s.StateTransitionMatrix",
        "s.StateTransitionMatrix = saved",
        "AttributeError: module 'corvanthium.mathtools.stm.stm' has no attribute 'StateTransitionMatrix'",
    ),
    "element set without table": (
        "import corvanthium.propagators.analytical.sgp4.tle as t\n"
        "saved = t.TLE.__dict__['__pyx_vtable__']\n"
        "del t.TLE.__pyx_vtable__",
        "t.TLE.__pyx_vtable__ = saved",
        "KeyError: '__pyx_vtable__'",
    ),
    "class of the wrong kind": (
        "import corvanthium.state.ephemeris as ep\n"
        "saved = ep.GeoStateEphemeris\n"
        "ep.GeoStateEphemeris = 3",
        "ep.GeoStateEphemeris = saved",
        "TypeError: corvanthium.state.ephemeris.GeoStateEphemeris is not a type object",
    ),
    "frame variable missing": (
        "import corvanthium.frames.frames as f\n"
        "saved = f.__pyx_capi__.pop('TEME')",
        "f.__pyx_capi__['TEME'] = saved",
        "ImportError: corvanthium.frames.frames does not export expected C variable TEME",
    ),
    "spline class missing": (
        "import scipy.interpolate as si\n"
        "saved = si.CubicSpline\n"
        "del si.CubicSpline",
        "si.CubicSpline = saved",
        "ImportError: cannot import name CubicSpline",
    ),
}


SMALLER_BOUND_CLASS = f"""
import sys, types
fake = types.ModuleType("corvanthium.mathtools.stm.stm")
class StateTransitionMatrix:
    pass
fake.StateTransitionMatrix = StateTransitionMatrix
sys.modules[fake.__name__] = fake
try:
    import {MODULE}
except ValueError as e:
    print(str(e))
"""

IMPORTED_AGAIN = f"""
import importlib
import {MODULE} as m
first = m.ManeuverSolver
importlib.reload(m)
print(m.ManeuverSolver is first, m.__test__)
"""

# One parent interpreter forks a fresh child per case.
pytestmark = pytest.mark.xdist_group("solver_load")


@pytest.fixture(scope="module")
def children():
    return run_forked({name: load_report(
        MODULE,
        # everything the module binds is loaded before one piece breaks
        setup=f"for path in {PRELOAD!r}:\n    importlib.import_module(path)\n" + breaking,
        mend=mending,
        after='report["classes"] = [m.ManeuverSolver.__name__, m.ManeuverSolution.__name__]',
    ) for name, (breaking, mending, _) in BREAKS.items()} | {"smaller": SMALLER_BOUND_CLASS, "again": IMPORTED_AGAIN})


@pytest.mark.parametrize("name", BREAKS)
def test_a_broken_binding_fails_the_load_then_a_retry_loads(children, name):
    report = failed_then_loaded(children[name], MODULE, BREAKS[name][2])
    assert report["classes"] == ["ManeuverSolver", "ManeuverSolution"]


def test_a_smaller_bound_class_fails_the_load(children):
    lines = output(children["smaller"])
    assert len(lines) == 1
    assert lines[0].startswith("corvanthium.mathtools.stm.stm.StateTransitionMatrix size changed, "
                               "may indicate binary incompatibility. Expected ")


def test_second_import_and_reload_keep_the_module(children):
    assert output(children["again"]) == ["True {}"]
