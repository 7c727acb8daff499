"""Ellipsoids: binding facts, geodetic conversions against ERFA, rates against
finite differences, and the C method table."""

import copy
import ctypes
import pickle

import erfa
import numpy as np
import pytest

from corvanthium.datamodel import GeoState_dt
from corvanthium.mathtools.ellipsoid import ellipsoid as el
from corvanthium.mathtools.ellipsoid.ellipsoid import GRS80, WGS72, WGS84, Ellipsoid

from support import capsule_get_name as _name
from support import capsule_get_pointer as _ptr

SIG = b"struct __pyx_obj_11corvanthium_9mathtools_9ellipsoid_9ellipsoid_Ellipsoid *"
ERFA_ID = {"WGS84": 1, "GRS80": 2, "WGS72": 3}


def test_layout_and_vtable():
    assert Ellipsoid.__basicsize__ == 48
    assert Ellipsoid.__module__ == "corvanthium.mathtools.ellipsoid.ellipsoid"
    cap = Ellipsoid.__dict__["__pyx_vtable__"]
    assert _name(cap) is None and _ptr(cap, None)


@pytest.mark.parametrize("name", ["GRS80", "WGS72", "WGS84"])
def test_c_variables_and_parameters(name):
    cap = el.__pyx_capi__[name]
    assert _name(cap) == SIG
    e = getattr(el, name)
    assert ctypes.c_void_p.from_address(_ptr(cap, SIG)).value == id(e)
    a, f = erfa.eform(ERFA_ID[name])
    assert (e.a, e.f) == (a, f)
    assert e.b == pytest.approx(a * (1 - f), rel=1e-15)
    assert repr(e) == name


def points(n=50, seed=3):
    rng = np.random.default_rng(seed)
    lon = rng.uniform(-np.pi, np.pi, n)
    lat = rng.uniform(-np.pi / 2 + 1e-3, np.pi / 2 - 1e-3, n)
    alt = rng.uniform(-5e3, 4e7, n)
    return lon, lat, alt


@pytest.mark.parametrize("name", ["GRS80", "WGS72", "WGS84"])
def test_positions_against_erfa_gd2gc(name):
    e = getattr(el, name)
    lon, lat, alt = points()
    geo = np.zeros(lon.size, dtype=GeoState_dt)
    geo["lon"], geo["lat"], geo["alt"] = lon, lat, alt
    r, v = e.state_vector_from_geodetic_state(geo)
    np.testing.assert_allclose(r, erfa.gd2gc(ERFA_ID[name], lon, lat, alt), rtol=0, atol=1e-6)
    np.testing.assert_array_equal(v, np.zeros_like(r))
    back = e.geodetic_state_from_state_vector(r, v)
    assert back.dtype == GeoState_dt
    # gc2gde is good to about a millimetre at 40000 km.
    np.testing.assert_allclose(back["lon"], lon, atol=1e-13)
    np.testing.assert_allclose((back["lat"] - lat) * np.linalg.norm(r, axis=1), 0.0, atol=2e-3)
    np.testing.assert_allclose(back["alt"], alt, atol=2e-3)


def test_rates_match_finite_differences():
    lon, lat, alt = points(20, seed=5)
    rng = np.random.default_rng(6)
    geo = np.zeros(lon.size, dtype=GeoState_dt)
    geo["lon"], geo["lat"], geo["alt"] = lon, lat, alt
    geo["lon_dot"], geo["lat_dot"] = rng.normal(size=(2, lon.size)) * 1e-3
    geo["alt_dot"] = rng.normal(size=lon.size) * 100.0
    r, v = WGS84.state_vector_from_geodetic_state(geo)
    h = 1e-3
    rp = erfa.gd2gc(1, lon + h * geo["lon_dot"], lat + h * geo["lat_dot"], alt + h * geo["alt_dot"])
    rm = erfa.gd2gc(1, lon - h * geo["lon_dot"], lat - h * geo["lat_dot"], alt - h * geo["alt_dot"])
    np.testing.assert_allclose(v, (rp - rm) / (2 * h), atol=1e-5)
    back = WGS84.geodetic_state_from_state_vector(r, v)
    for field, tol in zip(GeoState_dt.names, (1e-12, 1e-10, 2e-3, 1e-12, 1e-12, 1e-5)):
        np.testing.assert_allclose(back[field], geo[field], rtol=0, atol=tol)


