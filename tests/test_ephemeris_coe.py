"""COEEphemeris: construction, element resolution from equivalent quantities
(against independent formulas and Vallado's examples 2-5 and 2-6), the lengths
it accepts, records, conversion to state vectors, copies and selections."""

import math

import numpy as np
import pytest

from corvanthium.constants import EARTH_GM, EARTH_Re
from corvanthium.datamodel import COE_dt
from corvanthium.frames.frames import GCRF, ITRF
from corvanthium.state.coe import coe_from_sv, tra_from_eca, tra_from_mea
from corvanthium.state.ephemeris import COEEphemeris, StateVectorEphemeris
from corvanthium.time.time import Time

N = 4
STAMPS = np.datetime64("2024-03-01T00:00:00", "ns") + np.arange(N) * np.timedelta64(600, "s")
ELEMENTS = dict(
    ecc=np.array([0.0, 0.1, 0.5, 0.9]),
    sma=np.array([7.0e6, 8.0e6, 2.0e7, 4.2e7]),
    inc=np.array([0.1, 0.9, 1.7, 3.0]),
    raa=np.array([0.0, 1.0, 4.0, 6.0]),
    arp=np.array([0.5, 2.0, 3.0, 5.5]),
    tra=np.array([0.0, 1.0, 3.0, 6.0]),
)
ANGLES = {k: ELEMENTS[k] for k in ("inc", "raa", "arp")}
FIELDS = ["ecc", "sma", "inc", "raa", "arp", "tra", "slr"]


def elements_of(eph):
    return {f: getattr(eph, f) for f in FIELDS}


def make(**kwargs):
    return COEEphemeris(STAMPS, **kwargs)


# ---------------------------------------------------------------------------
# Construction


def test_defaults_and_elements_taken_as_given():
    eph = make(**ELEMENTS)
    assert eph.frame is GCRF and eph.GM == EARTH_GM and eph.Re == EARTH_Re and type(eph.GM) is float
    assert eph.size == N and np.isnan(eph.mass).all()
    for k, v in ELEMENTS.items():
        np.testing.assert_array_equal(getattr(eph, k), v)
    np.testing.assert_array_equal(eph.slr, (1 - ELEMENTS["ecc"] * ELEMENTS["ecc"]) * ELEMENTS["sma"])


def test_propagator_call_takes_all_seven_unchanged():
    given = ELEMENTS | dict(slr=np.array([1.0, 2.0, 3.0, 4.0]))
    eph = COEEphemeris(STAMPS, frame="ITRF", GM=3.0e14, **{k: memoryview(v) for k, v in given.items()})
    assert eph.frame is ITRF and eph.GM == 3.0e14
    for k, v in given.items():
        np.testing.assert_array_equal(getattr(eph, k), v)


def test_element_properties_are_new_arrays():
    eph = make(**ELEMENTS)
    sma = eph.sma
    sma[0] = -1.0
    assert eph.sma[0] == 7.0e6 and eph.sma is not eph.sma


def records_of(elements):
    rec = np.zeros(N, COE_dt)
    for k, v in elements.items():
        rec[k] = v
    return rec


# Every form the element values come in: the ephemeris keeps copies, whatever
# the caller does to its arrays afterwards.
FORMS = {
    "arrays": lambda given: ({k: v.copy() for k, v in given.items()}, None),
    "record fields": lambda given: (lambda rec: ({k: rec[k] for k in given}, rec))(records_of(given)),
    "memoryviews": lambda given: (lambda c: ({k: memoryview(v) for k, v in c.items()}, c))(
        {k: v.copy() for k, v in given.items()}),
    "reversed": lambda given: (lambda c: ({k: v[::-1] for k, v in c.items()}, c))(
        {k: v[::-1].copy() for k, v in given.items()}),
}


