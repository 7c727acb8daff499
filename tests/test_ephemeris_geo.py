"""GeoStateEphemeris: construction (scalars, arrays, rates derived from cubic
splines of the coordinates), views over the stored data, records, conversion to
state vectors against ERFA's gd2gc / gc2gd, copies, selections and text."""

import copy
import pickle

import erfa
import numpy as np
import pytest

from corvanthium.datamodel import GeoState_dt
from corvanthium.frames.frames import GCRF, ITRF
from corvanthium.mathtools.ellipsoid.ellipsoid import WGS72, WGS84
from corvanthium.state.ephemeris import GeoStateEphemeris, StateVectorEphemeris
from corvanthium.state.state import GeoState
from corvanthium.time.time import Time

from support import run_python

N = 5
STAMPS = np.datetime64("2024-03-01T00:00:00", "ns") + np.arange(N) * np.timedelta64(60, "s")
COORDS = dict(
    lon=np.array([-3.0, -1.0, 0.0, 1.5, 3.1]),
    lat=np.array([-1.2, -0.3, 0.0, 0.7, 1.5]),
    alt=np.array([0.0, 1.0e3, 4.0e5, 3.6e7, -50.0]),
)
RATES = dict(
    lon_dot=np.array([1e-3, 2e-3, 3e-3, 4e-3, 5e-3]),
    lat_dot=np.array([-1e-4, 0.0, 1e-4, 2e-4, 3e-4]),
    alt_dot=np.array([10.0, -20.0, 0.0, 5.0, 7.0]),
)
FIELDS = list(GeoState_dt.names)


def full(**extra):
    return GeoStateEphemeris(STAMPS, **COORDS, **RATES, **extra)


def seconds_to_stamps(t):
    return np.datetime64("2024-03-01T00:00:00", "ns") + np.round(np.asarray(t) * 1e9).astype("timedelta64[ns]")


# ---------------------------------------------------------------------------
# Construction


def test_epochs_alone():
    e = GeoStateEphemeris(STAMPS)
    assert e.frame is ITRF and e.ell is WGS84 and e.size == N
    assert np.isnan(e.mass).all()
    for name in FIELDS:
        np.testing.assert_array_equal(getattr(e, name), np.zeros(N))


def test_given_values_are_stored_as_copies():
    lon = COORDS["lon"].copy()
    e = GeoStateEphemeris(STAMPS, lon=lon, lat=COORDS["lat"], alt=COORDS["alt"], **RATES, mass=np.arange(5.0))
    lon[0] = 99.0
    for name, value in (COORDS | RATES).items():
        np.testing.assert_array_equal(getattr(e, name), value if name != "lon" else COORDS["lon"])
    np.testing.assert_array_equal(e.mass, np.arange(5.0))


def test_scalars_lists_and_columns():
    e = GeoStateEphemeris(STAMPS, lon=1, lat=True, alt=[1.0, 2.0, 3.0, 4.0, 5.0], lon_dot=0,
                          lat_dot=np.ones((N, 1)), alt_dot=2.5, mass=7)
    np.testing.assert_array_equal(e.lon, np.ones(N))
    assert e.lon.dtype == np.float64
    np.testing.assert_array_equal(e.lat, np.ones(N))
    np.testing.assert_array_equal(e.alt, [1.0, 2.0, 3.0, 4.0, 5.0])
    np.testing.assert_array_equal(e.lon_dot, np.zeros(N))
    np.testing.assert_array_equal(e.lat_dot, np.ones(N))
    np.testing.assert_array_equal(e.alt_dot, np.full(N, 2.5))
    np.testing.assert_array_equal(e.mass, np.full(N, 7.0))


