"""corvanthium.state.coe against textbook examples, identities and the documented edge values."""

import math
from fractions import Fraction

import numpy as np
import pytest

import corvanthium.constants as constants
import corvanthium.state.coe as coe
from corvanthium.datamodel import COE_dt

from support import assertions_only

MU_VALLADO = 398600.4418e9  # m^3/s^2
MU_CURTIS = 398600e9
deg = math.radians


def record(ecc, inc, raa, arp, tra, slr, sma=np.nan):
    return np.array([(ecc, sma, inc, raa, arp, tra, slr)], dtype=COE_dt)


# ---------------------------------------------------------------------------
# Textbook examples


def test_vallado_2_1_kepler():
    # M = 235.4 deg, e = 0.4: E = 220.512 074 767 522 deg.
    E = coe.eca_from_mea(deg(235.4), 0.4)
    assert math.degrees(E) == pytest.approx(220.512074767522, abs=5e-12)


def test_vallado_2_5_rv2coe():
    r = np.array([6524.834, 6862.875, 6448.296]) * 1e3
    v = np.array([4.901327, 5.533756, -1.976341]) * 1e3
    (el,) = coe.coe_from_sv(r, v, MU_VALLADO)
    # The book's inputs are rounded from its example 2-6, so its printed results
    # agree with them to the digits shown here and to 1e-6 for p and a.
    assert el["ecc"] == pytest.approx(0.832853, abs=1e-6)
    assert math.degrees(el["inc"]) == pytest.approx(87.87, abs=5e-3)
    assert math.degrees(el["raa"]) == pytest.approx(227.89, abs=1e-2)
    assert math.degrees(el["arp"]) == pytest.approx(53.38, abs=5e-3)
    assert math.degrees(el["tra"]) == pytest.approx(92.335, abs=5e-4)
    assert el["slr"] == pytest.approx(11067.790e3, rel=1e-6)
    assert el["sma"] == pytest.approx(36127.343e3, rel=1e-6)


def test_vallado_2_6_coe2rv():
    el = record(0.83285, deg(87.87), deg(227.89), deg(53.38), deg(92.335), 11067.790e3)
    r, v = coe.sv_from_coe(el, MU_VALLADO)
    np.testing.assert_allclose(r[0] / 1e3, [6525.368, 6861.532, 6449.119], rtol=0, atol=5e-4)
    np.testing.assert_allclose(v[0] / 1e3, [4.902279, 5.533140, -1.975710], rtol=0, atol=5e-7)


def test_curtis_3_1_time_since_perigee():
    rp, ra, theta = 9600e3, 21000e3, deg(120)
    e = (ra - rp) / (ra + rp)
    a = (ra + rp) / 2
    assert e == pytest.approx(0.37255, abs=5e-6)
    E = coe.eca_from_tra(theta, e)
    M = coe.mea_from_tra(theta, e)
    T = coe.orp_from_sma(a, MU_CURTIS)
    assert E == pytest.approx(1.7281, abs=5e-5)
    assert M == pytest.approx(1.3601, abs=5e-5)
    assert T == pytest.approx(18834, abs=0.5)
    assert M / (2 * math.pi) * T == pytest.approx(4077, abs=0.5)
    # Curtis 3.2, the inverse: 3 hours after perigee.
    M3 = 2 * math.pi * 3 * 3600 / T
    assert M3 == pytest.approx(3.6029, abs=5e-5)
    assert coe.eca_from_mea(M3, e) == pytest.approx(3.4794, abs=5e-5)
    assert math.degrees(coe.tra_from_mea(M3, e)) == pytest.approx(193.2, abs=5e-2)


def test_curtis_4_3_elements_from_state():
    r = np.array([-6045.0, -3490.0, 2500.0]) * 1e3
    v = np.array([-3.457, 6.618, 2.533]) * 1e3
    (el,) = coe.coe_from_sv(r, v, MU_CURTIS)
    assert math.sqrt(el["slr"] * MU_CURTIS) / 1e6 == pytest.approx(58310, abs=5)  # h [km^2/s]
    assert el["ecc"] == pytest.approx(0.1712, abs=5e-5)
    assert math.degrees(el["inc"]) == pytest.approx(153.2, abs=5e-2)
    assert math.degrees(el["raa"]) == pytest.approx(255.3, abs=5e-2)
    assert math.degrees(el["arp"]) == pytest.approx(20.07, abs=5e-3)
    assert math.degrees(el["tra"]) == pytest.approx(28.45, abs=5e-3)
    assert el["sma"] / 1e3 == pytest.approx(8788, abs=0.5)


