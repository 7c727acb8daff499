"""Speed of the StateVectorEphemeris conversions and of the SP ephemeris reader,
side by side with their peers in the same run:

- to_coe of 1e6 states against coe_from_sv of the same arrays: target within 1.3x;
- a frame change (GCRF -> ITRF) of 2e5 states against the frame transformation
  called directly: target within 1.3x;
- to_geostate of 2e5 states against the frame transformation plus the
  ellipsoid conversion called directly: target within 1.3x;
- read_sp_ephemeris_file of a 1e5-record file against numpy.loadtxt of the same
  numbers (reported).
"""

import os
import tempfile
from functools import partial

import numpy as np

from corvanthium.frames.frames import GCRF, ITRF
from corvanthium.mathtools.ellipsoid.ellipsoid import WGS84
from corvanthium.state.coe import coe_from_sv
from corvanthium.state.ephemeris import StateVectorEphemeris, read_sp_ephemeris_file
from corvanthium.time.time import Time

import timing  # the shared timing helpers, bench/timing.py

REPEAT = 3
best = partial(timing.best, repeat=REPEAT)


def states(n):
    stamps = np.datetime64("2024-01-01T00:00:00", "ns") + np.arange(n) * np.timedelta64(1, "s")
    rng = np.random.default_rng(2)
    r = rng.normal(size=(n, 3))
    r *= (7.0e6 / np.linalg.norm(r, axis=1))[:, None]
    v = np.cross(r, rng.normal(size=(n, 3)))
    v *= (7.5e3 / np.linalg.norm(v, axis=1))[:, None]
    return Time(stamps), r, v


def report(what, ours, peer, target=1.3):
    print(f"{what}: {ours * 1e3:.1f} ms, peer {peer * 1e3:.1f} ms, ratio {ours / peer:.2f} (target <= {target})")


def conversions(n=1_000_000, n_frames=200_000):
    t, r, v = states(n)
    eph = StateVectorEphemeris(t, r, v)
    report(f"to_coe of {n:.0e} states", best(lambda: eph.to_coe()), best(lambda: coe_from_sv(r, v)))
    # The frame transformation builds ERFA matrices per epoch (about 40 s for 1e6
    # epochs): frame changes are timed on fewer states, the ratio is the same.
    t, r, v = t[:n_frames], r[:n_frames].copy(), v[:n_frames].copy()
    eph = StateVectorEphemeris(t, r, v)
    report(f"transform_to(ITRF) of {n_frames:.0e} states", best(lambda: eph.transform_to(ITRF)),
           best(lambda: GCRF.transform_to(ITRF, t, r, v)))

    def peer():
        ri, vi = GCRF.transform_to(ITRF, t, r, v)
        return WGS84.geodetic_state_from_state_vector(ri, vi)

    report(f"to_geostate of {n_frames:.0e} states", best(lambda: eph.to_geostate()), best(peer))


def sp_file(n=100_000):
    t, r, v = states(n)
    stamps = [f"{s.year % 100:02d}{s.day_of_year:03d}{s.hour:02d}{s.minute:02d}{s.second:02d}.000"
              for s in t.to_pandas()]
    fd, path = tempfile.mkstemp(suffix=".e")
    with os.fdopen(fd, "w") as f:
        f.write("header\n")
        for k in range(n):
            f.write(f"{stamps[k]} {r[k, 0] / 1e3:.6f} {r[k, 1] / 1e3:.6f} {r[k, 2] / 1e3:.6f} 1 2 3 4\n")
            f.write(f"{stamps[k]} {v[k, 0] / 1e3:.9f} {v[k, 1] / 1e3:.9f} {v[k, 2] / 1e3:.9f} 1 2 3 4\n")
        f.write("trailer\n")
    try:
        ours = best(lambda: read_sp_ephemeris_file(path))
        peer = best(lambda: np.loadtxt(path, skiprows=1, max_rows=2 * n, usecols=(1, 2, 3)))
        report(f"read_sp_ephemeris_file of {n:.0e} records", ours, peer, target="reported")
    finally:
        os.unlink(path)


if __name__ == "__main__":
    conversions()
    sp_file()
