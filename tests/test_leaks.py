"""Leaks: every public function, method, property and C entry, called many times
with valid and with invalid inputs, leaves no reference to its arguments, no
live object and no memory behind (after a warm-up that fills caches built on
first use). The last test checks that the measurement catches each kind of leak."""

import ctypes
import gc
import hashlib
import pickle
import sys

import numpy as np
import pytest

from corvanthium.bodies.bodies import Earth, Moon, Sun
from corvanthium.datamodel import COE_dt, DTF_dtype, GeoState_dt
from corvanthium.frames import frames
from corvanthium.frames.frames import ENU, GCRF, ITRF, TEME, Frame
from corvanthium.mathtools.ellipsoid.ellipsoid import WGS72, WGS84, Ellipsoid
from corvanthium.mathtools.matrix import matrix
from corvanthium.mathtools.numaux import numaux
from corvanthium.mathtools.stm.stm import StateTransitionMatrix
from corvanthium.mathtools.vecops import vecops
from corvanthium.propagators.analytical.keplerian.keplerian import Keplerian
from corvanthium.propagators.analytical.sgp4.tle import ELSET, TLE
from corvanthium.propagators.propagators import SGP4, Propagator
from corvanthium.satellite.satellite import Satellite
from corvanthium.scenario.scenario import Scenario
from corvanthium.ssa.maneuver_solver import solver
from corvanthium.ssa.maneuver_solver.solver import ManeuverSolution, ManeuverSolver
from corvanthium.state import coe
from corvanthium.state import ephemeris as ephemeris_module
from corvanthium.propagators.analytical.keplerian import keplerian
from corvanthium.state.ephemeris import (COEEphemeris, Ephemeris, GeoStateEphemeris, StateVectorEphemeris, load,
                                         read_sp_ephemeris_file, save)
from corvanthium.state.state import COE, GeoState, State, StateVector
from corvanthium.time import format as tformat
from corvanthium.time.time import Time
from corvanthium.units import units
from corvanthium.utils import representable
from corvanthium.utils.representable import Representable
from support import REFUSED, Slice, Text, build_extension, c_entry, capsule_address, capsule_get_pointer, slice_of

LINE1 = "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927"
LINE2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537"
STAMPS = np.array(["2020-01-01T00:00", "2020-01-01T00:10", "2020-01-01T00:20"], "M8[ns]")
RNG = np.random.default_rng(5)
R = RNG.normal(size=(3, 3)) * 7e6
V = RNG.normal(size=(3, 3)) * 7e3
R0 = np.array([6778137.0, 0.0, 0.0])
V0 = np.array([0.0, 5000.0, 5850.0])
T0 = Time("2024-03-20T03:06:00")
EPHEMERIS_CHECKSUM = int(hashlib.sha256(b"_mass epoch frame index").hexdigest()[:7], 16)
NO_MEMBERS_CHECKSUM = int(hashlib.sha256(b"").hexdigest()[:7], 16)  # classes whose state is their dictionary
SP_HEADER = "created:2024-001T00:00:00 UTC  ephemeris_start:2024-001 stop:2024-002 step:60 EphemerisType:SP\n"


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

    def __str__(self):
        raise ArithmeticError


# ---------------------------------------------------------------------------
# The measurement

_dec_ref = ctypes.pythonapi.Py_DecRef
_dec_ref.argtypes = [ctypes.c_void_p]
_dec_ref.restype = None


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _c_heap_counter():
    """Bytes in use on the C heap: AddressSanitizer's count when its allocator
    runs the process (it replaces the C library's), else glibc's; None elsewhere."""
    process = ctypes.CDLL(None)
    try:
        counter = process.__sanitizer_get_current_allocated_bytes
        counter.restype = ctypes.c_size_t
        return counter, True
    except AttributeError:
        pass
    try:
        mallinfo2 = process.mallinfo2
    except AttributeError:  # not glibc: the C-heap check is left out
        return None, False
    mallinfo2.restype = _MallInfo2
    return (lambda: mallinfo2().uordblks), False


_c_heap, SANITIZED = _c_heap_counter()
# What each measure counts, and the growth a call that marks a leak. Python's
# small objects live in its own allocator's pools (counted in blocks; a leaked
# object is at least one), everything else on the C heap (a leaked object or
# allocation is at least 24 bytes; a call's temporary memory comes back).
# Allocation tracing (tracemalloc) is not used: while it runs, every cache
# entry replaced by a new one counts as growth, until all entries made before
# tracing started have been replaced.
MEASURES = {}
if sys.getallocatedblocks() > 0:  # not when Python allocates with malloc (sanitized runs)
    MEASURES["Python's small-object blocks"] = (sys.getallocatedblocks, 0.5)
if _c_heap is not None:
    MEASURES["the C heap's bytes"] = (_c_heap, 16)
# Calls a batch; the sanitized build is several times slower, and its counter exact.
BATCH = 100 if SANITIZED else 300


_last = {}  # the measures after the last batch, which start the next one


def _batch(call, n, after_last=False):
    """How much each measure grew over n calls (from the end of the last batch
    when `after_last`: a collection and a reading fewer)."""
    if not after_last:
        gc.collect()
        _last.update({label: measure() for label, (measure, _) in MEASURES.items()})
    before = dict(_last)
    for _ in range(n):
        call()
    gc.collect()
    _last.update({label: measure() for label, (measure, _) in MEASURES.items()})
    return {label: _last[label] - before[label] for label in MEASURES}


def _grew(growth, labels, n):
    return {label for label in labels if growth[label] >= MEASURES[label][1] * n}


def memory_leaks(call, n=BATCH, suspects=None, first=None):
    """The measures that grow by a leak's worth in every batch, each with its
    growths. A leak grows in every batch, so a batch that does not grow rules
    its measure out at once, and the measuring stops when no measure is left.
    A measure that grows in a round of three batches is measured again over a
    round with twice the calls a batch, four rounds at least: a leak grows in
    every round, in proportion, while caches and free lists that grew in every
    batch of a round settle (measured: the text of an element set fills them
    for some 600 calls; in the sanitized build, whose freed memory is not
    reused at once, caches keyed by address take a few thousand calls). While
    a measure's growth a call still falls from round to round (by a quarter or
    more), it is settling, and up to two more rounds follow; a leak's does not
    fall. `first`, the growth of a batch of n calls already made (the warm-up),
    counts as the first batch of the first round."""
    suspects = set(MEASURES) if suspects is None else set(suspects)
    rounds = {label: [] for label in suspects}
    fresh = True  # the first batch measured here starts from a reading of its own
    for k in range(6):
        for batch in range(3):
            if (k, batch) == (0, 0) and first is not None:
                growth = first
            else:
                growth, fresh = _batch(call, n << k, after_last=not fresh), False
            suspects = _grew(growth, suspects, n << k)
            if not suspects:
                return {}
            for label in suspects:
                rounds[label].append(growth[label])
        if k >= 3 and not any(min(rounds[label][-3:]) / (n << k) < 0.75 * min(rounds[label][-6:-3]) / (n << (k - 1))
                              for label in suspects):
            break
    return {label: rounds[label] for label in suspects}


def _shared_objects():
    """What the modules hold for every call: the namespaces of every module of
    the package (classes, functions, frames, ellipsoids, ...) and of NumPy's
    modules."""
    found = {}
    for name, module in list(sys.modules.items()):
        package = name.split(".")[0]
        if module is not None and (package == "corvanthium" or (package == "numpy" and name.count(".") < 4)):
            for value in vars(module).values():
                found.setdefault(id(value), value)
    return list(found.values())


def _reachable(roots, skip):
    """The objects the arguments hold, one and two levels down (members of
    tuples, lists and dictionaries, an instance's dictionary and values, an
    extension object's fields): a reference leaked to `eph.epoch` or to the
    array inside a state tuple is counted there. Classes, modules and the
    shared objects (counted on their own) are left out."""
    seen = {id(x) for x in roots} | skip
    found, level = [], list(roots)
    for _ in range(2):
        below = []
        for x in level:
            for y in gc.get_referents(x):
                if id(y) not in seen and not isinstance(y, (type, type(sys))):
                    seen.add(id(y))
                    found.append(y)
                    below.append(y)
        level = below
    return found


