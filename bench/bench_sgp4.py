"""Speed of SGP4.propagate for one element set over 1e5 epochs, against the sgp4
package's own Satrec.sgp4_array on the same epochs in the same run.

Target: within 1.5x of sgp4_array (our cost is the wrapper and the ephemeris,
not the model).
"""

from functools import partial

import numpy as np
from sgp4.api import WGS72, Satrec

from corvanthium.propagators import SGP4
from corvanthium.propagators.analytical.sgp4.tle import TLE

import timing  # the shared timing helpers, bench/timing.py

N = 100_000
REPEAT = 7
best = partial(timing.best, repeat=REPEAT)
LINE1 = "1 25544U 98067A   24122.50000000  .00016717  00000-0  30134-3 0  9993"
LINE2 = "2 25544  51.6393 208.9163 0004655  54.7620  55.2190 15.50055011451234"


def main():
    tle = TLE(LINE1, LINE2)
    epochs = tle.epoch + np.linspace(0.0, 7 * 86400.0, N)
    ns = np.asarray(epochs.int64, dtype=np.int64)
    day = 86_400_000_000_000
    jd = ns // day + 2440587.5
    fr = (ns % day) / day
    sat = Satrec.twoline2rv(LINE1, LINE2, WGS72)
    prop = SGP4()

    peer = best(lambda: sat.sgp4_array(jd, fr))
    ours = best(lambda: prop.propagate(epochs, tle))
    print(f"SGP4.propagate, {N} epochs: {ours * 1e3:.1f} ms; sgp4_array: {peer * 1e3:.1f} ms; "
          f"ratio {ours / peer:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
