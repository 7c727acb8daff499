"""StateVectorEphemeris.plot, rendered headless (Agg): panels, titles, labels,
units, the shared date axis, and the figure's life when drawing fails."""

import re

import matplotlib

matplotlib.use("Agg")

import numpy as np
import pytest
from matplotlib import pyplot

from corvanthium.state import ephemeris as ephemeris_module
from corvanthium.state.ephemeris import StateVectorEphemeris

N = 6
R = np.array([[7.0e6 + 1e3 * k, 2.0e5 * k, -1.0e5 * k] for k in range(N)])
V = np.array([[10.0 * k, 7.5e3, 1.0e3 - k] for k in range(N)])
MASS = np.linspace(500.0, 495.0, N)


def ephemeris(step, mass=MASS):
    stamps = np.datetime64("2024-03-01T00:00:00", "ns") + np.arange(N) * step
    return StateVectorEphemeris(stamps, R, V, mass=mass)


@pytest.fixture(autouse=True)
def no_figures_left():
    yield
    pyplot.close("all")


def tick_labels(fig, ax):
    fig.canvas.draw()
    return [t.get_text() for t in ax.get_xticklabels() if t.get_text()]


def test_default_plot_has_three_panels_in_operational_units(tmp_path):
    eph = ephemeris(np.timedelta64(10, "m"))
    fig, axes = eph.plot()
    assert len(axes) == 3 and fig is axes[0].figure
    assert [ax.get_title() for ax in axes] == ["Position $\\boldsymbol{r}$", "Velocity $\\boldsymbol{v}$", "Mass"]
    assert [ax.get_ylabel() for ax in axes] == ["Values [km]", "Values [km/s]", "Values [kg]"]
    assert [ax.get_xlabel() for ax in axes] == ["", "", "Epoch"]
    assert fig.get_suptitle() == "Ephemeris"
    r_lines, v_lines, m_lines = (ax.get_lines() for ax in axes)
    assert [line.get_label() for line in r_lines] == ["x", "y", "z", "norm"]
    assert all(line.get_marker() == "." and line.get_linestyle() == "None" for line in r_lines)
    for j in range(3):
        np.testing.assert_allclose(r_lines[j].get_ydata(), R[:, j] / 1e3, rtol=1e-15)
        np.testing.assert_allclose(v_lines[j].get_ydata(), V[:, j] / 1e3, rtol=1e-15)
    np.testing.assert_allclose(r_lines[3].get_ydata(), np.linalg.norm(R, axis=1) / 1e3, rtol=1e-14)
    np.testing.assert_allclose(v_lines[3].get_ydata(), np.linalg.norm(V, axis=1) / 1e3, rtol=1e-14)
    assert r_lines[3].get_color() == v_lines[3].get_color() == "k"
    np.testing.assert_array_equal(m_lines[0].get_ydata(), MASS)
    # One figure legend: the four labelled position lines in one row at the lower centre.
    (legend,) = fig.legends
    assert [t.get_text() for t in legend.get_texts()] == ["x", "y", "z", "norm"]
    fig.canvas.draw()
    box = legend.get_window_extent()
    texts = [t.get_window_extent() for t in legend.get_texts()]
    assert len({round(b.y0, 6) for b in texts}) == 1  # one row of four columns, in order
    assert [b.x0 for b in texts] == sorted({b.x0 for b in texts})
    assert box.x0 + box.x1 == pytest.approx(fig.bbox.x1, abs=1.0)  # centred
    assert box.y0 < 0.05 * fig.bbox.height  # at the bottom, under the panels and their dates
    assert box.y1 <= min(ax.get_tightbbox().y0 for ax in axes)
    path = tmp_path / "ephemeris.png"
    fig.savefig(path)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plotting_twice_shows_the_same_values_and_keeps_the_ephemeris():
    eph = ephemeris(np.timedelta64(1, "h"))
    first = eph.plot()[1][0].get_lines()[0].get_ydata().copy()
    second = eph.plot()[1][0].get_lines()[0].get_ydata()
    np.testing.assert_array_equal(first, second)
    np.testing.assert_array_equal(eph.r, R)
    np.testing.assert_array_equal(eph.v, V)


