"""StateVectorEphemeris conversions: frame changes (also through a frame's name
read as an attribute), elements, geodetic states, concatenation, interpolation."""

import copy

import numpy as np
import pytest
from scipy.interpolate import CubicSpline

from corvanthium.constants import EARTH_GM, EARTH_Re
from corvanthium.datamodel import COE_dt
from corvanthium.frames.frames import GCRF, ITRF, TEME, UnknownFrameError
from corvanthium.mathtools.ellipsoid.ellipsoid import WGS72, WGS84
from corvanthium.state.coe import coe_from_sv
from corvanthium.state.ephemeris import COEEphemeris, GeoStateEphemeris, StateVectorEphemeris
from corvanthium.time.time import Time

N = 12
STEP = 60.0  # s
T0 = np.datetime64("2024-03-01T06:00:00", "ns")
STAMPS = T0 + (np.arange(N) * STEP * 1e9).astype("timedelta64[ns]")


def orbit(times, a=7.0e6, inc=0.9, GM=EARTH_GM):
    """Circular orbit of radius a and inclination inc at offsets `times` [s]."""
    n = np.sqrt(GM / a**3)
    u = n * np.asarray(times)
    ci, si = np.cos(inc), np.sin(inc)
    r = a * np.stack([np.cos(u), np.sin(u) * ci, np.sin(u) * si], axis=1)
    v = a * n * np.stack([-np.sin(u), np.cos(u) * ci, np.cos(u) * si], axis=1)
    return r, v


R, V = orbit(np.arange(N) * STEP)
MASS = np.linspace(500.0, 490.0, N)


@pytest.fixture
def eph():
    return StateVectorEphemeris(STAMPS, R, V, mass=MASS)


# ---------------------------------------------------------------------------
# Frame changes


def test_gcrf_itrf_gcrf_round_trip_keeps_states_masses_and_epochs(eph):
    itrf = eph.transform_to(ITRF)
    assert type(itrf) is StateVectorEphemeris and itrf.frame is ITRF
    r_ref, v_ref = GCRF.transform_to(ITRF, eph.epoch, R, V)  # the frame transformation called directly
    np.testing.assert_allclose(itrf.r, r_ref, rtol=0, atol=1e-9)
    np.testing.assert_allclose(itrf.v, v_ref, rtol=0, atol=1e-12)
    assert np.abs(itrf.r - R).max() > 1e5  # really rotated
    back = itrf.transform_to(GCRF)
    assert back.frame is GCRF
    np.testing.assert_allclose(back.r, R, rtol=0, atol=1e-6)
    np.testing.assert_allclose(back.v, V, rtol=0, atol=1e-9)
    np.testing.assert_array_equal(back.mass, MASS)
    np.testing.assert_array_equal(back.epoch.int64, eph.epoch.int64)
    np.testing.assert_array_equal(eph.r, R)  # the source is unchanged


def test_transform_to_own_frame_is_an_independent_copy(eph):
    same = eph.transform_to(eph.frame)
    assert same is not eph and same.frame is GCRF
    same.r[0, 0] = 0.0
    same.mass[0] = 0.0
    assert eph.r[0, 0] == R[0, 0] and eph.mass[0] == MASS[0]


def test_transform_to_none_keeps_the_states(eph):
    # None is "no frame": the frame's transformation returns the states as they are.
    out = eph.transform_to(None)
    assert out.frame is None
    np.testing.assert_array_equal(out.r, R)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda e: e.transform_to("ITRF"), "Argument 'frame' has incorrect type (expected "
                                             "corvanthium.frames.frames.Frame, got str)"),
        (lambda e: e.to_coe(frame="ITRF"), "Argument 'frame' has incorrect type (expected "
                                             "corvanthium.frames.frames.Frame, got str)"),
        (lambda e: e.to_geostate(frame=None), "Argument 'frame' has incorrect type (expected "
                                                "corvanthium.frames.frames.Frame, got NoneType)"),
        (lambda e: e.to_geostate(ell=None), "Argument 'ell' has incorrect type (expected "
                                              "corvanthium.mathtools.ellipsoid.ellipsoid.Ellipsoid, got NoneType)"),
        (lambda e: e.interpolate(None), "Argument 'time' has incorrect type (expected "
                                          "corvanthium.time.time.Time, got NoneType)"),
        (lambda e: e.interpolate(STAMPS), "Argument 'time' has incorrect type (expected "
                                            "corvanthium.time.time.Time, got numpy.ndarray)"),
        (lambda e: StateVectorEphemeris.concatenate(e, 3),
         "Cannot convert int to corvanthium.state.ephemeris.StateVectorEphemeris"),
        (lambda e: StateVectorEphemeris.concatenate(e, frame="GCRF"),
         "Argument 'frame' has incorrect type (expected corvanthium.frames.frames.Frame, got str)"),
        (lambda e: StateVectorEphemeris.concatenate(), "concatenate() needs at least one StateVectorEphemeris"),
    ],
)
def test_argument_types_are_refused(eph, call, error):
    with pytest.raises(TypeError) as info:
        call(eph)
    assert str(info.value) == error


