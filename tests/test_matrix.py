"""corvanthium.mathtools.matrix.matrix: `exp`, the truncated Taylor series."""

import types

import numpy as np
import pytest
import scipy.linalg

import corvanthium.mathtools.matrix.matrix as matrix
from corvanthium.mathtools.matrix.matrix import exp


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


# ---------------------------------------------------------------------------
# Values


@pytest.mark.parametrize("n", [1, 2, 3, 6])
@pytest.mark.parametrize("scale", [1e-3, 0.3, 1.0])
def test_agrees_with_scipy_where_the_series_converges(n, scale):
    rng = np.random.default_rng(n * 100 + int(scale * 10))
    a = rng.normal(size=(n, n))
    a *= scale / np.abs(a).max()
    expected = scipy.linalg.expm(a)
    result = exp(a)
    assert result.dtype == np.float64 and result.shape == (n, n)
    # The series stops once a term falls below 1e-10 of the partial sum.
    np.testing.assert_allclose(result, expected, rtol=0, atol=1e-9 * np.abs(expected).max())


def test_exp_of_commuting_sum_is_product():
    a = np.array([[0.1, 0.2], [0.0, 0.1]])
    np.testing.assert_allclose(exp(2 * a), exp(a) @ exp(a), rtol=1e-9)


@pytest.mark.parametrize(
    "a, expected",
    [
        # Degrees 0 to 12; the degree-13 term stops the series.
        ([[1.0]], [[2.7182818282861687]]),
        (
            [[0.0, 1.0], [-1.0, 0.0]],
            [[0.5403023058795627, 0.8414709848086585], [-0.8414709848086585, 0.5403023058795627]],
        ),
        # Capped at degree 20: far from the true value (about 1.07e13).
        ([[30.0]], [[377068178229.9033]]),
        # The partial sum after one term is zero; the infinite ratio goes on.
        ([[-1.0, 0.0], [0.0, -1.0]], [[0.36787944116069127, 0.0], [0.0, 0.36787944116069127]]),
        ([[0.0]], [[1.0]]),
        (np.zeros((3, 3)), np.eye(3)),
    ],
)
def test_pinned_values(a, expected):
    assert same_bits(exp(np.array(a, dtype=np.float64)), expected)


@pytest.mark.parametrize("a", [np.zeros((0, 0)), None])
def test_empty_and_none_give_empty_result(a):
    result = exp(a)
    assert isinstance(result, np.ndarray)
    assert result.dtype == np.float64 and result.shape == (0, 0)


def test_nan_matrix_is_not_the_identity():
    result = exp(np.full((2, 2), np.nan))
    assert np.isnan(result).all()


def test_some_nan_spreads_through_the_result():
    result = exp(np.array([[np.nan, 0.0], [0.0, 1.0]]))
    assert np.isnan(result).all()


def test_overflow_gives_inf_or_nan_without_error():
    result = exp(np.array([[1e300, 1e300], [1e300, 1e300]]))
    assert not np.isfinite(result).all()


@pytest.mark.parametrize(
    "make",
    [
        lambda b: b[:3, :3].T,
        lambda b: b[::2, 1::2],
        lambda b: b[::-2, ::-2],
        lambda b: np.asfortranarray(b[:3, :3]),
    ],
)
def test_strided_input_equals_compact_copy(make):
    base = np.random.default_rng(2).normal(size=(6, 6)) * 0.2
    strided = make(base)
    assert same_bits(exp(strided), exp(np.ascontiguousarray(strided)))


def test_input_is_not_written_and_result_is_new():
    a = np.array([[0.1, 0.2], [0.3, 0.4]])
    before = a.copy()
    result = exp(a)
    assert same_bits(a, before)
    assert not np.shares_memory(result, a)


# ---------------------------------------------------------------------------
# Refusals


@pytest.mark.parametrize("shape", [(2, 3), (3, 2), (1, 0), (0, 4)])
def test_non_square_refused(shape):
    with pytest.raises(ValueError) as info:
        exp(np.ones(shape))
    assert str(info.value) == f"exp() needs a square matrix, got shape {shape}".replace(",)", ")")


