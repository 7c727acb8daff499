"""The three ephemeris plots stay readable at the spans users plot (minutes to
weeks), in both unit systems: rendered headless (Agg), every text of the figure
(tick labels, axis labels, offsets, titles, legend entries) lies inside the
figure and no two texts overlap, and no legend covers a panel."""

import math

import matplotlib

matplotlib.use("Agg")

import numpy as np
import pytest
from matplotlib import pyplot

from corvanthium.state.ephemeris import COEEphemeris, GeoStateEphemeris

N = 241
START = np.datetime64("2008-09-20T12:25:40.104179084", "ns")
SPANS = {"3 minutes": 180, "3 hours": 3 * 3600, "30 hours": 30 * 3600, "20 days": 20 * 86400}
GM = 3.986004418e14
EARTH_RATE = 7.292115e-5  # rad/s
RE = 6378137.0


def orbit(seconds):
    """An ISS-like orbit sampled over `seconds`: elements with a slowly
    turning node and perigee, and a mass that burns down."""
    t = np.linspace(0.0, seconds, N)
    sma, ecc = 6.7238e6 - 2e-3 * t, 6.7e-4
    n = np.sqrt(GM / sma**3)
    mea = 5.673 + n * t
    eca = mea.copy()
    for _ in range(5):
        eca = mea + ecc * np.sin(eca)
    tra = np.mod(2.0 * np.arctan2(np.sqrt(1 + ecc) * np.sin(eca / 2), np.sqrt(1 - ecc) * np.cos(eca / 2)), 2 * np.pi)
    elements = dict(ecc=np.full(N, ecc), sma=sma, inc=np.full(N, np.radians(51.64)),
                    raa=np.radians(247.46) - 1.0e-6 * t, arp=np.radians(130.54) + 7.0e-7 * t, tra=tra)
    stamps = START + (t * 1e9).astype("timedelta64[ns]")
    return stamps, elements, 4.2e5 - 1e-3 * t


def ephemerides(seconds):
    stamps, elements, mass = orbit(seconds)
    coe = COEEphemeris(stamps, mass=mass, **elements)
    sv = coe.to_sv()
    r = sv.r
    t = (stamps - stamps[0]) / np.timedelta64(1, "s")
    radius = np.linalg.norm(r, axis=1)
    lon = np.angle(np.exp(1j * (np.arctan2(r[:, 1], r[:, 0]) - EARTH_RATE * t)))
    geo = GeoStateEphemeris(stamps, lon=lon, lat=np.arcsin(r[:, 2] / radius), alt=radius - RE, mass=mass)
    return {"sv": sv, "coe": coe, "geo": geo}


@pytest.fixture(scope="module", params=list(SPANS), ids=list(SPANS))
def span(request):
    return ephemerides(SPANS[request.param])


@pytest.fixture(autouse=True)
def no_figures_left():
    yield
    pyplot.close("all")