def test_curtis_4_7_hyperbolic_state_from_elements():
    h, e = 80000e6, 1.4
    el = record(e, deg(30), deg(40), deg(60), deg(30), h * h / MU_CURTIS)
    r, v = coe.sv_from_coe(el, MU_CURTIS)
    np.testing.assert_allclose(r[0] / 1e3, [-4040, 4815, 3629], rtol=0, atol=0.5)
    assert (np.abs(v[0] / 1e3 - [-10.39, -4.772, 1.744]) <= [5e-3, 5e-4, 5e-4]).all()
    # and back: a hyperbola has a negative semimajor axis
    (back,) = coe.coe_from_sv(r[0], v[0], MU_CURTIS)
    assert back["ecc"] == pytest.approx(1.4, rel=1e-13)
    assert back["sma"] < 0
    # (1 - ecc**2) turns the few ulp of the round trip into a few parts in 1e15
    assert back["sma"] == pytest.approx(back["slr"] / (1 - 1.4**2), rel=4e-15)


# ---------------------------------------------------------------------------
# Identities and round trips over random states


def random_states(seed, n=2000, ecc_max=0.95):
    rng = np.random.default_rng(seed)
    ecc = rng.uniform(0, ecc_max, n)
    slr = rng.uniform(6.6e6, 4.5e7, n)
    inc = np.arccos(rng.uniform(-1, 1, n))
    el = np.zeros(n, COE_dt)
    el["ecc"], el["slr"], el["inc"] = ecc, slr, inc
    el["raa"], el["arp"], el["tra"] = rng.uniform(0, 2 * np.pi, (3, n))
    el["sma"] = slr / (1 - ecc**2)
    return el


@pytest.mark.parametrize("seed", range(4))
def test_sv_coe_sv_round_trip(seed):
    el = random_states(seed)
    r, v = coe.sv_from_coe(el, constants.EARTH_GM)
    back = coe.coe_from_sv(r, v)  # default GM
    r2, v2 = coe.sv_from_coe(back)
    np.testing.assert_allclose(r2, r, rtol=0, atol=1e-12 * np.abs(r).max())
    np.testing.assert_allclose(v2, v, rtol=0, atol=1e-12 * np.abs(v).max())
    for name in ("ecc", "sma", "inc", "slr"):
        np.testing.assert_allclose(back[name], el[name], rtol=1e-9, atol=1e-12)
    for name in ("raa", "arp", "tra"):
        diff = np.angle(np.exp(1j * (back[name] - el[name])))
        assert np.abs(diff).max() < 1e-7


@pytest.mark.parametrize(
    "r, v",
    [
        ([7e6, 0, 0], [0, 7546.049108166282, 0]),  # circular equatorial
        ([7e6, 0, 0], [0, 5e3, 5e3]),  # equatorial crossing, inclined
        ([0, 7e6, 0], [-7546.049108166282, 0, 0]),  # circular equatorial at 90 deg
        ([7e6, 1e6, 0], [-1e3, 8e3, 0]),  # elliptic equatorial
        ([7e6, 1e6, 2e5], [-1e3, 8e3, 0]),  # near-equatorial
        ([-7e6, 0, 0], [0, 0, -9e3]),  # polar
        ([7e6, 0, 0], [0, -8e3, 0]),  # retrograde equatorial
    ],
)
def test_special_orbits_round_trip(r, v):
    r, v = np.array(r, float), np.array(v, float)
    r2, v2 = coe.sv_from_coe(coe.coe_from_sv(r, v))
    np.testing.assert_allclose(r2[0], r, rtol=0, atol=1e-8 * np.linalg.norm(r))
    np.testing.assert_allclose(v2[0], v, rtol=0, atol=1e-8 * np.linalg.norm(v))


