"""Conversions called from several threads at once on shared inputs give what one
thread gives. None of them releases the interpreter lock itself, but the NumPy and
ERFA calls inside them do, so threads interleave in the middle of a conversion."""

import sys
import threading

import numpy as np
import pytest

from corvanthium.mathtools.matrix import matrix
from corvanthium.state import coe
from corvanthium.time import format as tformat
from corvanthium.time.time import Time

RNG = np.random.default_rng(11)
STAMPS = np.datetime64("1990-01-01", "ns") + RNG.integers(0, 8 * 10**17, 400).astype("m8[ns]")
R = RNG.normal(size=(400, 3)) * 7e6
V = RNG.normal(size=(400, 3)) * 7e3
MEA = RNG.uniform(-10, 10, 400)
ECC = RNG.uniform(0, 0.99, 400)
A = RNG.normal(size=(6, 6)) * 0.1
DTF = tformat.dtf_from_datetime64(STAMPS)
JD12 = tformat.jd12_from_dtf(DTF, "utc")

CONVERSIONS = {
    "dtf_from_datetime64": lambda: tformat.dtf_from_datetime64(STAMPS),
    "int64_from_dtf": lambda: tformat.int64_from_dtf(DTF),
    "jd12_from_dtf": lambda: tformat.jd12_from_dtf(DTF, "utc"),
    "dtf_from_jd12": lambda: tformat.dtf_from_jd12(JD12, "tai"),
    "byear_from_jd12": lambda: tformat.byear_from_jd12(JD12),
    "eca_from_mea": lambda: coe.eca_from_mea(MEA, ECC),
    "tra_from_mea": lambda: coe.tra_from_mea(MEA, ECC),
    "coe_from_sv": lambda: coe.coe_from_sv(R, V),
    "sv_from_coe": lambda: coe.sv_from_coe(coe.coe_from_sv(R, V)),
    "exp": lambda: matrix.exp(A),
    "Time": lambda: Time(STAMPS).jd,
}


def as_bytes(result):
    if isinstance(result, tuple):
        return b"".join(as_bytes(r) for r in result)
    return np.ascontiguousarray(result).tobytes()


@pytest.fixture
def frequent_switches():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_agree_with_one_thread(frequent_switches):
    expected = {name: as_bytes(f()) for name, f in CONVERSIONS.items()}
    start = threading.Barrier(8)
    failures = []

    def work(seed):
        order = list(CONVERSIONS)
        np.random.default_rng(seed).shuffle(order)
        start.wait()
        for _ in range(6):
            for name in order:
                try:
                    got = as_bytes(CONVERSIONS[name]())
                except Exception as exc:  # noqa: BLE001 - reported below
                    failures.append((name, repr(exc)))
                    continue
                if got != expected[name]:
                    failures.append((name, "differs"))

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