@pytest.mark.parametrize("form", FORMS)
def test_arrays_are_copied(form):
    given = ELEMENTS | dict(slr=np.array([1.0e6, 2.0e6, 3.0e6, 4.0e6]))
    values, _keep = FORMS[form](given)
    eph = make(**values)
    for k, v in given.items():
        np.testing.assert_array_equal(getattr(eph, k), v)
    for v in values.values():
        np.asarray(v)[...] = 0.7
    for k, v in given.items():
        np.testing.assert_array_equal(getattr(eph, k), v)


@pytest.mark.parametrize("mass, expected", [(5, [5.0] * N), (2.5, [2.5] * N), ([1.0, 2.0, 3.0, 4.0], [1, 2, 3, 4])])
def test_mass(mass, expected):
    assert make(mass=mass, **ELEMENTS).mass.tolist() == expected


def test_read_only_gm_and_re():
    eph = make(**ELEMENTS)
    for name in ("GM", "Re", "ecc"):
        with pytest.raises(AttributeError):
            setattr(eph, name, 1.0)


def test_keyword_dictionary_is_unchanged_and_unknown_keys_ignored():
    given = dict(ELEMENTS, colour="blue")
    before = dict(given)
    eph = make(**given)
    assert given.keys() == before.keys() and all(given[k] is before[k] for k in before)
    assert not hasattr(eph, "colour")


def test_init_changes_nothing():
    eph = make(**ELEMENTS)
    eph.__init__(STAMPS[:1], "ITRF", 1.0, 2.0, 3.0, ecc=0.5)
    assert eph.frame is GCRF and eph.GM == EARTH_GM and eph.size == N
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at most 5 positional arguments \(6 given\)$"):
        eph.__init__(STAMPS, GCRF, 1.0, 2.0, 3.0, 4.0)


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((), {}, TypeError, r"^__cinit__\(\) takes at least 1 positional argument \(0 given\)$"),
        ((STAMPS, GCRF), dict(frame=GCRF), TypeError,
         r"^__cinit__\(\) got multiple values for keyword argument 'frame'$"),
        ((STAMPS,), dict(GM="big"), TypeError, "must be real number"),
        ((STAMPS,), dict(ELEMENTS, mass=[1, 2, 3, 4]), ValueError, "Buffer dtype mismatch"),
        ((STAMPS,), dict(ELEMENTS, mass=[1.0, 2.0]), AssertionError, "^$"),
        ((STAMPS,), dict(ELEMENTS, frame="nowhere"), ValueError, "No frame registered with name nowhere"),
    ],
)
def test_construction_errors(args, kwargs, error, text):
    if error is AssertionError and not __debug__:
        pytest.skip("an assertion: python -O removes it")
    with pytest.raises(error, match=text) as info:
        COEEphemeris(*args, **kwargs)
    assert "corvanthium.state.ephemeris.COEEphemeris.__cinit__" in [e.name for e in info.traceback]


# ---------------------------------------------------------------------------
# Element resolution


def two_pi_n(revs_per_day):
    return revs_per_day * 2.0 * math.pi / 86400.0


@pytest.mark.parametrize(
    "kwargs, sma, rel",
    [
        (dict(orp=86164.0905), 42164169.6, 3e-9),  # one sidereal day: geostationary radius
        (dict(mnm=two_pi_n(15.5)), 6794863.07, 2e-9),  # 15.5 revolutions a day
    ],
)
def test_semimajor_axis_from_period_and_mean_motion(kwargs, sma, rel):
    eph = COEEphemeris(STAMPS[0], ecc=0.0, inc=0.0, raa=0.0, arp=0.0, tra=0.0, **kwargs)
    assert eph.sma[0] == pytest.approx(sma, rel=rel)


