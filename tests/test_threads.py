"""Conversions called from several threads at once on shared inputs give what one
thread gives. None of them releases the interpreter lock itself, but the NumPy and
ERFA calls inside them do, so threads interleave in the middle of a conversion.
The C kernels that need no lock are called from threads that do not hold it."""

import ctypes
import sys
import threading
import time

import numpy as np
import pytest

from corvanthium.mathtools.ellipsoid.ellipsoid import WGS84, Ellipsoid
from corvanthium.mathtools.matrix import matrix
from corvanthium.mathtools.numaux import numaux
from corvanthium.mathtools.vecops import vecops
from corvanthium.propagators.analytical.keplerian.keplerian import Keplerian
from corvanthium.state import coe
from corvanthium.time import format as tformat
from corvanthium.time.time import Time
from support import build_extension, capsule_address, capsule_get_pointer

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


# How long a test's threads may take before the test counts them as hung: far
# beyond what the work takes on a slow, busy machine, well within CI's limits.
HANG_SECONDS = 300


def join_all(threads, deadline):
    """Joins `threads` by the monotonic time `deadline`; fails the test naming
    those still running (they are daemons: a hung one cannot keep the worker
    process alive)."""
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    hung = [t.name for t in threads if t.is_alive()]
    if hung:
        pytest.fail(f"threads still running after {HANG_SECONDS} s: {hung}")


def hang_deadline():
    return time.monotonic() + HANG_SECONDS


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


def failures_across_threads(calls, rounds, threads=8):
    """Runs each of `calls` (name: function) `rounds` times in every one of
    `threads` threads at once, each thread in its own order: the calls whose
    results differ from what they gave in one thread, or that raise."""
    expected = {name: as_bytes(f()) for name, f in calls.items()}
    start = threading.Barrier(threads, timeout=HANG_SECONDS)
    failures = []

    def work(seed):
        order = list(calls)
        np.random.default_rng(seed).shuffle(order)
        start.wait()
        for _ in range(rounds):
            for name in order:
                try:
                    got = as_bytes(calls[name]())
                except Exception as exc:  # noqa: BLE001 - reported below
                    failures.append((name, repr(exc)))
                    continue
                if got != expected[name]:
                    failures.append((name, "differs"))

    pool = [threading.Thread(target=work, args=(seed,), daemon=True) for seed in range(threads)]
    deadline = hang_deadline()
    for t in pool:
        t.start()
    join_all(pool, deadline)
    return failures


def test_threads_agree_with_one_thread(frequent_switches):
    assert failures_across_threads(CONVERSIONS, 6) == []


# ---------------------------------------------------------------------------
# C kernels that run without the interpreter lock, called at once from several
# threads that do not hold it, on shared inputs: each thread must get what one
# thread alone gets, bit for bit.

N = 256
THREADS = 8
KERNEL_R = RNG.normal(size=(N, 3)) * 7e6
KERNEL_V = RNG.normal(size=(N, 3)) * 7e3
# Elements (ecc, sma, inc, raa, arp, tra, slr) of the states above, elliptic or not.
KERNEL_COE = np.ascontiguousarray(coe.coe_from_sv(KERNEL_R, KERNEL_V).view(np.float64).reshape(N, 7))
KERNEL_X = RNG.uniform(-10.0, 10.0, N)
KERNEL_Y = RNG.uniform(-1.0, 0.99, N)
KERNEL_MAT = RNG.normal(size=(N, 9))