def test_frame_by_name_and_other_ellipsoid():
    e = GeoStateEphemeris(STAMPS, frame="GCRF", ell=WGS72)
    assert e.frame is GCRF and e.ell is WGS72


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((), {}, TypeError, r"__cinit__\(\) takes at least 1 positional argument \(0 given\)"),
        ((STAMPS,) + (0.0,) * 10, {}, TypeError, r"__cinit__\(\) takes at most 10 positional arguments"),
        ((STAMPS,), {"height": 1.0}, TypeError, r"unexpected keyword argument 'height'"),
        ((STAMPS,), {"ell": None}, TypeError, r"^Argument 'ell' has incorrect type \(expected \S*Ellipsoid, got NoneType\)"),
        ((STAMPS,), {"ell": "WGS84"}, TypeError, r"^Argument 'ell' has incorrect type"),
        ((STAMPS,), {"lon": [1, 2, 3, 4, 5]}, ValueError, r"Buffer dtype mismatch"),
        ((STAMPS,), {"alt": np.zeros(4)}, ValueError, r"reshape"),
        ((STAMPS,), {"lat_dot": np.zeros(6)}, ValueError, r"reshape"),
        ((STAMPS,), {"mass": np.ones((N, 1))}, ValueError, r"Buffer has wrong number of dimensions"),
    ],
)
def test_construction_errors(args, kwargs, error, text):
    with pytest.raises(error, match=text) as info:
        GeoStateEphemeris(*args, **kwargs)
    assert info.traceback[-1].name.endswith("GeoStateEphemeris.__cinit__")


def test_mass_of_another_length_is_refused_also_under_optimisation():
    with pytest.raises(AssertionError if __debug__ else ValueError):  # this suite also runs under -O
        GeoStateEphemeris(STAMPS, mass=np.ones(N + 1))
    proc = run_python(
        """
        import numpy as np
        from corvanthium.state.ephemeris import GeoStateEphemeris
        t = np.datetime64("2024-03-01", "ns") + np.arange(3) * np.timedelta64(1, "s")
        try:
            GeoStateEphemeris(t, mass=np.ones(5))
        except ValueError as exc:
            print("ValueError", exc)
        """,
        flags=("-O",),
        check=True,
    )
    assert proc.stdout.startswith("ValueError mass needs one value per epoch: got 5 values for 3 epochs")


def test_init_checks_the_ellipsoid_and_changes_nothing():
    e = full()
    e.__init__(STAMPS, lon=0.0)
    np.testing.assert_array_equal(e.lon, COORDS["lon"])
    with pytest.raises(TypeError, match="__init__"):
        e.__init__()
    with pytest.raises(TypeError, match="Argument 'ell'"):
        e.__init__(STAMPS, ell=None)


# ---------------------------------------------------------------------------
# Derived rates


def test_cubic_altitude_on_irregular_epochs_has_its_exact_derivative():
    t = np.array([0.0, 7.0, 31.0, 32.5, 90.0, 200.0, 201.0])
    c = (4.0e5, 3.0, -0.02, 1.0e-4)
    alt = c[0] + c[1] * t + c[2] * t**2 + c[3] * t**3
    e = GeoStateEphemeris(seconds_to_stamps(t), alt=alt)
    expected = c[1] + 2 * c[2] * t + 3 * c[3] * t**2
    np.testing.assert_allclose(e.alt_dot, expected, rtol=1e-9, atol=1e-9)
    np.testing.assert_array_equal(e.lon_dot, np.zeros(t.size))


def test_longitude_rate_across_the_antimeridian():
    w = 7.2921e-5 * 15  # rad/s
    t = np.arange(0.0, 600.0, 20.0)
    unwrapped = np.pi - 0.2 + w * t  # crosses +180 deg part way
    lon = np.angle(np.exp(1j * unwrapped))  # in (-pi, pi]
    assert lon.min() < 0 < lon.max()
    e = GeoStateEphemeris(seconds_to_stamps(t), lon=lon, lat=0.3 + 1e-4 * t)
    np.testing.assert_allclose(e.lon_dot, w, rtol=1e-9)
    np.testing.assert_allclose(e.lat_dot, 1e-4, rtol=1e-9)
    np.testing.assert_array_equal(e.lon, lon)  # stored as given


@pytest.mark.parametrize("n", [0, 1])
def test_fewer_than_two_epochs_give_zero_rates(n):
    e = GeoStateEphemeris(STAMPS[:n], lon=np.ones(n), alt=np.full(n, 5.0))
    for name in ("lon_dot", "lat_dot", "alt_dot"):
        np.testing.assert_array_equal(getattr(e, name), np.zeros(n))


def test_two_epochs_give_the_secant_slope():
    e = GeoStateEphemeris(STAMPS[:2], alt=[0.0, 120.0])
    np.testing.assert_allclose(e.alt_dot, [2.0, 2.0])