@pytest.mark.parametrize(
    "result, message",
    [
        ((np.zeros((N, 3)),), "need more than 1 value to unpack"),
        ((np.zeros((N, 3)),) * 3, "too many values to unpack (expected 2)"),
        ((np.zeros((N, 3), dtype=np.float32), np.zeros((N, 3))), "Buffer dtype mismatch"),
        ((np.zeros(N), np.zeros((N, 3))), "Buffer has wrong number of dimensions"),
    ],
)
def test_transformation_results_that_are_not_two_arrays_are_refused(eph, monkeypatch, result, message):
    # The frame's transformation is looked up on the frame object at each call.
    import corvanthium.frames.frames as frames

    monkeypatch.setattr(frames.Frame, "transform_to", lambda self, target, epoch, r, v: result)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        eph.transform_to(ITRF)


def test_transformation_receives_views_of_the_own_storage(eph, monkeypatch):
    import corvanthium.frames.frames as frames

    seen = {}

    def spy(self, target, epoch, r, v):
        seen.update(frame=self, target=target, epoch=epoch, r=np.asarray(r), v=np.asarray(v))
        return np.asarray(r) * 2.0, np.asarray(v) * 3.0

    monkeypatch.setattr(frames.Frame, "transform_to", spy)
    out = eph.transform_to(ITRF)
    assert seen["frame"] is GCRF and seen["target"] is ITRF and seen["epoch"] is eph.epoch
    assert np.shares_memory(seen["r"], eph.r) and np.shares_memory(seen["v"], eph.v)
    np.testing.assert_array_equal(out.r, 2.0 * R)
    np.testing.assert_array_equal(out.v, 3.0 * V)
    assert not np.shares_memory(out.r, eph.r)


# ---------------------------------------------------------------------------
# Attribute fallback


def test_frame_names_read_as_attributes_transform(eph):
    for name, frame in (("ITRF", ITRF), ("TEME", TEME), ("GCRF", GCRF)):
        out = getattr(eph, name)
        assert out.frame is frame
        np.testing.assert_allclose(out.r, eph.transform_to(frame).r, rtol=0, atol=1e-9)


def test_unknown_attributes_raise_the_frames_error_that_is_also_an_attribute_error(eph):
    with pytest.raises(UnknownFrameError) as info:
        eph.no_such_thing
    assert isinstance(info.value, ValueError) and isinstance(info.value, AttributeError)
    assert str(info.value) == "No frame registered with name no_such_thing"
    assert not hasattr(eph, "no_such_thing")
    assert getattr(eph, "no_such_thing", 42) == 42
    # Existing attributes never reach the fallback.
    assert eph.size == N and eph.r.shape == (N, 3)


def test_deepcopy_meets_the_pickling_refusal_not_the_fallback(eph):
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        copy.deepcopy(eph)


class MyStr(str):
    pass


def test_getattr_method_takes_exactly_a_str(eph):
    assert eph.__getattr__("ITRF").frame is ITRF
    for bad, got in ((3, "int"), (MyStr("ITRF"), "MyStr")):
        with pytest.raises(TypeError, match=f"Argument 'item' has incorrect type \\(expected str, got {got}\\)"):
            eph.__getattr__(bad)
    with pytest.raises(TypeError):
        eph.__getattr__()
    assert StateVectorEphemeris.__getattr__.__doc__.startswith(
        "StateVectorEphemeris.__getattr__(self, str item: str) -> StateVector")


class Tracing(StateVectorEphemeris):
    """Records the transformations asked of it (hooks are looked up by name)."""

    def __init__(self, *args, **kwargs):
        self.asked = []

    def transform_to(self, frame):
        self.asked.append(frame)
        return StateVectorEphemeris.transform_to(self, frame)