# Native threads (std::thread) call a kernel through its address for every item,
# all at once, with the interpreter lock released; each writes its own rows.
DRIVER = r"""
#include <thread>
#include <vector>
#include "corvanthium/state/coe.hpp"

namespace {
namespace coe = corvanthium::coe;
using corvanthium::datamodel::COE_t;
using Pair = double (*)(double, double);
using CoeFromSv = void (*)(double*, double*, double, COE_t*);
using SvFromCoe = void (*)(COE_t, double, double*, double*);
using Mat2 = void (*)(double (*)[3], double (*)[3]);
using Mat3 = void (*)(double (*)[3], double (*)[3], double (*)[3]);
using MatVec = void (*)(double (*)[3], double*, double*);
using SelfVec = void (*)(void*, const double*, double*);
using Gradient = void (*)(void*, double, const double*, const double*, double*);
constexpr double kGM = 3.986004418e14;

const Pair kInline[] = {coe::c_eca_from_tra, coe::c_tra_from_eca, coe::c_tra_from_mea, coe::c_mea_from_tra,
                        coe::c_mea_from_eca, coe::c_orp_from_sma, coe::c_sma_from_orp, coe::c_mnm_from_sma,
                        coe::c_sma_from_mnm};

PyObject* bind(PyObject*, PyObject*) {
    try {
        coe::bind_atan2_asymmetric();
        coe::bind_c_eca_from_mea();
    } catch (const cvrt::Error&) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* inline_kernel(PyObject*, PyObject* index) {
    Py_ssize_t k = PyLong_AsSsize_t(index);
    if (k < 0 || k >= static_cast<Py_ssize_t>(std::size(kInline))) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_IndexError, "no such kernel");
        return nullptr;
    }
    return PyLong_FromVoidPtr(reinterpret_cast<void*>(kInline[k]));
}

// One item i of kernel `kind` from the shared inputs a, b into out (the item's row).
void item(int kind, void* f, void* self, const double* a, const double* b, Py_ssize_t i, double* out) {
    switch (kind) {
    case 0: out[0] = reinterpret_cast<Pair>(f)(a[i], b[i]); break;
    case 1: {
        double r[3] = {a[3 * i], a[3 * i + 1], a[3 * i + 2]}, v[3] = {b[3 * i], b[3 * i + 1], b[3 * i + 2]};
        COE_t c;
        reinterpret_cast<CoeFromSv>(f)(r, v, kGM, &c);
        const double el[7] = {c.ecc, c.sma, c.inc, c.raa, c.arp, c.tra, c.slr};
        for (int k = 0; k < 7; ++k) out[k] = el[k];
        break;
    }
    case 2: {
        const double* e = a + 7 * i;
        reinterpret_cast<SvFromCoe>(f)(COE_t{e[0], e[1], e[2], e[3], e[4], e[5], e[6]}, kGM, out, out + 3);
        break;
    }
    case 3: {
        double m[3][3], t[3][3];
        for (int k = 0; k < 9; ++k) m[k / 3][k % 3] = a[9 * i + k];
        reinterpret_cast<Mat2>(f)(m, t);
        for (int k = 0; k < 9; ++k) out[k] = t[k / 3][k % 3];
        break;
    }
    case 4: {
        double m[3][3], n[3][3], p[3][3];
        for (int k = 0; k < 9; ++k) m[k / 3][k % 3] = a[9 * i + k], n[k / 3][k % 3] = b[9 * i + k];
        reinterpret_cast<Mat3>(f)(m, n, p);
        for (int k = 0; k < 9; ++k) out[k] = p[k / 3][k % 3];
        break;
    }
    case 5: {
        double m[3][3], v[3] = {b[3 * i], b[3 * i + 1], b[3 * i + 2]};
        for (int k = 0; k < 9; ++k) m[k / 3][k % 3] = a[9 * i + k];
        reinterpret_cast<MatVec>(f)(m, v, out);
        break;
    }
    case 6: reinterpret_cast<SelfVec>(f)(self, a + 3 * i, out); break;
    case 7: reinterpret_cast<Gradient>(f)(self, 0.0, a + 3 * i, b + 3 * i, out); break;
    }
}

// run(kind, kernel address, self address, a address, b address, items, out address,
// row width, threads, repeats): thread t writes rows t*items ... of out, each
// item `repeats` times over.
PyObject* run(PyObject*, PyObject* args) {
    int kind, threads, repeats;
    unsigned long long f, self, a, b, out;
    Py_ssize_t n, width;
    if (!PyArg_ParseTuple(args, "iKKKKnKnii", &kind, &f, &self, &a, &b, &n, &out, &width, &threads, &repeats))
        return nullptr;
    auto work = [&](int t) {
        double* rows = reinterpret_cast<double*>(out) + t * n * width;
        for (int r = 0; r < repeats; ++r)
            for (Py_ssize_t i = 0; i < n; ++i)
                item(kind, reinterpret_cast<void*>(f), reinterpret_cast<void*>(self),
                     reinterpret_cast<const double*>(a), reinterpret_cast<const double*>(b), i, rows + i * width);
    };
    Py_BEGIN_ALLOW_THREADS
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work, t);
    for (auto& th : pool) th.join();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {{"bind", bind, METH_NOARGS, nullptr},
                         {"inline_kernel", inline_kernel, METH_O, nullptr},
                         {"run", run, METH_VARARGS, nullptr},
                         {nullptr, nullptr, 0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "kernel_threads", nullptr, -1, methods};
}  // namespace

PyMODINIT_FUNC PyInit_kernel_threads() { return PyModule_Create(&def); }
"""


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    module = build_extension("kernel_threads", DRIVER, tmp_path_factory.mktemp("kernel_threads"))
    if module is None:
        pytest.skip("no C++ compiler")
    module.bind()
    return module


