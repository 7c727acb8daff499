"""The timing helpers of the benchmarks in this directory. Each benchmark times
its subject and a peer in the same run and prints their ratio; on a shared
machine the shortest of several runs is the figure least disturbed by others."""

import time
import timeit


def best(fn, *args, repeat=5):
    """The shortest of `repeat` runs of fn(*args), in seconds."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return min(times)


def per_call(fn):
    """Calls of `fn` per sample for about 50 ms, so that short calls time well."""
    once = timeit.timeit(fn, number=1)
    return max(1, int(0.05 / max(once, 1e-7)))


def best_per_call(fn, repeat=7):
    """The shortest time of one call of `fn`, over `repeat` samples of many calls."""
    n = per_call(fn)
    return min(timeit.timeit(fn, number=n) / n for _ in range(repeat))