def test_period_uses_the_ephemeris_gm_in_the_documented_order():
    T, GM = 5400.0, 3.0e14
    eph = COEEphemeris(STAMPS[0], GM=GM, orp=T, ecc=0.0, inc=0.0, raa=0.0, arp=0.0, tra=0.0)
    assert eph.sma[0] == np.cbrt(T * GM / 6.283185307179586 * T / 6.283185307179586)
    eph = COEEphemeris(STAMPS[0], GM=GM, mnm=1e-3, ecc=0.0, inc=0.0, raa=0.0, arp=0.0, tra=0.0)
    assert eph.sma[0] == np.cbrt(GM / 1e-3 / 1e-3)


PGE = np.array([300e3, 500e3, 1000e3, 2000e3])
APG = np.array([300e3, 4000e3, 35786e3, 2100e3])


def apsides(pge, apg, Re=EARTH_Re):
    rp, ra = Re + pge, Re + apg
    return (ra - rp) / (ra + rp), (rp + ra) / 2.0


@pytest.mark.parametrize("Re", [EARTH_Re, 6.0e6])
def test_perigee_and_apogee_altitudes(Re):
    eph = make(Re=Re, pge=PGE, apg=APG, tra=ELEMENTS["tra"], **ANGLES)
    ecc, sma = apsides(PGE, APG, Re)
    np.testing.assert_allclose(eph.ecc, ecc, rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(eph.sma, sma, rtol=1e-15)
    assert eph.ecc[0] == 0.0 and eph.sma[0] == PGE[0] + Re  # circular
    # with a semimajor axis, one altitude gives the eccentricity
    from_pge = make(Re=Re, sma=sma, pge=PGE, tra=ELEMENTS["tra"], **ANGLES)
    from_apg = make(Re=Re, sma=sma, apg=APG, tra=ELEMENTS["tra"], **ANGLES)
    np.testing.assert_allclose(from_pge.ecc, ecc, atol=1e-14)
    np.testing.assert_allclose(from_apg.ecc, ecc, atol=1e-14)
    # with the eccentricity, one altitude gives the semimajor axis
    np.testing.assert_allclose(make(Re=Re, ecc=ecc, pge=PGE, tra=0.0 * PGE, **ANGLES).sma, sma, rtol=1e-14)
    np.testing.assert_allclose(make(Re=Re, ecc=ecc, apg=APG, tra=0.0 * PGE, **ANGLES).sma, sma, rtol=1e-14)


def test_only_pge_and_ecc_with_custom_radius():
    eph = COEEphemeris(STAMPS[0], Re=1.0e6, pge=1.0e6, ecc=0.5, tra=0.0, inc=0.0, raa=0.0, arp=0.0)
    assert eph.sma[0] == (1.0e6 + 1.0e6) / (1.0 - 0.5)


@pytest.mark.parametrize(
    "given, winner",
    [
        (dict(sma=7e6, orp=1.0, mnm=1.0), 7e6),  # sma first; the others are not even read
        (dict(orp=5400.0, mnm="not read"), np.cbrt(5400.0 * EARTH_GM / 6.283185307179586 * 5400.0 / 6.283185307179586)),
    ],
)
def test_semimajor_axis_precedence(given, winner):
    eph = COEEphemeris(STAMPS[0], ecc=0.1, inc=0.0, raa=0.0, arp=0.0, tra=0.0, **given)
    assert eph.sma[0] == winner


def test_eccentricity_precedence():
    base = dict(inc=0.0, raa=0.0, arp=0.0, tra=0.0)
    assert COEEphemeris(STAMPS[0], sma=8e6, ecc=0.2, pge=0.0, apg="no", **base).ecc[0] == 0.2
    assert COEEphemeris(STAMPS[0], sma=8e6, pge=1e6, apg="no", **base).ecc[0] == 1.0 - (1e6 + EARTH_Re) / 8e6
    # without a semimajor axis: ecc + pge before ecc + apg before pge + apg
    eph = COEEphemeris(STAMPS[0], ecc=0.2, pge=1e6, apg="no", **base)
    assert eph.sma[0] == (1e6 + EARTH_Re) / (1 - 0.2)
    eph = COEEphemeris(STAMPS[0], ecc=0.2, apg=1e6, **base)
    assert eph.sma[0] == (1e6 + EARTH_Re) / (0.2 + 1.0)


def test_anomalies():
    ecc = ELEMENTS["ecc"]
    mea = np.array([0.0, 1.0, 2.5, 30.0])
    eca = np.array([np.pi, 0.3, 4.0, 6.0])
    # The ephemeris compiles in the header's scalar kernels; the module's array
    # functions use vector maths: the same to a few ulp.
    close = {"rtol": 0, "atol": 8 * np.spacing(2 * np.pi)}
    eph = make(sma=ELEMENTS["sma"], ecc=ecc, mea=mea, **ANGLES)
    np.testing.assert_allclose(eph.tra, tra_from_mea(mea, ecc), **close)
    assert eph.tra[0] == 0.0
    eph = make(sma=ELEMENTS["sma"], ecc=ecc, eca=eca, **ANGLES)
    np.testing.assert_allclose(eph.tra, tra_from_eca(eca, ecc), **close)
    assert eph.tra[0] == pytest.approx(np.pi)
    # tra first, then mea, then eca
    eph = make(sma=ELEMENTS["sma"], ecc=ecc, tra=ELEMENTS["tra"], mea="no", eca="no", **ANGLES)
    np.testing.assert_array_equal(eph.tra, ELEMENTS["tra"])
    eph = make(sma=ELEMENTS["sma"], ecc=ecc, mea=mea, eca="no", **ANGLES)
    np.testing.assert_allclose(eph.tra, tra_from_mea(mea, ecc), **close)


def test_parabolic_and_nan_eccentricities():
    eph = COEEphemeris(STAMPS[:3], ecc=[1.0, np.nan, 1.0], sma=[7e6, 7e6, -7e6], tra=[0.0] * 3, inc=[0.0] * 3,
                       raa=[0.0] * 3, arp=[0.0] * 3)
    assert eph.sma.tolist() == [math.inf] * 3
    assert np.isnan(eph.slr).all()
    eph = COEEphemeris(STAMPS[0], ecc=1.0, sma=1.0, slr=2.0e7, tra=0.0, inc=0.0, raa=0.0, arp=0.0)
    assert eph.slr[0] == 2.0e7 and eph.sma[0] == math.inf


def test_hyperbolic_orbit():
    eph = COEEphemeris(STAMPS[0], ecc=1.5, sma=-1.0e7, tra=0.2, inc=0.0, raa=0.0, arp=0.0)
    assert eph.slr[0] == (1 - 1.5 * 1.5) * -1.0e7


@pytest.mark.skipif(not __debug__, reason="an assertion: python -O removes it")
@pytest.mark.parametrize("ecc, sma", [(0.5, -7e6), (1.5, 7e6), (0.5, np.nan)])
def test_contradictory_elements_fail_the_assertion(ecc, sma):
    with pytest.raises(AssertionError, match="^$") as info:
        COEEphemeris(STAMPS[0], ecc=ecc, sma=sma, tra=0.0, inc=0.0, raa=0.0, arp=0.0)
    names = [e.name for e in info.traceback]
    assert "corvanthium.state.ephemeris.COEEphemeris._resolve_parameters" in names
    assert "corvanthium.state.ephemeris.COEEphemeris.__cinit__" in names


MISSING_ECC = ("ecc value couldn't be resolved from given inputs: expected 'ecc' or 'pge' or 'apg', but none "
               "was given.")
MISSING_PAIR = ("ecc and sma value couldn't be resolved from given inputs. Refer to documentation to understand "
                "how they're constructed.")
MISSING_TRA = "tra couldn't be resolved from given inputs: expected 'tra' or 'mea' or 'eca', but none was given."


@pytest.mark.parametrize(
    "given, error, text",
    [
        (dict(sma=7e6, tra=0.0, inc=0.0, raa=0.0, arp=0.0), ValueError, MISSING_ECC),
        (dict(pge=1e5, tra=0.0, inc=0.0, raa=0.0, arp=0.0), ValueError, MISSING_PAIR),
        (dict(sma=7e6, ecc=0.1, inc=0.0, raa=0.0, arp=0.0), ValueError, MISSING_TRA),
        (dict(sma=7e6, ecc=0.1), ValueError, MISSING_TRA),  # the anomaly is reported before inc
        (dict(sma=7e6, ecc=0.1, tra=0.0, raa=0.0, arp=0.0), KeyError, "'inc'"),
        (dict(sma=7e6, ecc=0.1, tra=0.0, inc=0.0, arp=0.0), KeyError, "'raa'"),
        (dict(sma=7e6, ecc=0.1, tra=0.0, inc=0.0, raa=0.0), KeyError, "'arp'"),
    ],
)
def test_missing_keys(given, error, text):
    with pytest.raises(error) as info:
        COEEphemeris(STAMPS[0], **given)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "given, text",
    [
        (dict(inc=[0, 1]), "Buffer dtype mismatch"),  # integers do not make a float64 view
        (dict(sma=[[7e6, 7e6], [7e6, 7e6]]), None),  # flattened: four values
        (dict(sma=7e6), r"^'sma' needs one value per epoch: got 1 values for 4 epochs$"),
        (dict(tra=[0.0] * 5), r"^'tra' needs one value per epoch: got 5 values for 4 epochs$"),
        (dict(raa=np.zeros(3)), r"^'raa' needs one value per epoch: got 3 values for 4 epochs$"),
    ],
)
def test_element_lengths(given, text):
    kwargs = ELEMENTS | given
    if text is None:
        assert make(**kwargs).sma.tolist() == [7e6] * N
        return
    with pytest.raises(ValueError, match=text):
        make(**kwargs)