def _slots(cls, count):
    return list(ctypes.cast(capsule_get_pointer(cls.__dict__["__pyx_vtable__"], None),
                            ctypes.POINTER(ctypes.c_void_p * count)).contents)


KEPLERIAN = Keplerian(GM=3.986004418e14)


# (name, kind, the kernel's address, its object (or None), inputs a and b, row width)
def _kernels():
    pairs = [("atan2_asymmetric", capsule_address(numaux, "atan2_asymmetric"), KERNEL_Y, KERNEL_X),
             ("c_eca_from_mea", capsule_address(coe, "c_eca_from_mea"), KERNEL_X, np.abs(KERNEL_Y))]
    return [
        *[(name, 0, address, None, a, b, 1) for name, address, a, b in pairs],
        ("c_coe_from_sv", 1, capsule_address(coe, "c_coe_from_sv"), None, KERNEL_R, KERNEL_V, 7),
        ("c_sv_from_coe", 2, capsule_address(coe, "c_sv_from_coe"), None, KERNEL_COE, KERNEL_COE, 6),
        ("mat_transpose", 3, capsule_address(vecops, "mat_transpose"), None, KERNEL_MAT, KERNEL_MAT, 9),
        ("mat_x_mat", 4, capsule_address(vecops, "mat_x_mat"), None, KERNEL_MAT, KERNEL_MAT[::-1].copy(), 9),
        ("mat_x_vec", 5, capsule_address(vecops, "mat_x_vec"), None, KERNEL_MAT, KERNEL_R, 3),
        ("Keplerian.c_jacobian", 6, _slots(Keplerian, 6)[5], KEPLERIAN, KERNEL_R, KERNEL_R, 36),
        ("Keplerian.gravity_gradient", 7, _slots(Keplerian, 6)[0], KEPLERIAN, KERNEL_R, KERNEL_V, 9),
        ("Keplerian.system_matrix", 7, _slots(Keplerian, 6)[1], KEPLERIAN, KERNEL_R, KERNEL_V, 36),
        ("Ellipsoid.geodetic_from_cartesian", 6, _slots(Ellipsoid, 2)[0], WGS84, KERNEL_R, KERNEL_R, 3),
        ("Ellipsoid.cartesian_from_geodetic", 6, _slots(Ellipsoid, 2)[1], WGS84,
         np.column_stack([KERNEL_X, KERNEL_Y, KERNEL_X * 1e5]), KERNEL_R, 3),
    ]


