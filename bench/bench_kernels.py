"""Numeric kernels against their NumPy / SciPy peers, measured side by side in one run.

vecops' array kernels are called directly from C (through the test-support module
corvanthium._runtime_probe, which binds them like any importing module would), so
no ctypes or Python call overhead sits inside the measured loop.

A ratio below 1 means corvanthium is faster than the peer.
"""


import numpy as np
import scipy.linalg

import corvanthium._runtime_probe as probe
from corvanthium.mathtools.matrix.matrix import exp

import timing  # the shared timing helpers, bench/timing.py

ROWS = 1_000_000


def best_time(fn, number, repeat=5):
    """Best per-call time over `repeat` runs of `number` calls."""
    return timing.best(fn, number, repeat=repeat) / number


def loop(call):
    def run(number):
        for _ in range(number):
            call()

    return run


def report(name, ours, peer, peer_name):
    print(f"{name:<34} {ours * 1e3:10.3f} ms   {peer_name:<30} {peer * 1e3:10.3f} ms   ratio {ours / peer:6.2f}")


def main():
    rows = np.random.default_rng(0).normal(size=(ROWS, 3))

    # Same results first, so the timings compare like with like.
    np.testing.assert_allclose(probe.repeat_kernel("norm_array", rows, 1), np.linalg.norm(rows, axis=1), rtol=1e-15)
    ours = best_time(lambda n: probe.repeat_kernel("norm_array", rows, n), number=5)
    peer = best_time(loop(lambda: np.linalg.norm(rows, axis=1)), number=5)
    report("norm_array (1e6 x 3)", ours, peer, "np.linalg.norm(v, axis=1)")

    ours = best_time(lambda n: probe.repeat_kernel("normalize_array", rows, n), number=5)
    peer = best_time(loop(lambda: rows / np.linalg.norm(rows, axis=1)[:, None]), number=5)
    report("normalize_array (1e6 x 3)", ours, peer, "v / norm(v, axis=1)[:, None]")

    a = np.random.default_rng(1).normal(size=(6, 6))
    a *= 0.5 / np.abs(a).max()  # a norm at which the series converges
    np.testing.assert_allclose(exp(a), scipy.linalg.expm(a), rtol=0, atol=1e-9)
    ours = best_time(loop(lambda: exp(a)), number=200)
    peer = best_time(loop(lambda: scipy.linalg.expm(a)), number=200)
    report("matrix exp (6 x 6)", ours, peer, "scipy.linalg.expm")


if __name__ == "__main__":
    main()
