"""The two-body Jacobian of Keplerian: against finite differences of the
acceleration, its structure, the C method table behind it, and the refusal of
ephemerides whose arrays do not match their epochs."""

import ctypes

import numpy as np
import pytest

from corvanthium.constants import EARTH_GM
from corvanthium.propagators import Keplerian, Propagator
from corvanthium.state.ephemeris import Ephemeris, StateVectorEphemeris
from corvanthium.time.time import Time
from support import capsule_get_pointer

T0 = Time("2024-03-01T12:00:00")


def ephemeris(r, v=None):
    r = np.asarray(r, dtype=np.float64).reshape(-1, 3)
    v = np.zeros_like(r) if v is None else np.asarray(v, dtype=np.float64).reshape(-1, 3)
    return StateVectorEphemeris(T0 + np.arange(float(len(r))), r, v)


def acceleration(r, gm):
    return -gm * r / np.dot(r, r) ** 1.5


@pytest.fixture
def positions():
    rng = np.random.default_rng(11)
    r = rng.normal(size=(40, 3))
    return r * (6.6e6 + 4e7 * rng.random(40))[:, None] / np.linalg.norm(r, axis=1)[:, None]


def test_against_central_differences_of_the_acceleration(positions):
    jac = Keplerian().jacobian(ephemeris(positions))
    assert jac.shape == (40, 6, 6) and jac.dtype == np.float64
    for r, a in zip(positions, jac):
        h = 1e-3 * np.linalg.norm(r)
        fd = np.column_stack([(acceleration(r + h * e, EARTH_GM) - acceleration(r - h * e, EARTH_GM)) / (2 * h)
                              for e in np.eye(3)])
        np.testing.assert_allclose(a[3:, :3], fd, rtol=0, atol=1e-5 * np.abs(fd).max())


def test_structure_symmetry_trace_and_scaling(positions):
    k = Keplerian()
    jac = k.jacobian(ephemeris(positions))
    np.testing.assert_array_equal(jac[:, :3, :3], 0.0)
    np.testing.assert_array_equal(jac[:, 3:, 3:], 0.0)
    np.testing.assert_array_equal(jac[:, :3, 3:], np.broadcast_to(np.eye(3), (40, 3, 3)))
    g = jac[:, 3:, :3]
    np.testing.assert_array_equal(g, np.transpose(g, (0, 2, 1)))
    scale = np.abs(g).max(axis=(1, 2))
    assert np.all(np.abs(np.trace(g, axis1=1, axis2=2)) <= 1e-14 * scale)
    for c in (0.5, 3.0):
        np.testing.assert_allclose(k.jacobian(ephemeris(c * positions))[:, 3:, :3], g / c**3, rtol=1e-14,
                                   atol=0)
    np.testing.assert_array_equal(k.jacobian(ephemeris(-positions)), jac)


@pytest.mark.parametrize("r, diag", [((7e6, 0, 0), (2, -1, -1)), ((0, 0, 7e6), (-1, -1, 2)),
                                     ((0, -7e6, 0), (-1, 2, -1))])
def test_on_the_axes(r, diag):
    g = Keplerian(GM=EARTH_GM).jacobian(ephemeris(r))[0, 3:, :3]
    np.testing.assert_allclose(g, EARTH_GM / 7e6**3 * np.diag(diag), rtol=1e-15, atol=0)


def test_only_positions_and_gm_count():
    r = [[7e6, 1e6, -2e6], [0.0, 0.0, 0.0], [1e7, 0.0, 0.0]]
    a = Keplerian().jacobian(ephemeris(r, np.ones((3, 3))))
    np.testing.assert_array_equal(a, Keplerian().jacobian(ephemeris(r, -5e3 * np.ones((3, 3)))))
    assert np.all(np.isnan(a[1, 3:, :3])) and np.all(np.isfinite(a[[0, 2], 3:, :3]))
    np.testing.assert_array_equal(a[1, :3, 3:], np.eye(3))
    np.testing.assert_array_equal(Keplerian(GM=0.0).jacobian(ephemeris(r))[[0, 2], 3:, :3], 0.0)
    assert Keplerian().jacobian(ephemeris(np.zeros((0, 3)))).shape == (0, 6, 6)


def test_strided_positions_and_a_propagated_ephemeris():
    wide = np.arange(60.0).reshape(10, 6) * 1e6 + 7e6
    eph = StateVectorEphemeris(T0 + np.arange(10.0), wide[:, ::2], wide[:, 1::2])
    dense = ephemeris(np.ascontiguousarray(wide[:, ::2]))
    np.testing.assert_array_equal(Keplerian().jacobian(eph), Keplerian().jacobian(dense))
    from corvanthium.state.state import COE

    orbit = Keplerian().propagate_state(T0 + np.linspace(0, 6000, 7),
                                        COE(T0, ecc=0.2, sma=8e6, inc=0.4, raa=0.1, arp=0.2, tra=0.3))
    np.testing.assert_array_equal(Keplerian().jacobian(orbit), Keplerian().jacobian(ephemeris(orbit.r)))


def test_an_ephemeris_whose_epochs_outnumber_its_positions_is_refused():
    eph = ephemeris(np.full((3, 3), 7e6))
    Ephemeris.__setstate__(eph, (None, T0 + np.arange(5.0), None, 0))  # epochs replaced, arrays kept
    assert eph.size == 5
    with pytest.raises(ValueError, match=r"positions have shape \(3, 3\), expected \(5, 3\)"):
        Keplerian().jacobian(eph)