def test_elements_satisfy_their_definitions():
    rng = np.random.default_rng(9)
    r = rng.normal(size=(500, 3)) * 8e6
    v = rng.normal(size=(500, 3)) * 6e3
    el = coe.coe_from_sv(r, v)
    h = np.cross(r, v)
    np.testing.assert_allclose(el["slr"], np.einsum("ij,ij->i", h, h) / constants.EARTH_GM, rtol=1e-14)
    np.testing.assert_allclose(np.cos(el["inc"]), h[:, 2] / np.linalg.norm(h, axis=1), atol=1e-14)
    evec = np.cross(v, h) / constants.EARTH_GM - r / np.linalg.norm(r, axis=1)[:, None]
    np.testing.assert_allclose(el["ecc"], np.linalg.norm(evec, axis=1), rtol=1e-12)
    radius = el["slr"] / (1 + el["ecc"] * np.cos(el["tra"]))  # the conic equation
    np.testing.assert_allclose(radius, np.linalg.norm(r, axis=1), rtol=1e-9)
    for name in ("raa", "arp", "tra"):
        assert ((el[name] >= 0) & (el[name] <= 2 * np.pi)).all()


@pytest.mark.parametrize("ecc", [0.0, 0.1, 0.5, 0.9, 0.99])
def test_anomaly_identities(ecc):
    tra = np.linspace(0.0, 2 * np.pi, 721)[:-1]
    eca = coe.eca_from_tra(tra, ecc)
    mea = coe.mea_from_tra(tra, ecc)
    np.testing.assert_array_equal(mea, coe.mea_from_eca(eca, ecc))
    np.testing.assert_allclose(eca - ecc * np.sin(eca), mea, rtol=0, atol=1e-15)
    # E - e sin E = M for the solved E, and M -> E -> M
    solved = coe.eca_from_mea(mea, ecc)
    np.testing.assert_allclose(solved - ecc * np.sin(solved), mea, rtol=0, atol=1e-12)
    np.testing.assert_allclose(coe.mea_from_eca(solved, ecc), mea, rtol=0, atol=1e-12)
    np.testing.assert_allclose(solved, eca, rtol=0, atol=1e-9 / (1 - ecc))
    # true anomaly from the half-angle relation
    half = 2 * np.arctan(np.sqrt((1 + ecc) / (1 - ecc)) * np.tan(eca / 2)) % (2 * np.pi)
    np.testing.assert_allclose(np.angle(np.exp(1j * (coe.tra_from_eca(eca, ecc) - half))), 0, atol=1e-12)


@pytest.mark.parametrize("ecc", [0.0, 0.3, 0.6, 0.9])
def test_tra_mea_round_trip(ecc):
    tra = np.linspace(0, 2 * np.pi, 1001)[1:-1]
    back = coe.tra_from_mea(coe.mea_from_tra(tra, ecc), ecc)
    np.testing.assert_allclose(back, tra, rtol=0, atol=1e-12)


def test_period_relations_against_kepler_third_law():
    a = np.geomspace(6.6e6, 4.2e8, 50)
    gm = 3.986004418e14
    T = coe.orp_from_sma(a, gm)
    np.testing.assert_allclose(T, 2 * np.pi * np.sqrt(a**3 / gm), rtol=1e-15)
    np.testing.assert_allclose(coe.mnm_from_sma(a, gm) * T, 2 * np.pi, rtol=1e-15)
    np.testing.assert_allclose(coe.sma_from_orp(T, gm), a, rtol=4e-16)
    np.testing.assert_allclose(coe.sma_from_mnm(coe.mnm_from_sma(a, gm), gm), a, rtol=4e-16)
    # a geostationary orbit: one sidereal day
    assert coe.orp_from_sma(42164.17e3, gm) == pytest.approx(86164.09, abs=0.05)


# ---------------------------------------------------------------------------
# Edge values of the anomaly kernels


