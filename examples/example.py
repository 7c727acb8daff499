"""A short tour of corvanthium.

Run with `./dev example`.
"""

import ctypes
import sys
from pathlib import Path

import numpy as np

from corvanthium.mathtools import find_minima
from corvanthium.mathtools.matrix.matrix import exp
from corvanthium.mathtools.numaux import numaux
from corvanthium.state.coe import coe_from_sv, eca_from_mea, orp_from_sma, sv_from_coe, tra_from_mea
from corvanthium.time import Time
from corvanthium.time.format import dtf_from_datetime64, jd12_from_dtf, jd_from_jd12
from corvanthium.utils.representable import Representable

# A C entry is a function pointer that its module publishes in a capsule of
# `__pyx_capi__`, named by its C signature: other extension modules bind it
# when they load; from Python, ctypes reaches it likewise.
_capsule_name = ctypes.PYFUNCTYPE(ctypes.c_char_p, ctypes.py_object)(("PyCapsule_GetName", ctypes.pythonapi))
_capsule_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi))


def c_entry(module, name, prototype):
    """The C entry `name` of `module`, called through the ctypes `prototype`."""
    capsule = module.__pyx_capi__[name]
    return prototype(_capsule_pointer(capsule, _capsule_name(capsule)))


class OrbitReport(Representable):
    """Classical elements of one state, printed as a framed form."""

    def __init__(self, elements):
        self.elements = elements

    def _get_header(self):
        return "Orbit of Vallado's Example 2-5"

    def _get_body(self):
        e = self.elements
        deg = 180.0 / np.pi
        return self._create_formatted_form(
            {
                "sma [km]": f"{e['sma'] / 1e3:.4f}",
                "ecc": f"{e['ecc']:.7f}",
                "inc [deg]": f"{e['inc'] * deg:.4f}",
                "raa [deg]": f"{e['raa'] * deg:.4f}",
                "arp [deg]": f"{e['arp'] * deg:.4f}",
                "tra [deg]": f"{e['tra'] * deg:.4f}",
                "period [h]": f"{orp_from_sma(float(e['sma'])) / 3600:.4f}",
            }
        )


# The ISS on 20 September 2008 (the element set of the TLE tests).
ISS = (
    "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927",
    "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537",
)
PICTURE = Path(__file__).resolve().parent / "output" / "iss_orbit.png"


def utc(epoch):
    """An epoch as plain UTC text to the second: 2008-09-20 12:25:40 UTC."""
    return np.datetime_as_string(epoch.datetime64, unit="s").replace("T", " ") + " UTC"


def a_burn_found(state, burn_after=1234.5, dv_along=0.5, span=5400.0):
    """The maneuver solver compares two states of one satellite: `state`, and
    the same state moved on by two-body motion with a burn of `dv_along` m/s
    along the velocity `burn_after` seconds in, `span` seconds after `state`.
    Forward from the first and backward from the second, the two trajectories
    meet where the burn was made: there their positions agree and their
    velocities differ by the burn."""
    from corvanthium.propagators import Keplerian
    from corvanthium.ssa.maneuver_solver.solver import ManeuverSolver
    from corvanthium.state.state import StateVector

    kepler = Keplerian()
    burn_at = state.epoch + burn_after
    before = kepler.propagate(Time.range(start=state.epoch, end=burn_at, n_points=2), state)[-1]
    dv = dv_along * before.v / np.linalg.norm(before.v)
    after = StateVector(burn_at, before.r, before.v + dv, frame=before.frame)
    later = kepler.propagate(Time.range(start=burn_at, end=state.epoch + span, n_points=2), after)[-1]

    solver = ManeuverSolver(state, later, propagator="keplerian")
    # Where the trajectories meet the squared gap in position has a smooth minimum.
    t = Time.range(start=solver.ta, end=solver.tb, n_points=541)
    gap = np.sum(solver.Dx(t)[:, :3] ** 2, axis=1)
    found, _ = find_minima(t, gap)
    when = found[int(np.argmin(np.sum(solver.Dx(found)[:, :3] ** 2, axis=1)))]
    dx = solver.Dx(when)
    print(f"maneuver solver: the trajectories of two states {span / 60:.0f} min apart meet "
          f"{when - state.epoch:.1f} s after {utc(state.epoch)} (burn made at {burn_after:.1f} s)")
    print(f"  there |dr| = {np.linalg.norm(dx[:3]):.3f} m and dv = {np.round(dx[3:], 3).tolist()} m/s, "
          f"|dv| = {np.linalg.norm(dx[3:]):.3f} m/s (burn {np.round(dv, 3).tolist()} m/s)")
    return when, dx


