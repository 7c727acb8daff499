"""Frames: registry, binding facts, and the transformations against ERFA and
Vallado's published example."""

import copy
import ctypes
import pickle

import erfa
import numpy as np
import pytest

from corvanthium.frames import frames as fr
from corvanthium.frames._frames_impl import gcrf_from_itrf, itrf_matrices
from corvanthium.frames.frames import ENU, GCRF, ITRF, TEME, Frame, UnknownFrameError
from corvanthium.mathtools.ellipsoid.ellipsoid import WGS72, WGS84
from corvanthium.time.time import Time

from support import capsule_get_name as _name
from support import capsule_get_pointer as _ptr

# Vallado, Fundamentals of Astrodynamics and Applications, Example 3-15:
# 2004-04-06 07:51:28.386009 UTC, dUT1 = -0.4399619 s, xp = -0.140682",
# yp = 0.333309"; GCRF by the IAU 2006/2000A CIO-based reduction.
VALLADO_EPOCH = "2004-04-06T07:51:28.386009"
VALLADO_DUT1 = -0.4399619
VALLADO_XP = -0.140682 * erfa.DAS2R
VALLADO_YP = 0.333309 * erfa.DAS2R
R_ITRF = np.array([[-1033.4793830, 7901.2952754, 6380.3565958]]) * 1e3
V_ITRF = np.array([[-3.225636520, -2.872451450, 5.531924446]]) * 1e3
R_GCRF = np.array([[5102.508958, 6123.011401, 6378.136928]]) * 1e3
V_GCRF = np.array([[-4.743220160, 0.790536487, 5.533755720]]) * 1e3
# The same satellite in TEME (Vallado et al., "Revisiting Spacetrack Report #3").
R_TEME = np.array([[5094.18016210, 6127.64465950, 6380.34453270]]) * 1e3
V_TEME = np.array([[-4.746131487, 0.785818041, 5.531931288]]) * 1e3


def utc_jd(epoch):
    ns = np.atleast_1d(Time(epoch).int64)
    days = ns // 86_400_000_000_000
    return days + 2440587.5, (ns - days * 86_400_000_000_000) / 86_400e9


# --- what importers bind -----------------------------------------------------


@pytest.mark.parametrize(
    "cls, size, vtable",
    [(Frame, 24, False), (fr._GCRF, 32, True), (fr._ITRF, 32, True), (fr._TEME, 32, True), (ENU, 88, True)],
)
def test_class_sizes_and_vtables(cls, size, vtable):
    assert cls.__basicsize__ == size
    assert cls.__module__ == "corvanthium.frames.frames"
    assert ("__pyx_vtable__" in cls.__dict__) == vtable
    if vtable:
        cap = cls.__dict__["__pyx_vtable__"]
        assert _name(cap) is None  # an unnamed capsule
        assert _ptr(cap, None)


@pytest.mark.parametrize("name", ["GCRF", "ITRF", "TEME"])
def test_c_variables_point_to_the_frame_objects(name):
    cap = fr.__pyx_capi__[name]
    sig = f"struct __pyx_obj_11corvanthium_6frames_6frames__{name} *".encode()
    assert _name(cap) == sig
    address = _ptr(cap, sig)
    assert ctypes.c_void_p.from_address(address).value == id(getattr(fr, name))


def test_full_dotted_type_names():
    assert str(fr._GCRF) == "<class 'corvanthium.frames.frames._GCRF'>"
    with pytest.raises(TypeError, match="corvanthium.mathtools.ellipsoid.ellipsoid.Ellipsoid"):
        ENU(0.0, 0.0, 0.0, "WGS84")


# --- registry -----------------------------------------------------------------


def test_registry_lookup():
    assert Frame["GCRF"] is GCRF and Frame["ITRF"] is ITRF and Frame["TEME"] is TEME
    assert [f.name for f in (GCRF, ITRF, TEME)] == ["GCRF", "ITRF", "TEME"]
    assert Frame.is_frame("TEME") and not Frame.is_frame("teme") and not Frame.is_frame("r")
    assert fr._GCRF() is GCRF
    assert isinstance(GCRF, Frame) and isinstance(ENU(0.0, 0.0), Frame)


def test_subscript_of_none_is_none():
    # "No frame" passes through the subscript that resolves frame arguments.
    assert Frame[None] is None
    assert not Frame.is_frame(None)