@pytest.mark.parametrize("e", [0.0, 0.1, 0.5, 0.99, 1.5])
def test_kepler_fixed_points(e):
    assert math.copysign(1, coe.eca_from_mea(0.0, e)) == 1 and coe.eca_from_mea(0.0, e) == 0.0
    assert math.copysign(1, coe.eca_from_mea(-0.0, e)) == -1
    assert coe.eca_from_mea(math.pi, e) == math.pi
    assert coe.eca_from_mea(math.pi + 2 * math.pi * 3, e) == math.pi + 2 * math.pi * 3


@pytest.mark.parametrize("m", [10.0, -5.0, 1e300, -7e-310])
def test_kepler_circular_returns_mean_anomaly(m):
    assert coe.eca_from_mea(m, 0.0) == m
    assert coe.mea_from_eca(m, 0.0) == m
    assert coe.eca_from_mea(math.inf, 0.0) == math.inf
    assert math.isnan(coe.eca_from_mea(math.nan, 0.0))


def test_kepler_start_branch_around_pi():
    for below, above in ((math.nextafter(math.pi, 0), math.nextafter(math.pi, 4)), (math.pi - 1e-3, math.pi + 1e-3)):
        for m in (below, above):
            E = coe.eca_from_mea(m, 0.7)
            assert abs(E - 0.7 * math.sin(E) - m) < 1e-15
        assert coe.eca_from_mea(below, 0.7) <= math.pi <= coe.eca_from_mea(above, 0.7)
    assert coe.eca_from_mea(math.pi - 1e-3, 0.7) < math.pi < coe.eca_from_mea(math.pi + 1e-3, 0.7)


def test_kepler_is_not_folded():
    for m in np.linspace(0.05, 2 * np.pi - 0.05, 37):
        for e in (0.1, 0.5, 0.8):
            assert coe.eca_from_mea(m + 2 * math.pi, e) == pytest.approx(coe.eca_from_mea(m, e) + 2 * math.pi, abs=1e-11)
    assert coe.eca_from_mea(-0.5, 0.3) == pytest.approx(-0.69125, abs=5e-6)
    assert coe.eca_from_mea(7.0, 0.0) == 7.0 and coe.mea_from_eca(7.0, 0.0) == 7.0


@pytest.mark.parametrize("m, e", [(math.nan, 0.5), (math.inf, 0.5), (-math.inf, 0.5), (1.0, math.nan)])
def test_kepler_non_finite_gives_nan(m, e):
    assert math.isnan(coe.eca_from_mea(m, e))
    assert math.isnan(coe.tra_from_mea(m, e))


@pytest.mark.parametrize("e", [0.0, 0.3, 0.9, 0.999])
def test_anomaly_zero_stays_zero(e):
    assert coe.eca_from_tra(0.0, e) == 0.0
    assert coe.tra_from_eca(0.0, e) == 0.0
    assert coe.mea_from_tra(0.0, e) == 0.0
    assert coe.tra_from_mea(0.0, e) == 0.0


def test_anomalies_fold_into_full_turn():
    assert coe.tra_from_eca(-1.0, 0.0) == pytest.approx(5.283185307179586, abs=1e-15)
    assert coe.eca_from_tra(-1.0, 0.0) == pytest.approx(5.283185307179586, abs=1e-15)
    # a negative sine near zero folds to the top of the turn, not below zero
    assert coe.eca_from_tra(-1e-300, 0.2) == 6.283185307179586
    assert coe.tra_from_eca(math.pi, 0.5) == pytest.approx(math.pi, abs=1e-15)


@pytest.mark.parametrize("f", [coe.eca_from_tra, coe.tra_from_eca, coe.tra_from_mea])
def test_hyperbolic_eccentricity_gives_nan_without_error(f):
    assert math.isnan(f(1.0, 1.5))


def test_mea_from_tra_hyperbolic_and_nan():
    assert math.isnan(coe.mea_from_tra(1.0, 1.5))
    assert math.isnan(coe.mea_from_tra(math.nan, 0.2))
    assert math.isnan(coe.mea_from_eca(1.0, math.nan))


# ---------------------------------------------------------------------------
# Scalar-or-array dispatch

