"""Speed of corvanthium.state.ephemeris.StateVectorEphemeris, side by side with
its peers in the same run:

- construction of 1e6 states against copying the same arrays (epochs, positions,
  velocities, masses) with NumPy: target within 2x;
- one integer index and one slice of 5 states, on 1e3 and on 1e6 states: the cost
  must not grow with N (target: ratio 1e6 / 1e3 within 1.5x);
- iteration, per state, against indexing a NumPy row and building a Time of the
  epoch (reported: every state is an outside StateVector built at the Python
  level, which dominates).
"""

from functools import partial

import numpy as np

from corvanthium.state.ephemeris import StateVectorEphemeris
from corvanthium.time.time import Time

import timing  # the shared timing helpers, bench/timing.py

REPEAT = 5
best = partial(timing.best, repeat=REPEAT)


def states(n):
    stamps = np.datetime64("2024-01-01T00:00:00", "ns") + np.arange(n) * np.timedelta64(1, "s")
    rng = np.random.default_rng(1)
    return Time(stamps), stamps, rng.normal(size=(n, 3)) * 7e6, rng.normal(size=(n, 3)) * 7e3


def construction(n=1_000_000):
    t, stamps, r, v = states(n)
    ours = best(lambda: StateVectorEphemeris(t, r, v))
    ns = stamps.astype(np.int64)
    peer = best(lambda: (np.array(ns), np.array(r), np.array(v), np.full(n, np.nan)))
    print(f"construction of {n:.0e} states: {ours * 1e3:.1f} ms, NumPy copies {peer * 1e3:.1f} ms, "
          f"ratio {ours / peer:.2f} (target <= 2)")


def per_call(f, calls=2000):
    return best(lambda: [f() for _ in range(calls)]) / calls


def indexing():
    results = {}
    for n in (1_000, 1_000_000):
        t, _, r, v = states(n)
        eph = StateVectorEphemeris(t, r, v)
        mid = n // 2
        results[n] = (per_call(lambda: eph[mid]), per_call(lambda: eph[mid:mid + 5]))
    for k, what in enumerate(("integer index", "slice of 5")):
        small, large = results[1_000][k], results[1_000_000][k]
        print(f"{what}: {small * 1e6:.1f} us on 1e3 states, {large * 1e6:.1f} us on 1e6, "
              f"ratio {large / small:.2f} (target <= 1.5)")


def iteration(n=20_000):
    t, stamps, r, v = states(n)
    eph = StateVectorEphemeris(t, r, v)
    ours = best(lambda: list(eph), repeat=3) / n
    peer = best(lambda: [(r[k], Time(stamps[k])) for k in range(n)], repeat=3) / n
    print(f"iteration: {ours * 1e6:.2f} us per state, NumPy row + Time {peer * 1e6:.2f} us, ratio {ours / peer:.1f}")


if __name__ == "__main__":
    construction()
    indexing()
    iteration()
