"""Two-body propagation with Keplerian: textbook values, agreement with a
numerical integrator, invariants of the motion, long spans, and the edge cases of
the element propagation."""

import math
import pickle

import numpy as np
import pytest
from scipy.integrate import solve_ivp

import corvanthium.propagators.analytical.keplerian.keplerian as kep_module
from corvanthium.bodies.bodies import Earth
from corvanthium.constants import EARTH_GM
from corvanthium.frames.frames import GCRF, TEME
from corvanthium.propagators import Keplerian, Propagator
from corvanthium.datamodel import COE_dt
from corvanthium.state.coe import sv_from_coe
from corvanthium.state.ephemeris import StateVectorEphemeris
from corvanthium.state.state import COE, GeoState, StateVector
from corvanthium.time.time import Time

T0 = Time("2024-03-01T12:00:00")
MARS_GM = 4.282837e13


def elements(ecc, sma, inc, raa, arp, tra, gm=EARTH_GM, frame=GCRF):
    return COE(T0, frame=frame, GM=gm, ecc=ecc, sma=sma, inc=inc, raa=raa, arp=arp, tra=tra)


def period(sma, gm=EARTH_GM):
    return 2 * math.pi * math.sqrt(sma**3 / gm)


def two_body(x0, t, gm):
    def f(_, x):
        r = x[:3]
        return np.concatenate([x[3:], -gm * r / np.dot(r, r) ** 1.5])

    sol = solve_ivp(f, (0.0, t[-1]), x0, t_eval=t, method="DOP853", rtol=1e-13, atol=1e-8)
    assert sol.success
    return sol.y.T


def test_module_and_class():
    assert kep_module.Keplerian is Keplerian and issubclass(Keplerian, Propagator)
    assert Keplerian.__module__ == "corvanthium.propagators.analytical.keplerian.keplerian"
    assert Keplerian.__doc__.startswith("Keplerian (two-body) orbit propagator.")
    assert "propagator = Keplerian(GM=398600.4418e9)" in Keplerian.__doc__
    assert type(Keplerian.__dict__["__pyx_vtable__"]).__name__ == "PyCapsule"
    assert not hasattr(kep_module, "__pyx_capi__")
    assert kep_module.numpy is np
    assert callable(kep_module.__pyx_unpickle_Enum)
    ps, jac = Keplerian.propagate_state, Keplerian.jacobian
    assert ps.__doc__.startswith("Keplerian.propagate_state(self, time: DatetimeLike, State state: State, "
                                 "**kwargs) -> StateVectorEphemeris\n\nPropagate a single initial state")
    assert ps.__annotations__ == {"time": "DatetimeLike", "state": "State", "return": "StateVectorEphemeris"}
    raises = ps.__doc__.split("Raises\n------\n")[1].split("\n\n")[0]
    assert raises.split("\n")[0] == "NotImplementedError" and "ValueError" not in raises
    assert jac.__doc__.startswith("Keplerian.jacobian(self, StateVectorEphemeris eph: StateVectorEphemeris) "
                                  "-> numpy.ndarray\n\nCompute the Jacobian matrices")
    assert jac.__annotations__ == {"eph": "StateVectorEphemeris", "return": "numpy.ndarray"}


def test_construction_and_gm():
    assert Keplerian().GM == Earth.GM == EARTH_GM
    assert Keplerian(1.0).GM == Keplerian(GM=1.0).GM == 1.0
    assert Keplerian(np.float32(2.5)).GM == 2.5 and Keplerian(3).GM == 3.0

    class Heavier(Keplerian):
        pass

    h = Heavier(GM=7.0)
    h.note = "subclasses have a dictionary"
    assert h.GM == 7.0 and isinstance(h, Propagator)


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(lambda k: setattr(k, "GM", 1.0), AttributeError, None, id="set-gm"),
        pytest.param(lambda k: setattr(k, "other", 1), AttributeError, None, id="no-dictionary"),
        pytest.param(lambda k: Keplerian(1.0, 2.0), TypeError,
                     r"^__cinit__\(\) takes at most 1 positional argument \(2 given\)$", id="two-arguments"),
        pytest.param(lambda k: Keplerian(mu=1.0), TypeError,
                     "__cinit__\\(\\) got an unexpected keyword argument 'mu'", id="unknown-keyword"),
        pytest.param(lambda k: pickle.dumps(k), TypeError, "no default __reduce__ due to non-trivial __cinit__",
                     id="pickle"),
        pytest.param(lambda k: k.__reduce__(), TypeError, "no default __reduce__ due to non-trivial __cinit__",
                     id="reduce"),
    ],
)
def test_construction_and_attribute_refusals(call, error, message):
    k = Keplerian(5.0)
    with pytest.raises(error, match=message):
        call(k)
    assert k.GM == 5.0