def test_fallback_and_conversions_use_a_subclass_transform_to():
    eph = Tracing(STAMPS, R, V)
    eph.ITRF
    eph.to_coe()
    StateVectorEphemeris.concatenate(eph, frame=TEME)
    assert eph.asked == [ITRF, GCRF, TEME]


@pytest.mark.parametrize("where", ["instance", "class", "subclass"])
@pytest.mark.parametrize("name", ["transform_to", "copy"])
def test_conversions_in_the_own_frame_call_a_replaced_hook(name, where, monkeypatch):
    """States already in the asked frame are read in place only while neither
    hook is replaced: on the instance, on the class, or by a subclass."""
    calls = []
    original = getattr(StateVectorEphemeris, name)

    def hook(self, *args):
        calls.append(name)
        return original(self, *args)

    cls = type("Sub", (StateVectorEphemeris,), {name: hook}) if where == "subclass" else StateVectorEphemeris
    eph = cls(STAMPS, R, V, mass=MASS)
    if where == "instance":
        setattr(eph, name, hook.__get__(eph))
    if where == "class":
        monkeypatch.setattr(StateVectorEphemeris, name, hook)
    np.testing.assert_array_equal(eph.to_coe().to_numpy(), coe_from_sv(R, V))
    assert calls == [name]
    calls.clear()
    eph.to_geostate(GCRF)
    assert calls == [name]


def test_records_read_a_replaced_element_property():
    class Sub(COEEphemeris):
        ecc = property(lambda self: np.full(self.size, 0.25))

    eph = StateVectorEphemeris(STAMPS, R, V)
    coe = Sub(STAMPS, **{k: eph.to_coe().to_numpy()[k] for k in COE_dt.names})
    records = coe.to_numpy()
    np.testing.assert_array_equal(records["ecc"], 0.25)
    np.testing.assert_array_equal(records["sma"], eph.to_coe().sma)


# ---------------------------------------------------------------------------
# Elements


def test_to_coe_matches_the_element_conversion_and_keeps_masses(eph):
    coe = eph.to_coe()
    assert type(coe) is COEEphemeris and coe.frame is GCRF
    assert coe.GM == EARTH_GM and coe.Re == EARTH_Re
    ref = coe_from_sv(R, V)
    for name in ref.dtype.names:
        np.testing.assert_array_equal(getattr(coe, name), ref[name])
    np.testing.assert_array_equal(coe.mass, MASS)
    np.testing.assert_allclose(coe.sma, 7.0e6, rtol=1e-9)
    np.testing.assert_allclose(coe.inc, 0.9, rtol=1e-12)


def test_to_coe_keeps_no_array_that_someone_else_holds(eph, monkeypatch):
    """The elements stay the result's own when the conversion's records are
    kept elsewhere, or when a replaced resolution sees the values passed."""
    import corvanthium.state.ephemeris as module

    kept = []

    def keeping(r, v, GM):
        kept.append(coe_from_sv(r, v, GM))
        return kept[-1]

    def spy(self, **kwargs):
        kept.extend(kwargs.values())
        resolve(self, **kwargs)

    resolve = COEEphemeris._resolve_parameters
    expected = coe_from_sv(R, V)
    with monkeypatch.context() as m:
        m.setattr(module, "coe_from_sv", keeping)
        first = eph.to_coe()
    with monkeypatch.context() as m:
        m.setattr(COEEphemeris, "_resolve_parameters", spy)
        second = eph.to_coe()
    assert len(kept) == 1 + len(COE_dt.names)
    for k in kept:
        np.asarray(k)[...] = 0
    for coe in (first, second, eph.to_coe()):
        np.testing.assert_array_equal(coe.to_numpy(), expected)


def test_to_coe_with_another_gm_computes_with_it_and_round_trips():
    gm = 4.282837e13  # Mars
    r, v = orbit(np.arange(N) * STEP, a=4.0e6, GM=gm)
    eph = StateVectorEphemeris(STAMPS, r, v, mass=500.0)
    coe = eph.to_coe(gm, 3.3962e6)
    assert coe.GM == gm and coe.Re == 3.3962e6
    # A circular orbit stays circular only with its own GM.
    np.testing.assert_allclose(coe.ecc, 0.0, atol=1e-9)
    np.testing.assert_allclose(coe.sma, 4.0e6, rtol=1e-9)
    np.testing.assert_array_equal(coe.mass, 500.0)
    back = coe.to_sv()
    np.testing.assert_allclose(back.r, r, rtol=0, atol=1e-6)
    np.testing.assert_allclose(back.v, v, rtol=0, atol=1e-9)
    np.testing.assert_array_equal(back.mass, 500.0)


