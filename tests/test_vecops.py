"""corvanthium.mathtools.vecops.vecops: the five C entries, reached through their capsules."""

import ctypes
import gc
import math
import types
import weakref

import numpy as np
import pytest

import corvanthium.mathtools.vecops.vecops as vecops

from support import Slice, c_entry, capsule_name, slice_of


# The array kernels call NumPy, so they run with the interpreter lock held
# (PYFUNCTYPE), which also raises the exception they leave set.
ARRAY_KERNEL = ctypes.PYFUNCTYPE(Slice, Slice)
MAT2 = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)
MAT3 = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)

_dec_ref = ctypes.pythonapi.Py_DecRef
_dec_ref.argtypes = [ctypes.c_void_p]
_dec_ref.restype = None
HEADER = ctypes.sizeof(ctypes.c_ssize_t) + ctypes.sizeof(ctypes.c_void_p)  # refcount, type


def acquisition_count(memview):
    return ctypes.c_int.from_address(memview + HEADER).value


def take_result(result):
    """The result record as an array, after releasing the record's acquisition."""
    assert result.memview and result.data
    view_object = ctypes.cast(result.memview, ctypes.py_object).value
    arr = np.asarray(view_object)
    count = ctypes.c_int.from_address(result.memview + HEADER)
    assert count.value == 1
    count.value -= 1
    _dec_ref(result.memview)  # the last acquisition held one reference
    return arr, view_object


@pytest.fixture(scope="module")
def kernels():
    return types.SimpleNamespace(
        norm_array=c_entry(vecops, "norm_array", ARRAY_KERNEL),
        normalize_array=c_entry(vecops, "normalize_array", ARRAY_KERNEL),
        mat_transpose=c_entry(vecops, "mat_transpose", MAT2),
        mat_x_mat=c_entry(vecops, "mat_x_mat", MAT3),
        mat_x_vec=c_entry(vecops, "mat_x_vec", MAT3),
    )


def norm_array(kernels, arr):
    return take_result(kernels.norm_array(slice_of(arr)))[0]


def normalize_array(kernels, arr):
    return take_result(kernels.normalize_array(slice_of(arr)))[0]


def bits(a):
    """Bit patterns, with every NaN folded onto one (its sign and payload are not pinned)."""
    a = np.where(np.isnan(a), np.nan, np.asarray(a, dtype=np.float64))
    return a.view(np.uint64)


# ---------------------------------------------------------------------------
# Publication


def test_capsules_names_and_order():
    assert [(k, capsule_name(c)) for k, c in vecops.__pyx_capi__.items()] == [
        ("norm_array", "__Pyx_memviewslice (__Pyx_memviewslice)"),
        ("normalize_array", "__Pyx_memviewslice (__Pyx_memviewslice)"),
        ("mat_transpose", "void (double (*)[3], double (*)[3])"),
        ("mat_x_mat", "void (double (*)[3], double (*)[3], double (*)[3])"),
        ("mat_x_vec", "void (double (*)[3], double *, double *)"),
    ]


def test_module_has_no_python_functions():
    assert vecops.numpy is np
    assert vecops.__test__ == {}
    public = {k for k in vars(vecops) if not k.startswith("__")}
    assert public == {"numpy"}


# ---------------------------------------------------------------------------
# Array kernels


def test_result_record_and_ownership(kernels):
    rows = np.array([[3.0, 4.0, 0.0]] * 4)
    result = kernels.norm_array(slice_of(rows))
    assert tuple(result.shape[:1]) == (4,) and result.strides[0] == 8
    arr, view_object = take_result(result)
    assert arr.dtype == np.float64 and arr.shape == (4,)
    np.testing.assert_array_equal(arr, [5.0] * 4)
    # The record's one acquisition was the only reference the kernel handed out.
    probe = weakref.ref(view_object)
    del arr, view_object
    gc.collect()
    assert probe() is None


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([[3.0, 4.0, 0.0], [3.0, 4.0, 0.0]], [5.0, 5.0]),
        ([[1e200, 0.0, 0.0]], [math.inf]),  # no rescaling
        ([[1e-200, 0.0, 0.0]], [0.0]),  # the square underflows
        ([[0.0, math.nan, 1.0]], [math.nan]),
        ([[-0.0, -0.0, -0.0]], [0.0]),
        ([[2.0, 3.0, 6.0, 99.0]], [7.0]),  # columns after the third are ignored
    ],
)
def test_norm_array_values(kernels, rows, expected):
    out = norm_array(kernels, np.array(rows))
    np.testing.assert_array_equal(bits(out), bits(expected))


