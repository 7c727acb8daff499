"""Ephemerides on the frames' array path: transform_to, the frame-name
attribute, to_geostate and GeoStateEphemeris.to_sv give what the frames and
the ellipsoid give for the same arrays, and fresh result arrays become the new
ephemeris' storage instead of being copied (arrays anybody else holds are
copied)."""

import weakref

import numpy as np
import pytest

from corvanthium.frames.frames import GCRF, ITRF, TEME, Frame
from corvanthium.mathtools.ellipsoid.ellipsoid import WGS84, Ellipsoid
from corvanthium.state.ephemeris import StateVectorEphemeris
from corvanthium.time.time import Time

N = 2000
STAMPS = np.datetime64("2031-07-04T10:00:00", "ns") + np.arange(N) * np.timedelta64(30, "s")


def states(seed=4):
    rng = np.random.default_rng(seed)
    r = rng.normal(size=(N, 3))
    v = rng.normal(size=(N, 3))
    return 7.0e6 * r / np.linalg.norm(r, axis=1)[:, None], 7.5e3 * v / np.linalg.norm(v, axis=1)[:, None]


R, V = states()
MASS = np.linspace(420.0, 410.0, N)


@pytest.mark.parametrize("source, target", [(TEME, ITRF), (GCRF, ITRF), (ITRF, TEME), (TEME, GCRF)])
def test_transform_to_and_the_attribute_are_the_frame_transform(source, target):
    eph = StateVectorEphemeris(STAMPS, R, V, frame=source, mass=MASS)
    want = source.transform_to(target, Time(STAMPS), R, V)
    for got in (eph.transform_to(target), getattr(eph, target.name)):
        assert got.frame is target
        np.testing.assert_array_equal(got.r, want[0])
        np.testing.assert_array_equal(got.v, want[1])
        np.testing.assert_array_equal(got.mass, MASS)
        assert not np.shares_memory(got.r, eph.r) and not np.shares_memory(got.v, got.r)
    np.testing.assert_array_equal(eph.r, R)  # the source is untouched


def test_to_geostate_and_back():
    eph = StateVectorEphemeris(STAMPS, R, V, frame=TEME, mass=MASS)
    geo = eph.to_geostate()
    ri, vi = TEME.transform_to(ITRF, Time(STAMPS), R, V)
    want = WGS84.geodetic_state_from_state_vector(ri, vi)
    for name in ("lon", "lat", "alt", "lon_dot", "lat_dot", "alt_dot"):
        np.testing.assert_array_equal(getattr(geo, name), want[name])
    back = geo.to_sv()
    assert back.frame is ITRF
    np.testing.assert_allclose(back.r, ri, rtol=0, atol=1e-6)
    np.testing.assert_allclose(back.v, vi, rtol=0, atol=1e-9)
    np.testing.assert_array_equal(back.mass, MASS)


def held(how, r, v):
    """The results r and v as a cache would hold them: strongly, or weakly
    (only what still lives elsewhere is found again)."""
    if how == "weakly":
        return weakref.WeakValueDictionary(r=r, v=v)
    return {"r": r, "v": v}


class Scaling(Frame):
    """A frame whose transformation scales the states and notes where its
    results live; `keep` ("strongly", "weakly") makes it hold on to them."""

    keep = None
    same = False

    def transform_to(self, target, epoch, r, v):
        out_r = np.asarray(r) * 2.0
        out_v = out_r if self.same else np.asarray(v) * 3.0
        self.addresses = (out_r.ctypes.data, out_v.ctypes.data)
        if self.keep:
            self.kept = held(self.keep, out_r, out_v)
        return out_r, out_v


def test_fresh_results_become_the_storage():
    frame = Scaling("SCALING")
    out = StateVectorEphemeris(STAMPS, R, V, frame=frame, mass=MASS).transform_to(GCRF)
    assert (out.r.ctypes.data, out.v.ctypes.data) == frame.addresses
    np.testing.assert_array_equal(out.r, 2.0 * R)
    np.testing.assert_array_equal(out.v, 3.0 * V)


def assert_independent(out, kept):
    """`out`'s storage is none of the held arrays: writing into them leaves it as it was."""
    r, v = out.r.copy(), out.v.copy()
    for a in list(kept.values()):
        assert not np.shares_memory(out.r, a) and not np.shares_memory(out.v, a)
        a[:] = 0.0
    np.testing.assert_array_equal(out.r, r)
    np.testing.assert_array_equal(out.v, v)


@pytest.mark.parametrize("keep", ["strongly", "weakly"])
def test_results_held_elsewhere_are_copied(keep):
    frame = Scaling("SCALING")
    frame.keep = keep
    out = StateVectorEphemeris(STAMPS, R, V, frame=frame).transform_to(GCRF)
    assert_independent(out, frame.kept)
    np.testing.assert_array_equal(out.r, 2.0 * R)
    np.testing.assert_array_equal(out.v, 3.0 * V)


def test_one_array_for_positions_and_velocities_is_stored_twice():
    frame = Scaling("SCALING")
    frame.same = True
    out = StateVectorEphemeris(STAMPS, R, V, frame=frame).transform_to(GCRF)
    assert not np.shares_memory(out.r, out.v)
    out.r[0, 0] = 1.0
    assert out.v[0, 0] == 2.0 * R[0, 0]


class Noting(Ellipsoid):
    """WGS84 that notes where its state vectors (arrays of their own) live, and
    may keep them."""

    keep = None

    def state_vector_from_geodetic_state(self, geo):
        r, v = (np.array(x) for x in super().state_vector_from_geodetic_state(geo))
        self.addresses = (r.ctypes.data, v.ctypes.data)
        if self.keep:
            self.kept = held(self.keep, r, v)
        return r, v


@pytest.mark.parametrize("keep", [None, "strongly", "weakly"])
def test_to_sv_stores_fresh_results_and_copies_held_ones(keep):
    ell = Noting(WGS84.a, WGS84.f)
    ell.keep = keep
    geo = StateVectorEphemeris(STAMPS, R, V, frame=TEME).to_geostate(ITRF, ell)
    sv = geo.to_sv()
    assert ((sv.r.ctypes.data, sv.v.ctypes.data) == ell.addresses) is not bool(keep)
    if keep:
        assert_independent(sv, ell.kept)
    want = WGS84.state_vector_from_geodetic_state(geo.to_numpy())
    np.testing.assert_array_equal(sv.r, want[0])
    np.testing.assert_array_equal(sv.v, want[1])
