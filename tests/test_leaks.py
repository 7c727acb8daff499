"""Leaks: every public function, method and C entry, called many times with valid
and with invalid inputs, leaves no reference to its arguments, no live object
and no memory behind (after a warm-up that fills caches built on first use)."""

import ctypes
import gc
import pickle
import sys
import tracemalloc

import numpy as np
import pytest

from corvanthium.datamodel import COE_dt, DTF_dtype
from corvanthium.mathtools.ellipsoid.ellipsoid import Ellipsoid
from corvanthium.mathtools.matrix import matrix
from corvanthium.mathtools.numaux import numaux
from corvanthium.propagators.analytical.sgp4.tle import ELSET, TLE
from corvanthium.state import coe
from corvanthium.state.ephemeris import COEEphemeris, StateVectorEphemeris
from corvanthium.time import format as tformat
from corvanthium.time.time import Time
from corvanthium.utils.representable import Representable
from support import c_entry

LINE1 = "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927"
LINE2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537"
STAMPS = np.array(["2020-01-01T00:00", "2020-01-01T00:10", "2020-01-01T00:20"], "M8[ns]")
RNG = np.random.default_rng(5)
R = RNG.normal(size=(3, 3)) * 7e6
V = RNG.normal(size=(3, 3)) * 7e3


class Raising:
    """Every conversion fails: the error paths of argument conversion."""

    def __float__(self):
        raise ArithmeticError

    def __index__(self):
        raise ArithmeticError

    def __array__(self, dtype=None, copy=None):
        raise ArithmeticError

    def __len__(self):
        raise ArithmeticError


def _sample_records():
    records = np.zeros(4, COE_dt)
    records["sma"], records["ecc"], records["inc"] = 7e6, 0.01, 0.5
    return records


def _dtf():
    return tformat.dtf_from_datetime64(STAMPS)


ARRAY_ENTRY = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)


def _entry(name):
    return c_entry(tformat, name, ARRAY_ENTRY)