def _gained(watched, before, calls):
    """The watched objects whose count grew by a leak's worth: a count moves with
    the instances and caches that refer to the object, a leaked reference moves
    it by one a call."""
    return [repr(x)[:80] for x, n in zip(watched, before) if sys.getrefcount(x) - n >= max(calls // 2, 1)]


def check_no_leak(f, args, kwargs, n=BATCH, memory=True, fails=None):
    """Calls f(*args, **kwargs) many times and asserts that every call ends as
    the first did (`fails`: the type of exception every call must raise, None
    when each must return), that no argument, object the arguments hold or shared
    object gains references, that no live object accumulates and (with
    `memory`) that no memory is kept. The warm-up (n calls that fill the caches
    built on first use) is measured too: it is the memory's first batch."""
    calls = [0]

    def call():
        calls[0] += 1
        try:
            f(*args, **kwargs)
        except Exception as exc:  # invalid inputs are meant to raise
            if fails is None or not isinstance(exc, fails):
                raise AssertionError(f"call {calls[0]} raised {type(exc).__name__} where the first "
                                     f"{'returned' if fails is None else 'raised ' + fails.__name__}") from exc
        else:
            if fails is not None:
                raise AssertionError(f"call {calls[0]} returned where the first raised {fails.__name__}")

    # What exists now is left out of the collections below (they stay quick in
    # a large test session: no collection of the whole heap is needed, since
    # garbage frozen with the rest is not counted either) and of the
    # live-object count.
    gc.freeze()
    try:
        warm_up = _batch(call, n)
        suspects = _grew(warm_up, set(MEASURES), n) if memory else set()
        roots = (*args, *kwargs.values())
        shared = _shared_objects()
        held = _reachable(roots, {id(x) for x in shared})
        refs = [sys.getrefcount(a) for a in roots]
        shared_refs = [sys.getrefcount(x) for x in shared]
        held_refs = [sys.getrefcount(x) for x in held]
        objects = len(gc.get_objects())
        calls[0] = 0
        grown = memory_leaks(call, n, suspects, warm_up) if suspects else {}
        if not calls[0]:  # memory ruled out by the warm-up: one batch counts the references
            for _ in range(n):
                call()
            gc.collect()
        # Raised, not asserted: the checks hold under python -O too.
        if [sys.getrefcount(a) for a in roots] != refs:
            raise AssertionError("argument references leaked")
        gained = _gained(held, held_refs, calls[0])
        if gained:
            raise AssertionError(f"references to objects the arguments hold leaked: {gained}")
        gained = _gained(shared, shared_refs, calls[0])
        if gained:
            raise AssertionError(f"references to shared objects leaked: {gained}")
        if len(gc.get_objects()) - objects > 10:
            raise AssertionError("live objects accumulate")
        if grown:
            raise AssertionError(f"more memory held after every batch of calls (growth of each batch): {grown}")
    finally:
        gc.unfreeze()


# ---------------------------------------------------------------------------
# Inputs: fresh objects for each case, so that their reference counts are the
# case's alone.


def _cip_table(ns):
    from corvanthium.frames._frames_impl import cip_table

    return cip_table(ns)


def _sample_records():
    records = np.zeros(4, COE_dt)
    records["sma"], records["ecc"], records["inc"] = 7e6, 0.01, 0.5
    return records


def _dtf():
    return tformat.dtf_from_datetime64(STAMPS)


def _tle():
    return TLE(LINE1, LINE2)


def _sv_eph(n=3):
    stamps = np.datetime64("2020-01-01T00:00", "ns") + np.arange(n) * np.timedelta64(60, "s")
    rng = np.random.default_rng(n)
    return StateVectorEphemeris(stamps, R0 + rng.normal(size=(n, 3)) * 1e3, V0 + rng.normal(size=(n, 3)),
                                mass=np.linspace(500.0, 490.0, n))


def _coe_eph():
    return COEEphemeris(STAMPS.copy(), sma=np.full(3, 7e6), ecc=np.full(3, 0.01), inc=np.full(3, 0.1),
                        raa=np.full(3, 0.2), arp=np.full(3, 0.3), tra=np.array([0.4, 0.5, 0.6]))


def _geo_eph():
    return GeoStateEphemeris(STAMPS.copy(), lon=np.array([0.1, 0.2, 0.3]), lat=0.5, alt=np.array([1e3, 2e3, 4e3]))


def _state_vector(epoch=T0):
    return StateVector(epoch, R0.copy(), V0.copy())


def _coe():
    return COE(T0, sma=7.0e6, ecc=0.01, inc=0.5, raa=0.2, arp=0.3, tra=0.4)


def _geostate():
    return GeoState(T0, lon=0.1, lat=0.5, alt=4e5, lon_dot=1e-4)


def _solver():
    a = _state_vector()
    b = Keplerian().propagate(T0 + 3600.0, a)[0]
    return ManeuverSolver(a, b)


def _solver_epochs():
    return T0 + np.linspace(0.0, 3600.0, 5)


def _system_matrices(n):
    a = np.zeros((n, 6, 6))
    a[:, :3, 3:] = np.eye(3)
    a[:, 3:, :3] = 1.16e-6 * np.diag([2.0, -1.0, -1.0])
    return a


def _stm():
    epochs = Time.range(start=T0, end=T0 + 600.0, n_points=5)
    return StateTransitionMatrix(epochs, _system_matrices(5), step=60.0)


def _sp_file(tmp, records=3, trailer="end\n", body=None):
    lines = []
    for k in range(records):
        stamp = f"24001000{k}00.000"
        lines.append(f"{stamp} 7000.{k} -12.5 3.25 1 2 3 4\n{stamp} 0.1 7.5 1.0 1 2 3 4\n")
    path = tmp / f"sat{records}{len(trailer)}{len(body or '')}.e"
    path.write_text(SP_HEADER + (body if body is not None else "".join(lines)) + trailer)
    return path


def _plot_closed(e, **kwargs):
    from matplotlib import pyplot

    figure, axes = e.plot(**kwargs)
    pyplot.close(figure)
    return list(axes)


# The typed views' pickling helper, which modules carrying typed views publish.
VIEW_ENUM = sys.modules["_corvanthium_runtime_v1"].Enum
ENUM_CHECKSUM = int(hashlib.sha256(b"name").hexdigest()[:7], 16)


# ---------------------------------------------------------------------------
# C entries and C method tables, called as an importing module would

ARRAY_ENTRY = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_int)
SLICE_FROM_ARRAY = ctypes.PYFUNCTYPE(Slice, ctypes.py_object)
SLICE_ENTRY = ctypes.PYFUNCTYPE(Slice, Slice)
SCALED_ENTRY = ctypes.PYFUNCTYPE(ctypes.c_int, Slice, Slice, ctypes.py_object)
Vec3 = ctypes.c_double * 3
Mat3 = ctypes.c_double * 9
Mat6 = ctypes.c_double * 36


class COE_t(ctypes.Structure):
    _fields_ = [(name, ctypes.c_double) for name in COE_dt.names]


def released(result):
    """Gives up the reference and acquisition a returned record holds (an empty
    record holds none); its array stays alive through the view object."""
    if result.memview:
        view_object = ctypes.cast(result.memview, ctypes.py_object).value
        header = ctypes.sizeof(ctypes.c_ssize_t) + ctypes.sizeof(ctypes.c_void_p)
        ctypes.c_int.from_address(result.memview + header).value -= 1
        _dec_ref(result.memview)
        return np.asarray(view_object)
    return None


def _format_entry(name):
    return c_entry(tformat, name, ARRAY_ENTRY)


def _slots(cls, count):
    address = capsule_get_pointer(cls.__dict__["__pyx_vtable__"], None)
    return list(ctypes.cast(address, ctypes.POINTER(ctypes.c_void_p * count)).contents)


def _slot(cls, index, prototype, count=None):
    return prototype(_slots(cls, (count or index + 1))[index])


ONE_OBJECT = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)
TRANSFORM = ctypes.PYFUNCTYPE(ctypes.py_object, *[ctypes.py_object] * 5)
ELLIPSOID_SLOT = ctypes.PYFUNCTYPE(None, ctypes.py_object, Vec3, Vec3)
TLE_SLOT = ctypes.PYFUNCTYPE(None, ctypes.py_object)
GRADIENT = ctypes.PYFUNCTYPE(None, ctypes.py_object, ctypes.c_double, Vec3, Vec3, Mat3)
SYSTEM = ctypes.PYFUNCTYPE(None, ctypes.py_object, ctypes.c_double, Vec3, Vec3, Mat6)
PROPAGATE = ctypes.PYFUNCTYPE(ctypes.py_object, *[ctypes.py_object] * 3)
PROPAGATE_TRA = ctypes.PYFUNCTYPE(Slice, ctypes.py_object, Slice, ctypes.c_double, ctypes.c_double, ctypes.c_double)
JACOBIAN = ctypes.PYFUNCTYPE(None, ctypes.py_object, Vec3, Mat6)


def _vecops_entry(name):
    return lambda a: released(c_entry(vecops, name, SLICE_ENTRY)(slice_of(a)))


def _dtf_from_datetime64_entry(a):
    return released(c_entry(tformat, "c_dtf_from_datetime64", SLICE_FROM_ARRAY)(a))


def _int64_from_dtf_entry(a):
    return released(c_entry(tformat, "c_int64_from_dtf", SLICE_ENTRY)(slice_of(a)))


def _scaled_entry(name):
    return lambda a, b, scale: c_entry(tformat, name, SCALED_ENTRY)(slice_of(a), slice_of(b), scale)


def _c_coe_from_sv(r, v):
    out = COE_t()
    f = c_entry(coe, "c_coe_from_sv", ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_double),
                                                       ctypes.POINTER(ctypes.c_double), ctypes.c_double,
                                                       ctypes.POINTER(COE_t)))
    f(Vec3(*r), Vec3(*v), 3.986004418e14, ctypes.byref(out))
    return out


def _c_sv_from_coe(elements):
    r, v = Vec3(), Vec3()
    f = c_entry(coe, "c_sv_from_coe", ctypes.CFUNCTYPE(None, COE_t, ctypes.c_double, Vec3, Vec3))
    f(elements, 3.986004418e14, r, v)
    return r, v


def _c_math(a):
    out = Mat3()
    c_entry(vecops, "mat_x_mat", ctypes.CFUNCTYPE(None, Mat3, Mat3, Mat3))(a, a, out)
    c_entry(vecops, "mat_transpose", ctypes.CFUNCTYPE(None, Mat3, Mat3))(a, out)
    c_entry(vecops, "mat_x_vec", ctypes.CFUNCTYPE(None, Mat3, Vec3, Vec3))(a, Vec3(1, 2, 3), Vec3())
    atan2 = c_entry(numaux, "atan2_asymmetric", ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double))
    eca = c_entry(coe, "c_eca_from_mea", ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double))
    return atan2(-1.0, -0.5), eca(2.0, 0.3)


def _ellipsoid_slots(e, r):
    geodetic, cartesian = _slots(Ellipsoid, 2)
    out, back = Vec3(), Vec3()
    ELLIPSOID_SLOT(geodetic)(e, Vec3(*r), out)
    ELLIPSOID_SLOT(cartesian)(e, out, back)
    return back


def _propagator_slots(p, r):
    gradient, system, _ = _slots(Propagator, 3)
    GRADIENT(gradient)(p, 0.0, Vec3(*r), Vec3(), Mat3())
    SYSTEM(system)(p, 0.0, Vec3(*r), Vec3(), Mat6())


def _keplerian_slots(k, r):
    gradient, system, _, _, _, jacobian = _slots(Keplerian, 6)
    GRADIENT(gradient)(k, 0.0, Vec3(*r), Vec3(), Mat3())
    SYSTEM(system)(k, 0.0, Vec3(*r), Vec3(), Mat6())
    JACOBIAN(jacobian)(k, Vec3(*r), Mat6())


