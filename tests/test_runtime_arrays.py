"""New result arrays made through a module's own `numpy` global: whatever a
replaced NumPy function gives is checked before anything is written into it."""

import types

import numpy as np
import pytest

import corvanthium._runtime_probe as probe
import corvanthium.mathtools.matrix.matrix as matrix
import corvanthium.mathtools.numaux.numaux as numaux
import corvanthium.mathtools.vecops.vecops as vecops
import corvanthium.state.coe as coe
import corvanthium.time.format as fmt
from corvanthium.datamodel import COE_dt
from corvanthium.time import Time


def short(fn):
    """`fn` giving one row fewer than asked: a write loop sized by the request
    would run past its end."""

    def call(*args, shape=None, **kwargs):
        if shape is None:
            shape, args = args[0], args[1:]
        shape = (shape,) if np.isscalar(shape) else tuple(shape)
        if fn is np.eye:
            return np.eye(shape[0] - 1, *args, **kwargs)
        return fn((shape[0] - 1, *shape[1:]), *args, **kwargs)

    return call


def numpy_with(**replaced):
    return types.SimpleNamespace(**{**{k: getattr(np, k) for k in dir(np) if not k.startswith("_")}, **replaced})


def sine_minima():
    t = Time.range(start="2025-01-01", end="2025-01-02", n_points=200)
    return lambda: numaux.find_minima(t, np.sin(np.linspace(0, 6 * np.pi, 200)))


DTF = np.zeros(3, fmt.DTF_dtype)
DTF["year"], DTF["month"], DTF["day"] = 2020, 1, 1
JD12 = np.array([[2451545.0, 0.25]] * 3)


@pytest.mark.parametrize(
    "module, name, call, expected",
    [
        (matrix, "eye", lambda: matrix.exp(np.eye(3) * 0.1), "numpy.eye gave an array of shape (2, 2), expected (3, 3)"),
        (matrix, "zeros", lambda: matrix.exp(np.eye(3) * 0.1), "numpy.zeros gave an array of shape (2, 3), expected (3, 3)"),
        (vecops, "zeros", lambda: probe.repeat_kernel("normalize_array", np.ones((4, 3)), 1),
         "numpy.zeros gave an array of shape (3, 3), expected (4, 3)"),
        (vecops, "zeros", lambda: probe.repeat_kernel("norm_array", np.ones((4, 3)), 1),
         "numpy.zeros gave an array of shape (3,), expected (4,)"),
        (numaux, "zeros", sine_minima(), "numpy.zeros gave an array of shape (2,), expected (3,)"),
        (coe, "zeros", lambda: coe.sv_from_coe(np.zeros(4, COE_dt)), "numpy.zeros gave an array of shape (3, 3), expected (4, 3)"),
        (coe, "zeros", lambda: coe.coe_from_sv(np.ones((4, 3)), np.ones((4, 3))),
         "numpy.zeros gave an array of shape (3,), expected (4,)"),
        (fmt, "zeros", lambda: fmt.int64_from_dtf(DTF), "numpy.zeros gave an array of shape (2,), expected (3,)"),
        (fmt, "zeros", lambda: fmt.dtf_from_datetime64(np.zeros(3, "M8[s]")),
         "numpy.zeros gave an array of shape (2,), expected (3,)"),
        (fmt, "zeros", lambda: fmt.jd12_from_dtf(DTF, "TT"), "numpy.zeros gave an array of shape (2, 2), expected (3, 2)"),
        (fmt, "zeros", lambda: fmt.dtf_from_jd12(JD12, "TT"), "numpy.zeros gave an array of shape (2,), expected (3,)"),
        (fmt, "zeros", lambda: fmt.byear_from_jd12(JD12), "numpy.zeros gave an array of shape (2,), expected (3,)"),
        (fmt, "zeros", lambda: fmt.jd12_from_jyear(np.ones(3)), "numpy.zeros gave an array of shape (2, 2), expected (3, 2)"),
    ],
)
def test_short_result_array_is_refused(monkeypatch, module, name, call, expected):
    monkeypatch.setattr(module, "numpy", numpy_with(**{name: short(getattr(np, name))}))
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == expected


@pytest.mark.parametrize(
    "replacement, error, message",
    [
        (lambda *a, **k: np.zeros((2, 2), np.float32), ValueError,
         "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (lambda *a, **k: 0, TypeError, "a bytes-like object is required, not 'int'"),
    ],
)
def test_result_of_another_type_is_refused(monkeypatch, replacement, error, message):
    monkeypatch.setattr(matrix, "numpy", numpy_with(zeros=replacement))
    with pytest.raises(error) as info:
        matrix.exp(np.eye(2) * 0.1)
    assert str(info.value) == message


@pytest.mark.parametrize("data", [0, (), ("s",), (5, 1), None])
def test_datetime_units_must_be_unit_and_count(monkeypatch, data):
    monkeypatch.setattr(fmt, "numpy", numpy_with(datetime_data=lambda dtype: data))
    with pytest.raises(TypeError, match=r"numpy\.datetime_data gave .*, expected a \(unit, count\) tuple"):
        fmt.dtf_from_datetime64(np.zeros(3, "M8[s]"))


def test_results_as_asked_still_pass(monkeypatch):
    # A replaced function that does what NumPy does is used as it is.
    calls = []

    def zeros(**kwargs):
        calls.append(kwargs)
        return np.zeros(**kwargs)

    monkeypatch.setattr(matrix, "numpy", numpy_with(zeros=zeros))
    np.testing.assert_allclose(matrix.exp(np.zeros((2, 2))), np.eye(2))
    assert calls and all(c == {"shape": (2, 2), "dtype": np.double} for c in calls)