def test_a_gm_that_is_no_number_is_refused_by_the_construction():
    with pytest.raises(TypeError) as info:
        Keplerian("heavy")
    assert info.traceback[-1].name == "corvanthium.propagators.analytical.keplerian.keplerian.Keplerian.__cinit__"


def test_default_gm_is_read_once(monkeypatch):
    monkeypatch.setattr(Earth, "GM", 1.0)
    assert Keplerian().GM == EARTH_GM


def test_vallado_example_2_4():
    # Vallado, Fundamentals of Astrodynamics and Applications, Example 2-4: 40 minutes.
    sv = StateVector(T0, np.array([1131.340, -2282.343, 6672.423]) * 1e3,
                     np.array([-5.64305, 4.30333, 2.42879]) * 1e3)
    eph = Keplerian(GM=398600.4418e9).propagate_state(T0 + 2400.0, sv)
    assert isinstance(eph, StateVectorEphemeris) and eph.size == 1
    np.testing.assert_allclose(eph.r[0], np.array([-4219.7527, 4363.0292, -3958.7666]) * 1e3, atol=0.1)
    np.testing.assert_allclose(eph.v[0], np.array([3.689866, -1.916735, -6.112511]) * 1e3, atol=1e-3)
    # the base's propagate reaches the same propagation
    np.testing.assert_array_equal(Keplerian(GM=398600.4418e9).propagate(T0 + 2400.0, sv).x, eph.x)


ORBITS = {
    "leo": (0.001, 6.9e6, 0.9, 0.3, 1.1, 0.4),
    "molniya": (0.7, 2.66e7, 1.1065, 2.0, 4.7, 5.9),
    "retrograde": (0.2, 1.2e7, 2.6, 4.0, 0.7, 3.0),
}


@pytest.mark.parametrize("name", ORBITS)
def test_agrees_with_a_numerical_integrator(name):
    ecc, sma, *angles = ORBITS[name]
    coe = elements(ecc, sma, *angles)
    t = np.linspace(0.0, 3.3 * period(sma), 400)
    eph = Keplerian().propagate_state(T0 + t, coe)
    ref = two_body(eph.x[0], t, EARTH_GM)
    scale = sma * (1 + ecc)
    assert np.abs(eph.r - ref[:, :3]).max() < 1e-10 * scale
    assert np.abs(eph.v - ref[:, 3:]).max() < 1e-10 * np.abs(ref[:, 3:]).max()
    # the start is the element set itself
    start = coe.to_sv()
    np.testing.assert_allclose(eph.x[0], np.concatenate([start.r, start.v]), rtol=1e-14, atol=1e-6)


@pytest.mark.parametrize("name", ORBITS)
def test_invariants_and_one_period_back_to_the_start(name):
    ecc, sma, *angles = ORBITS[name]
    coe = elements(ecc, sma, *angles)
    p = period(sma)
    t = np.concatenate([np.linspace(-p, p, 301), [p, -2 * p]])
    eph = Keplerian().propagate_state(T0 + t, coe)
    r, v = eph.r, eph.v
    energy = 0.5 * np.einsum("ij,ij->i", v, v) - EARTH_GM / np.linalg.norm(r, axis=1)
    np.testing.assert_allclose(energy, -EARTH_GM / (2 * sma), rtol=1e-12)
    h = np.cross(r, v)
    np.testing.assert_allclose(h, np.broadcast_to(h[150], h.shape), rtol=0, atol=1e-12 * np.linalg.norm(h[150]))
    start = eph.x[150]  # offset 0
    for row in (0, 300, 301, 302):  # -p, +p, +p, -2p
        np.testing.assert_allclose(eph.r[row], start[:3], rtol=0, atol=1e-6 * sma)
        np.testing.assert_allclose(eph.v[row], start[3:], rtol=0, atol=1e-6 * np.linalg.norm(start[3:]))