def test_to_coe_in_another_frame_and_its_defaults(eph):
    # TEME, treated as quasi-inertial, keeps its own elements (an Earth-fixed
    # frame gives elements in GCRF: see below).
    coe = eph.to_coe(frame=TEME)
    assert coe.frame is TEME
    teme = eph.transform_to(TEME)
    np.testing.assert_array_equal(coe.sma, coe_from_sv(teme.r, teme.v)["sma"])
    assert StateVectorEphemeris.to_coe.__defaults__ == (EARTH_GM, EARTH_Re, GCRF)
    assert StateVectorEphemeris.to_coe.__defaults__[2] is GCRF


# ---------------------------------------------------------------------------
# Geodetic states


def test_to_geostate_matches_the_ellipsoid_conversion_and_keeps_masses(eph):
    geo = eph.to_geostate()
    assert type(geo) is GeoStateEphemeris and geo.frame is ITRF and geo.ell is WGS84
    itrf = eph.transform_to(ITRF)
    ref = WGS84.geodetic_state_from_state_vector(itrf.r, itrf.v)
    for name in ("lon", "lat", "alt", "lon_dot", "lat_dot", "alt_dot"):
        np.testing.assert_array_equal(getattr(geo, name), ref[name])
    np.testing.assert_array_equal(geo.mass, MASS)
    other = eph.to_geostate(frame=GCRF, ell=WGS72)
    assert other.frame is GCRF and other.ell is WGS72
    assert StateVectorEphemeris.to_geostate.__defaults__ == (ITRF, WGS84)


# ---------------------------------------------------------------------------
# Concatenation


def test_concatenate_keeps_argument_order_in_the_first_frame(eph):
    earlier = StateVectorEphemeris(STAMPS[:4] - np.timedelta64(1, "h"), R[:4], V[:4], frame=ITRF, mass=7.0)
    joined = StateVectorEphemeris.concatenate(eph, earlier)
    assert type(joined) is StateVectorEphemeris and joined.size == N + 4 and joined.frame is GCRF
    np.testing.assert_array_equal(joined.epoch.int64[:N], eph.epoch.int64)
    np.testing.assert_array_equal(joined.epoch.int64[N:], earlier.epoch.int64)  # not sorted
    np.testing.assert_array_equal(joined.r[:N], R)
    np.testing.assert_allclose(joined.r[N:], earlier.transform_to(GCRF).r, rtol=0, atol=1e-9)
    np.testing.assert_array_equal(joined.mass, np.concatenate([MASS, np.full(4, 7.0)]))


def test_concatenate_with_a_frame_transforms_every_argument(eph):
    joined = eph.concatenate(eph[:3], eph[3:], frame=ITRF)  # a class method, also through an instance
    assert joined.frame is ITRF
    np.testing.assert_allclose(joined.r, eph.transform_to(ITRF).r, rtol=0, atol=1e-9)
    single = Tracing.concatenate(eph)
    assert type(single) is StateVectorEphemeris and single.r is not eph.r
    np.testing.assert_array_equal(single.r, R)
    assert StateVectorEphemeris.concatenate.__kwdefaults__ == {"frame": None}


# ---------------------------------------------------------------------------
# Interpolation


def test_interpolate_matches_scipy_cubic_spline_inside_and_beyond_the_span(eph):
    offsets = np.array([0.0, 10.0, 95.5, 301.0, 659.0, 660.0, 700.0, 900.0])  # the last three beyond the end
    target = Time(T0 + (offsets * 1e9).astype("timedelta64[ns]"))
    out = eph.interpolate(target)
    x = np.arange(N) * STEP
    np.testing.assert_allclose(out.r, CubicSpline(x, R)(offsets), rtol=1e-13, atol=1e-6)
    np.testing.assert_allclose(out.v, CubicSpline(x, V)(offsets), rtol=1e-13, atol=1e-9)
    np.testing.assert_allclose(out.mass, CubicSpline(x, MASS)(offsets), rtol=1e-13)
    np.testing.assert_array_equal(out.epoch.int64, target.int64)
    assert out.frame is eph.frame
    # The spline follows the orbit it samples closely.
    r_true, _ = orbit(offsets[:5])
    assert np.abs(out.r[:5] - r_true).max() < 5.0


