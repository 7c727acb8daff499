"""corvanthium.mathtools.numaux.numaux: the C entry `atan2_asymmetric` and `find_minima`."""

import ctypes
import doctest
import math
import types

import numpy as np
import pytest
import scipy.interpolate
import scipy.optimize
import scipy.signal
from numpy.typing import NDArray

import corvanthium.mathtools
import corvanthium.mathtools.numaux.numaux as numaux
from corvanthium.time import Time

from support import c_entry, capsule_name

PI = 3.141592653589793
TWO_PI = 6.283185307179586
NAN = float("nan")

ATAN2_PROTO = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double, ctypes.c_double)


@pytest.fixture(scope="module")
def atan2_asymmetric():
    return c_entry(numaux, "atan2_asymmetric", ATAN2_PROTO)


def same_double(a, b):
    """Bit-for-bit equality of doubles (signed zeros told apart, NaN equal to NaN)."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


# ---------------------------------------------------------------------------
# atan2_asymmetric


def test_published_entry_and_no_python_attribute():
    assert list(numaux.__pyx_capi__) == ["atan2_asymmetric"]
    assert capsule_name(numaux.__pyx_capi__["atan2_asymmetric"]) == "double (double const , double const )"
    assert not hasattr(numaux, "atan2_asymmetric")


@pytest.mark.parametrize(
    "y, x, expected",
    [
        (0.0, 1.0, 0.0),
        (1.0, 0.0, 1.5707963267948966),
        (-1.0, 0.0, 4.71238898038469),
        (-1.0, -1.0, 3.9269908169872414),
        # -0.0 is not below 0.0: it passes unchanged instead of becoming 2*pi.
        (-0.0, 1.0, -0.0),
        (-0.0, 0.0, -0.0),
        (0.0, -1.0, PI),
        (-0.0, -1.0, PI),
        (0.0, -0.0, PI),
        (-0.0, -0.0, PI),
        # Tiny negative angles round up to exactly 2*pi; the closed upper end.
        (-1e-300, 1.0, TWO_PI),
        (-4.440892098500627e-16, 1.0, 6.283185307179585),
        (NAN, 1.0, NAN),
        (1.0, NAN, NAN),
        (NAN, NAN, NAN),
        (math.inf, math.inf, PI / 4),
        (-math.inf, math.inf, TWO_PI - PI / 4),
        (-math.inf, -math.inf, TWO_PI - 3 * PI / 4),
        (-1.0, math.inf, -0.0),
    ],
)
def test_atan2_asymmetric_edge_values(atan2_asymmetric, y, x, expected):
    assert same_double(atan2_asymmetric(y, x), expected)


def test_atan2_asymmetric_folds_onto_full_turn(atan2_asymmetric):
    rng = np.random.default_rng(7)
    for y, x in rng.normal(size=(2000, 2)) * rng.choice([1e-8, 1.0, 1e8], size=(2000, 1)):
        a = atan2_asymmetric(y, x)
        assert 0.0 <= a <= TWO_PI
        # Same direction as the plain arctangent: the fold moves by a full turn only.
        assert math.isclose(math.cos(a), x / math.hypot(x, y), abs_tol=1e-12)
        assert math.isclose(math.sin(a), y / math.hypot(x, y), abs_tol=1e-12)


# ---------------------------------------------------------------------------
# Module attributes and the function object

FIND_MINIMA_SIG = (
    "find_minima(Time time: Time, signal: NDArray[numpy.double], **kwargs) -> tuple[Time, NDArray[numpy.double]]"
)


def test_module_body_bindings():
    assert numaux.numpy is np
    assert numaux.CubicSpline is scipy.interpolate.CubicSpline
    assert numaux.find_peaks is scipy.signal.find_peaks
    assert numaux.minimize_scalar is scipy.optimize.minimize_scalar
    assert numaux.NDArray is NDArray
    assert corvanthium.mathtools.find_minima is numaux.find_minima
    public = {k for k in vars(numaux) if not k.startswith("__")}
    assert public == {"numpy", "CubicSpline", "find_peaks", "minimize_scalar", "NDArray", "find_minima"}


def test_find_minima_function_facts():
    f = numaux.find_minima
    assert (f.__name__, f.__qualname__, f.__module__) == (
        "find_minima",
        "find_minima",
        "corvanthium.mathtools.numaux.numaux",
    )
    assert f.__annotations__ == {
        "time": "Time",
        "signal": "NDArray[numpy.double]",
        "return": "tuple[Time, NDArray[numpy.double]]",
    }
    lines = f.__doc__.split("\n")
    assert lines[0] == FIND_MINIMA_SIG
    assert lines[1] == ""
    assert lines[2] == "Find local minima of a time-dependent signal using cubic-spline refinement."
    for section in ("Parameters", "Returns", "Notes", "Examples"):
        assert f"\n{section}\n{'-' * len(section)}\n" in f.__doc__
    assert f.__defaults__ is None
    assert f.__kwdefaults__ is None


def test_test_dict_holds_docstring_body():
    assert list(numaux.__test__) == ["find_minima (line 36)"]
    assert numaux.find_minima.__doc__ == FIND_MINIMA_SIG + "\n" + numaux.__test__["find_minima (line 36)"]


def test_docstring_example_passes_doctest():
    text = numaux.__test__["find_minima (line 36)"]
    test = doctest.DocTestParser().get_doctest(text, {}, "find_minima (line 36)", None, 36)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    result = runner.run(test, out=lambda s: None)
    assert result.attempted >= 5
    assert result.failed == 0


# ---------------------------------------------------------------------------
# find_minima: results

DAY = 86400.0


def sine_day(n_points, periods):
    """One day in `n_points` instants and sin(omega * offset) with `periods` full periods."""
    t = Time.range(start="2025-01-01", end="2025-01-02", n_points=n_points)
    offsets = t - t[0]
    omega = 2 * np.pi * periods / DAY
    return t, offsets, omega, np.sin(omega * offsets)


def test_refined_minima_of_a_sine_match_the_analytic_minima():
    t, _, omega, signal = sine_day(1000, 5)
    t_min, s_min = numaux.find_minima(t, signal, distance=10)
    assert isinstance(t_min, Time)
    assert s_min.dtype == np.float64 and s_min.shape == (5,)
    analytic = (1.5 * np.pi + 2 * np.pi * np.arange(5)) / omega
    np.testing.assert_allclose(t_min - t[0], analytic, rtol=0, atol=0.05)
    np.testing.assert_allclose(s_min, -1.0, rtol=0, atol=1e-8)


def test_refined_value_can_lie_below_every_sample():
    t, _, _, signal = sine_day(101, 2)  # coarse: no sample sits on a minimum
    t_min, s_min = numaux.find_minima(t, signal)
    assert s_min.size == 2
    assert s_min.min() < signal.min()


def test_edge_minima_are_never_reported():
    t, _, _, signal = sine_day(200, 1)
    signal = np.cos(np.linspace(0, 3 * np.pi, t.size))  # lowest at the last sample, one interior minimum
    t_min, s_min = numaux.find_minima(t, signal)
    assert t_min.size == 1
    assert t[0] < t_min[0] and t_min[0] < t[t.size - 1]


def test_no_candidate_gives_empty_results():
    t = Time.range(start="2025-01-01", end="2025-01-02", n_points=50)
    t_min, s_min = numaux.find_minima(t, np.linspace(0.0, 1.0, 50))
    assert isinstance(t_min, Time) and t_min.size == 0
    assert s_min.dtype == np.float64 and s_min.shape == (0,)


def test_no_candidate_still_builds_the_spline():
    t = Time.range(start="2025-01-01", end="2025-01-02", n_points=1)
    with pytest.raises(ValueError):
        numaux.find_minima(t, np.array([1.0]))


def test_flat_minimum_is_refined_by_a_bounded_search():
    t = Time.range(start="2025-01-01", end="2025-01-01T00:00:06", n_points=7)
    signal = np.array([3.0, 2.0, 1.0, 1.0, 1.0, 2.0, 3.0])
    t_min, s_min = numaux.find_minima(t, signal)
    assert t_min.size == 1
    offset = (t_min - t[0])[0]
    # The middle of the plateau is the candidate; its neighbours bound the search.
    assert 2.0 <= offset <= 4.0
    spline = scipy.interpolate.CubicSpline(t - t[0], signal)
    grid = np.linspace(2.0, 4.0, 20001)
    assert s_min[0] <= 1.0
    assert s_min[0] == pytest.approx(spline(grid).min(), abs=1e-9)
    assert spline(offset) == pytest.approx(s_min[0], abs=1e-12)


def test_bracketed_minima_match_scipy_recipe_exactly():
    t, offsets, _, signal = sine_day(300, 3)
    t_min, s_min = numaux.find_minima(t, signal)
    spline = scipy.interpolate.CubicSpline(offsets, signal, axis=0)
    idx = scipy.signal.find_peaks(-signal)[0]
    for k, i in enumerate(idx):
        r = scipy.optimize.minimize_scalar(spline, bracket=(offsets[i - 1], offsets[i], offsets[i + 1]))
        assert s_min[k] == float(r.fun)
        assert abs((t_min[k] - t[0]) - float(r.x)) < 1e-9  # Time keeps nanoseconds


def test_time_subclass_is_accepted():
    class MyTime(Time):
        pass

    t = MyTime.range(start="2025-01-01", end="2025-01-02", n_points=100)
    _, s_min = numaux.find_minima(t, np.sin(np.linspace(0, 4 * np.pi, 100)))
    assert s_min.size == 2


# ---------------------------------------------------------------------------
# find_minima: arguments, hooks and failures


@pytest.fixture
def spy_find_peaks(monkeypatch):
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return scipy.signal.find_peaks(*args, **kwargs)

    monkeypatch.setattr(numaux, "find_peaks", spy)
    return calls


def test_kwargs_reach_find_peaks_unchanged(spy_find_peaks):
    t, _, _, signal = sine_day(400, 4)
    noisy = signal + 0.01 * np.random.default_rng(1).standard_normal(signal.size)
    many = numaux.find_minima(t, noisy)[1].size
    few = numaux.find_minima(t, noisy, distance=80, height=0.5)[1].size
    assert few == 4 < many
    (args0, kw0), (args1, kw1) = spy_find_peaks
    assert kw0 == {} and kw1 == {"distance": 80, "height": 0.5}
    assert len(args1) == 1 and np.array_equal(args1[0], -noisy)


def test_unknown_keyword_raises_in_find_peaks(spy_find_peaks):
    t, _, _, signal = sine_day(100, 2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'wobble'"):
        numaux.find_minima(t, signal, wobble=3)
    assert len(spy_find_peaks) == 1


def test_parameters_by_keyword():
    t, _, _, signal = sine_day(100, 2)
    a = numaux.find_minima(signal=signal, time=t)[1]
    b = numaux.find_minima(t, signal)[1]
    assert np.array_equal(a, b)


def test_replaced_module_attributes_take_effect(monkeypatch):
    t, _, _, signal = sine_day(100, 2)
    seen = {}

    def fake_spline(x, y, **kwargs):
        seen["spline"] = (x, y, kwargs)
        return scipy.interpolate.CubicSpline(x, y, **kwargs)

    def fake_minimize(fun, **kwargs):
        seen.setdefault("minimize", []).append(kwargs)
        # An optimiser that fails: its x and fun are stored all the same.
        return types.SimpleNamespace(x=1234.5, fun=-7.0, success=False)

    monkeypatch.setattr(numaux, "CubicSpline", fake_spline)
    monkeypatch.setattr(numaux, "minimize_scalar", fake_minimize)
    t_min, s_min = numaux.find_minima(t, signal)
    x, y, kwargs = seen["spline"]
    assert kwargs == {"axis": 0} and y is signal and np.array_equal(x, t - t[0])
    assert [set(k) for k in seen["minimize"]] == [{"bracket"}, {"bracket"}]
    assert all(type(v) is float for v in seen["minimize"][0]["bracket"])
    np.testing.assert_array_equal(s_min, [-7.0, -7.0])
    np.testing.assert_array_equal(t_min - t[0], [1234.5, 1234.5])


def test_optimiser_is_looked_up_only_when_a_candidate_needs_it(monkeypatch):
    t = Time.range(start="2025-01-01", end="2025-01-02", n_points=50)
    monkeypatch.delattr(numaux, "minimize_scalar")
    _, s_min = numaux.find_minima(t, np.linspace(0.0, 1.0, 50))  # no candidate: never reached
    assert s_min.shape == (0,)
    with pytest.raises(NameError, match="name 'minimize_scalar' is not defined") as info:
        numaux.find_minima(t, np.cos(np.linspace(0.0, 2 * np.pi, 50)))
    assert info.traceback[-1].name == "corvanthium.mathtools.numaux.numaux.find_minima"


T100 = Time.range(start="2025-01-01", end="2025-01-02", n_points=100)
S100 = np.sin(np.linspace(0, 4 * np.pi, 100))


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "find_minima() takes exactly 2 positional arguments (0 given)"),
        ((T100,), {}, "find_minima() takes exactly 2 positional arguments (1 given)"),
        ((T100, S100, S100), {}, "find_minima() takes exactly 2 positional arguments (3 given)"),
        ((), {"signal": S100}, "find_minima() takes exactly 2 positional arguments (0 given)"),
        ((T100, S100), {"time": T100}, "find_minima() got multiple values for keyword argument 'time'"),
        (
            (None, S100),
            {},
            "Argument 'time' has incorrect type (expected corvanthium.time.time.Time, got NoneType)",
        ),
        (
            (np.array(["2025-01-01"], dtype="datetime64[ns]"), S100),
            {},
            "Argument 'time' has incorrect type (expected corvanthium.time.time.Time, got numpy.ndarray)",
        ),
    ],
)
def test_argument_errors(spy_find_peaks, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        numaux.find_minima(*args, **kwargs)
    assert str(info.value) == message
    assert spy_find_peaks == []  # refused before any work


class OddDifference(Time):
    """A Time whose difference is not a one-dimensional float64 array."""

    result = None

    def __sub__(self, other):
        return type(self).result


@pytest.mark.parametrize(
    "difference, error, message",
    [
        ([0.0, 1.0], TypeError, "Cannot convert list to numpy.ndarray"),
        (np.zeros(3, dtype=np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (np.zeros((3, 1)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ],
)
def test_offsets_must_be_a_float64_vector(spy_find_peaks, monkeypatch, difference, error, message):
    monkeypatch.setattr(OddDifference, "result", difference)
    t = OddDifference.range(start="2025-01-01", end="2025-01-02", n_points=3)
    with pytest.raises(error) as info:
        numaux.find_minima(t, np.zeros(3))
    assert str(info.value) == message
    assert spy_find_peaks == []


def test_candidate_indices_must_be_intp(monkeypatch):
    monkeypatch.setattr(numaux, "find_peaks", lambda s: (np.array([1], dtype=np.int32), {}))
    with pytest.raises(ValueError) as info:
        numaux.find_minima(T100, S100)
    assert str(info.value) == "Buffer dtype mismatch, expected 'Py_ssize_t' but got 'int'"


@pytest.mark.parametrize("index", [0, 99, -1, 100, 1 << 40])
def test_candidate_without_two_neighbours_is_refused_before_any_read(monkeypatch, index):
    # SciPy never reports such a sample, but a replaced `find_peaks` can: the
    # bracket would read offsets outside the array.
    monkeypatch.setattr(numaux, "find_peaks", lambda s: (np.array([50, index], dtype=np.intp), {}))
    with pytest.raises(ValueError) as info:
        numaux.find_minima(T100, S100)
    assert str(info.value) == f"minimum candidate at sample {index} has no neighbour on each side (100 samples)"


def test_signal_of_other_length_fails_in_spline_after_find_peaks(spy_find_peaks):
    with pytest.raises(ValueError):
        numaux.find_minima(T100, S100[:-1])
    assert len(spy_find_peaks) == 1


# ---------------------------------------------------------------------------
# Start-up


@pytest.mark.parametrize(
    "target",
    [
        "corvanthium.mathtools.numaux.numaux",
        "corvanthium.state.coe",  # binds the angle fold, so it needs numaux loaded
    ],
)
def test_import_fails_without_scipy(run_py, fake_modules, target):
    path = fake_modules({"scipy/__init__.py": "raise ImportError('scipy is absent here')\n"})
    proc = run_py(f"import {target}", path=[path])
    assert proc.returncode != 0
    assert "ImportError: scipy is absent here" in proc.stderr
    assert "in init corvanthium.mathtools.numaux.numaux" in proc.stderr
    assert f"in init {target}" in proc.stderr