def true_anomaly_reference(tra0, ecc, mnm, dt):
    """The true anomaly after `dt` seconds in extended precision: the mean anomaly is
    reduced to one turn before Newton's iteration on Kepler's equation."""
    ld = np.longdouble
    ecc, mnm = ld(ecc), ld(mnm)
    two_pi = 2 * ld(math.pi) + ld(2.4492935982947064e-16)  # 2*pi to extended precision
    e0 = 2 * np.arctan2(np.sqrt(1 - ecc) * np.sin(ld(tra0) / 2), np.sqrt(1 + ecc) * np.cos(ld(tra0) / 2))
    m = np.fmod(e0 - ecc * np.sin(e0) + mnm * np.asarray(dt, dtype=ld), two_pi)
    e = m + ecc * np.sin(m)
    for _ in range(60):
        e = e - (e - ecc * np.sin(e) - m) / (1 - ecc * np.cos(e))
    return 2 * np.arctan2(np.sqrt(1 + ecc) * np.sin(e / 2), np.sqrt(1 - ecc) * np.cos(e / 2))


def test_ten_years_at_high_eccentricity_against_an_exact_solution():
    ecc, sma, inc, raa, arp, tra0 = ORBITS["molniya"]
    coe = elements(ecc, sma, inc, raa, arp, tra0)
    years = 10 * 365.25 * 86400.0
    t = np.linspace(years - period(sma), years, 97)
    eph = Keplerian().propagate_state(T0 + t, coe)
    mnm = math.sqrt(EARTH_GM / sma) / sma
    tra = np.asarray(true_anomaly_reference(tra0, ecc, mnm, t), dtype=np.float64)
    records = np.zeros(t.size, dtype=COE_dt)
    for name, value in zip(("ecc", "sma", "inc", "raa", "arp"), (ecc, sma, inc, raa, arp)):
        records[name] = value
    records["tra"], records["slr"] = tra, sma * (1 - ecc * ecc)
    r, v = sv_from_coe(records, EARTH_GM)
    # 7300 revolutions: the error stays at the rounding of the mean anomaly (~1e-11 rad)
    assert np.abs(eph.r - r).max() < 0.01
    assert np.abs(eph.v - v).max() < 1e-5


def test_state_vectors_convert_with_the_propagators_gm():
    # a Mars orbit from a state vector: elements for Earth's GM would not close after one period
    sma = 4.0e6
    r0 = np.array([sma * 0.9, 0.0, 0.0])
    v0 = np.array([0.0, math.sqrt(MARS_GM * (2 / (sma * 0.9) - 1 / sma)), 0.0])
    sv = StateVector(T0, r0, v0)
    eph = Keplerian(GM=MARS_GM).propagate_state(T0 + np.array([0.0, period(sma, MARS_GM)]), sv)
    np.testing.assert_allclose(eph.r, [r0, r0], rtol=0, atol=1e-3)
    np.testing.assert_allclose(eph.v, [v0, v0], rtol=0, atol=1e-6)


def test_other_states_go_through_their_state_vector():
    geo = GeoState(T0, lon=0.3, lat=0.2, alt=5.0e5, lon_dot=1e-3, lat_dot=2e-4, alt_dot=10.0)
    want = Keplerian().propagate_state(T0 + 600.0, geo.to_sv().to_coe(EARTH_GM))
    got = Keplerian().propagate_state(T0 + 600.0, geo)
    np.testing.assert_allclose(got.x, want.x, rtol=1e-13)


def test_coe_states_keep_their_elements_but_take_the_propagators_gm():
    coe = elements(0.1, 7.5e6, 0.5, 0.1, 0.2, 0.3, gm=EARTH_GM / 4, frame=TEME)
    p = period(7.5e6)  # at the propagator's GM
    eph = Keplerian().propagate_state(T0 + np.array([0.0, p]), coe)
    assert eph.frame is TEME
    assert np.all(np.isnan(eph.mass))
    np.testing.assert_allclose(eph.r[1], eph.r[0], rtol=0, atol=1e-3)
    own = coe.to_sv()  # velocities for the state's own GM, a quarter of the propagator's
    np.testing.assert_allclose(eph.r[0], own.r, rtol=1e-14)
    np.testing.assert_allclose(eph.v[0], 2 * own.v, rtol=1e-14)