def _propagate_tra(k, dt, ecc):
    return released(_slot(Keplerian, 3, PROPAGATE_TRA, 6)(k, slice_of(dt), 0.3, ecc, 1.1e-3))


# ---------------------------------------------------------------------------
# The cases, by module. `case` calls must succeed and `bad` calls must raise
# their `error` (checked on every call, the first included, so that no case
# quietly tests another path: a call that fails for another reason, a renamed
# method or a misspelt name, fails the case): (name, function, fresh positional
# arguments[, batch=calls a batch for the slow ones], keyword arguments).
# Refusals backed by an assertion raise REFUSED; where an assertion's own
# condition fails first, the error differs under python -O.


def case(name, f, make_args=tuple, /, *, batch=BATCH, **kwargs):
    return pytest.param(f, make_args, kwargs, batch, None, id=name)


def bad(name, f, make_args=tuple, /, *, error, batch=BATCH, **kwargs):
    return pytest.param(f, make_args, kwargs, batch, error, id=name)


# Calls a batch of the cases that take a millisecond or more. In the sanitized
# build their memory is not measured: there freed memory is not reused at once,
# so caches keyed by address (in NumPy and the interpreter) grow for many
# hundreds of calls before they settle, more than these cases can afford; the
# normal runs measure them, and the references are counted in every run.
SLOW = BATCH // 3

MATHTOOLS = [
    case("exp", matrix.exp, lambda: (np.eye(3) * 0.1,)),
    bad("exp-not-square", matrix.exp, lambda: (np.ones((2, 3)),), error=ValueError),
    bad("exp-float32", matrix.exp, lambda: (np.ones((3, 3), np.float32),), error=ValueError),
    bad("exp-text", matrix.exp, lambda: ("x",), error=TypeError),
    bad("exp-raising", matrix.exp, lambda: (Raising(),), error=TypeError),
    case("find_minima", numaux.find_minima,
         lambda: (Time(np.arange(60, dtype=np.int64) * 10**9), np.cos(np.linspace(0, 12, 60))), batch=SLOW),
    bad("find_minima-bad-signal", numaux.find_minima, lambda: (Time(np.arange(5, dtype=np.int64)), "x"),
        error=TypeError),
    bad("find_minima-short-signal", numaux.find_minima, lambda: (Time(np.arange(5, dtype=np.int64)), np.ones(3)),
        error=ValueError),
    bad("find_minima-not-time", numaux.find_minima, lambda: (np.arange(5), np.ones(5)), error=TypeError),
    case("c:vector-kernels", _c_math, lambda: (Mat3(*range(9)),)),
    case("c:norm_array", _vecops_entry("norm_array"), lambda: (RNG.normal(size=(6, 3)),)),
    case("c:normalize_array", _vecops_entry("normalize_array"), lambda: (RNG.normal(size=(6, 3)),)),
    bad("c:normalize_array-narrow", _vecops_entry("normalize_array"), lambda: (np.ones((4, 2)),), error=ValueError),
    case("Ellipsoid", Ellipsoid, lambda: (6378137.0, 1 / 298.257)),
    bad("Ellipsoid-bad", Ellipsoid, lambda: ("a", None), error=TypeError),
    bad("Ellipsoid-refused", Ellipsoid, lambda: (-1.0, 0.003), error=ValueError),
    case("Ellipsoid-methods", lambda e: (e.a, e.f, e.b, pickle.loads(pickle.dumps(e))),
         lambda: (Ellipsoid(6371000.0, 0.0),)),
    case("geodetic_state_from_state_vector", WGS84.geodetic_state_from_state_vector, lambda: (R.copy(), V.copy())),
    bad("geodetic_state_from_state_vector-short", WGS84.geodetic_state_from_state_vector,
        lambda: (R.copy(), V[:2].copy()), error=ValueError),
    bad("geodetic_state_from_state_vector-text", WGS84.geodetic_state_from_state_vector, lambda: ("r", Raising()),
        error=ValueError),
    case("state_vector_from_geodetic_state", WGS72.state_vector_from_geodetic_state,
         lambda: (WGS72.geodetic_state_from_state_vector(R, V),)),
    bad("state_vector_from_geodetic_state-wrong-records", WGS72.state_vector_from_geodetic_state,
        lambda: (np.zeros(3, COE_dt),), error=ValueError),
    case("c:ellipsoid-table", _ellipsoid_slots, lambda: (Ellipsoid(6378137.0, 0.003), R[0].copy())),
    case("units", lambda names: [getattr(units, k) for k in names] + [capsule_address(units, k) for k in names],
         lambda: (list(units.__pyx_capi__),)),
    case("StateTransitionMatrix", StateTransitionMatrix,
         lambda: (Time.range(start=T0, end=T0 + 600.0, n_points=5), _system_matrices(5)), batch=SLOW, step=120.0),
    bad("StateTransitionMatrix-short-jac", StateTransitionMatrix,
        lambda: (Time.range(start=T0, end=T0 + 600.0, n_points=5), _system_matrices(4)), error=ValueError),
    bad("StateTransitionMatrix-bad-step", StateTransitionMatrix,
        lambda: (Time.range(start=T0, end=T0 + 600.0, n_points=5), _system_matrices(5), Raising()),
        error=ArithmeticError),
    case("StateTransitionMatrix-methods", lambda s, t: (s.jac(t), s.jac(t[2]), s.jac(None), s.epoch, s.step),
         lambda: (_stm(), T0 + np.array([-100.0, 50.0, 700.0])), batch=SLOW),
    case("StateTransitionMatrix-repr", repr, lambda: (_stm(),), batch=SLOW),
    bad("StateTransitionMatrix-jac-bad", lambda s: s.jac("never"), lambda: (_stm(),), error=ValueError),
]

COE_MODULE = [
    case("eca_from_mea-scalar", coe.eca_from_mea, lambda: (1.0, 0.1)),
    case("eca_from_mea-array", coe.eca_from_mea, lambda: (np.linspace(0, 6, 50), np.full(50, 0.3))),
    bad("eca_from_mea-short-ecc", coe.eca_from_mea, lambda: (np.ones(3), np.ones(2)), error=REFUSED),
    bad("eca_from_mea-unknown-keyword", coe.eca_from_mea, lambda: (np.ones(3),), e=0.1, error=TypeError),
    # A list is refused by an assertion, so taken under python -O.
    bad("tra_from_mea-list", coe.tra_from_mea, lambda: ([1.0, 2.0], 0.1), error=AttributeError) if __debug__ else
    case("tra_from_mea-list", coe.tra_from_mea, lambda: ([1.0, 2.0], 0.1)),
    case("mea_from_tra-strided", coe.mea_from_tra, lambda: (np.linspace(0, 6, 40)[::2], 0.2)),
    bad("eca_from_tra-text", coe.eca_from_tra, lambda: ("x", 0.2), error=AttributeError if __debug__ else ValueError),
    case("tra_from_eca-array", coe.tra_from_eca, lambda: (np.ones(5), 0.5)),
    bad("mea_from_eca-raising", coe.mea_from_eca, lambda: (1.0, Raising()),
        error=AttributeError if __debug__ else ArithmeticError),
    case("orp_from_sma", coe.orp_from_sma, lambda: (np.full(8, 7e6),)),
    bad("orp_from_sma-raising", coe.orp_from_sma, lambda: (Raising(),),
        error=AttributeError if __debug__ else ArithmeticError),
    bad("sma_from_orp-2d", coe.sma_from_orp, lambda: (np.ones((2, 2)),), error=REFUSED),
    case("mnm_from_sma", coe.mnm_from_sma, lambda: (7e6, 3.986e14)),
    case("sma_from_mnm-gm", coe.sma_from_mnm, lambda: (np.full(4, 1e-3), 3.986e14)),
    case("coe_from_sv", coe.coe_from_sv, lambda: (R.copy(), V.copy())),
    bad("coe_from_sv-narrow", coe.coe_from_sv, lambda: (np.ones((3, 2)), np.ones((3, 3))), error=REFUSED),
    case("sv_from_coe", coe.sv_from_coe, lambda: (_sample_records(),)),
    bad("sv_from_coe-wrong-records", coe.sv_from_coe, lambda: (np.zeros(3, DTF_dtype),), error=ValueError),
    case("c:coe_from_sv", _c_coe_from_sv, lambda: (R[0].copy(), V[0].copy())),
    case("c:sv_from_coe", _c_sv_from_coe, lambda: (COE_t(0.1, 7e6, 0.5, 0.2, 0.3, 0.4, 7e6 * 0.99),)),
]

