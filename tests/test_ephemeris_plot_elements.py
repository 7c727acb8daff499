"""COEEphemeris.plot and GeoStateEphemeris.plot, rendered headless (Agg):
panels, titles, labels, legends, units, date ticks, and the figure's life when
drawing fails."""

import re

import matplotlib

matplotlib.use("Agg")

import numpy as np
import pytest
from matplotlib import pyplot

from corvanthium.state import ephemeris as ephemeris_module
from corvanthium.state.ephemeris import COEEphemeris, GeoStateEphemeris

N = 6
START = np.datetime64("2024-03-01T00:00:00", "ns")
MASS = np.linspace(500.0, 495.0, N)
ELEMENTS = dict(
    ecc=np.linspace(0.0, 0.5, N),
    sma=np.linspace(7.0e6, 2.0e7, N),
    inc=np.linspace(0.1, 1.5, N),
    raa=np.linspace(0.0, 3.0, N),
    arp=np.linspace(0.5, 2.5, N),
    tra=np.linspace(0.0, 6.0, N),
)
GEO = dict(
    lon=np.linspace(-3.0, 3.0, N),
    lat=np.linspace(-1.0, 1.0, N),
    alt=np.linspace(4.0e5, 5.0e5, N),
    lon_dot=np.full(N, 1e-3),
    lat_dot=np.full(N, -2e-4),
    alt_dot=np.linspace(10.0, 20.0, N),
)
COE_TITLES = ["Eccentricity --- $e$", "Length Quantities", "Angular Quantities", "Anomalies", "Orbital Period"]
GEO_TITLES = ["Longitude --- $\\lambda$", "Latitude --- $\\phi$", "Altitude --- $h$",
              "Longitude rate --- $\\dot{\\lambda}$", "Latitude rate --- $\\dot{\\phi}$",
              "Altitude rate --- $\\dot{h}$"]


def stamps(step):
    return START + np.arange(N) * step


def coe(step=np.timedelta64(10, "m"), mass=MASS):
    return COEEphemeris(stamps(step), mass=mass, **ELEMENTS)


def geo(step=np.timedelta64(10, "m"), mass=MASS):
    return GeoStateEphemeris(stamps(step), **GEO, mass=mass)


@pytest.fixture(autouse=True)
def no_figures_left():
    yield
    pyplot.close("all")


def ydata(ax):
    return [line.get_ydata() for line in ax.get_lines()]


def tick_labels(fig, ax):
    fig.canvas.draw()
    return [t.get_text() for t in ax.get_xticklabels() if t.get_text()]


# ---------------------------------------------------------------------------
# Elements


def test_element_plot_in_operational_units(tmp_path):
    eph = coe()
    fig, axes = eph.plot()
    assert len(axes) == 6
    assert [ax.get_title() for ax in axes] == COE_TITLES + ["Mass"]
    assert [ax.get_ylabel() for ax in axes] == ["Values", "Values [km]", "Values [deg]", "Values [deg]",
                                                "Values [hour]", "Values [kg]"]
    assert [ax.get_xlabel() for ax in axes] == [""] * 5 + ["Epoch"]
    assert fig.get_suptitle() == "Osculating Classical Orbital Elements"
    # Legends on the length, angle and anomaly panels only.
    assert [ax.get_legend() is not None for ax in axes] == [False, True, True, True, False, False]
    assert [t.get_text() for t in axes[2].get_legend().get_texts()] == [
        "Inclination $i$", "RAAN $\\Omega$", "Arg. of Perigee $\\omega$"]
    assert [line.get_label() for line in axes[1].get_lines()] == [
        "Semimajor axis $a$", "Perigee Altitude", "Apogee Altitude"]
    assert [line.get_label() for line in axes[3].get_lines()] == [
        "True Anomaly $\\nu$", "Mean Anomaly $M$", "Ecc. Anomaly $E$"]
    lines = [line for ax in axes for line in ax.get_lines()]
    assert all(line.get_marker() == "." and line.get_linestyle() == "None" for line in lines)
    np.testing.assert_array_equal(ydata(axes[0])[0], ELEMENTS["ecc"])
    np.testing.assert_allclose(ydata(axes[1]), [eph.sma / 1e3, eph.pge / 1e3, eph.apg / 1e3], rtol=1e-15)
    np.testing.assert_allclose(ydata(axes[2]), np.degrees([eph.inc, eph.raa, eph.arp]), rtol=1e-14)
    np.testing.assert_allclose(ydata(axes[3]), np.degrees([eph.tra, eph.mea, eph.eca]), rtol=1e-14)
    np.testing.assert_allclose(ydata(axes[4])[0], eph.orp / 3600.0, rtol=1e-15)
    np.testing.assert_array_equal(ydata(axes[5])[0], MASS)
    path = tmp_path / "elements.png"
    fig.savefig(path)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("units", ["si", "SI", ""])
def test_element_plot_in_si_units(units):
    eph = coe()
    fig, axes = eph.plot(units, plot_mass=False)
    assert len(axes) == 5 and [ax.get_title() for ax in axes] == COE_TITLES
    assert [ax.get_ylabel() for ax in axes] == ["Values", "Values [m]", "Values [rad]", "Values [rad]",
                                                "Values [sec]"]
    assert axes[-1].get_xlabel() == "Epoch"
    np.testing.assert_array_equal(ydata(axes[1])[0], ELEMENTS["sma"])
    np.testing.assert_array_equal(ydata(axes[3])[0], ELEMENTS["tra"])
    np.testing.assert_allclose(ydata(axes[4])[0], eph.orp, rtol=1e-15)
    for name, value in ELEMENTS.items():
        np.testing.assert_array_equal(getattr(eph, name), value)