def test_single_vector_and_inputs_untouched():
    r = np.array([6378137.0 + 1000.0, 0.0, 0.0])
    v = np.array([0.0, 10.0, 0.0])
    keep = r.copy()
    g = WGS84.geodetic_state_from_state_vector(r, v)
    assert g.shape == (1,)
    assert g["alt"][0] == pytest.approx(1000.0, abs=1e-6)
    assert g["lon_dot"][0] == pytest.approx(10.0 / (6378137.0 + 1000.0), rel=1e-12)
    np.testing.assert_array_equal(r, keep)


def test_records_of_any_shape_give_one_row_each():
    geo = np.zeros((2, 3), dtype=GeoState_dt)
    geo["lon"] = np.arange(6).reshape(2, 3) * 0.1
    geo["lon_dot"] = 1e-3
    r, v = WGS84.state_vector_from_geodetic_state(geo)
    assert r.shape == v.shape == (6, 3)
    flat_r, flat_v = WGS84.state_vector_from_geodetic_state(geo.reshape(-1))
    np.testing.assert_array_equal(r, flat_r)
    np.testing.assert_array_equal(v, flat_v)
    r1, v1 = WGS84.state_vector_from_geodetic_state(geo[0, 1])  # one record
    np.testing.assert_array_equal(r1, flat_r[1:2])
    np.testing.assert_array_equal(v1, flat_v[1:2])


def test_method_names_name_the_class():
    with pytest.raises(TypeError, match=r"^Ellipsoid\.geodetic_state_from_state_vector\(\) missing"):
        WGS84.geodetic_state_from_state_vector()


def vtable_functions():
    table = _ptr(Ellipsoid.__dict__["__pyx_vtable__"], None)
    vec = ctypes.c_double * 3
    proto = ctypes.CFUNCTYPE(None, ctypes.py_object, ctypes.POINTER(vec), ctypes.POINTER(vec))
    slots = (ctypes.c_void_p * 2).from_address(table)
    return proto(slots[0]), proto(slots[1]), vec


@pytest.mark.parametrize("name", ["GRS80", "WGS72", "WGS84"])
def test_c_methods_against_erfa(name):
    geodetic, cartesian, vec = vtable_functions()
    e = getattr(el, name)
    lon, lat, alt = points(200, seed=9)
    # Include points deep inside the Earth and on the axis.
    lon = np.r_[lon, 0.3, 1.0, 0.0]
    lat = np.r_[lat, 0.2, np.pi / 2, -np.pi / 2]
    alt = np.r_[alt, -6.3e6, 100.0, 5e3]
    for lo, la, h in zip(lon, lat, alt):
        out = vec()
        cartesian(e, vec(lo, la, h), out)
        want = erfa.gd2gce(e.a, e.f, lo, la, h)
        np.testing.assert_allclose(list(out), want, rtol=0, atol=1e-6)
        g = vec()
        geodetic(e, vec(*want), g)
        # Angles compared as arcs at the point's distance: near the centre the
        # latitude is ill-conditioned and only the position is meaningful.
        # The conversion is gc2gde's, good to about a millimetre at 40000 km.
        # Deep inside, several ellipsoid normals pass through a point and the
        # one Halley step is far from converged: there only the agreement with
        # gc2gde holds (test below).
        dist = np.linalg.norm(want)
        if abs(abs(la) - np.pi / 2) > 1e-9:
            assert abs(g[0] - lo) * dist < 1e-6
        if h > -6e6:
            assert abs(g[1] - la) * dist < 2e-3 and abs(g[2] - h) < 2e-3
            np.testing.assert_allclose(erfa.gd2gce(e.a, e.f, *g), want, rtol=0, atol=2e-3)


@pytest.mark.parametrize("a, f", [(0.0, 0.003), (-1.0, 0.003), (6e6, 1.0), (6e6, -0.1), (float("nan"), 0.0)])
def test_invalid_parameters_refused(a, f):
    with pytest.raises(ValueError):
        Ellipsoid(a, f)