def test_circular_orbit_rotates_uniformly_and_gm_zero_stands_still():
    sma, tra0 = 7.0e6, 5.5
    coe = elements(0.0, sma, 0.0, 0.0, 0.0, tra0)
    mnm = math.sqrt(EARTH_GM / sma) / sma
    t = np.array([-3000.0, 0.0, 1234.5, 1e5])
    eph = Keplerian().propagate_state(T0 + t, coe)
    angle = np.mod(np.arctan2(eph.r[:, 1], eph.r[:, 0]), 2 * math.pi)
    np.testing.assert_allclose(angle, np.mod(tra0 + mnm * t, 2 * math.pi), atol=1e-12)
    still = Keplerian(GM=0.0).propagate_state(T0 + t, coe)
    np.testing.assert_allclose(still.r, np.broadcast_to(still.r[0], (4, 3)))


def test_grid_forms():
    coe = elements(0.3, 9e6, 0.4, 0.5, 0.6, 0.7)
    k = Keplerian()
    assert k.propagate_state(T0, coe).r.shape == (1, 3)  # scalar epoch
    empty = k.propagate_state(Time(np.array([], dtype="datetime64[ns]")), coe)
    assert empty.r.shape == (0, 3) and empty.size == 0
    grid = T0 + np.array([100.0, 0.0, -50.0])  # any order, backward too
    eph = k.propagate_state(grid, coe, step=60.0, anything=None)  # extra keywords are ignored
    np.testing.assert_array_equal(eph.epoch.int64, grid.int64)
    back = k.propagate_state(grid[2], k.propagate_state(grid[0], coe)[0])
    np.testing.assert_allclose(back.r[0], eph.r[2], rtol=1e-9)


@pytest.mark.parametrize("ecc", [1.0, 1.5])
def test_parabolic_and_hyperbolic_orbits_are_refused(ecc):
    coe = elements(ecc, -7e6 if ecc > 1 else 7e6, 0.1, 0.2, 0.3, 0.4)
    with pytest.raises(NotImplementedError) as info:
        Keplerian().propagate_state(T0 + 60.0, coe)
    assert str(info.value) == ""
    assert info.traceback[-1].name.endswith("Keplerian.propagate_state")


def test_near_parabolic_eccentricities_propagate():
    eph = Keplerian().propagate_state(T0 + np.array([0.0, 3600.0]), elements(0.999, 4e8, 0.1, 0.2, 0.3, 0.4))
    assert np.all(np.isfinite(eph.x))
    np.testing.assert_allclose(np.linalg.norm(eph.r[0]), 4e8 * (1 - 0.999**2) / (1 + 0.999 * math.cos(0.4)))


NAN, INF = float("nan"), float("inf")


class Raw(COE):
    """Elements written as given, past the checks of the element keywords (a
    NaN eccentricity with a finite semimajor axis, a zero or negative one)."""

    def _setup(self, epoch, **given):
        COE._setup(self, epoch, ecc=0.1, sma=7e6, inc=0.1, raa=0.2, arp=0.3, tra=0.4)
        for name, value in given.items():
            setattr(self, "_" + name, value)