def test_losing_keys_are_not_read_so_their_length_does_not_matter():
    eph = make(**ELEMENTS, orp=[1.0], mea=[1.0, 2.0])
    np.testing.assert_array_equal(eph.sma, ELEMENTS["sma"])


def test_one_epoch_takes_scalars():
    eph = COEEphemeris(STAMPS[0], sma=7.0e6, ecc=0.01, inc=0.5, raa=1.0, arp=2.0, mea=3.0, mass=100.0)
    assert eph.size == 1 and eph.sma.tolist() == [7.0e6] and eph.mass.tolist() == [100.0]


# ---------------------------------------------------------------------------
# Calling the resolution again


def test_resolve_parameters_again():
    eph = make(**ELEMENTS)
    assert eph._resolve_parameters(sma=ELEMENTS["sma"] * 2, ecc=ELEMENTS["ecc"], tra=ELEMENTS["tra"], **ANGLES) is None
    np.testing.assert_array_equal(eph.sma, ELEMENTS["sma"] * 2)
    with pytest.raises(TypeError, match=r"^_resolve_parameters\(\) takes exactly 0 positional arguments \(1 given\)$"):
        eph._resolve_parameters(ELEMENTS)


def test_failed_resolution_keeps_what_was_reached():
    eph = make(**ELEMENTS)
    with pytest.raises(ValueError, match="^tra couldn't"):
        eph._resolve_parameters(sma=ELEMENTS["sma"], ecc=ELEMENTS["ecc"], **ANGLES)
    np.testing.assert_array_equal(eph.sma, ELEMENTS["sma"])
    assert eph.tra.tolist() == [0.0] * N and eph.inc.tolist() == [0.0] * N