def orbit_of_the_iss(picture=PICTURE):
    """The main job end to end: read an element set, propagate it with SGP4,
    look at the trajectory as elements and as geodetic coordinates, compare it
    with a two-body propagation, find a burn with the maneuver solver, and plot
    the propagations."""
    import matplotlib

    matplotlib.use("Agg")  # files only: no display needed
    from matplotlib import pyplot

    from corvanthium.frames.frames import ITRF, TEME
    from corvanthium.mathtools.ellipsoid.ellipsoid import WGS84
    from corvanthium.propagators import SGP4, Keplerian
    from corvanthium.propagators.analytical.sgp4.tle import TLE
    from corvanthium.satellite.satellite import Satellite
    from corvanthium.scenario.scenario import Scenario

    tle = TLE(*ISS)
    print(tle)
    scenario = Scenario(tle.epoch)
    scenario.name = "ISS, three hours"
    print(f"scenario {scenario.name!r} at {scenario.time!r}; Sun at {np.linalg.norm(scenario.sun.r) / 1.495978707e11:.4f} au")

    # Three hours (about two revolutions), one state a minute, in TEME.
    grid = Time.range(start=tle.epoch, end=tle.epoch + 3 * 3600.0, n_points=181)
    sgp4 = SGP4().propagate(grid, tle)
    iss = Satellite(tle.epoch, tle, SGP4(), sgp4, name=" ISS (ZARYA) ", description="the International Space Station")
    print(f"satellite {iss.name!r}: {iss.ephemeris.size} states in {iss.ephemeris.frame.name}")

    # Osculating elements along the trajectory, in the element set's own frame.
    elements = sgp4.to_coe(frame=TEME)
    sma, ecc, inc = elements.sma, elements.ecc, np.degrees(elements.inc)
    print(f"semimajor axis {sma.min() / 1e3:.1f} .. {sma.max() / 1e3:.1f} km, eccentricity "
          f"{ecc.min():.5f} .. {ecc.max():.5f}, inclination {inc.mean():.3f} deg")

    # Geodetic coordinates above the WGS84 ellipsoid (through ITRF).
    geo = sgp4.to_geostate(ITRF, WGS84)
    lat, alt = np.degrees(geo.lat), geo.alt / 1e3
    print(f"latitude {lat.min():.2f} .. {lat.max():.2f} deg, altitude {alt.min():.1f} .. {alt.max():.1f} km")

    # Two-body motion from the first SGP4 state: the gap is the Earth's
    # flattening (and drag) that SGP4 models and two-body motion leaves out.
    kepler = Keplerian().propagate(grid, sgp4[0])
    gap = np.linalg.norm(kepler.r - sgp4.r, axis=1) / 1e3
    print(f"two-body vs SGP4 after 3 h: {gap[-1]:.1f} km")

    # The same ISS state, then after a small burn: what the maneuver solver finds.
    a_burn_found(sgp4[0])

    minutes = (grid - grid[0]) / 60.0
    figure, (top, middle, bottom) = pyplot.subplots(3, 1, sharex=True, figsize=(8, 8))
    top.plot(minutes, alt, ".", markersize=3)
    top.set_ylabel("altitude [km]")
    middle.plot(minutes, lat, ".", markersize=3)
    middle.set_ylabel("latitude [deg]")
    bottom.plot(minutes, gap, ".", markersize=3)
    bottom.set_ylabel("|two-body - SGP4| [km]")
    bottom.set_xlabel(f"minutes after {utc(tle.epoch)}")
    figure.suptitle(f"{iss.name}: SGP4 and two-body propagation")
    picture.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(picture, dpi=100)
    pyplot.close(figure)
    print(f"plot written to {picture}")


def main(picture=PICTURE):
    # State vector -> classical elements -> state vector (Vallado, Example 2-5).
    r = np.array([[6524.834e3, 6862.875e3, 6448.296e3]])
    v = np.array([[4.901327e3, 5.533756e3, -1.976341e3]])
    elements = coe_from_sv(r, v)
    print(OrbitReport(elements[0]))
    r2, v2 = sv_from_coe(elements)
    print(f"round trip: |dr| = {np.linalg.norm(r2 - r):.3e} m, |dv| = {np.linalg.norm(v2 - v):.3e} m/s")

    # Kepler's equation (Vallado, Example 2-1: M = 235.4 deg, e = 0.4).
    mea = np.radians(235.4)
    print(f"\nKepler: E = {eca_from_mea(mea, 0.4)!r} rad, true anomaly = {tra_from_mea(mea, 0.4)!r} rad")

    # Calendar fields and two-part Julian dates in UTC, through a leap second.
    stamps = np.array(["2016-12-31T23:59:59.5", "2017-01-01T00:00:00"], dtype="datetime64[ns]")
    jd12 = jd12_from_dtf(dtf_from_datetime64(stamps), "UTC")
    print("\nJulian dates (UTC):", jd_from_jd12(jd12))

    atan2_asymmetric = c_entry(numaux, "atan2_asymmetric", ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double))
    print("\nAngles folded onto [0, 2*pi] by the published C entry:")
    for y, x in [(1.0, 0.0), (-1.0, 0.0), (-0.0, -1.0)]:
        print(f"  atan2_asymmetric({y:5}, {x:5}) = {atan2_asymmetric(y, x)!r}")

    print("\nexp of the rotation generator [[0, 1], [-1, 0]] (cos 1, sin 1):")
    print(exp(np.array([[0.0, 1.0], [-1.0, 0.0]])))

    t = Time.range(start="2025-01-01", end="2025-01-02", n_points=1000)
    signal = np.cos(np.linspace(0.0, 10.0 * np.pi, t.size))
    t_min, s_min = find_minima(t, signal, distance=10)
    print(f"\nMinima of five periods of a cosine over one day ({t_min.size} found):")
    for i in range(t_min.size):
        print(f"  {t_min[i]!r}  value {s_min[i]:.12f}")

    print()
    orbit_of_the_iss(picture)


if __name__ == "__main__":
    # `./dev example other.png` writes the picture there instead.
    main(Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else PICTURE)
