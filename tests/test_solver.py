"""ManeuverSolver: construction and the choice of propagator, the common grid,
the trajectory splines and their difference, the Jacobian along the reference,
the caches; ManeuverSolution and its pickling."""

import pickle
import traceback

import numpy as np
import pytest
from scipy.interpolate import CubicSpline

import corvanthium.ssa.maneuver_solver.solver as solver_module
from corvanthium.mathtools.stm.stm import StateTransitionMatrix
from corvanthium.propagators.analytical.keplerian.keplerian import Keplerian
from corvanthium.propagators.analytical.sgp4.tle import TLE
from corvanthium.propagators.propagators import SGP4, Propagator
from corvanthium.ssa.maneuver_solver.solver import ManeuverSolution, ManeuverSolver
from corvanthium.state.ephemeris import StateVectorEphemeris
from corvanthium.state.state import StateVector
from corvanthium.time.time import Time
from corvanthium.utils.representable import Representable

MODULE = "corvanthium.ssa.maneuver_solver.solver"
T0 = Time("2024-03-20T03:06:00")
R0 = np.array([6778137.0, 0.0, 0.0])
V0 = np.array([0.0, 5000.0, 5850.0])
ISS = ("1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927",
       "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537")


def entries(exc):
    return [f.name for f in traceback.extract_tb(exc.__traceback__)]


def state_at(epoch, r=R0, v=V0):
    return StateVector(epoch, np.asarray(r, dtype=float), np.asarray(v, dtype=float))


def propagated(state, epoch):
    """The state propagated to `epoch` by two-body motion."""
    eph = Keplerian().propagate(epoch, state)
    return StateVector(epoch, eph.r[0].copy(), eph.v[0].copy())


class Counting(Keplerian):
    """A two-body propagator that counts its propagations and Jacobians."""

    def __init__(self):
        self.propagations = []
        self.jacobians = 0

    def propagate(self, time, state):
        self.propagations.append(state)
        return super().propagate(time, state)

    def jacobian(self, eph):
        self.jacobians += 1
        return super().jacobian(eph)


@pytest.fixture
def pair():
    """A state and, one hour later, the same orbit propagated."""
    a = state_at(T0)
    return a, propagated(a, T0 + 3600.0)


# ---------------------------------------------------------------------------
# Module and construction


def test_module_namespace():
    from corvanthium import propagators

    assert solver_module.numpy is np
    assert solver_module.CubicSpline is CubicSpline
    assert solver_module.Propagator is propagators.Propagator is Propagator
    assert solver_module.SGP4 is SGP4 and solver_module.Keplerian is Keplerian
    assert ManeuverSolver.__mro__ == (ManeuverSolver, Representable, object)
    assert ManeuverSolution.__mro__ == (ManeuverSolution, object)
    assert callable(solver_module.__pyx_unpickle_ManeuverSolution)
    assert ManeuverSolver.ta.__doc__ == "ManeuverSolver.ta: Time"
    assert ManeuverSolver.PhiJ.__doc__ == "ManeuverSolver.PhiJ: StateTransitionMatrix"
    assert ManeuverSolver._eph_ref.__doc__ == "ManeuverSolver._eph_ref: StateVectorEphemeris"
    for name in ("x_fwd", "x_bwd", "Dx", "x_ref", "J"):
        method = getattr(ManeuverSolver, name)
        # The signature line, then what the method gives and its limits.
        assert method.__doc__.split("\n\n")[0] == f"ManeuverSolver.{name}(self, Time time) -> numpy.ndarray"
        assert method.__annotations__ == {"return": "numpy.ndarray"}
    assert ManeuverSolver._get_header.__doc__ == "ManeuverSolver._get_header(self) -> str"
    assert ManeuverSolver.stt_a.__doc__ is None


@pytest.mark.parametrize("name", ["keplerian", "KEPLERIAN", "KePlErIaN"])
def test_keplerian_by_name(pair, name):
    a, b = pair
    s = ManeuverSolver(a, b, propagator=name)
    assert type(s.propagator) is Keplerian and s.propagator.GM == Keplerian().GM
    assert s.stt_a is a and s.stt_b is b and s.stt_ref is a
    assert s.step_prop == 30.0 and type(s.step_prop) is float
    assert s.ta.int64 == a.epoch.int64 and s.tb.int64 == b.epoch.int64


def test_default_propagator_is_two_body(pair):
    s = ManeuverSolver(*pair)
    assert type(s.propagator) is Keplerian