def test_a_wrong_length_changes_nothing():
    eph = make(**ELEMENTS)
    with pytest.raises(ValueError, match="'inc' needs one value per epoch"):
        eph._resolve_parameters(**(ELEMENTS | dict(ecc=ELEMENTS["ecc"] / 2, inc=[0.1])))
    for k, v in ELEMENTS.items():
        np.testing.assert_array_equal(getattr(eph, k), v)


def test_resolution_is_looked_up_on_the_instance():
    class Fixed(COEEphemeris):
        def _resolve_parameters(self, **kwargs):
            self.seen = sorted(kwargs)
            super()._resolve_parameters(sma=7e6, ecc=0.0, tra=0.0, inc=0.0, raa=0.0, arp=0.0)

    eph = Fixed(STAMPS[0], colour=1, mass=2.0)
    assert eph.seen == ["colour"] and eph.sma.tolist() == [7e6] and eph.mass.tolist() == [2.0]


# ---------------------------------------------------------------------------
# Vallado, Fundamentals of Astrodynamics and Applications, examples 2-5 and 2-6
# (GM = 398600.4418 km^3/s^2, the package's EARTH_GM).

DEG = math.pi / 180.0
R25 = np.array([[6524.834e3, 6862.875e3, 6448.296e3]])
V25 = np.array([[4.901327e3, 5.533756e3, -1.976341e3]])