TIME = [
    case("dtf_from_datetime64", tformat.dtf_from_datetime64, lambda: (STAMPS.copy(),)),
    bad("dtf_from_datetime64-int", tformat.dtf_from_datetime64, lambda: (np.arange(3),), error=TypeError),
    case("int64_from_dtf", tformat.int64_from_dtf, lambda: (_dtf(),)),
    case("jd12_from_dtf", tformat.jd12_from_dtf, lambda: (_dtf(), "tai")),
    bad("jd12_from_dtf-bad-scale", tformat.jd12_from_dtf, lambda: (_dtf(), b"tai"), error=TypeError),
    case("dtf_from_jd12", tformat.dtf_from_jd12, lambda: (np.array([[2451545.0, 0.25]] * 3), "utc")),
    bad("dtf_from_jd12-nan", tformat.dtf_from_jd12, lambda: (np.array([[np.nan, 0.25]]), "utc"), error=ValueError),
    case("jd_from_jd12", tformat.jd_from_jd12, lambda: (np.array([[2451545.0, 0.25]] * 3),)),
    case("jd12_from_byear", tformat.jd12_from_byear, lambda: (np.array([1950.0, 2000.0]),)),
    bad("jd12_from_byear-text", tformat.jd12_from_byear, lambda: ("x",), error=TypeError),
    case("datetime64_from_int64", tformat.datetime64_from_int64, lambda: (np.arange(5, dtype=np.int64),)),
    case("int64_from_datetime64", tformat.int64_from_datetime64, lambda: (STAMPS.copy(),)),
    case("jd12_from_jd", tformat.jd12_from_jd, lambda: (np.linspace(2451545.0, 2451546.0, 5),)),
    case("jd_from_mjd", tformat.jd_from_mjd, lambda: (np.linspace(51544.0, 51545.0, 5),)),
    case("mjd_from_jd", tformat.mjd_from_jd, lambda: (np.linspace(2451545.0, 2451546.0, 5),)),
    case("jyear_from_jd12", tformat.jyear_from_jd12, lambda: (np.array([[2451545.0, 0.25]] * 3),)),
    case("byear_from_jd12", tformat.byear_from_jd12, lambda: (np.array([[2451545.0, 0.25]] * 3),)),
    case("jd12_from_jyear", tformat.jd12_from_jyear, lambda: (np.array([1950.0, 2000.0]),)),
    bad("jd12_from_jyear-2d", tformat.jd12_from_jyear, lambda: (np.ones((2, 2)),), error=ValueError),
    bad("jyear_from_jd12-narrow", tformat.jyear_from_jd12, lambda: (np.ones((3, 1)),), error=ValueError),
    case("unpickle-Enum", tformat.__pyx_unpickle_Enum, lambda: (VIEW_ENUM, ENUM_CHECKSUM, ("strided",))),
    bad("unpickle-Enum-bad-checksum", tformat.__pyx_unpickle_Enum, lambda: (VIEW_ENUM, 1, ("strided",)),
        error=pickle.PickleError),
    bad("unpickle-Enum-empty-state", tformat.__pyx_unpickle_Enum, lambda: (VIEW_ENUM, ENUM_CHECKSUM, ()),
        error=IndexError),
    bad("unpickle-Enum-wrong-class", tformat.__pyx_unpickle_Enum, lambda: (int, ENUM_CHECKSUM, None), error=TypeError),
    case("c:jd_from_jd12", lambda a: _format_entry("jd_from_jd12")(a, 0), lambda: (np.array([[2451545.0, 0.25]] * 3),)),
    case("c:mjd_from_jd", lambda a: _format_entry("mjd_from_jd")(a, 1), lambda: (np.linspace(2451545.0, 2451546.0, 7),)),
    case("c:int64_from_datetime64", lambda a: _format_entry("int64_from_datetime64")(a, 0), lambda: (STAMPS.copy(),)),
    bad("c:jyear_from_jd12-bad", lambda a: _format_entry("jyear_from_jd12")(a, 0), lambda: (np.ones(3),),
        error=ValueError),
    case("c:dtf_from_datetime64", _dtf_from_datetime64_entry, lambda: (STAMPS.copy(),)),
    bad("c:dtf_from_datetime64-int", _dtf_from_datetime64_entry, lambda: (np.arange(3),), error=TypeError),
    case("c:int64_from_dtf", _int64_from_dtf_entry, lambda: (_dtf(),)),
    case("c:jd12_from_dtf", _scaled_entry("c_jd12_from_dtf"), lambda: (_dtf(), np.zeros((3, 2)), "TT")),
    bad("c:dtf_from_jd12-rows-differ", _scaled_entry("c_dtf_from_jd12"),
        lambda: (np.zeros((5, 2)), np.zeros(3, DTF_dtype), "TT"), error=ValueError),
    bad("c:dtf_from_jd12-bad-scale", _scaled_entry("c_dtf_from_jd12"),
        lambda: (np.full((3, 2), 1.2e6), np.zeros(3, DTF_dtype), b"TT"), error=TypeError),
    case("Time-stamps", Time, lambda: (STAMPS.copy(),)),
    case("Time-text", Time, lambda: ("2000-01-01T12:00:00",)),
    case("Time-format", Time, lambda: (np.array([2451545.0, 2451546.5]), "jd")),
    bad("Time-bad-text", Time, lambda: ("not a date",), error=ValueError),
    bad("Time-raising", Time, lambda: (Raising(),), error=ArithmeticError),
    case("Time-methods", lambda t: (t.jd, t.mjd, t + 1.5, t - t, t[1:], pickle.loads(pickle.dumps(t))),
         lambda: (Time(STAMPS),)),
    case("Time-more-methods", lambda t: (t.int64, t.size, t.shape, t.ndim, t.datetime64, t.utc, len(t), list(t),
                                         t[0], t[np.array([True, False, True])], t < t[1], t == t, t - t[0]),
         lambda: (Time(STAMPS),)),
    case("Time-to_pandas", lambda t: t.to_pandas(), lambda: (Time(STAMPS),), batch=SLOW),
    case("Time-range", Time.range, lambda: ("2020-01-01", "2020-01-02"), n_points=7),
    bad("Time-range-bad", Time.range, lambda: ("2020-01-01", "2020-01-02"), step=-1.0, error=ValueError),
    case("Time-concatenate", Time.concatenate, lambda: (Time(STAMPS), Time("2021-01-01"))),
    bad("Time-concatenate-bad", Time.concatenate, lambda: (Time(STAMPS), "x"), error=ValueError),
    bad("Time-index-bad", lambda t: t[7], lambda: (Time(STAMPS),), error=IndexError),
]

FRAMES = [
    case("transform_to", GCRF.transform_to, lambda: (ITRF, Time(STAMPS), R.copy(), V.copy())),
    case("transform_to-none", TEME.transform_to, lambda: (None, Time(STAMPS), R.copy(), V.copy())),
    bad("transform_to-short", GCRF.transform_to, lambda: (TEME, Time(STAMPS), R.copy(), V[:2].copy()),
        error=ValueError),
    bad("transform_to-bad-target", GCRF.transform_to, lambda: (3, Time(STAMPS), R.copy(), V.copy()), error=TypeError),
    case("_cip_nodes", frames._cip_nodes, lambda: (STAMPS.astype(np.int64)[::-1].copy(), 3600 * 10**9)),
    bad("_cip_nodes-bad", frames._cip_nodes, lambda: (STAMPS.astype(np.int64), 0), error=ValueError),
    case("_rotate", lambda ns, *a: frames._rotate(ns, *a, _cip_table(ns), True, 7.3e-5),
         lambda: (STAMPS.astype(np.int64), R.copy(), V.copy(), np.zeros(3))),
    bad("_rotate-bad", lambda ns, *a: frames._rotate(ns + 1, *a, _cip_table(ns)[:3] + ((), ()), False, 0.0),
        lambda: (STAMPS.astype(np.int64), R.copy(), V.copy(), np.zeros(3)), error=TypeError),
    bad("_rotate-missing-epoch", lambda ns, *a: frames._rotate(ns + 10**15, *a, _cip_table(ns), False, 0.0),
        lambda: (STAMPS.astype(np.int64), R.copy(), V.copy(), np.zeros(3)), error=ValueError),
    case("c:transform_to", lambda *a: _slot(frames._ITRF, 0, TRANSFORM)(*a),
         lambda: (ITRF, GCRF, Time(STAMPS), R.copy(), V.copy())),
    bad("c:transform_to-bad", lambda *a: _slot(frames._ITRF, 0, TRANSFORM)(*a),
        lambda: (ITRF, GCRF, "x", R.copy(), V.copy()), error=ValueError),
    case("ENU", ENU, lambda: (0.4, 0.7, 250.0)),
    bad("ENU-bad", ENU, lambda: (Raising(), 0.7, 250.0), error=ArithmeticError),
    case("ENU-methods", lambda e, t: (e.lon, e.lat, e.alt, e.ell, e.origin, e.name,
                                      e.transform_to(ITRF, t, [[0.0, 0.0, 1.0]], [[0.0, 0.0, 0.0]])),
         lambda: (ENU(0.4, 0.7, 250.0), Time("2020-01-01"))),
    case("c:ENU-transform_to", lambda *a: _slot(ENU, 0, TRANSFORM)(*a),
         lambda: (ENU(0.4, 0.7, 250.0), ITRF, Time(STAMPS), R.copy(), V.copy())),
    case("Frame-register-again", Frame.register, lambda: (GCRF, "GCRF")),
    bad("Frame-register-taken", lambda name: Frame.register(Frame(name)), lambda: ("GCRF",), error=ValueError),
    case("Frame-methods", lambda f: (f.name, Frame.is_frame("GCRF"), Frame.is_frame("nowhere"),
                                     pickle.loads(pickle.dumps(f))),
         lambda: (TEME,)),
]

