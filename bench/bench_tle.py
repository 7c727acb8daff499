"""Speed of corvanthium.propagators.analytical.sgp4.tle, measured in the same run
as its peer.

- Parsing 1e5 element sets into TLE objects against the sgp4 package's
  Satrec.twoline2rv on the same lines (which also initialises its propagator).
  Goal: per element set at least as fast (ratio <= 1). The share of the two
  scalar Time constructions each TLE makes is shown beside it.
- An ELSET of 1e4 element sets given in random order: construction, and indexing
  by position, positional slice, epoch window, mask and iteration.

Ratios are corvanthium time / peer time (below 1 is faster).
"""

import gc
import random
from functools import partial

import numpy as np
from sgp4.api import Satrec

from corvanthium.propagators.analytical.sgp4.tle import ELSET, TLE
from corvanthium.time.time import Time

import timing  # the shared timing helpers, bench/timing.py

N_PARSE = 100_000
N_ELSET = 10_000
REPEAT = 3
best = partial(timing.best, repeat=REPEAT)

LINE1 = "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927"
LINE2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537"


def lines(n, seed=1):
    """n distinct ISS element sets: epochs spread over 2008, anomalies over a turn."""
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        day = rng.uniform(1.0, 366.0)
        mea = rng.uniform(0.0, 359.9999)
        out.append((LINE1[:20] + f"{day:012.8f}" + LINE1[32:], LINE2[:43] + f"{mea:8.4f}" + LINE2[51:]))
    return out


def main():
    pairs = lines(N_PARSE)
    ours = best(lambda: [TLE(a, b) for a, b in pairs])
    peer = best(lambda: [Satrec.twoline2rv(a, b) for a, b in pairs])
    times = best(lambda: [Time(Time("2008").jd - 1.0 + 264.5, format="jd") for _ in pairs])
    # The same with the cyclic garbage collector paused: a TLE and its epoch are
    # collector-tracked objects (a Satrec is not), so a list of 1e5 of them costs
    # the interpreter a full collection or two on the way.
    gc.disable()
    try:
        ours_nogc = best(lambda: [TLE(a, b) for a, b in pairs])
        peer_nogc = best(lambda: [Satrec.twoline2rv(a, b) for a, b in pairs])
    finally:
        gc.enable()
    ratio = ours / peer
    print(f"{N_PARSE} element sets, kept in a list")
    print(f"  TLE(line1, line2)          {ours / N_PARSE * 1e6:8.2f} us each")
    print(f"  Satrec.twoline2rv          {peer / N_PARSE * 1e6:8.2f} us each")
    print(f"  ratio {ratio:5.2f} (goal <= 1) {'ok' if ratio <= 1 else 'MISSED'}")
    print(f"  collector paused: {ours_nogc / N_PARSE * 1e6:.2f} us vs {peer_nogc / N_PARSE * 1e6:.2f} us, "
          f"ratio {ours_nogc / peer_nogc:.2f}")
    print(f"  two scalar Time constructions and jd: {times / N_PARSE * 1e6:8.2f} us "
          f"({times / ours:4.0%} of a TLE)")

    tles = [TLE(a, b) for a, b in lines(N_ELSET, seed=2)]
    random.Random(3).shuffle(tles)
    build = best(lambda: ELSET(*tles))
    elset = ELSET(*tles)
    positions = list(range(0, N_ELSET, 7))
    t_int = best(lambda: [elset[k] for k in positions]) / len(positions)
    t_slice = best(lambda: elset[10:-10])
    lo, hi = elset[N_ELSET // 4].epoch, elset[3 * N_ELSET // 4].epoch
    t_window = best(lambda: elset[lo:hi])
    mask = np.zeros(N_ELSET, bool)
    mask[::3] = True
    t_mask = best(lambda: elset[mask])
    t_iter = best(lambda: list(elset))
    print(f"ELSET of {N_ELSET} element sets (given in random order)")
    print(f"  construction               {build * 1e3:8.2f} ms ({build / N_ELSET * 1e6:.2f} us each)")
    print(f"  elset[k]                   {t_int * 1e6:8.2f} us")
    print(f"  elset[10:-10]              {t_slice * 1e3:8.2f} ms")
    print(f"  elset[t0:t1] (half)        {t_window * 1e3:8.2f} ms")
    print(f"  elset[mask] (a third)      {t_mask * 1e3:8.2f} ms")
    print(f"  list(elset)                {t_iter * 1e3:8.2f} ms")


if __name__ == "__main__":
    main()
