"""Loading the bodies, single-state, propagator and state-transition modules: the
classes and C method tables importers bind, and what each load pulls in."""

import pytest

import corvanthium.bodies.bodies as bodies
import corvanthium.mathtools.stm.stm as stm
import corvanthium.propagators.propagators as propagators
import corvanthium.state.state as state

TABLES = {
    bodies: {"CelestialBody": False, "Earth": False, "Sun": True, "Moon": True},
    state: {"State": False, "StateVector": False, "COE": True, "GeoState": True},
    propagators: {"Propagator": True},
    stm: {"StateTransitionMatrix": False},
}


@pytest.mark.parametrize("module", list(TABLES), ids=lambda m: m.__name__)
def test_classes_and_method_tables(module):
    for name, has_table in TABLES[module].items():
        cls = getattr(module, name)
        assert cls.__module__ == module.__name__ and cls.__name__ == name
        assert ("__pyx_vtable__" in cls.__dict__) is has_table, name
        assert cls.__doc__ and cls.__doc__.startswith(name)
    assert not hasattr(module, "__pyx_capi__")


def test_class_hierarchy():
    assert all(issubclass(getattr(bodies, n), bodies.CelestialBody) for n in ("Earth", "Sun", "Moon"))
    assert all(issubclass(getattr(state, n), state.State) for n in ("StateVector", "COE", "GeoState"))
    assert issubclass(propagators.SGP4, propagators.Propagator)


def test_each_module_loads_alone_without_the_modules_that_bind_it(run_py):
    proc = run_py("""
        import sys
        import corvanthium.bodies.bodies, corvanthium.state.state
        import corvanthium.propagators.propagators, corvanthium.mathtools.stm.stm
        print(sorted(m for m in ("corvanthium.state.ephemeris", "corvanthium.propagators.analytical.sgp4.tle",
                                 "sgp4") if m in sys.modules))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[]"