def test_non_square_refused_before_any_read(run_py):
    # Every element but the first lies far outside the process: a read would crash.
    proc = run_py(
        """
        import numpy as np
        from numpy.lib.stride_tricks import as_strided
        from corvanthium.mathtools.matrix.matrix import exp
        for shape in [(2, 3), (3, 2)]:
            a = as_strided(np.zeros(1), shape=shape, strides=(1 << 46, 1 << 45))
            try:
                exp(a)
            except ValueError as e:
                print(e)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "exp() needs a square matrix, got shape (2, 3)",
        "exp() needs a square matrix, got shape (3, 2)",
    ]


A2 = np.eye(2)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, "exp() takes exactly 1 positional argument (0 given)"),
        ((A2, A2), {}, TypeError, "exp() takes exactly 1 positional argument (2 given)"),
        ((), {"b": A2}, TypeError, "exp() got an unexpected keyword argument 'b'"),
        ((A2,), {"a": A2}, TypeError, "exp() got multiple values for keyword argument 'a'"),
        ((np.zeros(4),), {}, ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        ((np.zeros((2, 2, 1)),), {}, ValueError, "Buffer has wrong number of dimensions (expected 2, got 3)"),
        ((np.zeros((2, 2), np.float32),), {}, ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        ((np.zeros((2, 2), np.int64),), {}, ValueError, "Buffer dtype mismatch, expected 'double' but got 'long'"),
        (
            (np.zeros((2, 2), np.complex128),),
            {},
            ValueError,
            "Buffer dtype mismatch, expected 'double' but got 'complex double'",
        ),
    ],
)
def test_argument_and_layout_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        exp(*args, **kwargs)
    assert str(info.value) == message


def test_keyword_argument_accepted():
    assert same_bits(exp(a=np.eye(2)), exp(np.eye(2)))


def test_non_buffer_refused_by_buffer_request():
    with pytest.raises(TypeError):
        exp([[1.0]])


def test_foreign_byte_order_refused():
    with pytest.raises(ValueError, match="byte order"):
        exp(np.zeros((2, 2), dtype=">f8"))


def test_read_only_refused():
    a = np.eye(2)
    a.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        exp(a)


# ---------------------------------------------------------------------------
# The function object, the module and failures inside the series


def test_function_object():
    assert (exp.__name__, exp.__qualname__, exp.__module__) == ("exp", "exp", "corvanthium.mathtools.matrix.matrix")
    assert exp.__annotations__ == {"a": "ndarray[double]", "return": "ndarray[double]"}
    assert exp.__doc__ == "exp(a: ndarray[double]) -> ndarray[double]"


def test_module_attributes():
    assert matrix.numpy is np
    assert matrix.__test__ == {}
    assert not hasattr(matrix, "__pyx_capi__")  # publishes no C entry
    assert {k for k in vars(matrix) if not k.startswith("__")} == {"numpy", "exp"}


def failing_numpy(fail, nth):
    """NumPy's four attributes, with the `nth` call of `fail` raising."""
    calls = {"count": 0}

    def make(name):
        real = getattr(np, name)

        def call(*args, **kwargs):
            if name == fail:
                calls["count"] += 1
                if calls["count"] == nth:
                    raise RuntimeError(f"{name} failed")
            return real(*args, **kwargs)

        return call

    return types.SimpleNamespace(
        zeros=make("zeros"), eye=make("eye"), asarray=make("asarray"), double=np.double
    )


@pytest.mark.parametrize(
    "fail, nth, entries",
    [
        ("eye", 1, ["exp", "c_exp"]),
        ("eye", 2, ["exp", "c_exp"]),
        # A pass makes the scaled matrix, the product and the sum, in this order.
        ("zeros", 1, ["exp", "c_exp", "scalar_mul"]),
        ("zeros", 2, ["exp", "c_exp", "matrix_mul"]),
        ("zeros", 3, ["exp", "c_exp", "matrix_add"]),
        ("zeros", 4, ["exp", "c_exp", "scalar_mul"]),
        ("asarray", 1, ["exp"]),
    ],
)
def test_failures_propagate_with_traceback_entries(monkeypatch, fail, nth, entries):
    monkeypatch.setattr(matrix, "numpy", failing_numpy(fail, nth))
    with pytest.raises(RuntimeError, match=f"{fail} failed") as info:
        exp(np.eye(2) * 0.5)
    names = [e.name for e in info.traceback]
    ours = [n.rsplit(".", 1)[1] for n in names if n.startswith("corvanthium.mathtools.matrix.matrix.")]
    assert ours == entries
    assert names[-1] == "call"  # the failing NumPy stand-in is innermost