ANOMALY = [coe.eca_from_mea, coe.mea_from_eca, coe.eca_from_tra, coe.tra_from_eca, coe.tra_from_mea, coe.mea_from_tra]
PERIOD = [coe.orp_from_sma, coe.sma_from_orp, coe.mnm_from_sma, coe.sma_from_mnm]
# Shape preconditions are assertions; with assertions off (python -O) the layout
# checks behind them still refuse what would be read out of bounds.
REFUSED = AssertionError if __debug__ else ValueError


@pytest.mark.parametrize("f", ANOMALY)
@pytest.mark.parametrize("x, e", [(0, 0), (True, 0.5), (np.float32(1.5), np.int64(0)), (Fraction(1, 3), 0.25)])
def test_scalars_give_python_float(f, x, e):
    out = f(x, e)
    assert type(out) is float
    assert out == f(float(x), float(e))


def test_eca_from_mea_at_zero_and_pi():
    out = coe.eca_from_mea(np.array([0.0, 3.141592653589793]), 0.5)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [0.0, 3.141592653589793])


@pytest.mark.parametrize("f", ANOMALY)
def test_scalar_beside_array(f):
    x = np.linspace(0.1, 6.0, 17)
    e = np.full(17, 0.4)
    expected = np.array([f(xi, 0.4) for xi in x])
    np.testing.assert_array_equal(f(x, 0.4), expected)
    np.testing.assert_array_equal(f(x, e), expected)
    np.testing.assert_array_equal(f(1.3, e), np.full(17, f(1.3, 0.4)))
    out = f(x, e)
    assert out.dtype == np.float64 and out.shape == (17,)
    assert out is not x and out is not e
    np.testing.assert_array_equal(x, np.linspace(0.1, 6.0, 17))  # inputs untouched


@pytest.mark.parametrize("f", ANOMALY + PERIOD)
def test_empty_array(f):
    out = f(np.zeros(0), 0.5) if f in ANOMALY else f(np.zeros(0))
    assert out.dtype == np.float64 and out.shape == (0,)


def test_empty_array_never_converts_gm():
    assert coe.orp_from_sma(np.zeros(0), "not a number").shape == (0,)
    with pytest.raises(TypeError):
        coe.orp_from_sma(np.ones(1), "not a number")


@pytest.mark.parametrize(
    "call",
    [
        lambda: coe.eca_from_mea(np.arange(3), 0.5),
        lambda: coe.orp_from_sma(np.arange(3)),
        # the eccentricity shapes the result when the anomaly is a scalar
        lambda: coe.eca_from_mea(1.0, np.array([0, 0])),
    ],
    ids=["anomaly", "period", "shaping-eccentricity"],
)
def test_integer_first_array_refused(call):
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        call()


def test_integer_second_array_accepted():
    ecc = np.array([0, 0, 0])
    np.testing.assert_array_equal(coe.eca_from_mea(np.array([1.0, 2.0, 3.0]), ecc), [1.0, 2.0, 3.0])


@pytest.mark.parametrize("f", ANOMALY)
@pytest.mark.parametrize(
    "call, error",
    [
        pytest.param(lambda f: f(np.array(1.0), 0.1), REFUSED, id="zero-dimensional"),  # arrays too
        pytest.param(lambda f: f(np.ones((2, 2)), 0.1), REFUSED, id="two-dimensional"),
        pytest.param(lambda f: f(np.ones(3), np.ones(2) * 0.1), REFUSED, id="short-eccentricity"),
        pytest.param(lambda f: f(0.1, np.ones((2, 1))), REFUSED, id="two-dimensional-eccentricity"),
        # the shape assertion reads .ndim; with assertions off a list converts
        pytest.param(lambda f: f([1.0, 2.0], 0.1), AttributeError, id="list", marks=assertions_only),
    ],
)
def test_assertions_on_shapes(f, call, error):
    with pytest.raises(error):
        call(f)


@pytest.mark.parametrize("f", PERIOD)
@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(lambda f: f(np.ones((2, 2))), REFUSED, None, id="two-dimensional"),
        pytest.param(lambda f: f(7e6, np.ones(2)), TypeError, None, id="array-gm"),  # does not convert to float
        pytest.param(lambda f: f(np.ones(2, np.float32)), ValueError, "Buffer dtype mismatch", id="float32"),
    ],
)
def test_period_assertions_and_conversions(f, call, error, message):
    with pytest.raises(error, match=message):
        call(f)