def corners(text, renderer):
    """The four corners of a text's own (possibly rotated) box, in pixels. The
    renderer's extent is the upright box around the rotated one, both centred
    alike, so the rotated box follows from it and the angle."""
    box = text.get_window_extent(renderer)
    angle = math.radians(text.get_rotation() % 180.0)
    c, s = abs(math.cos(angle)), abs(math.sin(angle))
    if abs(c - s) < 1e-6:  # 45 degrees: the upright box is the only safe answer
        w, h, angle = box.width, box.height, 0.0
    else:
        # box.width = w c + h s, box.height = w s + h c
        det = c * c - s * s
        w, h = (box.width * c - box.height * s) / det, (box.height * c - box.width * s) / det
    cx, cy = (box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2
    ux, uy = math.cos(angle), math.sin(angle)  # along the text
    vx, vy = -uy, ux  # across it
    return [(cx + a * w / 2 * ux + b * h / 2 * vx, cy + a * w / 2 * uy + b * h / 2 * vy)
            for a, b in ((-1, -1), (1, -1), (1, 1), (-1, 1))]


def overlap(p, q, slack=0.5):
    """Whether two convex quadrilaterals overlap by more than `slack` pixels
    (separating axis test over the edge normals of both)."""
    for poly in (p, q):
        for i in range(4):
            (x0, y0), (x1, y1) = poly[i], poly[(i + 1) % 4]
            nx, ny = y0 - y1, x1 - x0
            norm = math.hypot(nx, ny)
            a = [(x * nx + y * ny) / norm for x, y in p]
            b = [(x * nx + y * ny) / norm for x, y in q]
            if min(max(a), max(b)) - max(min(a), min(b)) <= slack:
                return False
    return True


def shown_texts(fig):
    """Every text that the drawn figure shows: a text counts when it is visible,
    not empty, and (for ticks) inside its axis' view."""
    texts = []
    for ax in fig.axes:
        for k, axis in enumerate((ax.xaxis, ax.yaxis)):
            lo, hi = sorted(axis.get_view_interval())
            slack = 1e-9 * (hi - lo)
            texts += [t for t in axis.get_ticklabels() if lo - slack <= t.get_position()[k] <= hi + slack]
            texts += [axis.label, axis.get_offset_text()]
        texts.append(ax.title)
        if ax.get_legend():
            texts += ax.get_legend().get_texts()
    for legend in fig.legends:
        texts += legend.get_texts()
    texts += fig.texts
    return [t for t in texts if t.get_visible() and t.get_text()]


def check_readable(fig, axes):
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    whole = fig.bbox
    texts = shown_texts(fig)
    boxes = [corners(t, renderer) for t in texts]
    names = [repr(t.get_text()) for t in texts]
    for name, box in zip(names, boxes):
        for x, y in box:
            assert -0.5 <= x <= whole.width + 0.5 and -0.5 <= y <= whole.height + 0.5, f"{name} leaves the figure"
    for i in range(len(boxes)):
        for j in range(i + 1, len(boxes)):
            assert not overlap(boxes[i], boxes[j]), f"{names[i]} overlaps {names[j]}"
    # No legend covers a panel: legends sit beside the panels, never on their data.
    legends = list(fig.legends) + [ax.get_legend() for ax in axes if ax.get_legend()]
    for legend in legends:
        frame = legend.get_window_extent(renderer)
        assert whole.contains(frame.x0, frame.y0) and whole.contains(frame.x1, frame.y1)
        for ax in axes:
            assert not frame.overlaps(ax.get_window_extent(renderer)), f"a legend covers {ax.get_title()!r}"
    return renderer


TITLES = {"sv": "Ephemeris", "coe": "Osculating Classical Orbital Elements", "geo": "Instantaneous Geodetic States"}
PANELS = {"sv": 2, "coe": 5, "geo": 6}


@pytest.mark.parametrize("units", ["op", "si"])
@pytest.mark.parametrize("plot_mass", [True, False])
@pytest.mark.parametrize("kind", ["sv", "coe", "geo"])
def test_every_text_is_inside_and_apart(span, kind, units, plot_mass):
    fig, axes = span[kind].plot(units, plot_mass=plot_mass)
    assert len(axes) == PANELS[kind] + plot_mass and fig.get_suptitle() == TITLES[kind]
    check_readable(fig, axes)


def test_the_check_sees_the_faults_of_a_crowded_figure():
    # Seven panels in the default figure, slanted long dates, a figure legend
    # at the lower centre: what the check must refuse.
    stamps, elements, _ = orbit(3 * 3600)
    fig, axes = pyplot.subplots(7, sharex=True)
    for ax in axes:
        ax.plot(stamps, elements["tra"], ".", label="True Anomaly")
        ax.set_title("Longitude rate")
        ax.set_ylabel("Values [deg/s]")
    axes[-1].set_xlabel("Epoch")
    fig.autofmt_xdate()
    fig.legend(loc="lower center")
    with pytest.raises(AssertionError, match="leaves the figure|overlaps|covers"):
        check_readable(fig, axes)
    # Each fault on its own, in a figure that is otherwise clear.
    for fault in ("outside", "overlap", "legend"):
        fig, ax = pyplot.subplots(figsize=(6, 4), layout="constrained")
        ax.plot([0, 1], [0, 1], label="line")
        ax.set_title("Title")
        if fault == "outside":
            fig.text(0.98, 0.5, "far right")
            message = "'far right' leaves the figure"
        elif fault == "overlap":
            ax.set_xlabel("Epoch")
            fig.text(0.5, 0.0, "Epoch too", ha="center", va="bottom")
            message = "overlaps"
        else:
            ax.legend(loc="center")
            message = "a legend covers 'Title'"
        with pytest.raises(AssertionError, match=message):
            check_readable(fig, [ax])


def test_the_figure_grows_with_its_panels():
    eph = ephemerides(SPANS["3 hours"])
    heights = {}
    for kind in PANELS:
        for plot_mass in (False, True):
            fig, axes = eph[kind].plot(plot_mass=plot_mass)
            heights[PANELS[kind] + plot_mass] = fig.get_size_inches()[1]
            assert fig.get_layout_engine() is not None
            fig.canvas.draw()
            panel_heights = {round(ax.get_window_extent().height) for ax in axes}
            # every panel keeps its room: at least 1.1 inch of drawing area
            assert min(panel_heights) >= 1.1 * fig.dpi, panel_heights
    counts = sorted(heights)
    assert counts == [2, 3, 5, 6, 7]
    assert all(heights[a] < heights[b] for a, b in zip(counts, counts[1:]))


def test_the_figure_legend_is_one_row_under_the_dates(span):
    fig, axes = span["sv"].plot()
    renderer = fig.canvas.get_renderer()
    fig.canvas.draw()
    (legend,) = fig.legends
    entries = [t.get_window_extent(renderer) for t in legend.get_texts()]
    assert [t.get_text() for t in legend.get_texts()] == ["x", "y", "z", "norm"]
    # four entries side by side in one row
    assert max(abs(e.y0 - entries[0].y0) for e in entries) < 1.0
    assert all(a.x1 < b.x0 for a, b in zip(entries, entries[1:]))
    frame = legend.get_window_extent(renderer)
    # centred at the foot of the figure, below the slanted dates and "Epoch"
    assert abs((frame.x0 + frame.x1) / 2 - fig.bbox.width / 2) < 2.0
    below = [axes[-1].xaxis.label] + [t for t in axes[-1].get_xticklabels() if t.get_text()]
    assert frame.y1 <= min(t.get_window_extent(renderer).y0 for t in below)


def test_element_legends_sit_beside_their_panels(span):
    fig, axes = span["coe"].plot()
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    for k, ax in enumerate(axes):
        legend = ax.get_legend()
        assert (legend is not None) == (k in (1, 2, 3))
        if legend:
            frame, box = legend.get_window_extent(renderer), ax.get_window_extent(renderer)
            assert frame.x0 >= box.x1 and frame.y1 <= box.y1 + 1.0 and frame.y0 >= box.y0 - 1.0
