"""Speed of the frame changes, side by side with their peers in the same run:

- GCRF -> ITRF of 1e5 states (one a second) by Frame.transform_to against
  pyerfa's complete matrix at every epoch (c2t06a, then the Earth-rotation
  term): target at least 100x faster;
- the same for 4,000 epochs at random over 1980-2060 (far apart: no two share
  the precession-nutation nodes), in random order and sorted: target no
  slower. Both compute ERFA's precession-nutation at every epoch, nearly all of
  the time, so the ratio is near 1 (ERFA is slower over epochs in random order,
  which the frames sort);
- 20,000 epochs at random over 2.5 years, called three times after a call of
  3,000 epochs whose nodes are partly theirs (the kept nodes meet new ones in
  the first call): the best of the three against pyerfa, with the matrices ERFA
  computes in each call;
- one call of 1e6 epochs at random over 1980-2060, needing some 700,000 nodes:
  the nodes kept after it (at most the cache's bound) and the memory of the
  process before and after (not timed against a peer);
- the same against Skyfield's ITRS frame on a fresh time object (positions and
  velocities, frame_xyz_and_velocity): target faster;
- one day of the ISS's ground track end to end (SGP4 every 10 s, 8,641 epochs,
  then latitude, longitude and height above WGS84) against Skyfield's
  EarthSatellite and wgs84: target at most half its time.

Skyfield is not a dependency of the library: `./dev bench` installs it; without
it the Skyfield lines are skipped.
"""

import warnings
from functools import partial

import erfa
import numpy as np

from corvanthium.frames import _frames_impl
from corvanthium.frames.frames import GCRF, ITRF, _cip_nodes
from corvanthium.mathtools.ellipsoid.ellipsoid import WGS84
from corvanthium.propagators import SGP4
from corvanthium.propagators.analytical.sgp4.tle import TLE
from corvanthium.time.time import Time

import timing  # the shared timing helpers, bench/timing.py

try:
    from skyfield.api import EarthSatellite, load, wgs84
    from skyfield.framelib import itrs
    from skyfield.positionlib import Geocentric
except ImportError:  # run outside ./dev bench without it
    load = None

N = 100_000
REPEAT = 7
best = partial(timing.best, repeat=REPEAT)
OMEGA = 7.292115146706979e-5
AU_M = 149_597_870_700.0
DAY_S = 86_400.0
START = np.datetime64("2024-03-01T00:00:00", "ns")
# The ISS on 20 September 2008 (the element set of the example).
ISS = (
    "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927",
    "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537",
)


def report(what, ours, peer, name, target):
    print(f"{what}: {ours * 1e3:.1f} ms, {name} {peer * 1e3:.1f} ms, {peer / ours:.3g}x faster (target {target})")


def pyerfa_itrf(stamps, r, v):
    """GCRF -> ITRF with ERFA's complete celestial-to-terrestrial matrix at every
    epoch (UT1 = UTC, no polar motion)."""
    ns = stamps.astype(np.int64)
    days = ns // 86_400_000_000_000
    u1, u2 = days + 2440587.5, (ns - days * 86_400_000_000_000) / 86_400e9
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)
        tt = erfa.taitt(*erfa.utctai(u1, u2))
    c2t = erfa.c2t06a(*tt, u1, u2, 0.0, 0.0)
    ri = np.einsum("nij,nj->ni", c2t, r)
    vi = np.einsum("nij,nj->ni", c2t, v) + OMEGA * np.stack([ri[:, 1], -ri[:, 0], np.zeros(len(ri))], axis=1)
    return ri, vi


def fresh(fn):
    """fn with the frames' kept matrices dropped first: every run computes its
    precession-nutation matrices, as the peers compute theirs."""

    def run():
        _frames_impl._C2I_CACHE.clear()
        return fn()

    return run


def random_epochs(n, start, end, seed):
    lo, hi = np.datetime64(start, "ns").astype(np.int64), np.datetime64(end, "ns").astype(np.int64)
    return np.random.default_rng(seed).integers(lo, hi, n).view("datetime64[ns]")


def states_at(stamps, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(stamps.size, 3)) * 4e6, rng.normal(size=(stamps.size, 3)) * 4e3


def matrices_of(stamps):
    """The epochs of the precession-nutation matrices of a call at ``stamps``:
    its nodes and its epochs computed as they are."""
    nodes, exact = _cip_nodes(stamps.astype(np.int64), _frames_impl.CIP_STEP_NS)
    return nodes.tolist() + exact.tolist()


def sparse(order):
    stamps = random_epochs(4000, "1980-01-01", "2060-01-01", seed=4)
    if order == "sorted":
        stamps = np.sort(stamps)
    r, v = states_at(stamps, seed=5)
    ours = fresh(lambda: GCRF.transform_to(ITRF, Time(stamps), r, v))
    # Interleaved samples, so that a change of load hits both alike.
    t_ours = t_peer = float("inf")
    for _ in range(3):
        t_ours = min(t_ours, timing.best(ours, repeat=2))
        t_peer = min(t_peer, timing.best(pyerfa_itrf, stamps, r, v, repeat=2))
    got, want = ours(), pyerfa_itrf(stamps, r, v)
    print(f"  largest difference from pyerfa: {np.abs(got[0] - want[0]).max():.1e} m")
    report(f"transform_to ITRF of 4,000 GCRF states at random 1980-2060 ({order})", t_ours, t_peer, "pyerfa c2t06a",
           ">= 1x")