@pytest.mark.parametrize("f", ANOMALY)
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f(1.0), r"^{name}\(\) takes exactly 2 positional arguments \(1 given\)$"),
        (lambda f: f(1.0, 0.1, 2), r"^{name}\(\) takes exactly 2 positional arguments \(3 given\)$"),
        (lambda f: f(1.0, e=0.1), "unexpected keyword argument 'e'"),
        (lambda f: f(1.0, 0.2, ecc=0.1), "multiple values for keyword argument 'ecc'"),
    ],
)
def test_argument_errors(f, call, message):
    with pytest.raises(TypeError, match=message.format(name=f.__name__)):
        call(f)


@pytest.mark.parametrize("f", ANOMALY)
def test_arguments_by_keyword(f):
    first = list(f.__annotations__)[0]
    assert f(**{first: 0.5, "ecc": 0.1}) == f(0.5, ecc=0.1) == f(0.5, 0.1)


@pytest.mark.parametrize("f", PERIOD)
@pytest.mark.parametrize(
    "args, message",
    [
        ((), r"takes at least 1 positional argument \(0 given\)"),
        ((1.0, 2.0, 3.0), r"takes at most 2 positional arguments \(3 given\)"),
    ],
)
def test_period_argument_errors(f, args, message):
    with pytest.raises(TypeError, match=message):
        f(*args)


@pytest.mark.parametrize("f", PERIOD)
def test_period_arguments_by_keyword(f):
    first = list(f.__annotations__)[0]
    assert f(**{first: 7e6, "GM": 4e14}) == f(7e6, 4e14)


def test_period_edge_values():
    assert type(coe.orp_from_sma(7000000)) is float
    assert coe.orp_from_sma(0.0) == 0.0 and coe.sma_from_orp(0.0) == 0.0
    assert math.isnan(coe.orp_from_sma(-7e6)) and math.isnan(coe.mnm_from_sma(-7e6))
    assert coe.sma_from_orp(-5400.0, 4e14) == coe.sma_from_orp(5400.0, 4e14)
    assert coe.sma_from_mnm(-1e-3, 4e14) == coe.sma_from_mnm(1e-3, 4e14)
    assert coe.orp_from_sma(7e6, 0.0) == math.inf
    assert coe.mnm_from_sma(7e6, 0.0) == 0.0 and coe.sma_from_orp(5400.0, 0.0) == 0.0
    assert coe.sma_from_mnm(1e-3, 0.0) == 0.0
    assert coe.mnm_from_sma(0.0) == math.inf
    assert math.isnan(coe.orp_from_sma(7e6, -4e14)) and math.isnan(coe.mnm_from_sma(7e6, -4e14))
    assert coe.sma_from_orp(5400.0, -4e14) < 0 and coe.sma_from_mnm(1e-3, -4e14) < 0
    assert coe.orp_from_sma(Fraction(7000000), Fraction(4 * 10**14)) == coe.orp_from_sma(7e6, 4e14)


# ---------------------------------------------------------------------------
# coe_from_sv / sv_from_coe edge values


def one(r, v, gm=1.0):
    (el,) = coe.coe_from_sv(np.array(r, float), np.array(v, float), gm)
    return el


def test_circular_equatorial_unit_orbit():
    el = one([1, 0, 0], [0, 1, 0])
    assert tuple(el) == (0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)
    r, v = coe.sv_from_coe(np.array([tuple(el)], COE_dt), 1.0)
    np.testing.assert_array_equal(r, [[1, 0, 0]])
    np.testing.assert_array_equal(v, [[0, 1, 0]])