def test_refused_under_python_O_too(run_py):
    proc = run_py("""
        import numpy as np
        from corvanthium.propagators import Keplerian
        from corvanthium.state.ephemeris import Ephemeris, StateVectorEphemeris
        from corvanthium.time.time import Time
        t0 = Time("2024-03-01T12:00:00")
        eph = StateVectorEphemeris(t0 + np.arange(2.0), np.full((2, 3), 7e6), np.zeros((2, 3)))
        Ephemeris.__setstate__(eph, (None, t0 + np.arange(4.0), None, 0))
        try:
            Keplerian().jacobian(eph)
        except ValueError as e:
            print(__debug__, e)
    """, flags=("-O",))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "False the ephemeris' positions have shape (2, 3), expected (4, 3)"


# ---------------------------------------------------------------------------
# The C method table

Vec3 = ctypes.c_double * 3
Mat3 = ctypes.c_double * 9
Mat6 = ctypes.c_double * 36
GRADIENT = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_double, Vec3, Vec3, Mat3)
SYSTEM = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_double, Vec3, Vec3, Mat6)
JACOBIAN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, Vec3, Mat6)


def table(cls, slots):
    address = capsule_get_pointer(cls.__dict__["__pyx_vtable__"], None)
    return list(ctypes.cast(address, ctypes.POINTER(ctypes.c_void_p * slots)).contents)


def instance_table(obj):
    """The table pointer stored in the instance, after the object header."""
    return ctypes.c_void_p.from_address(id(obj) + object.__basicsize__).value


def test_table_overrides_the_gradient_and_inherits_the_rest():
    own, base = table(Keplerian, 6), table(Propagator, 3)
    assert own[0] != base[0] and own[1:3] == base[1:3] and all(own)
    k = Keplerian(GM=2.0e14)
    assert instance_table(k) == capsule_get_pointer(Keplerian.__dict__["__pyx_vtable__"], None)
    r = Vec3(3e6, -4e6, 5e6)
    g, a, j = Mat3(), Mat6(), Mat6()
    GRADIENT(own[0])(id(k), float("nan"), r, Vec3(), g)  # time and velocity unread
    SYSTEM(own[1])(id(k), 0.0, r, Vec3(), a)  # the base's system matrix through the overridden slot 0
    JACOBIAN(own[5])(id(k), r, j)
    want = k.jacobian(ephemeris(list(r)))[0]
    np.testing.assert_array_equal(np.array(g).reshape(3, 3), want[3:, :3])
    np.testing.assert_array_equal(np.array(a).reshape(6, 6), want)
    np.testing.assert_array_equal(np.array(j).reshape(6, 6), want)



# Positions and gravitational parameters of no orbit: the formulas run as they
# are, with NaN (or infinities) out and no error, whichever way the matrix is asked for.
NAN, INF = float("nan"), float("inf")
DEGENERATE = {
    "r = 0": ((0.0, 0.0, 0.0), EARTH_GM, "nan"),
    "r nan": ((NAN, 7e6, 0.0), EARTH_GM, "nan"),
    "r inf": ((INF, 0.0, 0.0), EARTH_GM, "nan diagonal"),
    "r -inf, inf": ((-INF, INF, 0.0), EARTH_GM, "nan"),
    "|r|^2 underflows": ((1e-200, 0.0, 0.0), EARTH_GM, "nan"),
    "|r|^2 overflows": ((1e200, 0.0, 0.0), EARTH_GM, "nan diagonal"),
    "gm nan": ((7e6, 0.0, 0.0), NAN, "nan"),
    "gm inf": ((7e6, 0.0, 0.0), INF, "not finite"),
    "gm inf, r = 0": ((0.0, 0.0, 0.0), INF, "nan"),
    "gm 0, r = 0": ((0.0, 0.0, 0.0), 0.0, "nan"),
    "gm negative": ((7e6, 0.0, 0.0), -EARTH_GM, "finite"),
}


@pytest.mark.parametrize("r, gm, expected", DEGENERATE.values(), ids=DEGENERATE.keys())
def test_degenerate_positions_and_gm_give_nan_not_errors(r, gm, expected):
    k = Keplerian(gm)
    own = table(Keplerian, 6)
    g, a, j = Mat3(), Mat6(), Mat6()
    GRADIENT(own[0])(id(k), 0.0, Vec3(*r), Vec3(), g)
    SYSTEM(own[1])(id(k), 0.0, Vec3(*r), Vec3(), a)
    JACOBIAN(own[5])(id(k), Vec3(*r), j)
    eph = ephemeris([r, (7e6, 0.0, 0.0), r])  # beside an ordinary position
    jac = k.jacobian(eph)
    for m in (np.array(a).reshape(6, 6), np.array(j).reshape(6, 6), jac[0], jac[2]):
        np.testing.assert_array_equal(m, jac[0])
        np.testing.assert_array_equal(m[:3, 3:], np.eye(3))
        np.testing.assert_array_equal(m[:3, :3], 0.0)
        np.testing.assert_array_equal(m[3:, 3:], 0.0)
    gradient = np.array(g).reshape(3, 3)
    np.testing.assert_array_equal(gradient, jac[0, 3:, :3])
    if expected == "nan":
        assert np.isnan(gradient).all()
    elif expected == "nan diagonal":
        assert np.isnan(np.diag(gradient)).all()
    elif expected == "not finite":
        assert not np.isfinite(gradient).any()
    else:
        np.testing.assert_allclose(gradient, gm / 7e6**3 * np.diag([2.0, -1.0, -1.0]), rtol=1e-15, atol=0)
    if np.isfinite(gm):
        np.testing.assert_allclose(jac[1, 3:, :3], gm / 7e6**3 * np.diag([2.0, -1.0, -1.0]), rtol=1e-15, atol=0)
