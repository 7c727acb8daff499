"""Julian dates, modified Julian dates and Julian / Besselian epoch years."""

import erfa
import numpy as np
import pytest

import corvanthium.time.format as fmt

MJD0 = 2400000.5


def test_erfa_reference_values():
    # ERFA's own tests of epb, epb2jd, epj and epj2jd.
    assert fmt.byear_from_jd12(np.array([[2415019.8135, 30103.18648]]))[0] == pytest.approx(
        1982.418424159278580, abs=1e-12
    )
    jd = fmt.jd12_from_byear(np.array([1957.3]))
    assert jd[0, 0] == MJD0 and jd[0, 1] == pytest.approx(35948.1915101513, abs=1e-9)
    assert fmt.jyear_from_jd12(np.array([[2451545.0, -7392.5]]))[0] == pytest.approx(1979.760438056125941, abs=1e-12)
    jd = fmt.jd12_from_jyear(np.array([1996.8]))
    assert jd[0, 0] == MJD0 and jd[0, 1] == pytest.approx(50375.7, abs=1e-9)


def test_equal_to_erfa_element_by_element():
    rng = np.random.default_rng(23)
    jd12 = np.column_stack([rng.uniform(2.3e6, 2.6e6, 5000), rng.uniform(-2.0, 2.0, 5000)])
    assert np.array_equal(fmt.byear_from_jd12(jd12), erfa.epb(jd12[:, 0], jd12[:, 1]))
    assert np.array_equal(fmt.jyear_from_jd12(jd12), erfa.epj(jd12[:, 0], jd12[:, 1]))
    years = rng.uniform(1000.0, 3000.0, 5000)
    for ours, theirs in ((fmt.jd12_from_byear, erfa.epb2jd), (fmt.jd12_from_jyear, erfa.epj2jd)):
        d1, d2 = theirs(years)
        got = ours(years)
        assert np.array_equal(got[:, 0], d1) and np.array_equal(got[:, 1], d2)


def test_epoch_anchors_exact():
    assert fmt.jyear_from_jd12(np.array([[MJD0, 51544.5]])).tolist() == [2000.0]
    assert fmt.jd12_from_jyear(np.array([2000.0])).tolist() == [[MJD0, 51544.5]]
    assert fmt.byear_from_jd12(np.array([[MJD0, 15019.81352]])).tolist() == [1900.0]
    assert fmt.jd12_from_byear(np.array([1900.0])).tolist() == [[MJD0, 15019.81352]]
    split = fmt.byear_from_jd12(np.array([[2451545.0, 0.0], [MJD0, 51544.5]]))
    assert split[0] == erfa.epb(2451545.0, 0.0) and split[1] == erfa.epb(MJD0, 51544.5)
    assert abs(split[0] - split[1]) == np.spacing(split[0])


def test_jd_mjd_conversions():
    assert fmt.jd12_from_jd(np.array([2451545.0])).tolist() == [[MJD0, 51544.5]]
    assert fmt.mjd_from_jd(np.array([2451545.0])).tolist() == [51544.5]
    assert fmt.jd_from_mjd(np.array([51544.5])).tolist() == [2451545.0]
    x = np.linspace(MJD0 / 2, 2 * MJD0, 100001)
    assert np.array_equal(fmt.jd_from_jd12(fmt.jd12_from_jd(x)), x)
    assert np.array_equal(fmt.jd_from_mjd(fmt.mjd_from_jd(x)), x)
    r = fmt.jd12_from_jd(x)
    assert r.flags.c_contiguous and r.shape == (x.size, 2)


def test_wider_jd12_empty_and_non_finite():
    three = np.array([[2451545.0, 0.5, 0.25]])
    assert fmt.jd_from_jd12(three).tolist() == [2451545.75]
    assert fmt.jyear_from_jd12(three).tolist() == fmt.jyear_from_jd12(three[:, :2].copy()).tolist()
    assert fmt.byear_from_jd12(three).tolist() == fmt.byear_from_jd12(three[:, :2].copy()).tolist()
    assert fmt.byear_from_jd12(np.zeros((0, 2))).shape == (0,)
    assert fmt.jd12_from_jyear(np.zeros(0)).shape == (0, 2)
    assert fmt.jd12_from_jd(np.zeros(0)).shape == (0, 2)
    out = fmt.jyear_from_jd12(np.array([[np.nan, 0.0], [np.inf, 0.0]]))
    assert np.isnan(out[0]) and out[1] == np.inf


def test_transposed_and_strided_arguments():
    t = np.array([[2451545.0, MJD0], [0.0, 51544.5]]).T  # rows [2451545, 0], [MJD0, 51544.5]
    assert not t.flags.c_contiguous
    assert np.array_equal(fmt.jyear_from_jd12(t), erfa.epj(t[:, 0], t[:, 1]))
    years = np.arange(10.0) + 1990.0
    assert np.array_equal(fmt.jd12_from_jyear(years[::3]), fmt.jd12_from_jyear(years[::3].copy()))


@pytest.mark.parametrize(
    "name, param",
    [
        ("jd12_from_jd", "jd"),
        ("byear_from_jd12", "jd12"),
        ("jd12_from_byear", "byear"),
        ("jyear_from_jd12", "jd12"),
        ("jd12_from_jyear", "jyear"),
    ],
)
def test_none_refused_where_a_row_count_is_needed(name, param):
    with pytest.raises(ValueError, match=f"^{param} must be an array, not None$"):
        getattr(fmt, name)(None)


def test_none_where_numpy_operations_meet_it():
    with pytest.raises(AttributeError):
        fmt.jd_from_jd12(None)
    with pytest.raises(TypeError, match="unsupported operand"):
        fmt.mjd_from_jd(None)
    with pytest.raises(TypeError, match="unsupported operand"):
        fmt.jd_from_mjd(None)


@pytest.mark.parametrize("name", ["byear_from_jd12", "jyear_from_jd12"])
def test_single_column_jd12_refused(name):
    with pytest.raises(ValueError, match="^jd12 needs at least 2 columns, got 1$"):
        getattr(fmt, name)(np.full((4, 1), 2451545.0))