def test_true_longitude_and_argument_of_latitude():
    el = one([0, 1, 0], [-1, 0, 0])
    assert (el["ecc"], el["inc"], el["raa"], el["arp"]) == (0, 0, 0, 0)
    assert el["tra"] == 1.5707963267948966
    el = one([0, 0.6, 0.8], [-1, 0, 0])
    assert (el["ecc"], el["raa"], el["arp"]) == (0, 0, 0)
    assert el["inc"] == pytest.approx(0.9272952180016123, abs=1e-15)
    assert el["tra"] == pytest.approx(1.5707963267948966, abs=1e-15)
    r, v = coe.sv_from_coe(np.array([tuple(el)], COE_dt), 1.0)
    np.testing.assert_allclose(r[0], [0, 0.6, 0.8], atol=1e-15)
    np.testing.assert_allclose(v[0], [-1, 0, 0], atol=1e-15)


@pytest.mark.parametrize("r, v", [([0, 0, 0], [1, 2, 3]), ([1, 2, 3], [2, 4, 6]), ([1, 2, 3], [0, 0, 0])])
def test_no_angular_momentum_gives_seven_nan(r, v):
    assert all(math.isnan(x) for x in one(r, v))


def test_parabolic_and_hyperbolic():
    el = one([1, 0, 0], [0, 1, 0], 0.5)
    assert el["ecc"] == 1.0 and el["sma"] == math.inf and el["slr"] == 2.0
    el = one([1, 0, 0], [0, 2, 0])
    assert el["ecc"] == pytest.approx(3.0) and el["sma"] < 0


def test_retrograde_equatorial_node_from_signed_zeros():
    el = one([1, 0, 0], [0, -1, 0])
    assert el["inc"] == math.pi
    assert el["raa"] in (0.0, math.pi)


@pytest.mark.parametrize("k", range(6))
@pytest.mark.parametrize("r, v, gm", [([1, 0, 0], [0, 1, 0], 1.0), ([7e6, 1e5, -3e5], [-40, 7.5e3, 1e3], 4e14)])
def test_nan_in_any_component_gives_nan_fields(k, r, v, gm):
    state = np.array(r + v, float)
    state[k] = math.nan
    assert all(math.isnan(x) for x in one(state[:3], state[3:], gm))
    # a NaN GM leaves the plane of the orbit, which h alone gives
    el = one(r, v, math.nan)
    assert [math.isnan(el[name]) for name in COE_dt.names] == [True, True, False, False, True, True, True]


def test_integer_inputs_read_like_floats():
    ri, vi = np.array([7000000, 0, 0]), np.array([0, 7500, 0])
    assert coe.coe_from_sv(ri, vi).tobytes() == coe.coe_from_sv(ri.astype(float), vi.astype(float)).tobytes()
    with pytest.raises(AttributeError):
        coe.coe_from_sv([7e6, 0, 0], [0, 7500, 0])


def test_shapes_of_coe_from_sv():
    out = coe.coe_from_sv(np.zeros((0, 3)), np.zeros((0, 3)))
    assert out.dtype == COE_dt and out.shape == (0,)
    out = coe.coe_from_sv(np.array([7e6, 0, 0]), np.array([0, 7.5e3, 0]))
    assert out.shape == (1,)


@pytest.mark.parametrize(
    "r, v, error",
    [
        # with assertions off, surplus columns and rows are ignored
        pytest.param(np.ones((2, 4)), np.ones((2, 4)), AssertionError, id="columns", marks=assertions_only),
        pytest.param(np.ones((2, 3)), np.ones((3, 3)), AssertionError, id="rows", marks=assertions_only),
        pytest.param(np.ones(3), np.ones(4), REFUSED, id="lengths"),
    ],
)
def test_shapes_refused_by_coe_from_sv(r, v, error):
    with pytest.raises(error):
        coe.coe_from_sv(r, v)


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.ones(3),), r"takes at least 2 positional arguments \(1 given\)"),
        ((np.ones(3), np.ones(3), 1.0, 2), r"takes at most 3 positional arguments \(4 given\)"),
        ((np.ones(3), np.ones(3), "x"), None),
    ],
)
def test_coe_from_sv_argument_errors(args, message):
    with pytest.raises(TypeError, match=message):
        coe.coe_from_sv(*args)


