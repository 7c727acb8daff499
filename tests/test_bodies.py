"""Earth, Sun and Moon at an epoch, and the GCRF-from-ITRF rotation."""

import erfa
import numpy as np
import pytest

from corvanthium.bodies.bodies import CelestialBody, Earth, Moon, Sun
from corvanthium.constants import EARTH_GM, EARTH_Re
from corvanthium.frames.frames import GCRF, ITRF
from corvanthium.frames.rotations import rot_GCRF_from_ITRF
from corvanthium.time.time import Time


def angle(a, b):
    return np.arccos(np.clip(np.dot(a, b) / np.linalg.norm(a) / np.linalg.norm(b), -1.0, 1.0))


def test_earth_constants_and_epoch():
    t = Time("2024-01-01")
    e = Earth(t)
    assert e.epoch is t and isinstance(e, CelestialBody)
    assert Earth.GM == EARTH_GM and Earth.Re == EARTH_Re
    assert Earth("2024-01-01").epoch == t


@pytest.mark.parametrize(
    "cls, when, r_ref_au, tol_rad",
    [
        # Vallado, Fundamentals of Astrodynamics, Example 5-1 (mean of date, 0.01 deg algorithm):
        # precession since J2000 (about 0.08 deg) dominates the tolerance.
        (Sun, "2006-04-02T00:00:00", [0.9771945, 0.1924424, 0.0834308], 3e-3),
        # Example 5-3, the Moon on 1994-04-28 0h UTC [km], an algorithm good to about 0.3 deg.
        (Moon, "1994-04-28T00:00:00", np.array([-134240.626, -311571.590, -126693.785]) / erfa.DAU * 1e3, 1e-2),
    ],
)
def test_positions_against_textbook_examples(cls, when, r_ref_au, tol_rad):
    r = cls(Time(when)).r
    ref = np.array(r_ref_au) * erfa.DAU
    assert angle(r, ref) < tol_rad
    assert np.linalg.norm(r) == pytest.approx(np.linalg.norm(ref), rel=2e-3)


def test_positions_and_velocities_agree_with_erfa_and_differences():
    t = Time(["2024-01-03T00:00:00", "2024-07-04T06:00:00"])
    tt = erfa.taitt(*erfa.utctai(np.array([2460312.5, 2460495.5]), np.array([0.0, 0.25])))
    pvh, _ = erfa.epv00(*tt)
    np.testing.assert_allclose(Sun(t).r, -pvh["p"] * erfa.DAU, rtol=1e-14)
    np.testing.assert_allclose(Moon(t).r, erfa.moon98(*tt)["p"] * erfa.DAU, rtol=1e-14)
    # perihelion and aphelion distances
    assert np.linalg.norm(Sun(t).r, axis=1) / erfa.DAU == pytest.approx([0.9833, 1.0167], abs=2e-4)
    for cls in (Sun, Moon):
        dt = 60.0
        a, b = cls(Time("2024-03-01T00:00:00")), cls(Time("2024-03-01T00:01:00"))
        np.testing.assert_allclose((b.r - a.r) / dt, (a.v + b.v) / 2, rtol=1e-5)


def test_shapes_and_read_only_cache():
    s = Sun(Time("2024-01-01"))
    assert s.r.shape == (3,) and s.r is s.r
    with pytest.raises(ValueError):
        s.r[0] = 0.0
    assert Moon(Time(["2024-01-01", "2024-01-02", "2024-01-03"])).r.shape == (3, 3)


def test_rotation_is_orthonormal_and_matches_the_frames():
    t = Time(["2024-01-01T00:00:00", "2030-06-15T12:34:56"])
    m = rot_GCRF_from_ITRF(t)
    assert m.shape == (2, 3, 3)
    np.testing.assert_allclose(m @ m.transpose(0, 2, 1), np.broadcast_to(np.eye(3), (2, 3, 3)), atol=1e-15)
    np.testing.assert_allclose(np.linalg.det(m), 1.0, rtol=1e-15)
    r = np.array([[6378137.0, 1000.0, 2000.0], [-4.0e6, 5.0e6, 3.0e6]])
    want, _ = ITRF.transform_to(GCRF, t, r, np.zeros((2, 3)))
    np.testing.assert_allclose(np.einsum("nij,nj->ni", m, r), want, atol=1e-6)
    one = rot_GCRF_from_ITRF(t[1])
    assert one.shape == (3, 3)
    np.testing.assert_array_equal(one, m[1])