def test_user_ellipsoid_copy_and_pickle():
    sphere = Ellipsoid(6371000.0, 0.0)
    assert sphere.b == 6371000.0
    g = sphere.geodetic_state_from_state_vector([[0.0, 0.0, 6372000.0]], [[0.0, 0.0, 0.0]])
    assert g["lat"][0] == pytest.approx(np.pi / 2) and g["alt"][0] == pytest.approx(1000.0)
    assert pickle.loads(pickle.dumps(sphere)) == sphere
    assert copy.deepcopy(WGS84) is WGS84
    assert WGS84 != GRS80 and WGS84 != WGS72


def near_centre_and_axis(n=300, seed=12):
    """Positions within 40 km of the centre, near and on the polar axis, and far out."""
    rng = np.random.default_rng(seed)
    inner = rng.normal(size=(n, 3)) * rng.uniform(1.0, 4e4, (n, 1))
    outer = rng.normal(size=(n, 3)) * rng.uniform(6e6, 5e7, (n, 1))
    axis = np.array([[0.0, 0.0, 7e6], [0.0, 0.0, -1.0], [1e-10, 0.0, 6.4e6], [0.0, 1e-3, -6.3e6], [0.0, 0.0, 0.0]])
    return np.vstack([inner, outer, axis])


@pytest.mark.parametrize("name", ["GRS80", "WGS72", "WGS84"])
def test_c_geodetic_agrees_with_gc2gde_everywhere(name):
    geodetic, _, vec = vtable_functions()
    e = getattr(el, name)
    r = near_centre_and_axis()
    lon, lat, alt = erfa.gc2gde(e.a, e.f, r)
    got = np.empty_like(r)
    for k, row in enumerate(r):
        out = vec()
        geodetic(e, vec(*row), out)
        got[k] = list(out)
    np.testing.assert_allclose(got[:, 0], lon, rtol=0, atol=1e-14)
    np.testing.assert_allclose(got[:, 1], lat, rtol=0, atol=1e-12)
    np.testing.assert_allclose(got[:, 2], alt, rtol=1e-14, atol=1e-7)


@pytest.mark.parametrize(
    "row", [[np.nan, 1e6, 1e6], [1e6, np.nan, 1e6], [1e6, 1e6, np.nan], [np.inf, 0.0, 0.0], [0.0, 0.0, -np.inf]]
)
def test_non_finite_positions_give_nan(row):
    geodetic, _, vec = vtable_functions()
    out = vec(1.0, 1.0, 1.0)
    geodetic(WGS84, vec(*row), out)
    assert np.isnan(list(out)).all()
    r = np.array([[7e6, 0.0, 0.0], row])
    for v in (np.ones((2, 3)), np.array([[1.0, 1.0, 1.0], [1.0, np.nan, 1.0]])):
        g = WGS84.geodetic_state_from_state_vector(r, v)
        assert all(np.isnan(g[name][1]) for name in GeoState_dt.names)
        assert all(np.isfinite(g[name][0]) for name in GeoState_dt.names)


def test_non_finite_velocity_gives_nan_row():
    g = WGS84.geodetic_state_from_state_vector([[7e6, 0.0, 0.0]] * 2, [[1.0, 2.0, 3.0], [np.inf, 0.0, 0.0]])
    assert np.isfinite(g[0].tolist()).all() and np.isnan(g[1].tolist()).all()


def test_longitude_rate_on_the_polar_axis_is_nan():
    r = np.array([[0.0, 0.0, 7e6], [0.0, 0.0, -6.4e6], [1e-10, 0.0, 6.5e6], [1.0, 0.0, 7e6]])
    v = np.array([[100.0, 50.0, 3.0]] * 4)
    g = WGS84.geodetic_state_from_state_vector(r, v)
    assert np.isnan(g["lon_dot"][:3]).all() and np.isfinite(g["lon_dot"][3])
    for name in ("lon", "lat", "alt", "lat_dot", "alt_dot"):
        assert np.isfinite(g[name]).all()
    np.testing.assert_allclose(g["alt_dot"][:3], [3.0, -3.0, 3.0])
    assert "NaN" in Ellipsoid.geodetic_state_from_state_vector.__doc__