def test_example_2_5_through_an_element_ephemeris():
    records = coe_from_sv(R25, V25)
    eph = COEEphemeris(STAMPS[0], **{f: records[f] for f in FIELDS})
    assert eph.slr[0] == pytest.approx(11067.790e3, abs=50.0)
    assert eph.sma[0] == pytest.approx(36127.343e3, abs=500.0)
    assert eph.ecc[0] == pytest.approx(0.832853, abs=1e-6)
    assert eph.inc[0] / DEG == pytest.approx(87.870, abs=1e-3)
    assert eph.raa[0] / DEG == pytest.approx(227.898, abs=1e-3)
    assert eph.arp[0] / DEG == pytest.approx(53.38, abs=1e-2)
    assert eph.tra[0] / DEG == pytest.approx(92.335, abs=1e-3)
    sv = eph.to_sv()
    np.testing.assert_allclose(sv.r, R25, rtol=1e-12)
    np.testing.assert_allclose(sv.v, V25, rtol=1e-12)


def test_example_2_6_through_an_element_ephemeris():
    p, e = 11067.790e3, 0.83285
    eph = COEEphemeris(STAMPS[0], slr=p, ecc=e, sma=p / (1 - e * e), inc=87.87 * DEG, raa=227.89 * DEG,
                       arp=53.38 * DEG, tra=92.335 * DEG, mass=1.0)
    sv = eph.to_sv()
    assert type(sv) is StateVectorEphemeris and sv.frame is eph.frame and sv.mass.tolist() == [1.0]
    np.testing.assert_allclose(sv.r[0], [6525.368e3, 6861.532e3, 6449.119e3], atol=1.0)
    np.testing.assert_allclose(sv.v[0], [4.902279e3, 5.533140e3, -1.975710e3], atol=1e-3)


def test_to_sv_uses_the_ephemeris_gm():
    earth = make(**ELEMENTS).to_sv()
    other = make(GM=EARTH_GM / 4.0, **ELEMENTS).to_sv()
    np.testing.assert_allclose(other.r, earth.r, rtol=1e-13)
    np.testing.assert_allclose(other.v, earth.v / 2.0, rtol=1e-13)
    assert other.epoch.int64.tolist() == STAMPS.astype(np.int64).tolist()


def test_elements_round_trip_through_state_vectors_with_another_gm():
    gm, re = 4.282837e13, 3.3962e6  # Mars
    eph = make(GM=gm, Re=re, mass=[1.0, 2.0, 3.0, 4.0], **ELEMENTS)
    sv = eph.to_sv()
    back = coe_from_sv(sv.r, sv.v, gm)
    for f in ("ecc", "sma", "inc", "slr"):
        np.testing.assert_allclose(back[f], getattr(eph, f), rtol=1e-10, atol=1e-12)
    # Angles modulo 2 pi; at ecc 0 the periapsis is undefined, so compare
    # the argument of latitude there.
    def wrap(x):
        return np.angle(np.exp(1j * x))
    np.testing.assert_allclose(wrap(back["raa"] - eph.raa), 0.0, atol=1e-10)
    np.testing.assert_allclose(wrap(back["arp"] + back["tra"] - eph.arp - eph.tra), 0.0, atol=1e-10)
    np.testing.assert_allclose(wrap(back["tra"][1:] - eph.tra[1:]), 0.0, atol=1e-9)
    np.testing.assert_array_equal(sv.mass, [1.0, 2.0, 3.0, 4.0])
    # The period with that GM: 2 pi a sqrt(a / GM).
    np.testing.assert_allclose(eph.orp, 2 * np.pi * eph.sma * np.sqrt(eph.sma / gm), rtol=1e-14)