KERNELS = [pytest.param(*k[1:], id=k[0]) for k in _kernels()]
INLINE = ["c_eca_from_tra", "c_tra_from_eca", "c_tra_from_mea", "c_mea_from_tra", "c_mea_from_eca",
          "c_orp_from_sma", "c_sma_from_orp", "c_mnm_from_sma", "c_sma_from_mnm"]


def _run(driver, kind, address, obj, a, b, width, threads, repeats=1):
    a, b = np.ascontiguousarray(a, np.float64), np.ascontiguousarray(b, np.float64)
    out = np.full((threads, N, width), np.nan)
    driver.run(kind, address, id(obj) if obj is not None else 0, a.ctypes.data, b.ctypes.data, N,
               out.ctypes.data, width, threads, repeats)
    return out


def _assert_threads_agree(driver, kind, address, obj, a, b, width):
    alone = _run(driver, kind, address, obj, a, b, width, 1)[0]
    assert np.isfinite(alone).any(), "the kernel wrote nothing"
    together = _run(driver, kind, address, obj, a, b, width, THREADS, repeats=20)
    for rows in together:
        np.testing.assert_array_equal(rows, alone)


@pytest.mark.parametrize("kind, address, obj, a, b, width", KERNELS)
def test_lock_free_kernels_agree_across_native_threads(driver, kind, address, obj, a, b, width):
    _assert_threads_agree(driver, kind, address, obj, a, b, width)


@pytest.mark.parametrize("index", range(len(INLINE)), ids=INLINE)
def test_inline_kernels_agree_across_native_threads(driver, index):
    # Positive inputs: the element conversions (periods, radii) need them, the anomalies take any.
    _assert_threads_agree(driver, 0, driver.inline_kernel(index), None, np.abs(KERNEL_X) * 1e6 + 1.0,
                          np.abs(KERNEL_Y) * 0.9, 1)


def test_results_match_the_array_functions(driver):
    # The single-thread reference itself is the conversion the package publishes.
    got = _run(driver, 1, capsule_address(coe, "c_coe_from_sv"), None, KERNEL_R, KERNEL_V, 7, 1)[0]
    np.testing.assert_allclose(got, KERNEL_COE, rtol=1e-12, atol=1e-12)
    eca = _run(driver, 0, capsule_address(coe, "c_eca_from_mea"), None, KERNEL_X, np.abs(KERNEL_Y), 1, 1)[0, :, 0]
    np.testing.assert_allclose(eca - np.abs(KERNEL_Y) * np.sin(eca), KERNEL_X, rtol=0, atol=1e-12)  # Kepler


# Python threads calling the same kernels through ctypes: a CFUNCTYPE call
# releases the interpreter lock while the kernel runs.
PAIR = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double)
CTYPES_KERNELS = {
    "atan2_asymmetric": (PAIR(capsule_address(numaux, "atan2_asymmetric")), KERNEL_Y, KERNEL_X),
    "c_eca_from_mea": (PAIR(capsule_address(coe, "c_eca_from_mea")), KERNEL_X, np.abs(KERNEL_Y)),
}


class _COE(ctypes.Structure):
    _fields_ = [(name, ctypes.c_double) for name in ("ecc", "sma", "inc", "raa", "arp", "tra", "slr")]


_Vec3 = ctypes.c_double * 3
_COE_FROM_SV = ctypes.CFUNCTYPE(None, _Vec3, _Vec3, ctypes.c_double, ctypes.POINTER(_COE))(
    capsule_address(coe, "c_coe_from_sv"))
_SV_FROM_COE = ctypes.CFUNCTYPE(None, _COE, ctypes.c_double, _Vec3, _Vec3)(capsule_address(coe, "c_sv_from_coe"))


def _ctypes_coe_from_sv():
    out = []
    for r, v in zip(KERNEL_R, KERNEL_V):
        c = _COE()
        _COE_FROM_SV(_Vec3(*r), _Vec3(*v), 3.986004418e14, ctypes.byref(c))
        out.append([getattr(c, name) for name, _ in _COE._fields_])
    return np.array(out)


