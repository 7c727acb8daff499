"""Speed of building Time objects against NumPy's own parsing, measured in the same run.

Ratios are corvanthium time / peer time (below 1 is faster). Goals: one scalar
Time of each common form within 3x of numpy.datetime64(text); one array Time of
1e5 epochs within 2x of numpy.array(texts, "datetime64[ns]"). datetime(...)
construction is printed beside the scalars for scale; `jd`, `int64`, offsets,
differences and indexing against the same done on datetime64 data.
"""

import datetime as dt

import numpy as np

from corvanthium.time.time import Time

import timing  # the shared timing helpers, bench/timing.py

N = 100_000
ISO = "2020-03-04T05:06:07.123456789"


best = timing.best_per_call


def report(name, ours, peer, peer_name, goal=None, unit=1e6, unit_name="us"):
    # Interleaved samples, so that a change of load hits both alike.
    t_ours = t_peer = float("inf")
    for _ in range(3):
        t_ours = min(t_ours, best(ours, 3))
        t_peer = min(t_peer, best(peer, 3))
    ratio = t_ours / t_peer
    verdict = "" if goal is None else f"(goal <= {goal}) " + ("ok" if ratio <= goal else "MISSED")
    print(f"{name:32s} {t_ours * unit:9.3f} {unit_name}  {peer_name:30s} {t_peer * unit:9.3f} {unit_name}  "
          f"ratio {ratio:5.2f}  {verdict}")


def main():
    scalar_peer = lambda: np.datetime64(ISO)  # noqa: E731
    d64 = np.datetime64(ISO)
    i64 = np.int64(d64.astype(np.int64))
    t = Time(ISO)
    stamps_small = np.arange(10).astype("datetime64[s]")
    many_small = Time(stamps_small)
    print("one epoch")
    report("Time(ISO text)", lambda: Time(ISO), scalar_peer, "numpy.datetime64(text)", 3)
    report("Time(year text)", lambda: Time("2020"), scalar_peer, "numpy.datetime64(text)", 3)
    report("Time(jd, format='jd')", lambda: Time(2458912.5, format="jd"), scalar_peer, "numpy.datetime64(text)", 3)
    report("Time(datetime64)", lambda: Time(d64), scalar_peer, "numpy.datetime64(text)", 3)
    report("Time(int64)", lambda: Time(i64), scalar_peer, "numpy.datetime64(text)", 3)
    report("Time(Time)", lambda: Time(t), scalar_peer, "numpy.datetime64(text)", 3)
    report("Time(ISO text)", lambda: Time(ISO), lambda: dt.datetime(2020, 3, 4, 5, 6, 7, 123456),
           "datetime(...)")
    report("t.jd", lambda: t.jd, lambda: d64.astype(np.int64) / 86_400e9 + 2440587.5, "jd from datetime64")
    report("t.int64", lambda: t.int64, lambda: d64.astype(np.int64), "datetime64.astype(int64)")
    u = Time("2021")
    step = np.timedelta64(1_500_000_000, "ns")
    report("t + seconds", lambda: t + 1.5, lambda: d64 + step, "datetime64 + timedelta64")
    d64_u = np.datetime64("2021-01-01", "ns")
    report("t - t0 (seconds)", lambda: t - u, lambda: (d64 - d64_u) / np.timedelta64(1, "s"), "(datetime64 - d) / 1 s")
    report("t[i]", lambda: many_small[3], lambda: stamps_small[3], "datetime64 array[i]")

    rng = np.random.default_rng(1)
    lo, hi = np.datetime64("1960-01-01", "ns").astype(np.int64), np.datetime64("2060-01-01", "ns").astype(np.int64)
    stamps = rng.integers(lo, hi, N).view("datetime64[ns]")
    texts = list(np.datetime_as_string(stamps))
    text_array = np.array(texts)
    jd = stamps.astype(np.int64) / 86_400e9 + 2440587.5
    ints = stamps.astype(np.int64)
    many = Time(stamps)
    array_peer = lambda: np.array(texts, "datetime64[ns]")  # noqa: E731
    peer_name = "numpy.array(texts, 'M8[ns]')"
    print(f"\n{N} epochs")
    report("Time(list of ISO texts)", lambda: Time(texts), array_peer, peer_name, 2, 1e3, "ms")
    report("Time(array of ISO texts)", lambda: Time(text_array), array_peer, peer_name, 2, 1e3, "ms")
    report("Time(jd array, format='jd')", lambda: Time(jd, format="jd"), array_peer, peer_name, 2, 1e3, "ms")
    report("Time(datetime64 array)", lambda: Time(stamps), array_peer, peer_name, 2, 1e3, "ms")
    report("Time(int64 array)", lambda: Time(ints), array_peer, peer_name, 2, 1e3, "ms")
    report("Time(Time)", lambda: Time(many), array_peer, peer_name, 2, 1e3, "ms")
    report("t.jd", lambda: many.jd, lambda: ints / 86_400e9 + 2440587.5, "jd from int64 (NumPy)", None, 1e3, "ms")
    offsets = rng.uniform(0, 1e6, N)
    deltas = (offsets * 1e9).astype("timedelta64[ns]")
    report("t0 + offsets (seconds)", lambda: t + offsets, lambda: d64 + deltas, "datetime64 + timedelta64 array", None,
           1e3, "ms")
    report("t - t0 (seconds)", lambda: many - t, lambda: (stamps - d64) / np.timedelta64(1, "s"),
           "(datetime64 array - d) / 1 s", None, 1e3, "ms")


if __name__ == "__main__":
    main()