def mixed_cache():
    """Three calls over the same 20,000 epochs (2024 to mid-2026) after one of
    3,000 epochs 59 minutes apart from 20 December 2025 (some 2,950 nodes, half
    of them within that span): together more matrices than the cache holds. The
    first call uses the kept nodes beside new ones; the other two find all
    theirs kept."""
    _frames_impl._C2I_CACHE.clear()
    before = np.datetime64("2025-12-20T00:30", "ns") + np.arange(3000) * np.timedelta64(59, "m")
    GCRF.transform_to(ITRF, Time(before), *states_at(before, seed=6))
    stamps = random_epochs(20_000, "2024-01-01", "2026-07-01", seed=7)
    r, v = states_at(stamps, seed=8)
    needed = matrices_of(stamps)
    shared = sum(k in _frames_impl._C2I_CACHE for k in needed)
    times, computed = [], []
    for _ in range(3):
        computed.append(sum(k not in _frames_impl._C2I_CACHE for k in needed))
        times.append(timing.best(lambda: GCRF.transform_to(ITRF, Time(stamps), r, v), repeat=1))
    peer = timing.best(pyerfa_itrf, stamps, r, v, repeat=1)
    print(f"  {len(needed):,} matrices, {shared:,} of them kept from the call before; ERFA computes "
          f"{computed} in the three calls; {len(_frames_impl._C2I_CACHE):,} matrices kept after")
    report("transform_to ITRF of 20,000 GCRF states over 2.5 years (best of 3, after 3,000)", min(times), peer,
           "pyerfa c2t06a", "> 1x")


def resident_mb():
    try:
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) / 1024 for line in status if line.startswith("VmRSS:"))
    except (OSError, StopIteration):
        return float("nan")


def large_call():
    _frames_impl._C2I_CACHE.clear()
    stamps = random_epochs(1_000_000, "1980-01-01", "2060-01-01", seed=9)
    r, v = states_at(stamps, seed=10)
    t = Time(stamps)
    needed = len(matrices_of(stamps))
    start = resident_mb()
    GCRF.transform_to(ITRF, t, r, v)
    print(f"transform_to ITRF of 1e6 GCRF states at random 1980-2060 ({needed:,} matrices): "
          f"{len(_frames_impl._C2I_CACHE):,} matrices kept (bound {_frames_impl._C2I_CACHE_SIZE:,}), "
          f"resident memory {start:.0f} MB before the call, {resident_mb():.0f} MB after")


def frames(r, v, stamps, ts):
    ours = best(fresh(lambda: GCRF.transform_to(ITRF, Time(stamps), r, v)))
    # The peer takes seconds: one run is measure enough.
    peer = timing.best(pyerfa_itrf, stamps, r, v, repeat=1)
    got, want = GCRF.transform_to(ITRF, Time(stamps), r, v), pyerfa_itrf(stamps, r, v)
    print(f"  largest difference from pyerfa: {np.abs(got[0] - want[0]).max():.1e} m, "
          f"{np.abs(got[1] - want[1]).max():.1e} m/s")
    report(f"transform_to ITRF of {N:.0e} GCRF states", ours, peer, "pyerfa c2t06a", ">= 100x")
    if ts is None:
        print("skyfield not installed: the Skyfield comparisons are skipped")
        return
    seconds = (stamps - START) / np.timedelta64(1, "s")

    def skyfield_itrs():
        t = ts.utc(2024, 3, 1, 0, 0, seconds)  # a fresh time object: nothing cached
        return Geocentric(r.T / AU_M, v.T / AU_M * DAY_S, t=t, center=399).frame_xyz_and_velocity(itrs)

    peer = timing.best(skyfield_itrs, repeat=3)
    report(f"transform_to ITRF of {N:.0e} GCRF states", ours, peer, "Skyfield ITRS", "> 1x")


def ground_track(ts):
    tle = TLE(*ISS)

    def track():
        grid = Time.range(start=tle.epoch, end=tle.epoch + DAY_S, n_points=8641)
        geo = SGP4().propagate(grid, tle).to_geostate(ITRF, WGS84)
        return geo.lat, geo.lon, geo.alt

    ours = best(fresh(track))
    if ts is None:
        print(f"ISS ground track, one day at 10 s: {ours * 1e3:.1f} ms")
        return
    sat = EarthSatellite(*ISS, ts=ts)

    def skyfield_track():
        t = ts.tt_jd(sat.epoch.tt + np.arange(8641) * (10.0 / DAY_S))
        position = sat.at(t)
        lat, lon = wgs84.latlon_of(position)
        return lat.radians, lon.radians, wgs84.height_of(position).m

    peer = best(skyfield_track)
    lat, _, alt = track()
    sky_lat, _, sky_alt = skyfield_track()
    # Skyfield applies UT1 - UTC, which turns longitudes: latitude and height barely feel it.
    print(f"  largest difference from Skyfield: latitude {np.abs(lat - sky_lat).max() * 6.4e6:.2f} m on the "
          f"ground, height {np.abs(alt - sky_alt).max():.2f} m")
    report("ISS ground track, one day at 10 s", ours, peer, "Skyfield", ">= 2x")


def main():
    stamps = START + np.arange(N) * np.timedelta64(1, "s")
    rng = np.random.default_rng(28)
    r = rng.normal(size=(N, 3)) * 4e6
    v = rng.normal(size=(N, 3)) * 4e3
    ts = load.timescale() if load else None
    frames(r, v, stamps, ts)
    # ERFA takes longer over epochs in random order: the frames compute theirs sorted.
    sparse("random order")
    sparse("sorted")
    mixed_cache()
    large_call()
    ground_track(ts)


if __name__ == "__main__":
    main()