def test_unknown_name_is_value_and_attribute_error():
    with pytest.raises(UnknownFrameError, match="^No frame registered with name XYZ$") as info:
        Frame["XYZ"]
    assert isinstance(info.value, ValueError) and isinstance(info.value, AttributeError)
    assert UnknownFrameError.__module__ == "corvanthium.frames.frames"
    back = pickle.loads(pickle.dumps(info.value))
    assert type(back) is UnknownFrameError and str(back) == str(info.value)

    class Holder:
        """An attribute fallback that resolves frame names, as ephemerides do."""

        def __getattr__(self, item):
            return Frame[item]

    h = Holder()
    assert h.ITRF is ITRF
    assert not hasattr(h, "nothing")
    assert getattr(h, "nothing", 5) == 5
    assert copy.deepcopy(h) is not h


def test_register_a_user_frame():
    f = Frame("MYFRAME")
    assert Frame.register(f) is f
    assert Frame["MYFRAME"] is f and Frame.is_frame("MYFRAME")


def test_taken_names_keep_their_frame():
    with pytest.raises(ValueError, match="GCRF"):
        Frame.register(Frame("GCRF"))
    with pytest.raises(ValueError):
        Frame.register(ITRF, "TEME")
    assert Frame["GCRF"] is GCRF and Frame["TEME"] is TEME
    # The same object again, also under a second name, is harmless.
    assert Frame.register(GCRF) is GCRF and Frame.register(GCRF, "GCRF") is GCRF
    f = Frame("TAKEN_ONCE")
    assert Frame.register(f) is f and Frame.register(f) is f
    assert Frame.register(f, "TAKEN_TWICE") is f and Frame["TAKEN_TWICE"] is f
    with pytest.raises(ValueError):
        Frame.register(Frame("TAKEN_ONCE"))
    assert Frame["TAKEN_ONCE"] is f


def test_frames_copy_and_pickle_to_themselves():
    for f in (GCRF, ITRF, TEME):
        assert copy.deepcopy(f) is f
        assert pickle.loads(pickle.dumps(f)) is f
    e = ENU(0.3, -0.2, 50.0, WGS72)
    e2 = pickle.loads(pickle.dumps(e))
    assert (e2.lon, e2.lat, e2.alt, e2.ell) == (0.3, -0.2, 50.0, WGS72)


# --- transformations ---------------------------------------------------------


def test_itrf_to_gcrf_with_eop_reproduces_vallado():
    # The reduction the frames use, given the example's EOP, lands on the book.
    jd = utc_jd(VALLADO_EPOCH)
    mats = itrf_matrices(*jd, dut1=VALLADO_DUT1, xp=VALLADO_XP, yp=VALLADO_YP)
    r, v = gcrf_from_itrf(R_ITRF, V_ITRF, mats)
    np.testing.assert_allclose(r, R_GCRF, atol=0.5)
    np.testing.assert_allclose(v, V_GCRF, atol=1e-3)


def test_itrf_to_gcrf_without_eop_is_erfa_and_differs_by_ut1():
    t = Time(VALLADO_EPOCH)
    r, v = ITRF.transform_to(GCRF, t, R_ITRF, V_ITRF)
    # Independently: ERFA's complete celestial-to-terrestrial matrix with UT1 =
    # UTC and no polar motion.
    utc1, utc2 = utc_jd(VALLADO_EPOCH)
    tai1, tai2 = erfa.utctai(utc1, utc2)
    tt1, tt2 = erfa.taitt(tai1, tai2)
    c2t = erfa.c2t06a(tt1, tt2, utc1, utc2, 0.0, 0.0)[0]
    np.testing.assert_allclose(r[0], c2t.T @ R_ITRF[0], rtol=0, atol=1e-6)
    # The missing UT1-UTC turns the position by omega * dUT1 about the pole.
    diff = np.linalg.norm(r - R_GCRF)
    expected = 7.2921151467e-5 * abs(VALLADO_DUT1) * np.hypot(*R_ITRF[0, :2])
    assert abs(diff - expected) < 20.0  # the rest is polar motion (~15 m)
    assert np.linalg.norm(v - V_GCRF) < 0.5


def test_itrf_velocity_matches_finite_difference_of_positions():
    # v_GCRF = d/dt (C(t)^T r_ITRF(t)) with r_ITRF(t) = r + v t.
    t = Time(VALLADO_EPOCH)
    _, v = ITRF.transform_to(GCRF, t, R_ITRF, V_ITRF)
    h = 1.0
    rp, _ = ITRF.transform_to(GCRF, t + h, R_ITRF + h * V_ITRF, V_ITRF)
    rm, _ = ITRF.transform_to(GCRF, t - h, R_ITRF - h * V_ITRF, V_ITRF)
    np.testing.assert_allclose(v, (rp - rm) / (2 * h), atol=2e-3)


def test_teme_to_gcrf_reproduces_vallado():
    # TEME -> GCRF hardly depends on Earth orientation: GMST 1982 and the Earth
    # rotation angle turn together, so the missing UT1 - UTC cancels.
    r, v = TEME.transform_to(GCRF, Time(VALLADO_EPOCH), R_TEME, V_TEME)
    np.testing.assert_allclose(r, R_GCRF, atol=0.01)
    np.testing.assert_allclose(v, V_GCRF, atol=1e-5)


