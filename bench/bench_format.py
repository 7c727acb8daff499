"""Speed of corvanthium.time.format against its peers, measured in the same run.

Ratios are corvanthium time / peer time (below 1 is faster). Goals on 1e6 records:
jd12_from_dtf and dtf_from_jd12 within 1.3x of pyerfa's ufunc on the same data;
the stamp and field conversions no slower than the NumPy / pandas equivalents.
"""

import timeit

import erfa
import numpy as np
import pandas as pd

import corvanthium.time.format as fmt

import timing  # the shared timing helpers, bench/timing.py

N = 1_000_000


def report(name, ours, peer, goal, repeat=7):
    n_ours, n_peer = timing.per_call(ours), timing.per_call(peer)
    t_ours = t_peer = float("inf")
    for _ in range(repeat):  # interleaved, so that a load change hits both alike
        t_ours = min(t_ours, timeit.timeit(ours, number=n_ours) / n_ours)
        t_peer = min(t_peer, timeit.timeit(peer, number=n_peer) / n_peer)
    ratio = t_ours / t_peer
    verdict = "ok" if ratio <= goal else "MISSED"
    print(f"{name:34s} {t_ours * 1e3:9.2f} ms  peer {t_peer * 1e3:9.2f} ms  ratio {ratio:5.2f}  (goal <= {goal}) {verdict}")


def main():
    rng = np.random.default_rng(5)
    lo = np.datetime64("1962-01-01", "ns").astype(np.int64)
    hi = np.datetime64("2027-12-31", "ns").astype(np.int64)
    stamps = rng.integers(lo, hi, N).view("M8[ns]")
    ints = stamps.astype(np.int64)
    dtf = fmt.dtf_from_datetime64(stamps)
    # Seconds of 60 and over are refused by ERFA outside leap seconds.
    dtf["second"] = np.minimum(dtf["second"], 59.999)
    jd12 = fmt.jd12_from_dtf(dtf, "UTC")
    fields = [dtf[k] for k in ("year", "month", "day", "hour", "minute", "second")]
    d1, d2 = jd12[:, 0], jd12[:, 1]
    index = pd.DatetimeIndex(stamps)
    frame = pd.DataFrame({k: dtf[k] for k in ("year", "month", "day", "hour", "minute", "second")})

    print(f"{N} records")
    report("jd12_from_dtf UTC vs ufunc.dtf2d", lambda: fmt.jd12_from_dtf(dtf, "UTC"),
           lambda: erfa.ufunc.dtf2d(b"UTC", *fields), 1.3)
    report("jd12_from_dtf TT vs ufunc.dtf2d", lambda: fmt.jd12_from_dtf(dtf, "TT"),
           lambda: erfa.ufunc.dtf2d(b"TT", *fields), 1.3)
    report("dtf_from_jd12 UTC vs ufunc.d2dtf", lambda: fmt.dtf_from_jd12(jd12, "UTC"),
           lambda: erfa.ufunc.d2dtf(b"UTC", 9, d1, d2), 1.3)
    report("dtf_from_jd12 TT vs ufunc.d2dtf", lambda: fmt.dtf_from_jd12(jd12, "TT"),
           lambda: erfa.ufunc.d2dtf(b"TT", 9, d1, d2), 1.3)

    def pandas_fields():
        return (index.year, index.month, index.day, index.hour, index.minute,
                index.second + index.nanosecond * 1e-9 + index.microsecond * 1e-6)

    report("dtf_from_datetime64 vs pandas", lambda: fmt.dtf_from_datetime64(stamps), pandas_fields, 1.0)
    report("int64_from_dtf vs pandas", lambda: fmt.int64_from_dtf(dtf), lambda: pd.to_datetime(frame), 1.0)
    # The very same NumPy cast plus one call's overhead (a few microseconds): equal within noise.
    report("int64_from_datetime64 vs astype", lambda: fmt.int64_from_datetime64(stamps),
           lambda: stamps.astype(np.int64), 1.1)
    report("datetime64_from_int64 vs astype", lambda: fmt.datetime64_from_int64(ints),
           lambda: ints.astype("datetime64[ns]"), 1.1)


if __name__ == "__main__":
    main()