@pytest.mark.parametrize("name, error", [(" KEPLERIAN", "Unknown propagator"), ("SGP4", "Unknown propagator")])
def test_unknown_propagator_name(pair, name, error):
    with pytest.raises(TypeError, match=f"^{error}$") as e:
        ManeuverSolver(*pair, propagator=name)
    assert entries(e.value)[-1] == f"{MODULE}.ManeuverSolver.__cinit__"


def test_propagator_without_upper(pair):
    with pytest.raises(AttributeError, match="upper"):
        ManeuverSolver(*pair, propagator=3)


def test_given_propagator_is_stored_itself(pair):
    p = Counting()
    s = ManeuverSolver(*pair, None, p, 60)
    assert s.propagator is p and s.step_prop == 60.0
    assert p.propagations == []  # construction propagates nothing


@pytest.mark.parametrize("propagator", [None, "anything", "KEPLERIAN", Keplerian()])
def test_element_sets_select_sgp4(propagator):
    a = TLE(*ISS)
    b = TLE(ISS[0].replace("08264.51782528", "08264.55782528"), ISS[1])
    s = ManeuverSolver(a, b, propagator=propagator)
    assert type(s.propagator) is SGP4
    assert np.all(np.isfinite(s.Dx(a.epoch + 1800.0)))


@pytest.mark.parametrize("propagator", [None, "KEPLERIAN", Keplerian()])
@pytest.mark.parametrize("tle_side", ["a", "b"])
def test_an_element_set_beside_another_state_is_refused(propagator, tle_side):
    # SGP4 would fail on the other side at first use: refused when built, naming both.
    tle = TLE(*ISS)
    other = state_at(tle.epoch + 3600.0) if tle_side == "a" else state_at(tle.epoch - 3600.0)
    a, b = (tle, other) if tle_side == "a" else (other, tle)
    names = ("TLE", "StateVector") if tle_side == "a" else ("StateVector", "TLE")
    with pytest.raises(TypeError, match=f"^stt_a is a {names[0]} and stt_b a {names[1]}: both sides must be "):
        ManeuverSolver(a, b, propagator=propagator)


def test_module_names_are_looked_up_at_construction(pair, monkeypatch):
    made = []

    class Mine(Keplerian):
        def __init__(self):
            made.append(self)

    monkeypatch.setattr(solver_module, "Keplerian", Mine)
    s = ManeuverSolver(*pair, propagator="Keplerian")
    assert made == [s.propagator]
    monkeypatch.setattr(solver_module, "Keplerian", lambda: "not a propagator")
    with pytest.raises(TypeError, match="^Cannot convert str to .*Propagator$"):
        ManeuverSolver(*pair, propagator="KEPLERIAN")


@pytest.mark.parametrize("offset", [0.0, -60.0])
def test_epochs_must_increase(offset):
    a = state_at(T0)
    b = state_at(T0 + offset)
    # a ValueError when the module was loaded under python -O
    with pytest.raises(AssertionError if __debug__ else ValueError) as e:
        ManeuverSolver(a, b)
    assert str(e.value) == f"{a.epoch!r} >= {b.epoch!r}"
    assert entries(e.value)[-1] == f"{MODULE}.ManeuverSolver.__cinit__"


def test_epoch_order_is_checked_without_assertions(run_py):
    proc = run_py(f"""
        import numpy as np
        from corvanthium.time.time import Time
        from corvanthium.state.state import StateVector
        from {MODULE} import ManeuverSolver
        t = Time("2024-01-01")
        a = StateVector(t, np.array([7e6, 0, 0.]), np.array([0, 7.5e3, 0.]))
        try:
            ManeuverSolver(a, a)
        except ValueError as e:
            print("ValueError", str(e) == repr(t) + " >= " + repr(t))
        s = ManeuverSolver(a, StateVector(t + 45.0, a.r, a.v))
        print(s._aux_time.size)
        """, flags=("-O",))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ValueError", "True", "3"]


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "at least 2 positional arguments (1 given)"),
    ((1, 2, 3, 4, 5, 6), {}, "at most 5 positional arguments (6 given)"),
    ((1, 2), {"nope": 1}, "unexpected keyword argument 'nope'"),
])
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        ManeuverSolver(*args, **kwargs)
    assert message in str(e.value) and "__cinit__" in str(e.value)


def test_step_that_is_no_number(pair):
    with pytest.raises(TypeError):
        ManeuverSolver(*pair, step_prop="30")


def test_text_pickling_and_attributes(pair):
    s = ManeuverSolver(*pair)
    lines = str(s).splitlines()
    assert repr(s) == str(s)
    assert lines[1].strip() == "Maneuver Solver" and len(lines) == 5 and lines[3] == ""
    s.note = "kept"
    assert s.note == "kept"