@pytest.fixture
def hang_guard():
    """A propagation that never ends kills the worker (and so fails the test)
    instead of stalling the run."""
    import faulthandler

    faulthandler.dump_traceback_later(300, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


# Past the eccentricity test (ecc >= 1), elements that describe no orbit go
# through the same formulas: NaN in, NaN out. A zero, negative or NaN semimajor
# axis is refused by the element ephemeris' own check where assertions run.
NOT_AN_ORBIT = {
    "ecc nan": (lambda: elements(NAN, 7e6, 0.1, 0.2, 0.3, 0.4), EARTH_GM, "nan"),
    "ecc nan, finite sma": (lambda: Raw(T0, ecc=NAN), EARTH_GM, "nan"),
    "ecc -inf": (lambda: elements(-INF, 7e6, 0.1, 0.2, 0.3, 0.4), EARTH_GM, "nan"),
    "ecc -2": (lambda: elements(-2.0, 7e6, 0.1, 0.2, 0.3, 0.4), EARTH_GM, "nan"),
    "ecc -1": (lambda: elements(-1.0, 7e6, 0.1, 0.2, 0.3, 0.4), EARTH_GM, "no orbit"),
    "ecc -0.5": (lambda: elements(-0.5, 7e6, 0.1, 0.2, 0.3, 0.4), EARTH_GM, "finite"),
    "ecc -1e-12": (lambda: elements(-1e-12, 7e6, 0.1, 0.2, 0.3, 0.4), EARTH_GM, "finite"),
    "ecc inf": (lambda: elements(INF, -7e6, 0.1, 0.2, 0.3, 0.4), EARTH_GM, NotImplementedError),
    "tra nan": (lambda: elements(0.1, 7e6, 0.1, 0.2, 0.3, NAN), EARTH_GM, "nan"),
    "tra inf": (lambda: elements(0.1, 7e6, 0.1, 0.2, 0.3, INF), EARTH_GM, "nan"),
    "inc nan": (lambda: elements(0.1, 7e6, NAN, 0.2, 0.3, 0.4), EARTH_GM, "nan"),
    "raa inf": (lambda: elements(0.1, 7e6, 0.1, INF, 0.3, 0.4), EARTH_GM, "no orbit"),  # z stays
    "arp -inf": (lambda: elements(0.1, 7e6, 0.1, 0.2, -INF, 0.4), EARTH_GM, "nan"),
    "slr nan": (lambda: Raw(T0, slr=NAN), EARTH_GM, "nan"),
    "sma inf": (lambda: elements(0.1, INF, 0.1, 0.2, 0.3, 0.4), EARTH_GM, "no orbit"),
    "sma 0": (lambda: Raw(T0, sma=0.0), EARTH_GM, "checked"),
    "sma 0, ecc 0": (lambda: Raw(T0, sma=0.0, ecc=0.0), EARTH_GM, "checked"),
    "sma negative": (lambda: Raw(T0, sma=-7e6), EARTH_GM, "checked"),
    "sma nan": (lambda: Raw(T0, sma=NAN), EARTH_GM, "checked"),
    "at rest": (lambda: StateVector(T0, [7e6, 0.0, 0.0], [0.0, 0.0, 0.0]), EARTH_GM, "nan"),
    "at rest, gm 0": (lambda: StateVector(T0, [7e6, 0.0, 0.0], [0.0, 0.0, 0.0]), 0.0, "nan"),
    "at rest in GCRF": (lambda: GeoState(T0, frame=GCRF, lon=0.3, lat=0.2, alt=0.0), EARTH_GM, "nan"),
    "r = 0": (lambda: StateVector(T0, [0.0, 0.0, 0.0], [0.0, 7.5e3, 0.0]), EARTH_GM, "nan"),
    "r = 0 at rest": (lambda: StateVector(T0, [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]), EARTH_GM, "nan"),
    "r nan": (lambda: StateVector(T0, [NAN, 0.0, 0.0], [0.0, 7.5e3, 0.0]), EARTH_GM, "nan"),
    "r inf": (lambda: StateVector(T0, [INF, 0.0, 0.0], [0.0, 7.5e3, 0.0]), EARTH_GM, "nan"),
    "v -inf": (lambda: StateVector(T0, [7e6, 0.0, 0.0], [0.0, -INF, 0.0]), EARTH_GM, "nan"),
    "gm nan": (lambda: elements(0.1, 7e6, 0.1, 0.2, 0.3, 0.4), NAN, "nan"),
    "gm inf": (lambda: elements(0.1, 7e6, 0.1, 0.2, 0.3, 0.4), INF, "nan"),
    "gm negative": (lambda: elements(0.1, 7e6, 0.1, 0.2, 0.3, 0.4), -EARTH_GM, "nan"),
    "gm nan, r = 0": (lambda: StateVector(T0, [0.0, 0.0, 0.0], [0.0, 7.5e3, 0.0]), NAN, "nan"),
}
GRIDS = {"offsets": np.array([-3e9, -60.0, 0.0, 60.0, 1e5, 3e9]), "no epoch": np.array([])}


@pytest.mark.usefixtures("hang_guard")
@pytest.mark.parametrize("grid", GRIDS.values(), ids=GRIDS.keys())
@pytest.mark.parametrize("method", ["propagate_state", "propagate"])
@pytest.mark.parametrize("case", NOT_AN_ORBIT.values(), ids=NOT_AN_ORBIT.keys())
def test_elements_of_no_orbit_propagate_to_nan(case, method, grid):
    make, gm, expected = case
    if expected == "checked":  # AssertionError of the element ephemeris; NaN without assertions
        expected = AssertionError if __debug__ and len(grid) else "nan"
    k = Keplerian(gm)
    t = T0 + grid if len(grid) else Time(np.array([], dtype="datetime64[ns]"))
    if isinstance(expected, type):
        with pytest.raises(expected):
            getattr(k, method)(t, make())
        return
    eph = getattr(k, method)(t, make())
    assert isinstance(eph, StateVectorEphemeris) and eph.x.shape == (len(grid), 6)
    np.testing.assert_array_equal(eph.epoch.int64, t.int64)
    x = eph.x
    if expected == "nan":
        assert np.isnan(x).all()
    elif expected == "finite":
        assert np.isfinite(x).all()
    else:  # a degenerate orbit: no finite state anywhere
        assert not np.isfinite(x).all(axis=1).any()
    # its Jacobian along the way: NaN gradients where the positions are, the identity kept
    jac = k.jacobian(eph)
    assert jac.shape == (len(grid), 6, 6)
    np.testing.assert_array_equal(jac[:, :3, 3:], np.broadcast_to(np.eye(3), (len(grid), 3, 3)))
    if expected == "nan":
        assert np.isnan(jac[:, 3:, :3]).all()


def test_a_nan_eccentricity_gives_nan_true_anomalies(monkeypatch):
    """What reaches the element ephemeris: every true anomaly NaN, the other
    elements as given."""
    from corvanthium.state.ephemeris import COEEphemeris

    seen = []
    resolve = COEEphemeris._resolve_parameters

    def spy(self, **kwargs):
        seen.append({name: np.array(value) for name, value in kwargs.items()})
        resolve(self, **kwargs)

    monkeypatch.setattr(COEEphemeris, "_resolve_parameters", spy)
    Keplerian().propagate_state(T0 + np.array([-60.0, 0.0, 60.0, 1e6]), Raw(T0, ecc=NAN))
    [given] = seen
    assert np.isnan(given["tra"]).all() and np.isnan(given["ecc"]).all()
    for name, value in (("sma", 7e6), ("inc", 0.1), ("raa", 0.2), ("arp", 0.3)):
        np.testing.assert_array_equal(given[name], value)


@pytest.mark.parametrize("ecc", [0.1, 0.7, 0.999])
def test_a_negative_eccentricity_is_the_orbit_turned_half_a_revolution(ecc):
    """The same formulas: ecc -e from perigee angle w and anomaly v is the orbit of
    ecc e from w + pi and v + pi (r = p / (1 + e cos v) is unchanged, and the mean
    anomaly moves on by the same amount)."""
    sma = 2e7
    t = T0 + np.linspace(-2e4, 5e4, 50)
    turned = Keplerian().propagate_state(t, elements(-ecc, sma, 0.5, 0.3, 0.4, 1.0))
    usual = Keplerian().propagate_state(t, elements(ecc, sma, 0.5, 0.3, 0.4 + math.pi, 1.0 + math.pi))
    np.testing.assert_allclose(turned.r, usual.r, rtol=0, atol=1e-9 * sma)
    np.testing.assert_allclose(turned.v, usual.v, rtol=0, atol=1e-9 * np.abs(usual.v).max())


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda k, coe: k.propagate_state(T0),
         r"^propagate_state\(\) takes exactly 2 positional arguments \(1 given\)$"),
        (lambda k, coe: k.propagate_state(T0, coe, 1), r"exactly 2 positional arguments \(3 given\)"),
        (lambda k, coe: k.propagate_state(T0, time=T0, state=coe), "multiple values for keyword argument 'time'"),
        (lambda k, coe: k.propagate_state(T0, None),
         r"^Argument 'state' has incorrect type \(expected corvanthium.state.state.State, got NoneType\)$"),
        (lambda k, coe: k.jacobian(), r"^jacobian\(\) takes exactly 1 positional argument \(0 given\)$"),
        (lambda k, coe: k.jacobian(None, None), r"exactly 1 positional argument \(2 given\)"),
        (lambda k, coe: k.jacobian(ep=None), "unexpected keyword argument 'ep'"),
        (lambda k, coe: k.jacobian(coe), "Argument 'eph' has incorrect type"),
        (lambda k, coe: Keplerian.jacobian(Propagator(), None),
         "requires a 'corvanthium.propagators.analytical.keplerian"),
    ],
)
def test_argument_errors(call, text):
    with pytest.raises(TypeError, match=text):
        call(Keplerian(), elements(0.1, 7e6, 0.1, 0.2, 0.3, 0.4))


