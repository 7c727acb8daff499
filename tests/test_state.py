"""Single states: construction, element resolution and conversions."""

import math
import pickle

import numpy as np
import pytest

from corvanthium.constants import EARTH_GM, EARTH_Re
from corvanthium.frames.frames import GCRF, ITRF, TEME
from corvanthium.mathtools.ellipsoid.ellipsoid import WGS72, WGS84
from corvanthium.state.state import COE, GeoState, State, StateVector
from corvanthium.time.time import Time

EPOCH = Time("2024-05-01T12:00:00")
DEG = math.pi / 180

# Vallado, Fundamentals of Astrodynamics and Applications, Examples 2-5 and 2-6.
R_25 = np.array([6524.834, 6862.875, 6448.296]) * 1e3
V_25 = np.array([4.901327, 5.533756, -1.976341]) * 1e3


def test_state_vector_to_coe_vallado_2_5():
    c = StateVector(EPOCH, R_25, V_25).to_coe()
    assert isinstance(c, COE) and c.GM == EARTH_GM and c.frame is GCRF and c.epoch is EPOCH
    assert c.slr == pytest.approx(11067.790e3, abs=50.0)
    assert c.sma == pytest.approx(36127.343e3, abs=100.0)
    assert c.ecc == pytest.approx(0.832853, abs=1e-6)
    assert c.inc / DEG == pytest.approx(87.870, abs=1e-3)
    assert c.raa / DEG == pytest.approx(227.898, abs=1e-3)
    assert c.arp / DEG == pytest.approx(53.38, abs=1e-2)
    assert c.tra / DEG == pytest.approx(92.335, abs=1e-3)


def test_coe_to_sv_vallado_2_6():
    c = COE(EPOCH, ecc=0.83285, slr=11067.790e3, sma=11067.790e3 / (1 - 0.83285**2), inc=87.87 * DEG,
            raa=227.89 * DEG, arp=53.38 * DEG, tra=92.335 * DEG, mass=3.0)
    sv = c.to_sv()
    np.testing.assert_allclose(sv.r, np.array([6525.368, 6861.532, 6449.119]) * 1e3, atol=2.0)
    np.testing.assert_allclose(sv.v, np.array([4.902279, 5.533140, -1.975710]) * 1e3, atol=2e-3)
    assert sv.mass == 3.0 and sv.frame is GCRF and sv.epoch is EPOCH


def test_coe_converts_with_its_own_gm():
    c = StateVector(EPOCH, R_25, V_25).to_coe(GM=EARTH_GM / 4)
    assert c.GM == EARTH_GM / 4
    sv = c.to_sv()  # back with the same GM: the same vectors
    np.testing.assert_allclose(sv.r, R_25, rtol=1e-12)
    np.testing.assert_allclose(sv.v, V_25, rtol=1e-12)
    assert c.to_coe() is c and c.to_coe(GM=EARTH_GM / 4) is c
    other = c.to_coe(GM=EARTH_GM)
    assert other.GM == EARTH_GM and other.sma != c.sma


@pytest.mark.parametrize(
    "given",
    [
        {"sma": 7.0e6, "ecc": 0.01, "tra": 0.3},
        {"orp": 2 * math.pi * math.sqrt(7.0e6**3 / EARTH_GM), "ecc": 0.01, "tra": 0.3},
        {"mnm": math.sqrt(EARTH_GM / 7.0e6**3), "ecc": 0.01, "tra": 0.3},
        {"sma": 7.0e6, "pge": 7.0e6 * 0.99 - EARTH_Re, "tra": 0.3},
        {"sma": 7.0e6, "apg": 7.0e6 * 1.01 - EARTH_Re, "tra": 0.3},
        {"pge": 7.0e6 * 0.99 - EARTH_Re, "apg": 7.0e6 * 1.01 - EARTH_Re, "tra": 0.3},
        {"ecc": 0.01, "pge": 7.0e6 * 0.99 - EARTH_Re, "tra": 0.3},
        {"ecc": 0.01, "apg": 7.0e6 * 1.01 - EARTH_Re, "tra": 0.3},
        {"sma": 7.0e6, "ecc": 0.01, "mea": 0.3 - 2 * 0.01 * math.sin(0.3) + 0.75 * 0.01**2 * math.sin(0.6)},
    ],
)
def test_element_keywords_resolve_like_the_element_ephemeris(given):
    c = COE(EPOCH, inc=0.1, raa=0.2, arp=0.3, **given)
    assert c.sma == pytest.approx(7.0e6, rel=1e-12)
    assert c.ecc == pytest.approx(0.01, rel=1e-10)
    assert c.slr == pytest.approx(7.0e6 * (1 - 0.01**2), rel=1e-10)
    assert c.tra == pytest.approx(0.3, abs=1e-6)
    assert (c.inc, c.raa, c.arp) == (0.1, 0.2, 0.3)