@pytest.mark.parametrize("refused", [pickle.dumps, lambda s: s.__setstate__(())], ids=["pickle", "setstate"])
def test_pickling_is_refused(pair, refused):
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        refused(ManeuverSolver(*pair))


@pytest.mark.parametrize("name", ["stt_a", "stt_b", "stt_ref", "propagator", "step_prop", "ta", "PhiJ"])
def test_attributes_are_read_only(pair, name):
    s = ManeuverSolver(*pair)
    with pytest.raises(AttributeError):
        setattr(s, name, None)
    assert getattr(s, name) is not None


def test_subclass_and_new_run_the_construction(pair):
    class Sub(ManeuverSolver):
        pass

    s = Sub(*pair, step_prop=10)
    assert s.step_prop == 10.0 and type(s.propagator) is Keplerian
    t = ManeuverSolver.__new__(ManeuverSolver, *pair)
    assert t.stt_b is pair[1]
    with pytest.raises(TypeError, match="at least 2"):
        ManeuverSolver.__new__(ManeuverSolver)


# ---------------------------------------------------------------------------
# Grid


@pytest.mark.parametrize("span, step, count", [
    (3600.0, 30.0, 122), (3599.0, 30.0, 121), (45.0, 30.0, 3), (10.0, 30.0, 2), (3600.0, 60, 62)])
def test_grid_counts(span, step, count):
    a = state_at(T0)
    s = ManeuverSolver(a, state_at(T0 + span), step_prop=step)
    grid = s._aux_time
    assert isinstance(grid, Time) and grid.size == count
    offsets = grid - T0
    assert offsets[0] == 0.0 and offsets[-1] == pytest.approx(span, abs=1e-6)
    assert np.all(np.diff(offsets) > 0)
    assert s._aux_time is grid


@pytest.mark.parametrize("step", [0.0, -30.0, float("nan"), float("inf")])
def test_bad_step_is_refused_when_the_grid_is_built(pair, step):
    s = ManeuverSolver(*pair, step_prop=step)  # accepted at construction
    with pytest.raises(ValueError, match="step_prop") as e:
        s.x_fwd(T0)
    assert f"{MODULE}.ManeuverSolver._aux_time.__get__" in entries(e.value)


# ---------------------------------------------------------------------------
# Splines and their difference


def test_splines_reproduce_the_ephemeris_rows(pair):
    a, b = pair
    ref = state_at(T0, R0 * 1.01, V0)
    s = ManeuverSolver(a, b, ref)
    grid = s._aux_time
    k = Keplerian()
    np.testing.assert_allclose(s.x_fwd(grid), k.propagate(grid, a).x, rtol=1e-13, atol=1e-9)
    np.testing.assert_allclose(s.x_bwd(grid), k.propagate(grid, b).x, rtol=1e-13, atol=1e-9)
    np.testing.assert_allclose(s.x_ref(grid), k.propagate(grid, ref).x, rtol=1e-13, atol=1e-9)
    assert isinstance(s._eph_ref, StateVectorEphemeris)
    one = s.x_fwd(grid[5])
    assert one.shape == (6,)
    np.testing.assert_allclose(one, k.propagate(grid[5], a).x[0], rtol=1e-13)


def test_reference_defaults_to_the_state_before(pair):
    s = ManeuverSolver(*pair)
    t = T0 + np.array([0.0, 17.0, 1234.5, 3600.0])
    np.testing.assert_array_equal(s.x_ref(t), s.x_fwd(t))


def test_difference_vanishes_on_one_orbit(pair):
    s = ManeuverSolver(*pair)
    t = T0 + np.linspace(0.0, 3600.0, 37)
    dx = s.Dx(t)
    assert dx.shape == (37, 6)
    np.testing.assert_array_equal(dx, s.x_bwd(t) - s.x_fwd(t))
    assert np.max(np.abs(dx[:, :3])) < 1e-2 and np.max(np.abs(dx[:, 3:])) < 1e-5


def test_difference_at_the_maneuver_is_the_impulse():
    dv = np.array([1.5, -0.7, 2.0])
    a = state_at(T0)
    b = propagated(state_at(T0, R0, V0 + dv), T0 + 5400.0)
    s = ManeuverSolver(a, b)
    dx = s.Dx(T0)
    np.testing.assert_allclose(dx[:3], 0.0, atol=1e-3)
    np.testing.assert_allclose(dx[3:], dv, atol=1e-6)