# (name, function, positional arguments, keyword arguments): fresh argument
# objects for each case, so that their reference counts are the case's alone.
CASES = [
    ("exp", matrix.exp, lambda: (np.eye(3) * 0.1,), {}),
    ("exp-not-square", matrix.exp, lambda: (np.ones((2, 3)),), {}),
    ("exp-float32", matrix.exp, lambda: (np.ones((3, 3), np.float32),), {}),
    ("exp-text", matrix.exp, lambda: ("x",), {}),
    ("exp-raising", matrix.exp, lambda: (Raising(),), {}),
    ("eca_from_mea-scalar", coe.eca_from_mea, lambda: (1.0, 0.1), {}),
    ("eca_from_mea-array", coe.eca_from_mea, lambda: (np.linspace(0, 6, 50), np.full(50, 0.3)), {}),
    ("eca_from_mea-short-ecc", coe.eca_from_mea, lambda: (np.ones(3), np.ones(2)), {}),
    ("eca_from_mea-keyword", coe.eca_from_mea, lambda: (np.ones(3),), {"e": 0.1}),
    ("tra_from_mea-list", coe.tra_from_mea, lambda: ([1.0, 2.0], 0.1), {}),
    ("orp_from_sma", coe.orp_from_sma, lambda: (np.full(8, 7e6),), {}),
    ("orp_from_sma-raising", coe.orp_from_sma, lambda: (Raising(),), {}),
    ("sma_from_mnm-gm", coe.sma_from_mnm, lambda: (np.full(4, 1e-3), 3.986e14), {}),
    ("coe_from_sv", coe.coe_from_sv, lambda: (R.copy(), V.copy()), {}),
    ("coe_from_sv-narrow", coe.coe_from_sv, lambda: (np.ones((3, 2)), np.ones((3, 3))), {}),
    ("sv_from_coe", coe.sv_from_coe, lambda: (_sample_records(),), {}),
    ("sv_from_coe-wrong-records", coe.sv_from_coe, lambda: (np.zeros(3, DTF_dtype),), {}),
    ("find_minima", numaux.find_minima,
     lambda: (Time(np.arange(60, dtype=np.int64) * 10**9), np.cos(np.linspace(0, 12, 60))), {}),
    ("find_minima-bad-signal", numaux.find_minima, lambda: (Time(np.arange(5, dtype=np.int64)), "x"), {}),
    ("dtf_from_datetime64", tformat.dtf_from_datetime64, lambda: (STAMPS.copy(),), {}),
    ("dtf_from_datetime64-int", tformat.dtf_from_datetime64, lambda: (np.arange(3),), {}),
    ("int64_from_dtf", tformat.int64_from_dtf, lambda: (_dtf(),), {}),
    ("jd12_from_dtf", tformat.jd12_from_dtf, lambda: (_dtf(), "tai"), {}),
    ("jd12_from_dtf-bad-scale", tformat.jd12_from_dtf, lambda: (_dtf(), "nowhere"), {}),
    ("dtf_from_jd12", tformat.dtf_from_jd12, lambda: (np.array([[2451545.0, 0.25]] * 3), "utc"), {}),
    ("dtf_from_jd12-nan", tformat.dtf_from_jd12, lambda: (np.array([[np.nan, 0.25]]), "utc"), {}),
    ("jd_from_jd12", tformat.jd_from_jd12, lambda: (np.array([[2451545.0, 0.25]] * 3),), {}),
    ("jd12_from_byear", tformat.jd12_from_byear, lambda: (np.array([1950.0, 2000.0]),), {}),
    ("jd12_from_byear-text", tformat.jd12_from_byear, lambda: ("x",), {}),
    ("datetime64_from_int64", tformat.datetime64_from_int64, lambda: (np.arange(5, dtype=np.int64),), {}),
    ("c:jd_from_jd12", lambda a: _entry("jd_from_jd12")(a, 0), lambda: (np.array([[2451545.0, 0.25]] * 3),), {}),
    ("c:mjd_from_jd", lambda a: _entry("mjd_from_jd")(a, 1), lambda: (np.linspace(2451545.0, 2451546.0, 7),), {}),
    ("c:int64_from_datetime64", lambda a: _entry("int64_from_datetime64")(a, 0), lambda: (STAMPS.copy(),), {}),
    ("Time-stamps", Time, lambda: (STAMPS.copy(),), {}),
    ("Time-text", Time, lambda: ("2000-01-01T12:00:00",), {}),
    ("Time-bad-text", Time, lambda: ("not a date",), {}),
    ("Time-raising", Time, lambda: (Raising(),), {}),
    ("Time-methods", lambda t: (t.jd, t.mjd, t + 1.5, t - t, t[1:], pickle.loads(pickle.dumps(t))),
     lambda: (Time(STAMPS),), {}),
    ("Ellipsoid", Ellipsoid, lambda: (6378137.0, 1 / 298.257), {}),
    ("Ellipsoid-bad", Ellipsoid, lambda: ("a", None), {}),
    ("TLE", TLE, lambda: (LINE1, LINE2), {}),
    ("TLE-bad-checksum", TLE, lambda: (LINE1[:-1] + "0", LINE2), {}),
    ("TLE-short", TLE, lambda: (LINE1[:30], LINE2), {}),
    ("TLE-methods", lambda t: (t.satno, t.__reduce__(), ELSET(t, satname="ISS")[0]),
     lambda: (TLE(LINE1, LINE2),), {}),
    ("StateVectorEphemeris", StateVectorEphemeris, lambda: (STAMPS.copy(), R.copy(), V.copy()), {}),
    ("StateVectorEphemeris-short-v", StateVectorEphemeris, lambda: (STAMPS.copy(), R.copy(), V[:2].copy()), {}),
    ("StateVectorEphemeris-methods", lambda e: (e.r, e.epoch, e.frame, e.size, pickle.loads(pickle.dumps(e))),
     lambda: (StateVectorEphemeris(STAMPS, R, V),), {}),
    ("COEEphemeris", COEEphemeris, lambda: (STAMPS[:1].copy(),),
     {"sma": 7e6, "ecc": 0.01, "inc": 0.1, "raa": 0.2, "arp": 0.3, "tra": 0.4}),
    ("COEEphemeris-missing", COEEphemeris, lambda: (STAMPS[:1].copy(),), {"sma": 7e6}),
    ("Representable", lambda r: (repr(r), str(r)), lambda: (Representable(),), {}),
]


def _attempt(call):
    try:
        call()
    except Exception:  # invalid inputs are meant to raise
        pass


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


try:
    _mallinfo2 = ctypes.CDLL(None).mallinfo2
    _mallinfo2.restype = _MallInfo2
except AttributeError:  # not glibc: the C-heap check is left out
    _mallinfo2 = None


def _growths(call, n, batches, measure):
    """How much `measure()` grew over each of `batches` runs of n calls. Caches
    and free lists fill in the first runs; a leak grows every run alike."""
    out = []
    for _ in range(batches):
        gc.collect()
        before = measure()
        for _ in range(n):
            call()
        gc.collect()
        out.append(measure() - before)
    return out


@pytest.mark.parametrize("name, f, make_args, kwargs", CASES, ids=[c[0] for c in CASES])
def test_no_growth(name, f, make_args, kwargs):
    args = make_args()

    def call():
        _attempt(lambda: f(*args, **kwargs))

    for _ in range(100):
        call()
    gc.collect()
    refs = [sys.getrefcount(a) for a in (*args, *kwargs.values())]
    objects = len(gc.get_objects())
    tracemalloc.start()
    try:
        traced = _growths(call, 300, 5, lambda: tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    heap = _growths(call, 300, 3, lambda: _mallinfo2().uordblks) if _mallinfo2 is not None else [0]
    assert [sys.getrefcount(a) for a in (*args, *kwargs.values())] == refs, "argument references leaked"
    assert len(gc.get_objects()) - objects <= 10, "live objects accumulate"
    # A leaked object (24 bytes or more) grows every run by that much a call;
    # caches and free lists settle.
    assert min(traced[1:]) < 24 * 300, f"Python's allocators hold more after every 300 calls: {traced}"
    assert min(heap[1:]) < 24 * 300, f"the C heap holds more after every 300 calls: {heap}"