def test_a_repeated_epoch_fails_the_spline():
    with pytest.raises(ValueError) as info:
        GeoStateEphemeris(np.array([STAMPS[0], STAMPS[0], STAMPS[1]]), alt=[0.0, 1.0, 2.0])
    assert any(entry.name.endswith("GeoStateEphemeris.__cinit__") for entry in info.traceback)


def test_given_rates_are_never_derived():
    e = GeoStateEphemeris(STAMPS, alt=COORDS["alt"], alt_dot=RATES["alt_dot"])
    np.testing.assert_array_equal(e.alt_dot, RATES["alt_dot"])


# ---------------------------------------------------------------------------
# Views


def test_properties_share_the_storage():
    e = full()
    e.lon[0] = 1.0
    view = memoryview(e._alt)
    assert view.shape == (N,) and view[2] == COORDS["alt"][2]
    view[1] = 42.0
    assert e.to_numpy()["lon"][0] == 1.0 and e.alt[1] == 42.0
    assert "42" in str(e)
    before = e.copy()
    e.lat[0] = 0.5
    assert before.lat[0] == COORDS["lat"][0]


def test_view_objects_have_length_and_items():
    e = full()
    view = e._lat
    assert len(view) == N
    assert [view[i] for i in range(N)] == list(COORDS["lat"])
    assert view[-1] == COORDS["lat"][-1] and list(view) == list(COORDS["lat"])
    assert list(view[1:4]) == list(COORDS["lat"][1:4])
    with pytest.raises(IndexError):
        view[N]


@pytest.mark.parametrize("name", FIELDS + ["_" + f for f in FIELDS] + ["ell"])
def test_properties_are_read_only(name):
    e = full()
    with pytest.raises(AttributeError):
        setattr(e, name, None)
    with pytest.raises(AttributeError):
        delattr(e, name)


def test_property_docstrings():
    assert GeoStateEphemeris.lon.__doc__.splitlines()[0] == "GeoStateEphemeris.lon: ndarray[double]"
    assert "Time derivative(s) of altitude [meters/second]." in GeoStateEphemeris.alt_dot.__doc__


# ---------------------------------------------------------------------------
# Records and state vectors


def test_to_numpy_is_a_new_record_array():
    e = full()
    geo = e.to_numpy()
    assert geo.dtype == GeoState_dt and geo.shape == (N,)
    for name, value in (COORDS | RATES).items():
        np.testing.assert_array_equal(geo[name], value)
    geo["lon"][:] = 0.0
    np.testing.assert_array_equal(e.lon, COORDS["lon"])
    assert GeoStateEphemeris(STAMPS[:0]).to_numpy().shape == (0,)


def test_to_sv_against_erfa():
    lon = np.array([-3.0, -1.0, 0.0, 1.5, 3.1])
    lat = np.array([-1.2, -0.3, 0.0, 0.7, 1.5])
    alt = np.array([0.0, 1.0e3, 4.0e5, 3.6e7, -50.0])
    e = GeoStateEphemeris(STAMPS, lon, lat, alt, 0.0, 0.0, 0.0, mass=3.0)
    sv = e.to_sv()
    assert type(sv) is StateVectorEphemeris and sv.frame is ITRF
    np.testing.assert_array_equal(sv.epoch.datetime64, STAMPS)
    np.testing.assert_allclose(sv.r, erfa.gd2gc(1, lon, lat, alt), rtol=0, atol=1e-6)
    np.testing.assert_array_equal(sv.v, np.zeros((N, 3)))
    np.testing.assert_array_equal(sv.mass, np.full(N, 3.0))


def test_geodetic_states_from_erfa_back_to_positions():
    rng = np.random.default_rng(5)
    r = rng.normal(size=(N, 3)) * 7.0e6
    lon, lat, alt = erfa.gc2gd(1, r)
    e = GeoStateEphemeris(STAMPS, lon, lat, alt, 0.0, 0.0, 0.0)
    np.testing.assert_allclose(e.to_sv().r, r, rtol=1e-10)


def test_velocities_from_rates_against_finite_differences():
    lon, lat, alt = 0.4, -0.6, 5.0e5
    rates = np.array([1e-4, -2e-4, 30.0])
    h = 1.0e-2
    e = GeoStateEphemeris(STAMPS[:1], lon, lat, alt, *rates)
    plus = erfa.gd2gc(1, lon + h * rates[0], lat + h * rates[1], alt + h * rates[2])
    minus = erfa.gd2gc(1, lon - h * rates[0], lat - h * rates[1], alt - h * rates[2])
    np.testing.assert_allclose(e.to_sv().v[0], (plus - minus) / (2 * h), rtol=1e-7)