def test_arguments_by_keyword():
    assert Keplerian().propagate_state(time=T0, state=elements(0.1, 7e6, 0.1, 0.2, 0.3, 0.4)).size == 1


class NoElements(StateVector):
    def to_coe(self, GM=EARTH_GM):
        return None


@pytest.mark.parametrize(
    "time, error, message",
    [
        (T0, TypeError, r"^Cannot convert NoneType to corvanthium.state.state.COE$"),
        ("not a date", ValueError, None),
    ],
)
def test_conversions_that_give_no_elements_are_refused(time, error, message):
    sv = NoElements(T0, np.array([7e6, 0.0, 0.0]), np.array([0.0, 7.5e3, 0.0]))
    with pytest.raises(error, match=message):
        Keplerian().propagate_state(time, sv)


def test_the_element_ephemeris_keeps_no_array_that_someone_else_holds(monkeypatch):
    """A replaced resolution sees the seven arrays of the propagation: what it
    keeps of them is not the element ephemeris' storage."""
    from corvanthium.state.ephemeris import COEEphemeris

    seen = []

    def spy(self, **kwargs):
        seen.append((self, kwargs))
        resolve(self, **kwargs)

    resolve = COEEphemeris._resolve_parameters
    monkeypatch.setattr(COEEphemeris, "_resolve_parameters", spy)
    grid = T0 + np.linspace(0.0, 3000.0, 7)
    Keplerian().propagate_state(grid, elements(0.1, 8.0e6, 0.5, 0.2, 0.3, 0.4))
    [(eph, kwargs)] = seen
    before = eph.to_numpy()
    assert sorted(kwargs) == ["arp", "ecc", "inc", "raa", "slr", "sma", "tra"]
    for value in kwargs.values():
        np.asarray(value)[...] = 0.0
    np.testing.assert_array_equal(eph.to_numpy(), before)
    np.testing.assert_array_equal(before["sma"], 8.0e6)