def test_extrapolation_beyond_the_grid(pair):
    s = ManeuverSolver(*pair)
    t = T0 + np.array([-120.0, 3720.0])
    x = s.x_fwd(t)
    exact = Keplerian().propagate(t, pair[0]).x
    assert np.all(np.isfinite(x))
    np.testing.assert_allclose(x[:, :3], exact[:, :3], atol=1e3)


@pytest.mark.parametrize("name", ["x_fwd", "x_bwd", "Dx", "x_ref", "J"])
@pytest.mark.parametrize(
    "args, message",
    [((1.0,), r"^Argument 'time' has incorrect type \(expected .*Time, got float\)$"), ((), "exactly 1")],
    ids=["float", "nothing"],
)
def test_time_argument_must_be_a_time(pair, name, args, message):
    s = ManeuverSolver(*pair)
    with pytest.raises(TypeError, match=message):
        getattr(s, name)(*args)


# ---------------------------------------------------------------------------
# Jacobian


def test_jacobian_against_finite_differences():
    a = state_at(T0)
    s = ManeuverSolver(a, propagated(a, T0 + 1800.0), propagator=Keplerian())
    phij = s.PhiJ
    assert isinstance(phij, StateTransitionMatrix) and phij.step == 30.0
    t = T0 + 1800.0
    J = np.asarray(s.J(t)).reshape(6, 6)
    x0 = np.concatenate([R0, V0])
    fd = np.empty((6, 6))
    for j, h in enumerate([10.0] * 3 + [0.01] * 3):
        cols = []
        for sign in (1, -1):
            x = x0.copy()
            x[j] += sign * h
            cols.append(Keplerian().propagate(t, state_at(T0, x[:3], x[3:])).x[0])
        fd[:, j] = (cols[0] - cols[1]) / (2 * h)
    scale = np.abs(fd).max(axis=1, keepdims=True)
    np.testing.assert_allclose(J / scale, fd / scale, atol=2e-5)
    np.testing.assert_allclose(np.asarray(s.J(T0)).reshape(6, 6), np.eye(6), atol=1e-12)


# ---------------------------------------------------------------------------
# Caches


def test_caches_are_filled_once(pair, monkeypatch):
    built = []

    def spline(x, y):
        built.append(len(x))
        return CubicSpline(x, y)

    monkeypatch.setattr(solver_module, "CubicSpline", spline)
    p = Counting()
    s = ManeuverSolver(*pair, propagator=p)
    t = T0 + np.array([10.0, 200.0])
    first = s.J(t)
    assert p.propagations == [pair[0]] and p.jacobians == 1 and built == []
    s.x_ref(t)
    assert len(p.propagations) == 1 and built == [122]
    s.Dx(t)
    # Dx asks for the backward trajectory first
    assert p.propagations == [pair[0], pair[1], pair[0]] and built == [122] * 3
    for _ in range(2):
        for name in ("x_fwd", "x_bwd", "x_ref", "Dx"):
            getattr(s, name)(t)
        np.testing.assert_array_equal(s.J(t), first)
    assert len(p.propagations) == 3 and p.jacobians == 1 and len(built) == 3
    assert s._aux_time is s._aux_time and s._eph_ref is s._eph_ref and s.PhiJ is s.PhiJ


def test_a_failing_propagation_keeps_the_grid(pair):
    class Failing(Keplerian):
        def propagate(self, time, state):
            raise RuntimeError("no propagation")

    s = ManeuverSolver(*pair, propagator=Failing())
    with pytest.raises(RuntimeError, match="no propagation") as e:
        s.x_fwd(T0)
    assert f"{MODULE}.ManeuverSolver.x_fwd" in entries(e.value)
    grid = s._aux_time
    with pytest.raises(RuntimeError):
        s.J(T0)
    assert s._aux_time is grid


def test_reference_of_the_wrong_class(pair):
    class Loose(Keplerian):
        def propagate(self, time, state):
            return "an ephemeris"

    s = ManeuverSolver(*pair, propagator=Loose())
    with pytest.raises(TypeError, match="^Cannot convert str to .*StateVectorEphemeris$") as e:
        s.x_ref(T0)
    assert entries(e.value)[-1] == f"{MODULE}.ManeuverSolver._eph_ref.__get__"


def test_cycles_through_the_instance_dictionary_are_collected(pair):
    import gc
    import weakref

    class Sub(ManeuverSolver):
        __slots__ = ("__weakref__",)

    s = Sub(*pair)
    s.me = s
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# ManeuverSolution