def test_to_sv_of_no_epoch():
    sv = GeoStateEphemeris(STAMPS[:0]).to_sv()
    assert sv.size == 0 and sv.r.shape == (0, 3)


# ---------------------------------------------------------------------------
# Selections, copies, text, pickling


class Sub(GeoStateEphemeris):
    pass


@pytest.mark.parametrize(
    "item, positions",
    [
        (slice(1, 4), [1, 2, 3]),
        (slice(None, None, 2), [0, 2, 4]),
        (np.array([True, False, True, False, True]), [0, 2, 4]),
        ([4, 0, 0], [4, 0, 0]),
        ([-1], [4]),
        (slice(STAMPS[1], STAMPS[3]), [1, 2]),
    ],
)
def test_selections(item, positions):
    e = Sub(STAMPS, **COORDS, **RATES, frame=GCRF, ell=WGS72, mass=np.arange(5.0))
    s = e[item]
    assert type(s) is GeoStateEphemeris and s.frame is GCRF and s.ell is WGS72
    for name, value in (COORDS | RATES).items():
        np.testing.assert_array_equal(getattr(s, name), value[positions])
    np.testing.assert_array_equal(s.mass, np.arange(5.0)[positions])
    np.testing.assert_array_equal(s.epoch.datetime64, STAMPS[positions])


@pytest.mark.parametrize("item, row", [(0, 0), (-1, N - 1), (-N, 0), (2, 2)])
def test_integer_index_gives_a_geostate(item, row):
    e = full(mass=np.arange(5.0))
    g = e[item]
    assert type(g) is GeoState and g.ell is WGS84 and g.frame is ITRF and g.mass == row
    assert g.epoch.datetime64 == STAMPS[row]
    np.testing.assert_array_equal(g.to_numpy().tolist(), e.to_numpy()[row].tolist())


@pytest.mark.parametrize("item", [N, -N - 1])
def test_integer_out_of_range(item):
    with pytest.raises(IndexError):
        full()[item]


def test_iteration_gives_one_state_per_epoch():
    states = list(full())
    assert len(states) == N and all(type(s) is GeoState for s in states)


@pytest.mark.parametrize("value", [None, 3, (1, 2)])
def test_slice_hook_wants_exactly_a_slice(value):
    with pytest.raises(TypeError, match=r"^Argument 'item' has incorrect type \(expected slice"):
        full()._getitem_integral_slice(value)


def test_copy_is_equal_and_independent():
    e = Sub(STAMPS, **COORDS, **RATES, ell=WGS72, mass=np.arange(5.0))
    c = e.copy()
    assert type(c) is GeoStateEphemeris and c.ell is WGS72 and c.frame is ITRF
    np.testing.assert_array_equal(c.epoch.datetime64, STAMPS)
    for name in FIELDS + ["mass"]:
        np.testing.assert_array_equal(getattr(c, name), getattr(e, name))
        assert not np.shares_memory(getattr(c, name), getattr(e, name))


def test_text():
    e = full()
    assert e._get_header() == "Geodetic Ephemeris"
    body = e._get_body()
    assert "\n{fence}\n" in body
    columns = ["epoch", "lon [rad]", "lat [rad]", "alt [m]", "lon_dot [rad/s]", "lat_dot [rad/s]",
               "alt_dot [m/s]", "mass [kg]"]
    where = [body.index(c) for c in columns]
    assert where == sorted(where)
    assert "ITRF" in body and "Geodetic Ephemeris" in str(e)


def test_pickling_and_library_copies_are_refused():
    e = full()
    for attempt in (lambda: pickle.dumps(e), lambda: copy.copy(e), lambda: copy.deepcopy(e)):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            attempt()


def test_method_arguments():
    e = full()
    with pytest.raises(TypeError, match=r"to_numpy\(\) takes exactly 0 positional arguments \(1 given\)"):
        e.to_numpy(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        e.copy(x=1)
    assert type(e._getitem_selection(selection=[0])) is GeoStateEphemeris