def test_coe_from_sv_arguments_by_keyword():
    r, v = np.array([7e6, 0, 0]), np.array([0, 7e3, 1e3])
    assert coe.coe_from_sv(v=v, r=r, GM=4e14).tobytes() == coe.coe_from_sv(r, v, 4e14).tobytes()


def test_sv_from_coe_ignores_sma():
    el = random_states(3, 10)
    other = el.copy()
    other["sma"][::2] = np.nan
    other["sma"][1::2] = np.inf
    for a, b in zip(coe.sv_from_coe(el), coe.sv_from_coe(other)):
        np.testing.assert_array_equal(a, b)


def test_sv_from_coe_layouts():
    r, v = coe.sv_from_coe(np.zeros(0, COE_dt))
    assert r.shape == (0, 3) and v.shape == (0, 3)
    el = random_states(4, 10)
    rs, vs = coe.sv_from_coe(el[::2])
    rf, vf = coe.sv_from_coe(el)
    np.testing.assert_array_equal(rs, rf[::2])
    np.testing.assert_array_equal(vs, vf[::2])
    # fields are matched by type and offset, not by name
    renamed = el.view(np.dtype([(f"f{i}", np.float64) for i in range(7)]))
    np.testing.assert_array_equal(coe.sv_from_coe(renamed)[0], rf)


def frozen_records():
    el = random_states(4, 10)
    el.flags.writeable = False
    return el


@pytest.mark.parametrize(
    "args, error, message",
    [
        pytest.param(lambda: (np.zeros((3, 7)),), ValueError, "wrong number of dimensions", id="two-dimensional"),
        pytest.param(lambda: (frozen_records(),), ValueError, None, id="read-only"),
        pytest.param(lambda: (np.zeros(3, np.dtype([(n, np.float32) for n in COE_dt.names])),), ValueError,
                     "Buffer dtype mismatch", id="float32-fields"),
        pytest.param(lambda: ([1.0] * 7,), TypeError, None, id="list"),
        pytest.param(lambda: (None,), AttributeError, None, id="none"),
        pytest.param(lambda: (), TypeError, r"takes at least 1 positional argument \(0 given\)", id="no-argument"),
        pytest.param(lambda: (random_states(4, 10), 1.0, 2.0), TypeError,
                     r"takes at most 2 positional arguments \(3 given\)", id="three-arguments"),
    ],
)
def test_sv_from_coe_refusals(args, error, message):
    with pytest.raises(error, match=message):
        coe.sv_from_coe(*args())


def test_sv_from_coe_degenerate_records():
    r, v = coe.sv_from_coe(np.array([(0.5, 0, 0, 0, 0, 0, -1.0)], COE_dt), 1.0)
    assert np.isnan(v).all()  # GM / slr < 0
    r, v = coe.sv_from_coe(np.array([(0.5, 0, 0, 0, 0, 0, 0.0)], COE_dt), 1.0)
    np.testing.assert_array_equal(r, 0.0)
    assert not np.isfinite(v).all()


def test_results_share_no_storage_with_inputs():
    r = np.array([[7e6, 1e5, 0]])
    v = np.array([[0, 7.5e3, 1e2]])
    el = coe.coe_from_sv(r, v)
    rr, vv = coe.sv_from_coe(el)
    assert not np.shares_memory(rr, r) and not np.shares_memory(vv, v) and not np.shares_memory(rr, vv)
    rr[:] = 0
    np.testing.assert_array_equal(r, [[7e6, 1e5, 0]])


def test_record_with_a_gap_is_refused_by_field_offset():
    names = ["ecc", "sma", "inc", "raa", "arp", "tra", "slr"]
    gapped = np.dtype({"names": names, "formats": ["f8"] * 7, "offsets": [0, 8, 16, 24, 32, 40, 56], "itemsize": 64})
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch; next field is at offset 56 but 48 expected$"):
        coe.sv_from_coe(np.zeros(2, gapped))


def test_record_with_an_extra_field_names_end_without_quotes():
    eight = np.dtype([(f"f{i}", "f8") for i in range(8)])
    with pytest.raises(ValueError) as info:
        coe.sv_from_coe(np.zeros(2, eight))
    assert str(info.value) == "Buffer dtype mismatch, expected end but got 'double'"