@pytest.mark.parametrize("units", ["si", "SI", "m", ""])
def test_any_other_units_text_plots_si_values(units):
    fig, axes = ephemeris(np.timedelta64(1, "h")).plot(units)
    assert [ax.get_ylabel() for ax in axes[:2]] == ["Values [m]", "Values [m/s]"]
    np.testing.assert_array_equal(axes[0].get_lines()[1].get_ydata(), R[:, 1])
    np.testing.assert_array_equal(axes[1].get_lines()[2].get_ydata(), V[:, 2])


def test_without_mass_panel_the_velocity_panel_carries_the_time_axis():
    fig, axes = ephemeris(np.timedelta64(1, "h")).plot(plot_mass=0)
    assert len(axes) == 2
    assert [ax.get_xlabel() for ax in axes] == ["", "Epoch"]
    assert 1.0 in axes[1].xaxis.get_major_formatter().scaled


def test_all_nan_masses_still_get_a_mass_panel():
    fig, axes = ephemeris(np.timedelta64(1, "h"), mass=np.nan).plot()
    assert len(axes) == 3 and np.isnan(axes[2].get_lines()[0].get_ydata()).all()


@pytest.mark.parametrize(
    "step, pattern",
    [
        (np.timedelta64(20, "s"), r"^\d\d/[A-Z][a-z]{2}/2024 \d\d:\d\d:\d\d$"),  # seconds: date and time
        (np.timedelta64(15, "m"), r"^\d\d/[A-Z][a-z]{2}/2024 \d\d:\d\d:\d\d$"),  # minutes and hours
        (np.timedelta64(2, "D"), r"^\d\d/[A-Z][a-z]{2}/2024$"),  # days: the date only
        (np.timedelta64(400, "D"), r"^20\d\d$"),  # years
    ],
)
def test_date_ticks_follow_the_span(step, pattern):
    fig, axes = ephemeris(step).plot()
    labels = tick_labels(fig, axes[-1])
    assert labels and all(re.match(pattern, text) for text in labels), labels
    scaled = axes[-1].xaxis.get_major_formatter().scaled
    assert list(scaled)[:3] == [365.0, 30.0, 1.0] and scaled[365.0] == "%Y"
    assert scaled[1.1574074074074074e-11] == "%d/%b/%Y %H:%M:%S"


class Units(str):
    pass


@pytest.mark.parametrize("units, got", [(None, "NoneType"), (3, "int"), (Units("op"), "Units")])
def test_units_must_be_exactly_a_str_and_nothing_is_drawn(units, got):
    before = pyplot.get_fignums()
    with pytest.raises(TypeError, match=rf"Argument 'units' has incorrect type \(expected str, got {got}\)"):
        ephemeris(np.timedelta64(1, "h")).plot(units=units)
    assert pyplot.get_fignums() == before


def test_a_failing_truth_test_fails_before_drawing():
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth")

    before = pyplot.get_fignums()
    with pytest.raises(RuntimeError, match="no truth"):
        ephemeris(np.timedelta64(1, "h")).plot(show=NoTruth())
    assert pyplot.get_fignums() == before


def test_a_figure_whose_drawing_fails_is_closed(monkeypatch):
    class FailingNumpy:
        def __getattr__(self, name):
            if name == "sqrt":
                raise FloatingPointError("no norm today")
            return getattr(np, name)

    eph = ephemeris(np.timedelta64(1, "h"))
    before = pyplot.get_fignums()
    monkeypatch.setattr(ephemeris_module, "numpy", FailingNumpy())
    with pytest.raises(FloatingPointError, match="no norm today") as info:
        eph.plot()
    assert pyplot.get_fignums() == before
    assert "corvanthium.state.ephemeris.StateVectorEphemeris.plot" in [entry.name for entry in info.traceback]


def test_show_is_called_once_only_when_asked(monkeypatch):
    calls = []
    monkeypatch.setattr(pyplot, "show", lambda *a, **k: calls.append(a))
    eph = ephemeris(np.timedelta64(1, "h"))
    eph.plot()
    assert calls == []
    eph.plot("op", True, False)
    assert calls == [()]


def test_signature_and_defaults():
    plot = StateVectorEphemeris.plot
    assert plot.__doc__.startswith(
        "StateVectorEphemeris.plot(self, str units: str = 'op', bool show: bool = False, "
        "bool plot_mass: bool = True) -> tuple[Figure, Iterator[Axes]]")
    assert plot.__defaults__ == ("op", False, True)
    with pytest.raises(TypeError, match=r"plot\(\) takes at most 3 positional arguments \(4 given\)"):
        ephemeris(np.timedelta64(1, "h")).plot("op", False, True, 1)