# ---------------------------------------------------------------------------
# Records, copies and selections


def test_to_numpy():
    eph = make(**ELEMENTS)
    rec = eph.to_numpy()
    assert rec.dtype == COE_dt and rec.shape == (N,)
    for f in FIELDS:
        np.testing.assert_array_equal(rec[f], getattr(eph, f))


def test_to_numpy_and_to_sv_read_properties_a_subclass_overrides():
    class Wider(COEEphemeris):
        @property
        def sma(self):
            return 2.0 * COEEphemeris.sma.__get__(self)

    eph = Wider(STAMPS, **ELEMENTS)
    rec = eph.to_numpy()
    np.testing.assert_array_equal(rec["sma"], 2.0 * ELEMENTS["sma"])
    np.testing.assert_array_equal(rec["ecc"], ELEMENTS["ecc"])
    np.testing.assert_allclose(eph.to_sv().r, make(**(ELEMENTS | dict(sma=2.0 * ELEMENTS["sma"],
                                                                     slr=eph.slr))).to_sv().r, rtol=1e-15)


def test_copy_equal_and_independent():
    class Sub(COEEphemeris):
        pass

    eph = Sub(STAMPS, frame=ITRF, GM=3.0e14, Re=6.0e6, mass=[1.0, 2.0, 3.0, 4.0],
              **(ELEMENTS | dict(ecc=np.array([0.0, 1.0, 0.5, 0.9]))))
    c = eph.copy()
    assert type(c) is COEEphemeris and c.frame is ITRF and (c.GM, c.Re) == (3.0e14, 6.0e6)
    assert c.epoch is not eph.epoch
    for f in FIELDS + ["mass"]:
        np.testing.assert_array_equal(getattr(c, f), getattr(eph, f))
    c.mass[0] = 9.0
    assert eph.mass[0] == 1.0


@pytest.mark.parametrize("item, positions", [(slice(0, 3), [0, 1, 2]), ([3, -4], [3, 0]),
                                             (np.array([False, True, False, True]), [1, 3]),
                                             (slice(STAMPS[1], None), [1, 2, 3])])
def test_selections(item, positions):
    eph = make(mass=[1.0, 2.0, 3.0, 4.0], Re=6.0e6, **ELEMENTS)
    sub = eph[item]
    assert type(sub) is COEEphemeris and sub.Re == 6.0e6 and sub.frame is eph.frame
    assert sub.mass.tolist() == [1.0 + p for p in positions]
    for f in FIELDS:
        np.testing.assert_array_equal(getattr(sub, f), getattr(eph, f)[positions])


@pytest.mark.parametrize("item", [N, -N - 1])
def test_integer_out_of_range(item):
    with pytest.raises(IndexError):
        make(**ELEMENTS)._getitem_integral(item)


def test_text():
    text = str(make(**ELEMENTS))
    lines = text.splitlines()
    assert lines[1] == "COE Ephemeris"
    for title in ("epoch", "ecc", "sma [m]", "inc [rad]", "raa [rad]", "arp [rad]", "tra [rad]", "mass [kg]"):
        assert title in lines[6]