def test_norm_array_of_no_rows(kernels):
    out = norm_array(kernels, np.zeros((0, 3)))
    assert out.dtype == np.float64 and out.shape == (0,)


@pytest.mark.parametrize(
    "row, expected",
    [
        ([3.0, 4.0, 0.0], [0.6000000000000001, 0.8, 0.0]),  # times the reciprocal, not divided
        ([0.0, 0.0, 0.0], [math.nan] * 3),
        ([1.0, math.nan, 2.0], [math.nan] * 3),
        ([0.0, 0.0, -2.0], [0.0, 0.0, -1.0]),
    ],
)
def test_normalize_array_values(kernels, row, expected):
    out = normalize_array(kernels, np.array([row, row]))
    assert out.shape == (2, 3)
    np.testing.assert_array_equal(bits(out), bits([expected, expected]))


def test_array_kernels_agree_with_numpy(kernels):
    rows = np.random.default_rng(3).normal(size=(500, 3)) * 1e3
    norms = norm_array(kernels, rows)
    np.testing.assert_allclose(norms, np.linalg.norm(rows, axis=1), rtol=4e-16, atol=0)
    units = normalize_array(kernels, rows)
    np.testing.assert_allclose(units, rows / norms[:, None], rtol=4e-16, atol=0)
    np.testing.assert_allclose(np.linalg.norm(units, axis=1), 1.0, rtol=1e-15)


BASE = np.random.default_rng(5).normal(size=(12, 6))


def unaligned(a):
    """A copy of `a` whose doubles start one byte past an 8-byte boundary."""
    buf = np.zeros(a.size * 8 + 1, dtype=np.uint8)
    out = buf[1:].view(np.float64).reshape(a.shape)
    out[...] = a
    return out


@pytest.mark.parametrize(
    "strided",
    [
        BASE[::2, :3],  # every other row
        BASE[:, 2:5],  # a column window
        BASE[::-1, ::-2],  # negative strides in both dimensions
        np.ascontiguousarray(BASE[:, :3].T).T,  # a transposed 3 x N array
        np.asfortranarray(BASE[:, 1:4]),
    ],
)
def test_strided_inputs_give_compact_results(kernels, strided):
    compact = np.ascontiguousarray(strided)
    assert not np.shares_memory(compact, strided)
    np.testing.assert_array_equal(norm_array(kernels, strided), norm_array(kernels, compact))
    np.testing.assert_array_equal(normalize_array(kernels, strided), normalize_array(kernels, compact))


@pytest.mark.parametrize("rows", [BASE[:, :3], BASE[::-2, 1:4]])
def test_unaligned_inputs_read_at_any_alignment(kernels, rows):
    # NumPy lets a buffer be unaligned; the kernels read it as they read an aligned copy.
    shifted = unaligned(rows)
    assert not shifted.flags.aligned
    np.testing.assert_array_equal(norm_array(kernels, shifted), norm_array(kernels, rows))
    np.testing.assert_array_equal(normalize_array(kernels, shifted), normalize_array(kernels, rows))


def test_kernel_does_not_write_its_input(kernels):
    rows = BASE[:, :3].copy()
    before = rows.copy()
    normalize_array(kernels, rows)
    np.testing.assert_array_equal(rows, before)