# ---------------------------------------------------------------------------
# Elements of Earth-fixed states describe the orbit in GCRF


def _one_state_three_ways():
    """One physical state: in GCRF, the same in ITRF, in a local frame, and as a geodetic state."""
    from corvanthium.frames.frames import ENU, ITRF

    r = np.array([6778137.0, 120000.0, -40000.0])
    v = np.array([-150.0, 5000.0, 5850.0])
    gcrf = StateVector(T0, r, v, frame=GCRF)
    itrf = gcrf.transform_to(ITRF)
    enu = gcrf.transform_to(ENU(0.4, 0.7, 120.0))
    ri, vi = itrf.r, itrf.v
    from corvanthium.mathtools.ellipsoid.ellipsoid import WGS84

    geo = WGS84.geodetic_state_from_state_vector(ri.reshape(1, 3), vi.reshape(1, 3))
    geostate = GeoState(T0, frame=ITRF, ell=WGS84, **{n: float(geo[n][0]) for n in geo.dtype.names})
    return {"GCRF": gcrf, "ITRF": itrf, "ENU": enu, "GeoState": geostate}


@pytest.mark.parametrize("form", ["ITRF", "ENU", "GeoState"])
def test_earth_fixed_states_propagate_as_the_same_orbit(form):
    states = _one_state_three_ways()
    t = T0 + np.linspace(0.0, period(6778137.0) * 1.05, 25)  # a little over one orbit
    reference = Keplerian().propagate(t, states["GCRF"])
    eph = Keplerian().propagate(t, states[form])
    assert eph.frame is GCRF
    np.testing.assert_allclose(eph.r, reference.r, rtol=0, atol=1e-3)
    np.testing.assert_allclose(eph.v, reference.v, rtol=0, atol=1e-6)


@pytest.mark.parametrize("form", ["ITRF", "ENU", "GeoState"])
def test_elements_of_earth_fixed_states_are_in_gcrf(form):
    states = _one_state_three_ways()
    coe, ref = states[form].to_coe(), states["GCRF"].to_coe()
    assert coe.frame is GCRF
    for name in ("ecc", "sma", "inc", "raa", "arp", "tra"):
        assert getattr(coe, name) == pytest.approx(getattr(ref, name), rel=1e-9, abs=1e-9), name


def test_teme_states_keep_their_frame():
    teme = _one_state_three_ways()["GCRF"].transform_to(TEME)
    coe = teme.to_coe()
    assert coe.frame is TEME
    # Elements computed in TEME itself, not turned to GCRF.
    assert coe.inc == pytest.approx(math.acos(np.cross(teme.r, teme.v)[2] / np.linalg.norm(np.cross(teme.r, teme.v))),
                                    abs=1e-12)