BODIES_AND_STATES = [
    case("Earth", lambda t: (Earth(t).epoch, Earth.GM, Earth.Re, repr(Earth(t))), lambda: (Time(STAMPS),)),
    case("Sun", lambda t: (Sun(t).r, Sun(t).v), lambda: (Time(STAMPS),), batch=SLOW),
    case("Moon", lambda t: (Moon(t).r, Moon(t).v, repr(Moon(t))), lambda: (Time("2020-01-01"),), batch=SLOW),
    bad("Moon-bad-epoch", Moon, lambda: ("never",), error=ValueError),
    case("Moon-pickle", lambda m: pickle.loads(pickle.dumps(m)), lambda: (Moon(Time(STAMPS)),)),
    case("c:Sun-position", lambda s: _slot(Sun, 0, ONE_OBJECT)(s), lambda: (Sun(Time(STAMPS)),), batch=SLOW),
    case("c:Moon-position", lambda s: _slot(Moon, 0, ONE_OBJECT)(s), lambda: (Moon(Time("2021-06-01")),),
         batch=SLOW),
    case("State", lambda t, f: (State(t, f).epoch, State(t, f).frame, pickle.loads(pickle.dumps(State(t, f)))),
         lambda: (T0, TEME)),
    bad("State-to_sv", lambda s: s.to_sv(), lambda: (State(T0),), error=NotImplementedError),
    case("StateVector", StateVector, lambda: (T0, R0.copy(), V0.copy())),
    bad("StateVector-short", StateVector, lambda: (T0, R0[:2].copy(), V0.copy()), error=ValueError),
    bad("StateVector-bad-frame", StateVector, lambda: (T0, R0.copy(), V0.copy(), "nowhere"),
        error=frames.UnknownFrameError),
    case("StateVector-methods", lambda s: (s.r, s.v, s.mass, s.epoch, s.frame, s.to_sv(), s.to_coe(), repr(s),
                                           s.transform_to(ITRF), s.transform_to("TEME"),
                                           pickle.loads(pickle.dumps(s))),
         lambda: (_state_vector(),), batch=SLOW),
    case("COE", COE, lambda: (T0,), sma=7e6, ecc=0.01, inc=0.5, raa=0.2, arp=0.3, tra=0.4),
    case("COE-period", COE, lambda: (T0,), orp=5900.0, ecc=0.01, inc=0.5, raa=0.2, arp=0.3, tra=0.4, mass=3.0),
    bad("COE-missing", COE, lambda: (T0,), ecc=0.01, error=ValueError),
    bad("COE-raising", COE, lambda: (T0,), sma=Raising(), ecc=0.01, inc=0.5, raa=0.2, arp=0.3, tra=0.4,
        error=ArithmeticError),
    case("COE-methods", lambda c: (c.ecc, c.sma, c.inc, c.raa, c.arp, c.tra, c.slr, c.GM, c.Re, c.mass,
                                   c.to_numpy(), c.to_sv(), c.to_coe(), c.to_coe(GM=3e14), repr(c),
                                   pickle.loads(pickle.dumps(c))),
         lambda: (_coe(),), batch=SLOW),
    case("GeoState", GeoState, lambda: (T0,), lon=0.1, lat=0.5, alt=4e5),
    bad("GeoState-missing", GeoState, lambda: (T0,), lon=0.1, error=TypeError),
    case("GeoState-methods", lambda g: (g.lon, g.lat, g.alt, g.lon_dot, g.lat_dot, g.alt_dot, g.ell, g.mass,
                                        g.to_numpy(), g.to_sv(), g.to_coe(), repr(g), pickle.loads(pickle.dumps(g))),
         lambda: (_geostate(),), batch=SLOW),
    case("c:COE-table", lambda c: (_slot(COE, 0, ONE_OBJECT, 2)(c), _slot(COE, 1, ONE_OBJECT, 2)(c)),
         lambda: (_coe(),)),
    case("c:GeoState-table", lambda g: (_slot(GeoState, 0, ONE_OBJECT, 2)(g), _slot(GeoState, 1, ONE_OBJECT, 2)(g)),
         lambda: (_geostate(),), batch=SLOW),
]

PROPAGATORS = [
    bad("Propagator", lambda p, s: p.propagate(T0, s), lambda: (Propagator(), _coe()), error=NotImplementedError),
    bad("Propagator-propagate_state", lambda p, s: p.propagate_state(T0, s), lambda: (Propagator(), _coe()),
        error=NotImplementedError),
    bad("Propagator-jacobian", lambda p, e: p.jacobian(e), lambda: (Propagator(), _sv_eph()),
        error=NotImplementedError),
    bad("c:Propagator-table", _propagator_slots, lambda: (Propagator(), R0.copy()), error=NotImplementedError),
    bad("c:Propagator-propagate", lambda p, t, s: _slot(Propagator, 2, PROPAGATE)(p, t, s),
        lambda: (Propagator(), T0, _coe()), error=NotImplementedError),
    case("SGP4", lambda p, t, s: p.propagate(t, s), lambda: (SGP4(), Time(STAMPS), _tle()), batch=SLOW),
    bad("SGP4-not-tle", lambda p, t, s: p.propagate(t, s), lambda: (SGP4(), Time(STAMPS), _coe()), error=TypeError),
    case("SGP4-jacobian", lambda p, e: p.jacobian(e), lambda: (SGP4(), _sv_eph())),
    bad("SGP4-jacobian-bad", lambda p, e: p.jacobian(e), lambda: (SGP4(), "x"), error=AttributeError),
    case("c:SGP4-propagate", lambda p, t, s: _slot(Propagator, 2, PROPAGATE)(p, t, s),
         lambda: (SGP4(), Time(STAMPS), _tle()), batch=SLOW),
    case("Keplerian", Keplerian, lambda: (), GM=3.9e14),
    bad("Keplerian-bad-gm", Keplerian, lambda: (), GM="x", error=TypeError),
    case("Keplerian-propagate", lambda k, t, s: k.propagate(t, s),
         lambda: (Keplerian(), T0 + np.linspace(0, 6000, 20), _state_vector())),
    case("Keplerian-propagate-coe", lambda k, t, s: k.propagate_state(t, s),
         lambda: (Keplerian(), T0 + np.linspace(0, 6000, 20), _coe())),
    bad("Keplerian-propagate-hyperbolic", lambda k, t, s: k.propagate(t, s),
         lambda: (Keplerian(), T0 + 100.0, COE(T0, sma=-7e6, ecc=1.5, inc=0.5, raa=0.2, arp=0.3, tra=0.1)),
         error=NotImplementedError),
    bad("Keplerian-propagate-bad", lambda k, t, s: k.propagate(t, s), lambda: (Keplerian(), "never", _coe()),
        error=ValueError),
    bad("Keplerian-propagate-not-state", lambda k, t, s: k.propagate(t, s), lambda: (Keplerian(), T0, R0.copy()),
        error=TypeError),
    case("Keplerian-jacobian", lambda k, e: k.jacobian(e), lambda: (Keplerian(), _sv_eph(20))),
    bad("Keplerian-jacobian-bad", lambda k, e: k.jacobian(e), lambda: (Keplerian(), _coe_eph()), error=TypeError),
    case("Keplerian-methods", lambda k: (k.GM, repr(k)), lambda: (Keplerian(),)),
    bad("Keplerian-pickling-refused", lambda k: k.__reduce__(), lambda: (Keplerian(),), error=TypeError),
    bad("Keplerian-setstate-refused", lambda k: k.__setstate__(()), lambda: (Keplerian(),), error=TypeError),
    case("c:Keplerian-table", _keplerian_slots, lambda: (Keplerian(GM=2e14), R0.copy())),
    case("Keplerian-unpickle-Enum", keplerian.__pyx_unpickle_Enum,
         lambda: (VIEW_ENUM, ENUM_CHECKSUM, ("contiguous",))),
    bad("Keplerian-unpickle-Enum-hostile", keplerian.__pyx_unpickle_Enum, lambda: (VIEW_ENUM, ENUM_CHECKSUM, [1]),
        error=TypeError),
    case("c:propagate_tra", _propagate_tra, lambda: (Keplerian(), np.linspace(0.0, 6000.0, 30), 0.1)),
    case("c:propagate_tra-hyperbolic", _propagate_tra, lambda: (Keplerian(), np.linspace(0.0, 6000.0, 30), 1.2)),
    case("c:c_propagate_state", lambda k, t, c: _slot(Keplerian, 4, PROPAGATE, 6)(k, t, c),
         lambda: (Keplerian(), T0 + np.linspace(0, 600, 5), _coe())),
    case("c:propagate", lambda k, t, c: _slot(Keplerian, 2, PROPAGATE, 6)(k, t, c),
         lambda: (Keplerian(), T0 + np.linspace(0, 600, 5), _state_vector())),
]