def test_a_failing_element_plot_closes_its_figure(monkeypatch):
    def broken(*args):
        raise ArithmeticError("no anomaly today")

    eph = coe()
    monkeypatch.setattr(ephemeris_module, "mea_from_tra", broken)
    before = pyplot.get_fignums()
    with pytest.raises(ArithmeticError, match="no anomaly today") as info:
        eph.plot()
    assert pyplot.get_fignums() == before
    assert "corvanthium.state.ephemeris.COEEphemeris.plot" in [entry.name for entry in info.traceback]


# ---------------------------------------------------------------------------
# Geodetic states


def test_geodetic_plot_in_operational_units(tmp_path):
    eph = geo()
    fig, axes = eph.plot()
    assert len(axes) == 7
    assert [ax.get_title() for ax in axes] == GEO_TITLES + ["Mass"]
    assert [ax.get_ylabel() for ax in axes] == ["Values [deg]", "Values [deg]", "Values [km]", "Values [deg/s]",
                                                "Values [deg/s]", "Values [km/s]", "Values [kg]"]
    assert [ax.get_xlabel() for ax in axes] == [""] * 6 + ["Epoch"]
    assert fig.get_suptitle() == "Instantaneous Geodetic States"
    assert all(ax.get_legend() is None for ax in axes)
    for k, name in enumerate(GEO):
        factor = 1e3 if name.startswith("alt") else np.pi / 180
        np.testing.assert_allclose(ydata(axes[k])[0], GEO[name] / factor, rtol=1e-15)
    np.testing.assert_array_equal(ydata(axes[6])[0], MASS)
    path = tmp_path / "geodetic.png"
    fig.savefig(path)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("units", ["si", "SI"])
def test_geodetic_plot_in_si_units_without_mass(units):
    eph = geo(mass=np.nan)
    fig, axes = eph.plot(units=units, plot_mass=False)
    assert len(axes) == 6 and [ax.get_title() for ax in axes] == GEO_TITLES
    assert [ax.get_ylabel() for ax in axes] == ["Values [rad]", "Values [rad]", "Values [m]", "Values [rad/s]",
                                                "Values [rad/s]", "Values [m/s]"]
    assert axes[-1].get_xlabel() == "Epoch" and 1.0 in axes[-1].xaxis.get_major_formatter().scaled
    for k, name in enumerate(GEO):
        np.testing.assert_array_equal(ydata(axes[k])[0], GEO[name])
        np.testing.assert_array_equal(getattr(eph, name), GEO[name])


def test_geodetic_plot_keeps_all_nan_masses():
    fig, axes = geo(mass=np.nan).plot()
    assert np.isnan(ydata(axes[-1])[0]).all()


# ---------------------------------------------------------------------------
# Both


@pytest.mark.parametrize("make", [coe, geo])
@pytest.mark.parametrize(
    "step, pattern",
    [
        (np.timedelta64(20, "s"), r"^\d\d/[A-Z][a-z]{2}/2024 \d\d:\d\d:\d\d$"),
        (np.timedelta64(2, "D"), r"^\d\d/[A-Z][a-z]{2}/2024$"),
    ],
)
def test_date_ticks(make, step, pattern):
    fig, axes = make(step).plot()
    labels = tick_labels(fig, axes[-1])
    assert labels and all(re.match(pattern, text) for text in labels), labels
    scaled = axes[-1].xaxis.get_major_formatter().scaled
    assert list(scaled)[:3] == [365.0, 30.0, 1.0] and scaled[1.1574074074074074e-11] == "%d/%b/%Y %H:%M:%S"


@pytest.mark.parametrize("make", [coe, geo])
@pytest.mark.parametrize("units, got", [(None, "NoneType"), (b"op", "bytes")])
def test_units_must_be_a_str_and_nothing_is_drawn(make, units, got):
    eph = make()
    before = pyplot.get_fignums()
    with pytest.raises(TypeError, match=rf"Argument 'units' has incorrect type \(expected str, got {got}\)"):
        eph.plot(units)
    assert pyplot.get_fignums() == before


@pytest.mark.parametrize("cls, make", [(COEEphemeris, coe), (GeoStateEphemeris, geo)])
def test_signature_defaults_and_show(cls, make, monkeypatch):
    assert cls.plot.__doc__.startswith(
        f"{cls.__name__}.plot(self, str units: str = 'op', bool show: bool = False, "
        "bool plot_mass: bool = True) -> tuple[Figure, Iterator[Axes]]")
    assert cls.plot.__defaults__ == ("op", False, True)
    calls = []
    monkeypatch.setattr(pyplot, "show", lambda *a, **k: calls.append(a))
    eph = make()
    eph.plot()
    assert calls == []
    eph.plot(show=1)
    assert calls == [()]
    with pytest.raises(TypeError, match=r"plot\(\) takes at most 3 positional arguments \(4 given\)"):
        eph.plot("op", False, True, 1)
