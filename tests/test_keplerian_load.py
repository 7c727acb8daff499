"""Start-up of corvanthium.propagators.analytical.keplerian.keplerian: what it
binds when it loads, and the failures of a binding, each in a fresh interpreter
(a failed load leaves nothing behind, and a retry after the cause is mended
loads)."""

import pytest

from support import failed_then_loaded, load_report, output, run_forked

MODULE = "corvanthium.propagators.analytical.keplerian.keplerian"
SIG = "double (double const , double const )"
GIVEN_UP = "corvanthium.state.ephemeris.c_ephemeris_given_up"

# (what breaks before the import, how to mend it, the error's first line)
BREAKS = {
    "base without table": (
        "import corvanthium.propagators.propagators as p\n"
        "saved = p.Propagator.__dict__['__pyx_vtable__']\n"
        "del p.Propagator.__pyx_vtable__",
        "p.Propagator.__pyx_vtable__ = saved",
        "KeyError: '__pyx_vtable__'",
    ),
    "base table not a table": (
        "import corvanthium.propagators.propagators as p\n"
        "saved = p.Propagator.__dict__['__pyx_vtable__']\n"
        "p.Propagator.__pyx_vtable__ = capsule_new(id(saved), b'other', None)",
        "p.Propagator.__pyx_vtable__ = saved",
        "ValueError: PyCapsule_GetPointer called with incorrect name",
    ),
    "Kepler solver of another signature": (
        "import corvanthium.state.coe as c\n"
        "saved = c.__pyx_capi__['c_eca_from_mea']\n"
        "c.__pyx_capi__['c_eca_from_mea'] = capsule_new(capsule_address(c, 'c_eca_from_mea'), b'double (double)', None)",
        "c.__pyx_capi__['c_eca_from_mea'] = saved",
        f"TypeError: C function corvanthium.state.coe.c_eca_from_mea has wrong signature (expected {SIG}, "
        "got double (double))",
    ),
    "fold missing": (
        "import corvanthium.mathtools.numaux.numaux as n\n"
        "saved = n.__pyx_capi__.pop('atan2_asymmetric')",
        "n.__pyx_capi__['atan2_asymmetric'] = saved",
        "ImportError: corvanthium.mathtools.numaux.numaux does not export expected C function atan2_asymmetric",
    ),
    "ephemeris class too small": (
        "import corvanthium.state.ephemeris as eph\n"
        "saved = eph.StateVectorEphemeris\n"
        "eph.StateVectorEphemeris = type('StateVectorEphemeris', (), {})",
        "eph.StateVectorEphemeris = saved",
        "ValueError: corvanthium.state.ephemeris.StateVectorEphemeris size changed, may indicate binary "
        "incompatibility. Expected ",
    ),
    # The ephemeris module publishes its entry privately, in the runtime registry.
    "ephemeris entry missing": (
        f"saved = private_capi().pop('{GIVEN_UP}')",
        f"private_capi()['{GIVEN_UP}'] = saved",
        "ImportError: corvanthium.state.ephemeris does not export expected C function c_ephemeris_given_up",
    ),
    "ephemeris entry of another signature": (
        "import corvanthium.state.ephemeris as eph\n"
        f"saved = private_capi()['{GIVEN_UP}']\n"
        f"private_capi()['{GIVEN_UP}'] = capsule_new(capsule_address(eph, 'c_ephemeris_given_up'), "
        "b'PyObject *(PyObject *)', None)",
        f"private_capi()['{GIVEN_UP}'] = saved",
        "TypeError: C function corvanthium.state.ephemeris.c_ephemeris_given_up has wrong signature (expected "
        "PyObject *(PyTypeObject *, PyObject *const *, size_t, PyObject *, PyObject *), got PyObject *(PyObject *))",
    ),
    "state class not a class": (
        "import corvanthium.state.state as s\n"
        "saved = s.GeoState\n"
        "s.GeoState = len",
        "s.GeoState = saved",
        "TypeError: corvanthium.state.state.GeoState is not a type object",
    ),
    "Earth's GM not a number": (
        "from corvanthium.bodies.bodies import Earth\n"
        "saved = Earth.GM\n"
        "Earth.GM = 'heavy'",
        "Earth.GM = saved",
        "TypeError: must be real number, not str",
    ),
}


# One parent interpreter forks a fresh child per case.
pytestmark = pytest.mark.xdist_group("keplerian_load")


@pytest.fixture(scope="module")
def children():
    return run_forked({case: load_report(
        MODULE,
        setup="from capsules import capsule_address, capsule_new, private_capi\n"
        "import corvanthium.state.ephemeris  # binds the same entries: loaded before anything breaks\n" + breaks,
        mend=mends,
        after='report["GM"] = [m.Keplerian(GM=2.0).GM, m.Keplerian().GM]',
    ) for case, (breaks, mends, _) in BREAKS.items()} | {"first": FIRST})


@pytest.mark.parametrize("case", BREAKS)
def test_a_broken_binding_fails_the_load_and_a_retry_loads(children, case):
    report = failed_then_loaded(children[case], MODULE, BREAKS[case][2])
    assert report["GM"] == [2.0, 398600441800000.0]


FIRST = f"""
import sys
import {MODULE} as m
from corvanthium.propagators import Keplerian
print(Keplerian is m.Keplerian, sys.modules["corvanthium.propagators"].Keplerian is Keplerian)
print(sorted(k for k in vars(m) if not k.startswith("__")))
"""


def test_loads_first_in_a_fresh_interpreter_and_binds_the_package_name(children):
    assert output(children["first"]) == ["True True", "['DatetimeLike', 'Keplerian', 'numpy']"]