TLES = [
    case("TLE", TLE, lambda: (LINE1, LINE2)),
    case("TLE-strict", TLE, lambda: (LINE1, LINE2, True)),
    case("TLE-short", TLE, lambda: (LINE1[:30], LINE2)),
    bad("TLE-not-ascii", TLE, lambda: (LINE1[:-1] + "\u00e9", LINE2), error=ValueError),
    bad("TLE-epoch-overflow", TLE, lambda: (LINE1[:20] + "9e99        " + LINE1[32:], LINE2), error=OverflowError),
    bad("TLE-epoch-nan", TLE, lambda: (LINE1[:20] + "nan         " + LINE1[32:], LINE2), error=ValueError),
    bad("TLE-not-text", TLE, lambda: (Raising(), LINE2), error=TypeError),
    case("TLE-properties", lambda t: (t.line1, t.line2, t.satno, t.epoch, t.inc, t.raa, t.ecc, t.mea, t.arp, t.mnm,
                                      t.sma, t.orp, t.eca, t.tra, t.pge, t.apg, ELSET(t, satname="ISS")[0]),
         lambda: (_tle(),)),
    case("TLE-repr", repr, lambda: (_tle(),), batch=BATCH // 10),
    bad("TLE-pickling-refused", lambda t: t.__reduce__(), lambda: (_tle(),), error=TypeError),
    bad("TLE-setstate-refused", lambda t, s: t.__setstate__(s), lambda: (_tle(), (None, 3, "x" * 80)), error=TypeError),
    case("c:TLE-table", lambda t: (_slot(TLE, 0, TLE_SLOT, 2)(t), _slot(TLE, 1, TLE_SLOT, 2)(t)),
         lambda: (_tle(),)),
    case("ELSET", lambda t: ELSET(t, t, satname="ISS"), lambda: (_tle(),)),
    bad("ELSET-not-tle", ELSET, lambda: (_tle(), "x"), error=AttributeError),
    case("ELSET-methods", lambda e: (e.satno, e.satname, e.size, e.epoch, e.ecc, e.sma, e.inc, e.raa, e.arp, e.tra,
                                     e.mnm, e.orp, e.eca, e.mea, e.pge, e.apg, list(e), list(e.pairwise()), e[0],
                                     e[-1], e[:1]),
         lambda: (ELSET(_tle(), _tle(), satname="ISS"),)),
    case("ELSET-repr", repr, lambda: (ELSET(_tle(), _tle(), satname="ISS"),), batch=BATCH // 10),
    bad("ELSET-index-bad", lambda e: e[5], lambda: (ELSET(_tle()),), error=IndexError),
    bad("ELSET-setstate-refused", lambda e, s: e.__setstate__(s), lambda: (ELSET(_tle()), ((), {}, None)),
        error=TypeError),
]

EPHEMERIDES = [
    case("StateVectorEphemeris", StateVectorEphemeris, lambda: (STAMPS.copy(), R.copy(), V.copy())),
    bad("StateVectorEphemeris-short-v", StateVectorEphemeris, lambda: (STAMPS.copy(), R.copy(), V[:2].copy()),
        error=REFUSED),
    bad("StateVectorEphemeris-bad-mass", StateVectorEphemeris, lambda: (STAMPS.copy(), R.copy(), V.copy()),
        mass=np.ones(2), error=REFUSED),
    case("StateVectorEphemeris-methods", lambda e: (e.r, e.v, e.x, e.epoch, e.frame, e.size, e.mass, e.copy()),
         lambda: (_sv_eph(),)),
    case("StateVectorEphemeris-repr", repr, lambda: (_sv_eph(),), batch=BATCH // 10),
    bad("StateVectorEphemeris-pickling-refused", lambda e: pickle.dumps(e), lambda: (_sv_eph(),), error=TypeError),
    case("SVE-transform_to", lambda e: (e.transform_to(ITRF), e.transform_to(GCRF), e.ITRF), lambda: (_sv_eph(),),
         batch=SLOW),
    bad("SVE-transform_to-bad", lambda e: e.transform_to("ITRF"), lambda: (_sv_eph(),), error=TypeError),
    case("to_coe", lambda e: (e.to_coe(), e.to_coe(GM=3e14, frame=TEME)), lambda: (_sv_eph(),), batch=SLOW),
    bad("to_coe-bad", lambda e: e.to_coe(GM="x"), lambda: (_sv_eph(),), error=TypeError),
    case("to_geostate", lambda e: (e.to_geostate(), e.to_geostate(TEME, WGS72)), lambda: (_sv_eph(),), batch=SLOW),
    bad("to_geostate-bad", lambda e: e.to_geostate(ell="WGS84"), lambda: (_sv_eph(),), error=TypeError),
    case("interpolate", lambda e, t: e.interpolate(t), lambda: (_sv_eph(6), Time(["2020-01-01T00:02:30"] * 2)),
         batch=SLOW),
    bad("interpolate-bad", lambda e, t: e.interpolate(t), lambda: (_sv_eph(6), STAMPS.copy()), error=TypeError),
    case("concatenate", StateVectorEphemeris.concatenate, lambda: (_sv_eph(), _sv_eph(4)), batch=SLOW, frame=TEME),
    bad("concatenate-bad", StateVectorEphemeris.concatenate, lambda: (_sv_eph(), 3), error=TypeError),
    case("iteration", lambda e: (list(e), list(e.pairwise()), next(iter(e))), lambda: (_sv_eph(),)),
    case("index-int", lambda e: (e[0], e[-1], e[np.int64(1)]), lambda: (_sv_eph(),)),
    bad("index-out-of-range", lambda e: e[3], lambda: (_sv_eph(),), error=IndexError),
    case("index-slice", lambda e: (e[1:], e[::-1], e[5:9]), lambda: (_sv_eph(),)),
    case("index-window", lambda e, t: (e[t:], e[:"2020-01-01T00:01"], e[t:t]), lambda: (_sv_eph(), Time(STAMPS[0]))),
    bad("index-window-bad", lambda e: e["never":], lambda: (_sv_eph(),), error=ValueError),
    case("index-mask", lambda e, m: e[m], lambda: (_sv_eph(), np.array([True, False, True]))),
    case("index-positions", lambda e, p: e[p], lambda: (_sv_eph(), np.array([2, 0]))),
    bad("index-positions-out-of-range", lambda e, p: e[p], lambda: (_sv_eph(), np.array([2, 9])), error=IndexError),
    bad("index-short-mask", lambda e, m: e[m], lambda: (_sv_eph(), np.array([True])), error=IndexError),
    bad("index-object", lambda e: e[Raising()], lambda: (_sv_eph(),), error=ArithmeticError),
    case("COEEphemeris", COEEphemeris, lambda: (STAMPS[:1].copy(),),
         sma=7e6, ecc=0.01, inc=0.1, raa=0.2, arp=0.3, tra=0.4),
    bad("COEEphemeris-missing", COEEphemeris, lambda: (STAMPS[:1].copy(),), sma=7e6, error=ValueError),
    bad("COEEphemeris-short", COEEphemeris, lambda: (STAMPS.copy(),),
        sma=np.ones(2), ecc=0.01, inc=0.1, raa=0.2, arp=0.3, tra=0.4, error=ValueError),
    case("COEEphemeris-methods", lambda e: (e.GM, e.Re, e.ecc, e.sma, e.inc, e.raa, e.arp, e.tra, e.slr, e.orp,
                                            e.mnm, e.mea, e.eca, e.pge, e.apg, e.to_numpy(), e.to_sv(), e.copy(),
                                            e[1], e[1:], e[np.array([0, 2])], list(e)),
         lambda: (_coe_eph(),), batch=SLOW),
    case("COEEphemeris-repr", repr, lambda: (_coe_eph(),), batch=BATCH // 10),
    case("GeoStateEphemeris", GeoStateEphemeris, lambda: (STAMPS.copy(),), batch=SLOW, lon=np.ones(3), lat=0.2,
         alt=1e3),
    case("GeoStateEphemeris-rates", GeoStateEphemeris, lambda: (STAMPS.copy(),), batch=SLOW,
         lon=np.ones(3), lat=0.2, alt=1e3, lon_dot=np.ones(3), alt_dot=0.5),
    bad("GeoStateEphemeris-short", GeoStateEphemeris, lambda: (STAMPS.copy(),), lon=np.ones(2), error=ValueError),
    bad("GeoStateEphemeris-bad-ell", GeoStateEphemeris, lambda: (STAMPS.copy(),), ell="WGS84", error=TypeError),
    case("GeoStateEphemeris-methods", lambda e: (e.ell, e.lon, e.lat, e.alt, e.lon_dot, e.lat_dot, e.alt_dot,
                                                 e.to_numpy(), e.to_sv(), e.copy(), e[0], e[:2], list(e)),
         lambda: (_geo_eph(),), batch=SLOW),
    case("GeoStateEphemeris-repr", repr, lambda: (_geo_eph(),), batch=BATCH // 10),
    case("view-objects", lambda e: [(len(v), v[0], v[-1], v[1:], list(v)) for v in (e._lon, e._lat, e._alt_dot)],
         lambda: (_geo_eph(),)),
    bad("view-objects-bad-index", lambda e: e._lat[7], lambda: (_geo_eph(),), error=IndexError),
    bad("view-objects-text-index", lambda e: e._lat["x"], lambda: (_geo_eph(),), error=TypeError),
    bad("view-objects-pickling-refused", lambda e: pickle.dumps(e._lat), lambda: (_geo_eph(),), error=TypeError),
    case("plot", _plot_closed, lambda: (_sv_eph(),), batch=5),
    case("plot-elements", _plot_closed, lambda: (_coe_eph(),), batch=5, plot_mass=False),
    case("plot-geodetic", _plot_closed, lambda: (_geo_eph(),), batch=5, units="si"),
    bad("plot-bad-flag", _plot_closed, lambda: (_sv_eph(),), show=Raising(), error=ArithmeticError),
    bad("save", save, lambda: (_sv_eph(), "anywhere"), error=NotImplementedError),
    bad("save-not-ephemeris", save, lambda: (3, "anywhere"), error=TypeError),
    bad("load", load, lambda: ("anywhere",), error=NotImplementedError),
    # A state vector ephemeris refuses any state; the states are checked on the base class.
    bad("StateVectorEphemeris-setstate-refused", lambda e, s: e.__setstate__(s),
        lambda: (_sv_eph(), (np.ones(3), Time(STAMPS), GCRF, 0)), error=TypeError),
    bad("setstate-hostile", lambda e, s: e.__setstate__(s), lambda: (Ephemeris(), (np.ones(2), "x", None, 0)),
        error=TypeError),
    bad("setstate-short", lambda e, s: e.__setstate__(s), lambda: (Ephemeris(), (None, None)), error=ValueError),
    case("unpickle", ephemeris_module.__pyx_unpickle_Ephemeris,
         lambda: (Ephemeris, EPHEMERIS_CHECKSUM, (np.ones(3), Time(STAMPS), GCRF, 1, {"label": "x"}))),
    case("unpickle-none", ephemeris_module.__pyx_unpickle_Ephemeris, lambda: (Ephemeris, EPHEMERIS_CHECKSUM, None)),
    case("unpickle-no-mass", ephemeris_module.__pyx_unpickle_Ephemeris,
         lambda: (Ephemeris, EPHEMERIS_CHECKSUM, (None, Time(STAMPS), TEME, 0))),
    case("unpickle-setstate", lambda e, s: e.__setstate__(s),
         lambda: (Ephemeris(), (np.ones(3), Time(STAMPS), GCRF, 1, {"label": "x"}))),
    bad("unpickle-bad-checksum", ephemeris_module.__pyx_unpickle_Ephemeris,
        lambda: (Ephemeris, EPHEMERIS_CHECKSUM + 1, (None, None, None, 0)), error=pickle.PickleError),
    bad("unpickle-hostile-members", ephemeris_module.__pyx_unpickle_Ephemeris,
        lambda: (Ephemeris, EPHEMERIS_CHECKSUM, (np.ones((2, 2)), Time(STAMPS), GCRF, 0)), error=ValueError),
    bad("unpickle-hostile-epoch", ephemeris_module.__pyx_unpickle_Ephemeris,
        lambda: (Ephemeris, EPHEMERIS_CHECKSUM, (np.ones(3), "epoch", GCRF, 0)), error=TypeError),
    bad("unpickle-hostile-frame", ephemeris_module.__pyx_unpickle_Ephemeris,
        lambda: (Ephemeris, EPHEMERIS_CHECKSUM, (np.ones(3), Time(STAMPS), "GCRF", 0)), error=TypeError),
    bad("unpickle-hostile-mass-type", ephemeris_module.__pyx_unpickle_Ephemeris,
        lambda: (Ephemeris, EPHEMERIS_CHECKSUM, (np.ones(3, np.float32), Time(STAMPS), GCRF, 0)), error=ValueError),
    bad("unpickle-raising-index", ephemeris_module.__pyx_unpickle_Ephemeris,
        lambda: (Ephemeris, EPHEMERIS_CHECKSUM, (np.ones(3), Time(STAMPS), GCRF, Raising())), error=ArithmeticError),
    bad("unpickle-hostile-checksum", ephemeris_module.__pyx_unpickle_Ephemeris,
        lambda: (Ephemeris, Raising(), (None, None, None, 0)), error=ArithmeticError),
    bad("unpickle-hostile-index", ephemeris_module.__pyx_unpickle_Ephemeris,
        lambda: (Ephemeris, EPHEMERIS_CHECKSUM, (None, None, None, 2**80)), error=OverflowError),
    bad("unpickle-hostile-dict", ephemeris_module.__pyx_unpickle_Ephemeris,
        lambda: (Ephemeris, EPHEMERIS_CHECKSUM, (None, None, None, 0, [1, 2])), error=TypeError),
    bad("unpickle-list-state", ephemeris_module.__pyx_unpickle_Ephemeris,
        lambda: (Ephemeris, EPHEMERIS_CHECKSUM, [None, None, None, 0]), error=TypeError),
    bad("unpickle-wrong-class", ephemeris_module.__pyx_unpickle_Ephemeris,
        lambda: (int, EPHEMERIS_CHECKSUM, (None, None, None, 0)), error=TypeError),
]


def _write_bytes(path, data):
    path.write_bytes(data)
    return path


# (name, the file in a given directory, the error reading it raises: None when it reads)
SP_FILES = [pytest.param(make, error, id=name) for name, make, error in [
    ("read_sp_ephemeris_file", lambda tmp: _sp_file(tmp), None),
    ("read_sp_ephemeris_file-path-text", lambda tmp: str(_sp_file(tmp, records=2)), None),
    ("read_sp_ephemeris_file-no-records", lambda tmp: _sp_file(tmp, records=1, trailer=""), None),
    ("read_sp_ephemeris_file-header-only", lambda tmp: _sp_file(tmp, records=0, trailer=""), ValueError),
    ("read_sp_ephemeris_file-empty", lambda tmp: _write_bytes(tmp / "empty.e", b""), ValueError),
    ("read_sp_ephemeris_file-missing", lambda tmp: tmp / "missing.e", FileNotFoundError),
    ("read_sp_ephemeris_file-bad-number", lambda tmp: _sp_file(
        tmp, body="24001000000.000 7000 x 3 1 2 3 4\n24001000000.000 1 2 3 1 2 3 4\n"), ValueError),
    ("read_sp_ephemeris_file-bad-stamp", lambda tmp: _sp_file(
        tmp, body="99999999999.999 7000 1 3 1 2 3 4\n99999999999.999 1 2 3 1 2 3 4\n"), ValueError),
    ("read_sp_ephemeris_file-short-lines", lambda tmp: _sp_file(tmp, body="1\n2\n3\n4\n"), ValueError),
    ("read_sp_ephemeris_file-binary", lambda tmp: _write_bytes(tmp / "b.e", b"\xff\xfe\x00" * 40),
     UnicodeDecodeError),
]]


class Labelled(ManeuverSolution):
    """A solution with an instance dictionary, which its state carries."""


SSA = [
    case("ManeuverSolver", ManeuverSolver, lambda: (_state_vector(), _state_vector(T0 + 3600.0)), batch=SLOW),
    case("ManeuverSolver-propagator", ManeuverSolver,
         lambda: (_state_vector(), _state_vector(T0 + 3600.0), None, Keplerian(GM=3.9e14), 60.0), batch=SLOW),
    bad("ManeuverSolver-bad-state", ManeuverSolver, lambda: (_state_vector(), "b"), error=AttributeError),
    bad("ManeuverSolver-bad-step", ManeuverSolver, lambda: (_state_vector(), _state_vector(T0 + 3600.0)),
        step_prop=Raising(), error=ArithmeticError),
    case("ManeuverSolver-cached", lambda s, t: (s.Dx(t), s.x_ref(t), s.PhiJ, s.J(t), s.x_fwd(t), s.x_bwd(t), s.ta,
                                                s.tb, s.stt_a, s.stt_b, s.stt_ref, s.propagator, s.step_prop),
         lambda: (_solver(), _solver_epochs())),
    case("ManeuverSolver-repr", repr, lambda: (_solver(),), batch=BATCH // 10),
    case("ManeuverSolver-first-use", lambda a, b, t: (ManeuverSolver(a, b).J(t), ManeuverSolver(a, b).Dx(t),
                                                      ManeuverSolver(a, b).x_ref(t), ManeuverSolver(a, b).PhiJ),
         lambda: (_state_vector(), Keplerian().propagate(T0 + 3600.0, _state_vector())[0], _solver_epochs()),
         batch=BATCH // 10),
    bad("ManeuverSolver-bad-time", lambda s: s.J("never"), lambda: (_solver(),), error=TypeError),
    bad("ManeuverSolver-pickling-refused", lambda s: s.__reduce__(), lambda: (_solver(),), error=TypeError),
    bad("ManeuverSolver-setstate-refused", lambda s: s.__setstate__(()), lambda: (_solver(),), error=TypeError),
    case("ManeuverSolution", lambda s: pickle.loads(pickle.dumps(s)), lambda: (ManeuverSolution(),)),
    case("ManeuverSolution-subclass", lambda s: (s.__reduce__(), s.__setstate__(({"y": 2},)),
                                                 pickle.loads(pickle.dumps(s))),
         lambda: (Labelled(),)),
    bad("ManeuverSolution-setstate-hostile", lambda s, st: s.__setstate__(st), lambda: (Labelled(), ([1],)),
        error=TypeError),
    bad("ManeuverSolution-setstate-no-dict", lambda s, st: s.__setstate__(st),
        lambda: (ManeuverSolution(), ({"x": 1},)), error=AttributeError),
    case("unpickle-ManeuverSolution", solver.__pyx_unpickle_ManeuverSolution,
         lambda: (Labelled, NO_MEMBERS_CHECKSUM, ({"label": "burn"},))),
    bad("unpickle-ManeuverSolution-bad-checksum", solver.__pyx_unpickle_ManeuverSolution,
        lambda: (ManeuverSolution, 0x1234567, ()), error=pickle.PickleError),
    bad("unpickle-ManeuverSolution-hostile", solver.__pyx_unpickle_ManeuverSolution,
        lambda: (Labelled, NO_MEMBERS_CHECKSUM, ("x", 3)), error=ValueError),
    bad("unpickle-ManeuverSolution-no-dict", solver.__pyx_unpickle_ManeuverSolution,
        lambda: (ManeuverSolution, NO_MEMBERS_CHECKSUM, ({"x": 1},)), error=AttributeError),
    bad("unpickle-ManeuverSolution-list", solver.__pyx_unpickle_ManeuverSolution,
        lambda: (ManeuverSolution, NO_MEMBERS_CHECKSUM, []), error=TypeError),
    bad("unpickle-ManeuverSolution-wrong-class", solver.__pyx_unpickle_ManeuverSolution,
        lambda: (int, NO_MEMBERS_CHECKSUM, ()), error=TypeError),
]


def _scenario_texts(s, text):
    s.name, s.author, s.description = text, text, text
    return s.name, s.author, s.description


def _delete_name(s):
    del s.name


SCENARIO_AND_SATELLITE = [
    case("Scenario", Scenario, lambda: ("2020-01-01T00:00:00",)),
    case("Scenario-array", Scenario, lambda: (Time(STAMPS), WGS72)),
    bad("Scenario-bad-time", Scenario, lambda: ("not a date",), error=ValueError),
    bad("Scenario-bad-ellipsoid", Scenario, lambda: ("2020-01-01", "WGS84"), error=TypeError),
    case("Scenario-properties", lambda s: (s.time, s.sun, s.earth, s.moon, s.ellipsoid, s.rot_GCRF_from_ITRF),
         lambda: (Scenario(Time(STAMPS)),)),
    case("Scenario-first-use", lambda t: (Scenario(t).sun.r, Scenario(t).moon.r, Scenario(t).rot_GCRF_from_ITRF),
         lambda: (Time(STAMPS),), batch=SLOW),
    case("Scenario-texts", _scenario_texts, lambda: (Scenario("2020-01-01"), "ISS")),
    bad("Scenario-texts-refused", _scenario_texts, lambda: (Scenario("2020-01-01"), Raising()), error=TypeError),
    bad("Scenario-delete-refused", _delete_name, lambda: (Scenario("2020-01-01"),), error=NotImplementedError),
    bad("Scenario-pickling-refused", lambda s: s.__reduce__(), lambda: (Scenario("2020-01-01"),), error=TypeError),
    bad("Scenario-setstate-refused", lambda s: s.__setstate__(()), lambda: (Scenario("2020-01-01"),), error=TypeError),
    case("Satellite", Satellite, lambda: ("2008-09-20T12:25:40", _tle()), name="ISS", description="station"),
    case("Satellite-full", Satellite, lambda: ("2008-09-20T12:25:40", _tle(), SGP4(), _sv_eph())),
    case("Satellite-any-state", Satellite, lambda: ("2008-09-20T12:25:40", "state")),
    bad("Satellite-bad-time", Satellite, lambda: ("never", _tle()), error=ValueError),
    bad("Satellite-bad-propagator", Satellite, lambda: ("2008-09-20T12:25:40", _tle(), "SGP4"), error=TypeError),
    bad("Satellite-bad-ephemeris", Satellite, lambda: ("2008-09-20T12:25:40", _tle(), SGP4(), _coe_eph()),
        error=TypeError),
    bad("Satellite-bad-name", Satellite, lambda: ("2008-09-20T12:25:40", _tle()), name=3, error=TypeError),
    case("Satellite-properties", lambda s: (s.time, s.name, s.description, s.state, s.propagator, s.ephemeris),
         lambda: (Satellite("2008-09-20T12:25:40", _tle(), SGP4(), _sv_eph(), "ISS"),)),
    bad("Satellite-pickling-refused", lambda s: s.__reduce__(), lambda: (Satellite("2008-09-20T12:25:40", _tle()),),
        error=TypeError),
    case("Representable", lambda r: (repr(r), str(r), r.__reduce__(), pickle.loads(pickle.dumps(r))),
         lambda: (Text("header", "body"),), batch=SLOW),
    bad("Representable-abstract", repr, lambda: (Representable(),), error=NotImplementedError),
    case("Representable-setstate", lambda r, st: r.__setstate__(st), lambda: (Representable(), ({"a": 1},))),
    bad("Representable-setstate-hostile", lambda r, st: r.__setstate__(st), lambda: (Representable(), ([1, 2],)),
        error=TypeError),
    case("unpickle-Representable", representable.__pyx_unpickle_Representable,
         lambda: (Text, NO_MEMBERS_CHECKSUM, ({"header": "H", "body": "b"},))),
    bad("unpickle-Representable-bad-checksum", representable.__pyx_unpickle_Representable,
        lambda: (Representable, 0x1234, None), error=pickle.PickleError),
    bad("unpickle-Representable-wrong-class", representable.__pyx_unpickle_Representable,
        lambda: (dict, NO_MEMBERS_CHECKSUM, None), error=TypeError),
    bad("unpickle-Representable-list", representable.__pyx_unpickle_Representable,
        lambda: (Representable, NO_MEMBERS_CHECKSUM, [{"a": 1}]), error=TypeError),
    case("parse_color", Representable.parse_color, lambda: ("red",)),
    bad("parse_color-bad", Representable.parse_color, lambda: ("#zz",), error=ValueError),
]

CASES = MATHTOOLS + COE_MODULE + TIME + FRAMES + BODIES_AND_STATES + PROPAGATORS + TLES + EPHEMERIDES + SSA + \
    SCENARIO_AND_SATELLITE


def _first_call(f, args, kwargs, error):
    """The first call, which must succeed (`error` None) or raise `error`, as
    every later call must too."""
    if error is None:
        f(*args, **kwargs)
    else:
        with pytest.raises(error):
            f(*args, **kwargs)


@pytest.mark.parametrize("f, make_args, kwargs, batch, error", CASES)
def test_no_growth(f, make_args, kwargs, batch, error):
    args = make_args()
    _first_call(f, args, kwargs, error)
    check_no_leak(f, args, kwargs, batch, fails=error)


@pytest.mark.parametrize("make_path, error", SP_FILES)
def test_sp_file_reader_no_growth(tmp_path, make_path, error):
    args = (make_path(tmp_path),)
    _first_call(read_sp_ephemeris_file, args, {}, error)
    check_no_leak(read_sp_ephemeris_file, args, {}, SLOW, fails=error)

# ---------------------------------------------------------------------------
# The measurement catches each kind of leak

LEAKY = r"""
#include <Python.h>
#include <cstdlib>

static void* kept;

// A new reference to the argument, never given back.
static PyObject* extra_reference(PyObject*, PyObject* arg) {
    Py_INCREF(arg);
    Py_RETURN_NONE;
}

// A new float (24 bytes, the smallest object) nobody owns.
static PyObject* lost_object(PyObject*, PyObject* arg) {
    if (!PyFloat_FromDouble(PyFloat_AsDouble(arg) + 0.5)) return nullptr;
    Py_RETURN_NONE;
}

// 24 bytes of the C heap never freed (kept reachable so that no optimiser drops them).
static PyObject* lost_memory(PyObject*, PyObject*) {
    kept = std::malloc(24);
    if (!kept) return PyErr_NoMemory();
    Py_RETURN_NONE;
}

// A 4 KiB buffer of the C heap never freed, as a drawing call could lose: over
// the few calls of a slow batch the heap's own changes (a dictionary resized, a
// free list trimmed) are of the order of a 24-byte block, not of a buffer.
static PyObject* lost_buffer(PyObject*, PyObject*) {
    kept = std::malloc(4096);
    if (!kept) return PyErr_NoMemory();
    Py_RETURN_NONE;
}

// What each of the above does, minus the leak.
static PyObject* clean(PyObject*, PyObject* arg) {
    PyObject* x = PyFloat_FromDouble(PyFloat_AsDouble(arg) + 0.5);
    if (!x) return nullptr;
    Py_DECREF(x);
    void* p = std::malloc(24);
    std::free(p);
    Py_RETURN_NONE;
}

// A new reference to an object the module holds (its attribute `held`).
static PyObject* extra_reference_to_held(PyObject*, PyObject* module) {
    PyObject* held = PyObject_GetAttrString(module, "held");
    if (!held) return nullptr;
    Py_INCREF(held);
    Py_DECREF(held);
    Py_RETURN_NONE;
}

// A new reference to an object the argument holds (its attribute `name`, or
// the first member of a tuple), never given back.
static PyObject* extra_reference_inside(PyObject*, PyObject* args) {
    PyObject *obj, *name = nullptr;
    if (!PyArg_ParseTuple(args, "O|U", &obj, &name)) return nullptr;
    PyObject* inner = name ? PyObject_GetAttr(obj, name) : Py_NewRef(PyTuple_GetItem(obj, 0));
    if (!inner) return nullptr;
    Py_INCREF(inner);
    Py_DECREF(inner);
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"extra_reference", extra_reference, METH_O, nullptr},
    {"extra_reference_inside", extra_reference_inside, METH_VARARGS, nullptr},
    {"extra_reference_to_held", extra_reference_to_held, METH_O, nullptr},
    {"lost_object", lost_object, METH_O, nullptr},
    {"lost_memory", lost_memory, METH_O, nullptr},
    {"lost_buffer", lost_buffer, METH_O, nullptr},
    {"clean", clean, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

static PyModuleDef def = {PyModuleDef_HEAD_INIT, "leaky", nullptr, -1, methods};

PyMODINIT_FUNC PyInit_leaky() { return PyModule_Create(&def); }
"""


@pytest.fixture(scope="module")
def leaky(tmp_path_factory):
    module = build_extension("leaky", LEAKY, tmp_path_factory.mktemp("leaky"))
    if module is None:
        pytest.skip("no C++ compiler")
    return module


PYTHON_MEASURE = next(iter(MEASURES), None)  # small objects: pymalloc's blocks, or the C heap under malloc


@pytest.mark.parametrize("name, message", [
    ("extra_reference", "argument references leaked"),
    ("lost_object", PYTHON_MEASURE),
    ("lost_memory", "the C heap's bytes"),
])
def test_each_kind_of_leak_is_caught(leaky, name, message):
    if message not in MEASURES and name != "extra_reference":
        pytest.skip("no C-heap counter on this C library")
    with pytest.raises(AssertionError, match=message):
        check_no_leak(getattr(leaky, name), (2.0 ** 70,), {})
    check_no_leak(leaky.clean, (2.0 ** 70,), {})


def _outcome_changes(fails_from):
    """A call that returns until its `fails_from`-th run and raises from then on."""
    count = [0]

    def call():
        count[0] += 1
        if count[0] >= fails_from:
            raise ValueError("changed")

    return call


def _stops_failing():
    count = [0]

    def call():
        count[0] += 1
        if count[0] < 5:
            raise KeyError("first calls")

    return call


# The blind spots the checks once had, each planted and caught: (the leaky call,
# its arguments, calls a batch, the type the first call raised, the message).
BLIND_SPOTS = {
    # References leaked to what an argument holds: an ephemeris' epoch, the
    # array inside a set-state tuple.
    "epoch-of-an-ephemeris": (lambda m: m.extra_reference_inside, lambda: (_sv_eph(), "epoch"), BATCH, None,
                              r"references to objects the arguments hold leaked: \[\"Time"),
    "array-in-a-state-tuple": (lambda m: m.extra_reference_inside, lambda: ((np.ones(3), Time(STAMPS), GCRF, 0),),
                               BATCH, None, r"references to objects the arguments hold leaked: \['array\(\[1\."),
    # Memory kept by a slow or plotting call, measured over its few calls a batch.
    "memory-of-a-plot-sized-batch": (lambda m: m.lost_buffer, lambda: (2.0,), 5, None, "the C heap's bytes"),
    "object-of-a-slow-batch": (lambda m: m.lost_object, lambda: (2.0 ** 70,), SLOW, None, PYTHON_MEASURE),
    # A later call that ends otherwise than the first.
    "later-call-raises": (lambda m: _outcome_changes(7), tuple, BATCH, None,
                          "call 6 raised ValueError where the first returned"),
    "later-call-returns": (lambda m: _stops_failing(), tuple, BATCH, KeyError,
                           "call 4 returned where the first raised KeyError"),
}


@pytest.mark.parametrize("name", list(BLIND_SPOTS))
def test_each_former_blind_spot_is_caught(leaky, name):
    make_f, make_args, n, fails, message = BLIND_SPOTS[name]
    if message is None or (message == "the C heap's bytes" and message not in MEASURES):
        pytest.skip("no C-heap counter on this C library")
    f = make_f(leaky)
    if fails is not None:  # the first call, as the cases make it
        with pytest.raises(fails):
            f()
    elif name.startswith("later"):
        f()
    with pytest.raises(AssertionError, match=message):
        check_no_leak(f, make_args(), {}, n, fails=fails)


def test_a_reference_leaked_to_a_class_deep_in_the_package_is_caught(leaky):
    # The element-set module lies four levels down: its namespace (TLE, ELSET) is watched too.
    from corvanthium.propagators.analytical.sgp4 import tle

    with pytest.raises(AssertionError, match=r"references to shared objects leaked: \[\"<class '[\w.]*ELSET'>\"\]"):
        check_no_leak(leaky.extra_reference_inside, (tle, "ELSET"), {})


def test_a_reference_leaked_to_a_shared_object_is_caught(leaky):
    # The shared objects are the package's module namespaces: the held object
    # is one of them (a frame) while the argument is a module.
    frames.held = TEME
    try:
        with pytest.raises(AssertionError, match=r"references to shared objects leaked: \[\"Frame\('TEME'\)\"\]"):
            check_no_leak(leaky.extra_reference_to_held, (frames,), {})
    finally:
        del frames.held