def _ctypes_sv_from_coe():
    out = []
    for e in KERNEL_COE:
        r, v = _Vec3(), _Vec3()
        _SV_FROM_COE(_COE(*e), 3.986004418e14, r, v)
        out.append([*r, *v])
    return np.array(out)


CTYPES_CALLS = {
    **{name: (lambda f=f, a=a, b=b: np.array([f(x, y) for x, y in zip(a, b)]))
       for name, (f, a, b) in CTYPES_KERNELS.items()},
    "c_coe_from_sv": _ctypes_coe_from_sv,
    "c_sv_from_coe": _ctypes_sv_from_coe,
}


def test_lock_free_kernels_agree_across_python_threads(frequent_switches):
    assert failures_across_threads(CTYPES_CALLS, 3, THREADS) == []


# ---------------------------------------------------------------------------
# One shared ephemeris read by several threads while another thread re-states
# it: its epochs and masses replaced (through set-state), its elements resolved
# anew, sometimes for fewer epochs. Each read gives, field by field, what the
# same read gives on one of the ephemeris' states (or refuses the mixture with
# IndexError or ValueError); a read of freed or foreign memory gives neither.

from corvanthium.state.ephemeris import COEEphemeris, Ephemeris, StateVectorEphemeris  # noqa: E402

N_SHARED = 6
SHARED_STAMPS = np.datetime64("2024-01-01T00:00", "ns") + np.arange(N_SHARED) * np.timedelta64(600, "s")


def _version(k, n):
    """The epochs, masses and elements of state k (n epochs)."""
    scale = 1.0 + 0.01 * k
    elements = dict(sma=np.linspace(7e6, 7.5e6, n) * scale, ecc=np.linspace(0.01, 0.1, n) * scale,
                    inc=np.full(n, 0.5 * scale), raa=np.full(n, 0.2 * scale), arp=np.full(n, 0.3 * scale),
                    tra=np.linspace(0.0, 3.0, n) * scale)
    stamps = SHARED_STAMPS[:n] + np.timedelta64(60 * k, "s")
    return Time(stamps), np.full(n, 100.0 + k), elements


VERSIONS = [_version(0, N_SHARED), _version(1, N_SHARED), _version(2, 3)]


def _restate_coe(eph, k):
    epoch, mass, elements = VERSIONS[k]
    Ephemeris.__setstate__(eph, (mass.copy(), epoch, eph.frame, 0))
    eph._resolve_parameters(**elements)


def _restate_sv(eph, k):
    epoch, mass, _ = VERSIONS[k]
    Ephemeris.__setstate__(eph, (mass.copy(), epoch, eph.frame, 0))


def _fields(result):
    """The arrays a read gives, by name (a state, an ephemeris or an array)."""
    if isinstance(result, np.ndarray):
        return {"array": result}
    names = ("epoch", "ecc", "sma", "inc", "raa", "arp", "tra", "slr", "r", "v", "mass")
    out = {}
    for name in names:
        try:
            value = getattr(result, name)
        except AttributeError:
            continue
        out[name] = np.asarray(value.int64 if name == "epoch" else value)
    return out