def test_solution_pickles_to_its_unpickler():
    m = ManeuverSolution()
    reduced = m.__reduce__()
    assert reduced == (solver_module.__pyx_unpickle_ManeuverSolution, (ManeuverSolution, 0xe3b0c44, ()))
    copy = pickle.loads(pickle.dumps(m))
    assert type(copy) is ManeuverSolution and copy is not m
    assert b"__pyx_unpickle_ManeuverSolution" in pickle.dumps(m, protocol=0)
    assert not hasattr(m, "__dict__")


class Labelled(ManeuverSolution):
    pass


def test_subclass_dictionary_travels():
    m = Labelled()
    m.label = "burn 1"
    assert m.__reduce__()[1:] == ((Labelled, 0xe3b0c44, None), ({"label": "burn 1"},))
    copy = pickle.loads(pickle.dumps(m))
    assert type(copy) is Labelled and copy.label == "burn 1"
    assert pickle.loads(pickle.dumps(Labelled())).__dict__ == {}


@pytest.mark.parametrize("checksum", [0xe3b0c44, 0xda39a3e, 0xd41d8cd])
def test_unpickler_accepts_three_checksums(checksum):
    unpickle = solver_module.__pyx_unpickle_ManeuverSolution
    assert type(unpickle(ManeuverSolution, checksum, ())) is ManeuverSolution
    assert unpickle(Labelled, checksum, ({"x": 1},)).x == 1
    assert type(unpickle(__pyx_type=ManeuverSolution, __pyx_checksum=checksum, __pyx_state=None)) is ManeuverSolution


@pytest.mark.parametrize(
    "args, error, message",
    [
        pytest.param((ManeuverSolution, 0x1234567, ()), pickle.PickleError,
                     r"^Incompatible checksums \(0x1234567 vs \(0xe3b0c44, 0xda39a3e, 0xd41d8cd\) = \(\)\)$",
                     id="checksum"),
        pytest.param((ManeuverSolution, 0xe3b0c44, []), TypeError, "'__pyx_state' has incorrect type", id="list"),
        pytest.param((int, 0xe3b0c44, ()), TypeError, None, id="foreign-class"),
        # no instance dictionary
        pytest.param((ManeuverSolution, 0xe3b0c44, ({"x": 1},)), AttributeError, None, id="no-dictionary"),
        pytest.param((ManeuverSolution, 0xe3b0c44), TypeError, "exactly 3", id="two-arguments"),
    ],
)
def test_unpickler_refusals(args, error, message):
    with pytest.raises(error, match=message):
        solver_module.__pyx_unpickle_ManeuverSolution(*args)


def test_solution_setstate():
    m = Labelled()
    m.__setstate__(({"a": 1},))
    assert m.a == 1


@pytest.mark.parametrize(
    "state, message",
    [
        (None, "^cannot pass None into a C function argument that is declared 'not None'$"),
        ([], "^Expected tuple, got list$"),
    ],
)
def test_solution_setstate_refusals(state, message):
    with pytest.raises(TypeError, match=message):
        Labelled().__setstate__(state)


def test_difference_vanishes_for_earth_fixed_states(pair):
    # Both sides given in ITRF: their elements are in GCRF, so one orbit stays one orbit.
    from corvanthium.frames.frames import ITRF

    a, b = (s.transform_to(ITRF) for s in pair)
    s = ManeuverSolver(a, b)
    dx = s.Dx(T0 + np.linspace(0.0, 3600.0, 13))
    assert np.max(np.linalg.norm(dx[:, :3], axis=1)) < 1.0


def test_limits_are_documented():
    # Users meet these limits without an error: the texts say where they are.
    for name in ("x_fwd", "x_bwd", "Dx", "x_ref"):
        assert "extrapolated" in getattr(ManeuverSolver, name).__doc__ and "3,360 km" in getattr(ManeuverSolver, name).__doc__
    assert all(f in ManeuverSolver.J.__doc__ for f in ("2.5e-4 at 30 s", "4e-3 at 60 s", "7e-2 at 120 s", "300 s"))
    assert "two-point grid" in ManeuverSolver.__doc__
    assert "0.3 s per day" in StateTransitionMatrix.jac.__doc__


def test_a_span_shorter_than_one_step_gets_a_two_point_grid():
    a = state_at(T0)
    b = propagated(a, T0 + 20.0)
    s = ManeuverSolver(a, b, step_prop=30.0)
    assert s._aux_time.size == 2
    # Over two points each spline is a straight line: the midpoint is the mean of the ends.
    ends = s.x_fwd(T0 + np.array([0.0, 20.0]))
    np.testing.assert_allclose(s.x_fwd(T0 + 10.0), ends.mean(axis=0), rtol=1e-12)
