"""Argument-count texts of the methods of compiled classes count the arguments
without ``self``, whatever helper the method is made with; the pickling refusals
name their class in their traceback entries."""

import traceback

import numpy as np
import pytest

from corvanthium.propagators.analytical.keplerian.keplerian import Keplerian
from corvanthium.propagators.analytical.sgp4.tle import ELSET, TLE
from corvanthium.scenario.scenario import Scenario
from corvanthium.ssa.maneuver_solver.solver import ManeuverSolver
from corvanthium.state.ephemeris import COEEphemeris, GeoStateEphemeris, StateVectorEphemeris
from corvanthium.state.state import StateVector
from corvanthium.time.time import Time
from support import source_line
from corvanthium.utils._representable_probe import Probe
from corvanthium.utils.representable import Representable

ISS = ("1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927",
       "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537")
T0 = Time("2024-03-20T03:06:00")


def objects():
    tle = TLE(*ISS)
    sv = StateVectorEphemeris(T0 + np.arange(3.0) * 60.0, np.tile([7e6, 0.0, 0.0], (3, 1)),
                              np.tile([0.0, 7.5e3, 0.0], (3, 1)))
    a = StateVector(T0, [7e6, 0.0, 0.0], [0.0, 7.5e3, 0.0])
    return {
        "TLE": tle,
        "ELSET": ELSET(tle),
        "StateVectorEphemeris": sv,
        "COEEphemeris": sv.to_coe(),
        "GeoStateEphemeris": sv.to_geostate(),
        "Keplerian": Keplerian(),
        "ManeuverSolver": ManeuverSolver(a, StateVector(T0 + 60.0, [7e6, 0.0, 0.0], [0.0, 7.5e3, 0.0])),
        "Scenario": Scenario(T0),
        "Representable": Representable(),
        "Probe": Probe("p"),
    }


def count_text(name, kind, n, given):
    return rf"^{name}\(\) takes {kind} {n} positional argument{'s' if n != 1 else ''} \({given} given\)$"


@pytest.mark.parametrize(
    "cls, call, text",
    [
        ("TLE", lambda o: o._get_header(1), count_text("_get_header", "exactly", 0, 1)),
        ("TLE", lambda o: o._get_body(1, 2), count_text("_get_body", "exactly", 0, 2)),
        ("ELSET", lambda o: o._get_header(1), count_text("_get_header", "exactly", 0, 1)),
        ("ELSET", lambda o: o._get_body(1), count_text("_get_body", "exactly", 0, 1)),
        ("ELSET", lambda o: o._getitem_integral(), count_text("_getitem_integral", "exactly", 1, 0)),
        ("ELSET", lambda o: o._getitem_integral(0, 1), count_text("_getitem_integral", "exactly", 1, 2)),
        ("ELSET", lambda o: o._getitem_integral_slice(), count_text("_getitem_integral_slice", "exactly", 1, 0)),
        ("ELSET", lambda o: o._getitem_selection(), count_text("_getitem_selection", "exactly", 1, 0)),
        ("ELSET", lambda o: o.pairwise(1), count_text("pairwise", "exactly", 0, 1)),
        ("StateVectorEphemeris", lambda o: o.pairwise(1), count_text("pairwise", "exactly", 0, 1)),
        ("Representable", lambda o: o._get_header(1), count_text("_get_header", "exactly", 0, 1)),
        ("Representable", lambda o: o._get_body(1, 2), count_text("_get_body", "exactly", 0, 2)),
        ("Representable", lambda o: o.__reduce__(1), count_text("__reduce__", "exactly", 0, 1)),
        ("Representable", lambda o: o.__setstate__(), count_text("__setstate__", "exactly", 1, 0)),
        ("Probe", lambda o: o._get_header(1), count_text("_get_header", "exactly", 0, 1)),
        ("Probe", lambda o: o._get_body(1), count_text("_get_body", "exactly", 0, 1)),
        ("ManeuverSolver", lambda o: o.J(), count_text("J", "exactly", 1, 0)),
        ("ManeuverSolver", lambda o: o._get_header(1), count_text("_get_header", "exactly", 0, 1)),
    ]
    + [(cls, lambda o: o.__setstate__(), count_text("__setstate__", "exactly", 1, 0))
       for cls in ("TLE", "ELSET", "StateVectorEphemeris", "COEEphemeris", "GeoStateEphemeris", "Keplerian",
                   "ManeuverSolver", "Scenario")]
    + [(cls, lambda o: o.__reduce__(1), count_text("__reduce__", "exactly", 0, 1))
       for cls in ("TLE", "ELSET", "StateVectorEphemeris", "Keplerian", "Scenario")],
)
def test_argument_counts_leave_self_out(cls, call, text):
    with pytest.raises(TypeError, match=text):
        call(objects()[cls])


@pytest.mark.parametrize("cls", ["TLE", "ELSET", "StateVectorEphemeris", "COEEphemeris", "GeoStateEphemeris",
                                 "Keplerian", "ManeuverSolver", "Scenario"])
@pytest.mark.parametrize("method", ["__reduce__", "__setstate__"])
def test_pickling_refusals_name_their_class_and_line(cls, method):
    obj = objects()[cls]
    args = (None,) if method == "__setstate__" else ()
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$") as info:
        getattr(obj, method)(*args)
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name.endswith(f".{cls}.{method}"), entry.name
    # The line of the class's own module that gave it the refusal, never the runtime's.
    assert "cvrt/" not in entry.filename and entry.filename.endswith(".cpp"), entry.filename
    assert "refuse_pickling" in source_line(entry.filename, entry.lineno)