def test_teme_to_itrf_through_sidereal_time():
    # TEME -> PEF is a rotation by GMST 1982 about the pole, and the
    # pseudo-Earth-fixed frame is the ITRF without polar motion (up to the TIO
    # locator, some 1e-11 rad); the velocity gains the Earth-rotation term
    # (Vallado et al., "Revisiting Spacetrack Report #3", teme2ecef).
    t = Time(VALLADO_EPOCH)
    r, v = TEME.transform_to(ITRF, t, R_TEME, V_TEME)
    jd = utc_jd(VALLADO_EPOCH)
    rz = erfa.rz(erfa.gmst82(*jd)[0], np.eye(3))
    pef = rz @ R_TEME[0]
    omega = np.array([0.0, 0.0, 7.292115146706979e-5])
    np.testing.assert_allclose(r[0], pef, rtol=0, atol=1e-3)
    np.testing.assert_allclose(v[0], rz @ V_TEME[0] - np.cross(omega, pef), rtol=0, atol=1e-6)


def states(n, seed=1):
    rng = np.random.default_rng(seed)
    r = rng.normal(size=(n, 3)) * 7e6
    v = rng.normal(size=(n, 3)) * 7e3
    epoch = Time.range(start="1990-01-01", end="2030-06-01", n_points=n)
    return epoch, r, v


@pytest.mark.parametrize(
    "path",
    [("ITRF", "GCRF"), ("GCRF", "TEME"), ("TEME", "ITRF"), ("ITRF", "TEME", "GCRF", "ITRF")],
)
def test_round_trips(path):
    epoch, r0, v0 = states(7)
    r, v = r0, v0
    for a, b in zip(path, path[1:] + path[:1]):
        r, v = Frame[a].transform_to(Frame[b], epoch, r, v)
    np.testing.assert_allclose(r, r0, rtol=0, atol=1e-6)
    np.testing.assert_allclose(v, v0, rtol=0, atol=1e-9)


def test_rotation_preserves_norms_and_scalar_epoch_applies_to_all_rows():
    _, r, v = states(4)
    t = Time("2021-03-04T05:06:07")
    rg, vg = TEME.transform_to(GCRF, t, r, v)
    np.testing.assert_allclose(np.linalg.norm(rg, axis=1), np.linalg.norm(r, axis=1), rtol=1e-15)
    rows = [TEME.transform_to(GCRF, t, r[i : i + 1], v[i : i + 1])[0][0] for i in range(4)]
    np.testing.assert_allclose(rg, rows, rtol=0, atol=1e-9)


def test_transform_to_never_writes_its_inputs():
    epoch, r, v = states(5)
    r.flags.writeable = False
    v.flags.writeable = False
    keep = r.copy(), v.copy()
    for target in (GCRF, ITRF, None):
        ro, vo = TEME.transform_to(target, epoch, memoryview(r), v)
        assert ro.shape == vo.shape == (5, 3) and ro.dtype == np.float64
        assert ro.flags.writeable and not np.shares_memory(ro, r) and not np.shares_memory(vo, v)
    np.testing.assert_array_equal(r, keep[0])
    np.testing.assert_array_equal(v, keep[1])


def test_same_frame_and_none_give_copies():
    epoch, r, v = states(3)
    for target in (None, ITRF, "ITRF"):
        ro, vo = ITRF.transform_to(target, epoch, r, v)
        np.testing.assert_array_equal(ro, r)
        np.testing.assert_array_equal(vo, v)


@pytest.mark.parametrize(
    "r, v, epochs, error",
    [
        (np.zeros((3, 2)), np.zeros((3, 2)), 3, ValueError),
        (np.zeros((3, 3)), np.zeros((2, 3)), 3, ValueError),
        (np.zeros((3, 3)), np.zeros((3, 3)), 2, ValueError),
    ],
)
def test_bad_shapes(r, v, epochs, error):
    epoch = Time.range(start="2020-01-01", end="2020-01-02", n_points=epochs)
    with pytest.raises(error):
        ITRF.transform_to(GCRF, epoch, r, v)


def test_unknown_target_name_and_wrong_type():
    epoch, r, v = states(2)
    with pytest.raises(UnknownFrameError):
        ITRF.transform_to("NOPE", epoch, r, v)
    with pytest.raises(TypeError):
        ITRF.transform_to(3.0, epoch, r, v)


def test_method_names_name_the_class():
    with pytest.raises(TypeError, match=r"^Frame\.transform_to\(\) missing"):
        ITRF.transform_to(GCRF)