def test_narrow_rows_refused_before_any_read(run_py):
    # The records point at no memory at all: any read would crash the interpreter.
    proc = run_py(
        """
        import ctypes
        import corvanthium.mathtools.vecops.vecops as vecops
        from support import Slice, c_entry
        ARRAY_KERNEL = ctypes.PYFUNCTYPE(Slice, Slice)
        for name in ("norm_array", "normalize_array"):
            kernel = c_entry(vecops, name, ARRAY_KERNEL)
            for columns in (0, 1, 2):
                s = Slice()
                s.shape[0], s.shape[1] = 5, columns
                s.strides[0], s.strides[1] = 8 * columns, 8
                try:
                    kernel(s)
                except ValueError as e:
                    print(name, e)
        """,
        path=["."],
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        f"{name} expected rows of at least 3 columns, got {columns}"
        for name in ("norm_array", "normalize_array")
        for columns in (0, 1, 2)
    ]


def test_failure_gives_empty_record_with_traceback(kernels, monkeypatch):
    calls = []

    def zeros(**kwargs):
        calls.append(kwargs)
        raise MemoryError("no room")

    monkeypatch.setattr(vecops, "numpy", types.SimpleNamespace(zeros=zeros, double=np.double))
    with pytest.raises(MemoryError, match="no room") as info:
        kernels.normalize_array(slice_of(np.ones((2, 3))))
    assert calls == [{"shape": (2, 3), "dtype": np.double}]
    names = [entry.name for entry in info.traceback]
    assert names[-2:] == ["corvanthium.mathtools.vecops.vecops.normalize_array", "zeros"]

    with pytest.raises(MemoryError):
        kernels.norm_array(slice_of(np.ones((2, 3))))
    assert calls[-1] == {"shape": (2,), "dtype": np.double}


# ---------------------------------------------------------------------------
# Matrix kernels

RNG = np.random.default_rng(11)
M = RNG.normal(size=(3, 3))
N = RNG.normal(size=(3, 3))
X = RNG.normal(size=3)


def ptr(a):
    assert a.flags.c_contiguous and a.dtype == np.float64
    return a.ctypes.data


def mat_x_vec(kernels, m, x):
    y = np.full(3, 99.0)
    kernels.mat_x_vec(ptr(m), ptr(x), ptr(y))
    return y


def mat_x_mat(kernels, a, b):
    c = np.full((3, 3), 99.0)
    kernels.mat_x_mat(ptr(a), ptr(b), ptr(c))
    return c


def mat_transpose(kernels, a):
    d = np.full((3, 3), 99.0)
    kernels.mat_transpose(ptr(a), ptr(d))
    return d


def test_mat_x_vec(kernels):
    np.testing.assert_array_equal(mat_x_vec(kernels, np.eye(3), X), X)
    np.testing.assert_allclose(mat_x_vec(kernels, M, X), M @ X, rtol=1e-14, atol=1e-15)
    # Sums start from +0.0: products that are all -0.0 give +0.0.
    y = mat_x_vec(kernels, np.zeros((3, 3)), np.array([-1.0, -2.0, -3.0]))
    np.testing.assert_array_equal(bits(y), bits([0.0, 0.0, 0.0]))


def test_mat_x_vec_sums_in_order(kernels):
    # ((0 + 1e16) + 1) - 1e16 is 0 in this order, 1 in any other.
    y = mat_x_vec(kernels, np.array([[1e16, 1.0, -1e16]] * 3), np.ones(3))
    np.testing.assert_array_equal(y, [0.0, 0.0, 0.0])


def test_mat_x_mat(kernels):
    np.testing.assert_array_equal(mat_x_mat(kernels, np.eye(3), M), M)
    np.testing.assert_array_equal(mat_x_mat(kernels, M, np.eye(3)), M)
    np.testing.assert_allclose(mat_x_mat(kernels, M, N), M @ N, rtol=1e-14, atol=1e-15)
    c = mat_x_mat(kernels, np.zeros((3, 3)), -np.ones((3, 3)))
    np.testing.assert_array_equal(bits(c), bits(np.zeros((3, 3))))


def test_mat_transpose(kernels):
    t = mat_transpose(kernels, M)
    np.testing.assert_array_equal(t, M.T)
    np.testing.assert_array_equal(mat_transpose(kernels, t), M)