@pytest.mark.parametrize("item, row", [(-1, N - 1), (-N, 0), (2, 2)])
def test_integer_index_gives_a_coe(item, row):
    from corvanthium.state.state import COE

    eph = make(frame=ITRF, GM=3.0e14, Re=6.0e6, mass=[1.0, 2.0, 3.0, 4.0], **ELEMENTS)
    state = eph[item]
    assert type(state) is COE
    assert state.epoch.int64 == STAMPS[row].astype(np.int64)
    assert (state.GM, state.Re, state.mass) == (3.0e14, 6.0e6, 1.0 + row)
    assert state.frame is ITRF
    for f in FIELDS:
        assert getattr(state, f) == getattr(eph, f)[row]
    assert len(list(eph)) == N


# ---------------------------------------------------------------------------
# Derived quantities


def test_period_and_mean_motion_use_the_ephemeris_gm():
    GM = 3.0e14
    eph = make(GM=GM, **ELEMENTS)
    a = ELEMENTS["sma"]
    np.testing.assert_allclose(eph.orp, 2 * np.pi * a * np.sqrt(a / GM), rtol=1e-14)
    np.testing.assert_allclose(eph.mnm, np.sqrt(GM / a**3), rtol=1e-14)
    assert eph.orp is not eph.orp


def test_anomalies_from_the_true_anomaly():
    from corvanthium.state.coe import eca_from_tra, mea_from_tra

    eph = make(**ELEMENTS)
    np.testing.assert_array_equal(eph.mea, mea_from_tra(ELEMENTS["tra"], ELEMENTS["ecc"]))
    np.testing.assert_array_equal(eph.eca, eca_from_tra(ELEMENTS["tra"], ELEMENTS["ecc"]))
    # round trip through the resolution
    back = make(sma=ELEMENTS["sma"], ecc=ELEMENTS["ecc"], mea=eph.mea, **ANGLES)
    np.testing.assert_allclose(np.cos(back.tra), np.cos(ELEMENTS["tra"]), atol=1e-12)


def test_perigee_and_apogee_altitudes_of_stored_elements():
    eph = COEEphemeris(STAMPS[:4], Re=6.0e6, ecc=[0.0, 1.0, 1.5, 0.2], sma=[7e6, 7e6, -1e7, 8e6], tra=[0.0] * 4,
                       inc=[0.0] * 4, raa=[0.0] * 4, arp=[0.0] * 4)
    pge, apg = eph.pge, eph.apg
    assert pge[0] == apg[0] == 7e6 - 6.0e6
    assert np.isnan(pge[1]) and apg[1] == math.inf
    assert pge[2] == (1 - 1.5) * -1e7 - 6.0e6 and pge[2] > -6.0e6 and apg[2] < 0
    assert pge[3] == pytest.approx(0.8 * 8e6 - 6.0e6) and apg[3] == pytest.approx(1.2 * 8e6 - 6.0e6)
    # the altitudes give the elements back
    again = COEEphemeris(STAMPS[0], Re=6.0e6, pge=pge[3], apg=apg[3], tra=0.0, inc=0.0, raa=0.0, arp=0.0)
    assert again.ecc[0] == pytest.approx(0.2) and again.sma[0] == pytest.approx(8e6)


@pytest.mark.parametrize(
    "bad",
    [
        {"tra": np.zeros(N + 1)},  # another length
        {"tra": "a text"},  # no number
        {"sma": np.zeros((N, 2))},  # another shape
        {"inc": [0.1] * (N - 1)},
    ],
)
def test_a_value_that_fails_conversion_leaves_every_element_unchanged(bad):
    eph = make(**ELEMENTS)
    before = {f: v.copy() for f, v in elements_of(eph).items()}
    keywords = dict(ELEMENTS, sma=ELEMENTS["sma"] * 2)
    keywords.update(bad)
    with pytest.raises((ValueError, TypeError)):
        eph._resolve_parameters(**keywords)
    for f, v in elements_of(eph).items():
        np.testing.assert_array_equal(v, before[f], err_msg=f)