def test_interpolate_at_the_source_epochs_reproduces_the_states(eph):
    out = eph.interpolate(eph.epoch)
    np.testing.assert_allclose(out.r, R, rtol=0, atol=1e-6)
    np.testing.assert_allclose(out.v, V, rtol=0, atol=1e-9)


def test_one_nan_mass_makes_every_interpolated_mass_nan():
    mass = MASS.copy()
    mass[5] = np.nan
    out = StateVectorEphemeris(STAMPS, R, V, mass=mass).interpolate(Time(STAMPS[:3]))
    assert np.isnan(out.mass).all() and out.size == 3


def test_interpolate_needs_increasing_epochs():
    eph = StateVectorEphemeris(STAMPS[::-1], R, V)
    with pytest.raises(ValueError):
        eph.interpolate(Time(STAMPS[:2]))


def test_conversions_under_python_O(run_py):
    # Without assertions the shapes are still checked and the conversions run.
    proc = run_py(
        """
        import numpy as np
        from corvanthium.frames.frames import ITRF
        from corvanthium.state.ephemeris import StateVectorEphemeris
        t = np.datetime64("2024-01-01", "ns") + np.arange(4) * np.timedelta64(60, "s")
        r = np.array([[7e6, 0, 0], [7e6, 4e5, 0], [6.9e6, 8e5, 1e3], [6.8e6, 1.2e6, 2e3]])
        v = np.array([[0, 7.5e3, 0], [-4e2, 7.5e3, 0], [-8e2, 7.4e3, 1], [-1.2e3, 7.3e3, 2]])
        assert False, "runs without assertions"
        e = StateVectorEphemeris(t, r, v, mass=np.arange(4.0))
        print(e.ITRF.size, e.to_coe(2e14).mass.tolist(), e.interpolate(e.epoch).size,
              StateVectorEphemeris.concatenate(e, e).size)
        try:
            StateVectorEphemeris(t, r, v, mass=np.arange(3.0))
        except ValueError as exc:
            print("refused:", exc)
        """,
        flags=("-O",),
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "4 [0.0, 1.0, 2.0, 3.0] 4 8"
    assert lines[1].startswith("refused: mass needs one value per epoch")


@pytest.mark.parametrize("frame_name", ["ITRF", "ENU"])
def test_elements_asked_for_in_an_earth_fixed_frame_are_in_gcrf(frame_name):
    from corvanthium.frames.frames import ENU

    frame = ITRF if frame_name == "ITRF" else ENU(0.4, 0.7, 120.0)
    t = Time("2024-03-20T03:06:00") + np.arange(0.0, 600.0, 60.0)
    r = np.array([[6778137.0, 1000.0 * k, 0.0] for k in range(10)])
    v = np.tile([0.0, 5000.0, 5850.0], (10, 1))
    eph = StateVectorEphemeris(t, r, v, frame=GCRF)
    own_frame = eph.transform_to(frame)
    for source in (eph, own_frame):
        coe = source.to_coe(frame=frame)
        assert coe.frame is GCRF
        np.testing.assert_allclose(coe.sma, coe_from_sv(r, v)["sma"], rtol=1e-12)
        back = coe.to_sv()
        np.testing.assert_allclose(back.r, r, rtol=0, atol=1e-6)
        np.testing.assert_allclose(back.v, v, rtol=0, atol=1e-9)
    assert eph.to_coe(frame=TEME).frame is TEME


@pytest.mark.parametrize("offset", [0.0, 90.0, 240.0])
def test_interpolate_at_one_scalar_epoch(offset):
    t = Time("2024-03-20T03:06:00") + np.arange(0.0, 600.0, 60.0)
    r = np.column_stack([7e6 + np.arange(10.0) ** 2, np.arange(10.0), np.zeros(10)])
    v = np.column_stack([np.arange(10.0), np.ones(10), np.zeros(10)])
    eph = StateVectorEphemeris(t, r, v, mass=np.linspace(500.0, 490.0, 10))
    at = t[0] + offset
    assert at.shape == ()
    one = eph.interpolate(at)
    grid = eph.interpolate(Time([at]))
    assert one.size == 1 and one.epoch.int64.tolist() == [at.int64]
    np.testing.assert_array_equal(one.r, grid.r)
    np.testing.assert_array_equal(one.mass, grid.mass)
