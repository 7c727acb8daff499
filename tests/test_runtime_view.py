"""Typed views over the buffer protocol: layouts, read-only views, the view
object and its release."""

import hashlib
import pickle
import tracemalloc

import numpy as np
import pytest

import corvanthium._runtime_probe as probe

from support import output


# ---------------------------------------------------------------------------
# Typed views

SAMPLE = np.arange(24.0).reshape(4, 6)


def test_view_of_strided_array():
    shape, strides, obj = probe.view(SAMPLE[::-2, 1::2])
    assert shape == (2, 3) and strides == (-96, 16)
    assert obj.shape == (2, 3) and obj.ndim == 2 and obj.base is not None
    np.testing.assert_array_equal(np.asarray(obj), SAMPLE[::-2, 1::2])
    assert probe.acquisitions(obj) == 0  # released before the call returned


def test_none_becomes_an_empty_view():
    assert probe.view(None) == ((0, 0), (0, 0), None)


@pytest.mark.parametrize(
    "obj, kwargs, message",
    [
        (np.zeros(3), {}, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (np.zeros((2, 2)), {"ndim": 3}, "Buffer has wrong number of dimensions (expected 3, got 2)"),
        (np.zeros((2, 2), np.float32), {}, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (np.zeros((2, 2), np.int32), {}, "Buffer dtype mismatch, expected 'double' but got 'int'"),
        (np.zeros((2, 2), np.bool_), {}, "Buffer dtype mismatch, expected 'double' but got 'bool'"),
        (np.zeros(2, np.int32), {"dtype": "Py_ssize_t", "ndim": 1}, "Buffer dtype mismatch, expected 'Py_ssize_t' but got 'int'"),
        (np.zeros(2, np.float64), {"dtype": "int64_t", "ndim": 1}, "Buffer dtype mismatch, expected 'int64_t' but got 'double'"),
    ],
)
def test_view_layout_errors(obj, kwargs, message):
    with pytest.raises(ValueError) as info:
        probe.view(obj, **kwargs)
    assert str(info.value) == message


def test_record_views_compare_fields_by_type_and_offset_not_name():
    ok = np.zeros(3, dtype=[("first", "f8"), ("second", "i8")])
    assert probe.view(ok, "rec_t", 1)[0] == (3,)
    with pytest.raises(ValueError, match=r"'rec_t\.n'"):
        probe.view(np.zeros(3, dtype=[("x", "f8"), ("n", "f8")]), "rec_t", 1)
    with pytest.raises(ValueError) as info:
        probe.view(np.zeros(3, dtype=[("x", "f8"), ("n", "i8"), ("extra", "f8")]), "rec_t", 1)
    assert str(info.value) == "Buffer dtype mismatch, expected end but got 'double'"


def test_sub_array_elements_compare_one_by_one():
    pair = np.zeros(3, dtype=[("x", "f8", (2,))])
    with pytest.raises(ValueError, match=r"expected 'long long' but got 'double' in 'rec_t\.n'"):
        probe.view(pair, "rec_t", 1)
    nested = np.zeros(3, dtype=[("r", [("x", "f8"), ("n", "i8")], (1,))])
    assert probe.view(nested, "rec_t", 1)[0] == (3,)


def test_sub_array_sizes_are_computed_not_expanded(run_py):
    # 10**8 elements of a sub-array are refused at once, without listing each.
    code = """
    import resource
    import numpy as np
    import corvanthium.mathtools.matrix.matrix as matrix
    huge = np.zeros((0, 0), dtype=[("x", "f8", (10**8,))])
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        matrix.exp(huge)
    except ValueError as e:
        print(e)
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """
    message, grown_mib = output(run_py(code))
    assert message == "Buffer dtype mismatch, expected 'double' but got a struct"
    assert int(grown_mib) < 64


def test_read_only_views():
    ro = np.ones((2, 2))
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        probe.view(ro)
    _, _, obj = probe.view(ro, readonly=True)
    assert memoryview(obj).readonly
    assert not np.asarray(obj).flags.writeable
    _, _, obj = probe.view(np.ones((2, 2)))
    assert np.asarray(obj).flags.writeable


def test_view_object_exports_contiguous_memory_only_as_asked():
    data = np.arange(8.0)
    _, _, compact = probe.view(data[2:6], ndim=1)
    assert hashlib.sha256(compact).digest() == hashlib.sha256(data[2:6].tobytes()).digest()
    _, _, strided = probe.view(data[::-2], ndim=1)
    with pytest.raises(BufferError):
        hashlib.sha256(strided)  # wants one contiguous block
    assert bytes(memoryview(strided)) == data[::-2].tobytes()


def test_view_object_refuses_pickling():
    _, _, obj = probe.view(np.ones((2, 2)))
    with pytest.raises(TypeError) as info:
        pickle.dumps(obj)
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"


def test_view_type_cannot_be_instantiated():
    _, _, obj = probe.view(np.ones((2, 2)))
    with pytest.raises(TypeError, match="cannot create '_corvanthium_runtime_v1.array_view' instances"):
        type(obj)()


def test_kernel_results_called_from_c_are_released():
    # vecops' kernels called directly from C through the probe: each result view
    # is released when the next replaces it, so its array is freed.
    rows = np.random.default_rng(0).normal(size=(1000, 3))
    out = probe.repeat_kernel("normalize_array", rows, 2)
    np.testing.assert_allclose(out, rows / np.linalg.norm(rows, axis=1)[:, None], rtol=1e-15)
    np.testing.assert_allclose(probe.repeat_kernel("norm_array", rows, 1), np.linalg.norm(rows, axis=1), rtol=1e-15)
    tracemalloc.start()
    try:
        out = probe.repeat_kernel("normalize_array", rows, 200)
        current, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert current < 5 * out.nbytes  # 200 kept results would hold 40 times more