@pytest.mark.parametrize(
    "given, error, text",
    [
        ({"sma": 7e6, "tra": 0.0, "inc": 0, "raa": 0, "arp": 0}, ValueError, "ecc value couldn't be resolved"),
        ({"ecc": 0.1, "tra": 0.0, "inc": 0, "raa": 0, "arp": 0}, ValueError, "ecc and sma value"),
        ({"sma": 7e6, "ecc": 0.1, "inc": 0, "raa": 0, "arp": 0}, ValueError, "tra couldn't be resolved"),
        ({"sma": 7e6, "ecc": 0.1, "tra": 0.0, "raa": 0, "arp": 0}, KeyError, "inc"),
        pytest.param({"sma": -7e6, "ecc": 0.1, "tra": 0.0, "inc": 0, "raa": 0, "arp": 0}, AssertionError, None,
                     marks=pytest.mark.skipif(not __debug__, reason="an assertion (python -O removes it)")),
    ],
)
def test_element_errors(given, error, text):
    with pytest.raises(error, match=text):
        COE(EPOCH, **given)


def test_parabolic_elements_have_infinite_sma():
    c = COE(EPOCH, ecc=1.0, sma=7e6, inc=0, raa=0, arp=0, tra=0, slr=1.4e7)
    assert c.sma == math.inf and c.slr == 1.4e7


def test_keyword_construction_as_the_ephemerides_do_it():
    c = COE(EPOCH, frame=TEME, GM=np.float64(EARTH_GM), Re=np.float64(EARTH_Re), mass=np.float64(2.0),
            **{k: np.float64(v) for k, v in dict(ecc=0.1, sma=7e6, inc=0.2, raa=0.3, arp=0.4, tra=0.5,
                                                 slr=6.93e6).items()})
    assert c.frame is TEME and c.mass == 2.0 and c.slr == 6.93e6
    g = GeoState(EPOCH, frame="ITRF", ell=WGS72, mass=1.0, lon=0.1, lat=0.2, alt=300.0, lon_dot=1e-5,
                 lat_dot=2e-5, alt_dot=3.0)
    assert g.frame is ITRF and g.ell is WGS72 and (g.lon, g.alt_dot) == (0.1, 3.0)
    rows = np.arange(6.0).reshape(2, 3)
    sv = StateVector(EPOCH, rows[0], rows[1], frame=GCRF, mass=np.float64(5.0))
    rows[0, 0] = 99.0  # a copy was kept
    assert sv.r[0] == 0.0 and sv.mass == 5.0


def test_epoch_is_one_instant():
    assert StateVector("2024-05-01T12:00:00", [1, 2, 3], [4, 5, 6]).epoch.shape == ()
    assert StateVector(Time(["2024-05-01"]), [1, 2, 3], [4, 5, 6]).epoch == Time("2024-05-01")
    with pytest.raises(ValueError, match="one epoch"):
        StateVector(Time(["2024-05-01", "2024-05-02"]), [1, 2, 3], [4, 5, 6])
    with pytest.raises(ValueError, match="3 values"):
        StateVector(EPOCH, [1, 2], [4, 5, 6])


def test_geostate_round_trip_through_the_ellipsoid_and_frames():
    g = GeoState(EPOCH, lon=0.5, lat=-0.4, alt=420e3, lon_dot=1e-6, lat_dot=-2e-6, alt_dot=5.0, mass=7.0)
    sv = g.to_sv()
    assert sv.frame is ITRF and sv.mass == 7.0
    back = WGS84.geodetic_state_from_state_vector(sv.r, sv.v)[0]
    np.testing.assert_allclose([back[k] for k in ("lon", "lat", "alt", "lon_dot", "lat_dot", "alt_dot")],
                               [0.5, -0.4, 420e3, 1e-6, -2e-6, 5.0], rtol=1e-9, atol=1e-12)
    c = g.to_coe()
    assert c.frame is GCRF
    r_gcrf = sv.transform_to(GCRF)
    np.testing.assert_allclose(c.to_sv().r, r_gcrf.r, atol=1e-6)


def test_base_state_and_pickling():
    s = State(EPOCH)
    assert s.frame is GCRF
    with pytest.raises(NotImplementedError):
        s.to_coe()
    for obj in (StateVector(EPOCH, R_25, V_25, mass=2.0), StateVector(EPOCH, R_25, V_25).to_coe(),
                GeoState(EPOCH, lon=0.1, lat=0.2, alt=3.0)):
        again = pickle.loads(pickle.dumps(obj))
        assert type(again) is type(obj) and repr(again) == repr(obj)