def _same(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


COE_READS = {
    "pge": lambda e: e.pge,
    "apg": lambda e: e.apg,
    "row": lambda e: e[1],
    "last row": lambda e: e[-1],
    "slice": lambda e: e[1:3],
    "copy": lambda e: e.copy(),
    "to_sv": lambda e: e.to_sv(),
    "records": lambda e: e.to_numpy(),
}

SV_READS = {
    "row": lambda e: e[1],
    "last row": lambda e: e[-1],
    "slice": lambda e: e[1:3],
    "window": lambda e: e[SHARED_STAMPS[1]:SHARED_STAMPS[4]],
    "to_coe": lambda e: e.to_coe(),
    "interpolate": lambda e: e.interpolate(Time(SHARED_STAMPS[1:3]) + 30.0),
}


def inconsistent_reads(make, restate, reads, rounds=40, readers=4):
    """Reads of one shared ephemeris (made by `make(k)` in state k) by `readers`
    threads while a writer thread moves it through the states: the reads that
    give a field no state gives, or fail otherwise than IndexError or
    ValueError."""
    references = [make(k) for k in range(len(VERSIONS))]
    expected = {}
    for name, read in reads.items():
        expected[name] = []
        for ref in references:
            try:
                expected[name].append(_fields(read(ref)))
            except (IndexError, ValueError):
                pass
    shared = make(0)
    done = threading.Event()
    start = threading.Barrier(readers + 1, timeout=HANG_SECONDS)
    bad, restated, answered = [], [], []

    def writer():
        start.wait()
        k = 0
        while not done.is_set():
            k += 1
            restate(shared, k % len(VERSIONS))
        restated.append(k)

    def reader():
        start.wait()
        for _ in range(rounds):
            for name, read in reads.items():
                try:
                    got = _fields(read(shared))
                except (IndexError, ValueError):
                    continue
                except Exception as exc:  # noqa: BLE001 - reported below
                    bad.append((name, repr(exc)))
                    continue
                answered.append(name)
                for field, value in got.items():
                    if not any(field in want and _same(value, want[field]) for want in expected[name]):
                        bad.append((name, field, value.tolist()))

    def guarded_reader():
        try:
            reader()
        except BaseException as exc:  # noqa: BLE001 - a reader that stops is a failure
            bad.append(("reader stopped", repr(exc)))
            raise

    pool = [threading.Thread(target=guarded_reader, daemon=True) for _ in range(readers)]
    w = threading.Thread(target=writer, daemon=True)
    deadline = hang_deadline()
    for t in [*pool, w]:
        t.start()
    try:
        join_all(pool, deadline)
    finally:
        done.set()
    join_all([w], deadline + 10)
    # Every reader finished its reads (an error inside one would end it early),
    # each kind of read was answered and the writer went through the states.
    assert len(answered) + len(bad) > 0 and set(answered) == set(reads), (set(reads) - set(answered), bad)
    assert restated and restated[0] >= len(VERSIONS)
    return bad


def _coe_in_state(k):
    epoch, mass, elements = VERSIONS[k]
    return COEEphemeris(epoch, mass=mass, **elements)


def _sv_in_state(k):
    epoch, mass, _ = VERSIONS[k]
    eph = StateVectorEphemeris(Time(SHARED_STAMPS), R[:N_SHARED], V[:N_SHARED], mass=1.0)
    Ephemeris.__setstate__(eph, (mass.copy(), epoch, eph.frame, 0))
    return eph


@pytest.mark.parametrize(
    "make, restate, reads",
    [(_coe_in_state, _restate_coe, COE_READS), (_sv_in_state, _restate_sv, SV_READS)],
    ids=["elements", "state-vectors"],
)
def test_reads_while_another_thread_restates(frequent_switches, make, restate, reads):
    assert inconsistent_reads(make, restate, reads) == []


def test_reads_while_module_numpy_restates(frequent_switches):
    # The module's numpy.zeros_like and numpy.zeros run the writer's Python
    # in the middle of the reads, in the reading threads themselves.
    import corvanthium.state.ephemeris as module

    turn = iter(range(10**9))

    class Restating:
        def __getattr__(self, name):
            return getattr(np, name)

        def zeros_like(self, *args, **kwargs):
            _restate_coe(shared, next(turn) % len(VERSIONS))
            return np.zeros_like(*args, **kwargs)

    shared = _coe_in_state(0)
    module.numpy = Restating()
    try:
        got = [shared.pge for _ in range(30)]
    finally:
        module.numpy = np
    want = [_coe_in_state(k).pge for k in range(len(VERSIONS))]
    assert all(any(_same(g, w) for w in want) for g in got)