def test_empty_states_and_array_view_inputs():
    # Holders of no states transform nothing; strided buffer objects (what
    # ephemerides hand over: views over their own storage) are read as they are.
    empty = Time(np.array([], dtype="datetime64[ns]"))
    for target in (GCRF, TEME, ITRF):
        ro, vo = ITRF.transform_to(target, empty, np.zeros((0, 3)), np.zeros((0, 3)))
        assert ro.shape == vo.shape == (0, 3)
    epoch, r, v = states(4)
    wide = np.zeros((4, 6))
    wide[:, ::2] = r
    wide[:, 1::2] = v
    ro, vo = TEME.transform_to(GCRF, epoch, memoryview(wide[:, ::2]), memoryview(wide[:, 1::2]))
    want = TEME.transform_to(GCRF, epoch, r, v)
    np.testing.assert_array_equal(ro, want[0])
    np.testing.assert_array_equal(vo, want[1])


def test_c_method_goes_through_the_python_method():
    # The vtable's transform_to slot: call it as an importer would.
    proto = ctypes.PYFUNCTYPE(
        ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object
    )
    table = _ptr(fr._ITRF.__dict__["__pyx_vtable__"], None)
    fn = proto(ctypes.c_void_p.from_address(table).value)
    epoch, r, v = states(2)
    got = fn(ITRF, GCRF, epoch, r, v)
    want = ITRF.transform_to(GCRF, epoch, r, v)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


# --- ENU ----------------------------------------------------------------------


def test_enu_origin_and_axes_against_erfa():
    lon, lat, alt = 0.4, 0.7, 250.0
    e = ENU(lon, lat, alt)
    np.testing.assert_allclose(e.origin, erfa.gd2gc(1, lon, lat, alt), atol=1e-6)
    t = Time("2020-01-01")
    # 1 km straight up along the normal is the geodetic point 1 km higher.
    r, v = e.transform_to(ITRF, t, [[0.0, 0.0, 1000.0]], [[0.0, 0.0, 0.0]])
    np.testing.assert_allclose(r[0], erfa.gd2gc(1, lon, lat, alt + 1000.0), atol=1e-6)
    np.testing.assert_array_equal(v, np.zeros((1, 3)))
    # East points along increasing longitude, north along increasing latitude.
    r_e, _ = e.transform_to(ITRF, t, [[1.0, 0.0, 0.0]], [[0.0, 0.0, 0.0]])
    r_n, _ = e.transform_to(ITRF, t, [[0.0, 1.0, 0.0]], [[0.0, 0.0, 0.0]])
    d_lon = erfa.gd2gc(1, lon + 1e-7, lat, alt) - e.origin
    d_lat = erfa.gd2gc(1, lon, lat + 1e-7, alt) - e.origin
    assert np.dot(r_e[0] - e.origin, d_lon / np.linalg.norm(d_lon)) == pytest.approx(1.0, abs=1e-6)
    assert np.dot(r_n[0] - e.origin, d_lat / np.linalg.norm(d_lat)) == pytest.approx(1.0, abs=1e-6)


def test_enu_round_trip_through_gcrf():
    e = ENU(-1.2, -0.3, 10.0, WGS84)
    epoch, r, v = states(4)
    rg, vg = e.transform_to(GCRF, epoch, r, v)
    rb, vb = GCRF.transform_to(e, epoch, rg, vg)
    np.testing.assert_allclose(rb, r, atol=1e-6)
    np.testing.assert_allclose(vb, v, atol=1e-9)


def test_rotation_matrix_agrees_with_transform():
    from corvanthium.frames.rotations import rot_GCRF_from_ITRF

    epoch, r, v = states(3)
    m = rot_GCRF_from_ITRF(epoch)
    assert m.shape == (3, 3, 3)
    rg, _ = ITRF.transform_to(GCRF, epoch, r, v)
    np.testing.assert_allclose(np.einsum("nij,nj->ni", m, r), rg, atol=1e-6)
    np.testing.assert_allclose(m @ m.transpose(0, 2, 1), np.broadcast_to(np.eye(3), (3, 3, 3)), atol=1e-15)
    assert rot_GCRF_from_ITRF(epoch[1]).shape == (3, 3)


@pytest.mark.parametrize("flags", [["-W", "error"], ["-O", "-W", "error"]])
def test_fresh_load_in_any_order(flags):
    import subprocess
    import sys

    code = (
        "import corvanthium.frames.frames as f, corvanthium.units.units as u, corvanthium.time.time as t;"
        "import corvanthium.mathtools.ellipsoid.ellipsoid as e;"
        "assert f.ENU(0.1, 0.2).ell is e.WGS84 and f.Frame['TEME'] is f.TEME and u.km == 1000.0"
    )
    subprocess.run([sys.executable, *flags, "-c", code], check=True)
