"""Speed of corvanthium.state.ephemeris.GeoStateEphemeris, side by side with its
peers in the same run (1e6 states):

- to_sv against the ellipsoid conversion state_vector_from_geodetic_state called
  directly on the same records: target within 1.3x;
- construction with all six coordinates and rates given (what the state-vector
  ephemeris' to_geostate does after its conversion) against NumPy copies of the
  same arrays: reported;
- construction with the three rates derived from cubic splines against SciPy's
  CubicSpline and its derivative called directly on the same data: target within
  1.3x.
"""

from functools import partial

import numpy as np
from scipy.interpolate import CubicSpline

from corvanthium.datamodel import GeoState_dt
from corvanthium.mathtools.ellipsoid.ellipsoid import WGS84
from corvanthium.state.ephemeris import GeoStateEphemeris
from corvanthium.time.time import Time

import timing  # the shared timing helpers, bench/timing.py

REPEAT = 3
best = partial(timing.best, repeat=REPEAT)


def report(what, ours, peer, target=None):
    goal = f" (target <= {target})" if target else ""
    print(f"{what}: {ours * 1e3:.1f} ms, peer {peer * 1e3:.1f} ms, ratio {ours / peer:.2f}{goal}")


def main(n=1_000_000):
    stamps = np.datetime64("2024-01-01T00:00:00", "ns") + np.arange(n) * np.timedelta64(1, "s")
    t = Time(stamps)
    rng = np.random.default_rng(1)
    geo = np.zeros(n, dtype=GeoState_dt)
    geo["lon"] = rng.uniform(-np.pi, np.pi, n)
    geo["lat"] = rng.uniform(-1.5, 1.5, n)
    geo["alt"] = rng.uniform(2e5, 2e6, n)
    geo["lon_dot"] = rng.normal(size=n) * 1e-3
    geo["lat_dot"] = rng.normal(size=n) * 1e-3
    geo["alt_dot"] = rng.normal(size=n) * 10.0
    columns = {name: geo[name] for name in GeoState_dt.names}

    eph = GeoStateEphemeris(t, **columns)
    records = eph.to_numpy()
    report(f"to_sv of {n:.0e} states", best(eph.to_sv),
           best(lambda: WGS84.state_vector_from_geodetic_state(records)), 1.3)
    report(f"construction of {n:.0e} states, rates given", best(lambda: GeoStateEphemeris(t, **columns)),
           best(lambda: [np.array(c) for c in columns.values()] + [np.array(stamps.astype(np.int64))]))

    smooth = {"lon": np.linspace(-3.0, 3.0, n), "lat": np.linspace(-1.0, 1.0, n), "alt": np.linspace(4e5, 5e5, n)}

    def splines():
        x = (stamps - stamps[0]) / np.timedelta64(1, "s")
        return [CubicSpline(x, np.unwrap(y) if k == "lon" else y).derivative(1)(x) for k, y in smooth.items()]

    report(f"construction of {n:.0e} states, rates derived", best(lambda: GeoStateEphemeris(t, **smooth)),
           best(splines), 1.3)


if __name__ == "__main__":
    main()
