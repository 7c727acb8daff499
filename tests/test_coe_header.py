"""The declarations header as other modules use it: a small extension compiles the
nine inline kernels in, binds atan2_asymmetric and c_eca_from_mea at load through
its own copies of the pointers, and calls them with and without the interpreter
lock, and with an exception already pending."""

import math
import sys
import traceback

import numpy as np
import pytest

import corvanthium.state.coe as coe
from support import build_extension


PROBE = r"""
#include "corvanthium/state/coe.hpp"

namespace {
namespace coe = corvanthium::coe;
using Kernel = double (*)(double, double);
const Kernel kKernels[] = {coe::c_eca_from_tra, coe::c_tra_from_eca, coe::c_tra_from_mea, coe::c_mea_from_tra,
                           coe::c_mea_from_eca, coe::c_orp_from_sma, coe::c_sma_from_orp, coe::c_mnm_from_sma,
                           coe::c_sma_from_mnm};
double g_last = 0.0;
coe::c_coe_from_sv_t* g_coe_from_sv = nullptr;
coe::c_sv_from_coe_t* g_sv_from_coe = nullptr;

PyObject* bind(PyObject*, PyObject*) {
    try {
        coe::bind_atan2_asymmetric();
        coe::bind_c_eca_from_mea();
        // the two entries no module of the package binds, by the header's texts
        cvrt::bind_function(coe::kModule, "c_coe_from_sv", g_coe_from_sv, coe::kCoeFromSvSig);
        cvrt::bind_function(coe::kModule, "c_sv_from_coe", g_sv_from_coe, coe::kSvFromCoeSig);
    } catch (const cvrt::Error&) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// call(kernel index, a, b, pending, release the lock)
PyObject* call(PyObject*, PyObject* args) {
    int k, pending, unlocked;
    double a, b;
    if (!PyArg_ParseTuple(args, "iddpp", &k, &a, &b, &pending, &unlocked)) return nullptr;
    if (pending) PyErr_SetString(PyExc_RuntimeError, "pending before the call");
    if (unlocked) {
        Py_BEGIN_ALLOW_THREADS
        g_last = kKernels[k](a, b);
        Py_END_ALLOW_THREADS
    } else {
        g_last = kKernels[k](a, b);
    }
    if (PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(g_last);
}

PyObject* last(PyObject*, PyObject*) { return PyFloat_FromDouble(g_last); }

PyObject* record_tuple(const corvanthium::datamodel::COE_t& c) {
    return Py_BuildValue("(ddddddd)", c.ecc, c.sma, c.inc, c.raa, c.arp, c.tra, c.slr);
}

// coe_from_sv(rx, ry, rz, vx, vy, vz, GM, pending, release the lock): the record,
// which starts as seven 42.0.
PyObject* coe_from_sv(PyObject*, PyObject* args) {
    double r[3], v[3], gm;
    int pending, unlocked;
    if (!PyArg_ParseTuple(args, "dddddddpp", &r[0], &r[1], &r[2], &v[0], &v[1], &v[2], &gm, &pending, &unlocked))
        return nullptr;
    corvanthium::datamodel::COE_t rec{42.0, 42.0, 42.0, 42.0, 42.0, 42.0, 42.0};
    if (pending) PyErr_SetString(PyExc_RuntimeError, "pending before the call");
    if (unlocked) {
        Py_BEGIN_ALLOW_THREADS
        g_coe_from_sv(r, v, gm, &rec);
        Py_END_ALLOW_THREADS
    } else {
        g_coe_from_sv(r, v, gm, &rec);
    }
    PyObject* out = record_tuple(rec);
    if (PyErr_Occurred()) {
        // keep the entry's exception, hand the record over beside it
        PyObject *t, *val, *tb;
        PyErr_Fetch(&t, &val, &tb);
        PyErr_NormalizeException(&t, &val, &tb);
        if (tb) PyException_SetTraceback(val, tb);
        PyObject* pair = Py_BuildValue("(NN)", val, out);
        Py_XDECREF(t);
        Py_XDECREF(tb);
        return pair;
    }
    return out;
}

// sv_from_coe(ecc, sma, inc, raa, arp, tra, slr, GM, release the lock): r + v.
PyObject* sv_from_coe(PyObject*, PyObject* args) {
    corvanthium::datamodel::COE_t c;
    double gm, r[3] = {0, 0, 0}, v[3] = {0, 0, 0};
    int unlocked;
    if (!PyArg_ParseTuple(args, "ddddddddp", &c.ecc, &c.sma, &c.inc, &c.raa, &c.arp, &c.tra, &c.slr, &gm, &unlocked))
        return nullptr;
    if (unlocked) {
        Py_BEGIN_ALLOW_THREADS
        g_sv_from_coe(c, gm, r, v);
        Py_END_ALLOW_THREADS
    } else {
        g_sv_from_coe(c, gm, r, v);
    }
    return Py_BuildValue("(dddddd)", r[0], r[1], r[2], v[0], v[1], v[2]);
}

PyMethodDef methods[] = {{"bind", bind, METH_NOARGS, nullptr},
                         {"call", call, METH_VARARGS, nullptr},
                         {"last", last, METH_NOARGS, nullptr},
                         {"coe_from_sv", coe_from_sv, METH_VARARGS, nullptr},
                         {"sv_from_coe", sv_from_coe, METH_VARARGS, nullptr},
                         {nullptr, nullptr, 0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "coe_header_probe", nullptr, -1, methods};
}  // namespace

PyMODINIT_FUNC PyInit_coe_header_probe(void) { return PyModule_Create(&def); }
"""

KERNELS = ["c_eca_from_tra", "c_tra_from_eca", "c_tra_from_mea", "c_mea_from_tra", "c_mea_from_eca",
           "c_orp_from_sma", "c_sma_from_orp", "c_mnm_from_sma", "c_sma_from_mnm"]
PYTHON = [coe.eca_from_tra, coe.tra_from_eca, coe.tra_from_mea, coe.mea_from_tra, coe.mea_from_eca,
          coe.orp_from_sma, coe.sma_from_orp, coe.mnm_from_sma, coe.sma_from_mnm]


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    module = build_extension("coe_header_probe", PROBE, tmp_path_factory.mktemp("probe"))
    if module is None:
        pytest.skip("needs a C++ compiler and the source tree")
    module.bind()
    return module


SAMPLES = [(x, e) for x in (0.0, -0.0, 0.3, 2.0, math.pi, 5.5, -1.0, 40.0) for e in (0.0, 0.2, 0.9, 1.5)]


def agree(got, want, exact):
    """The header's kernels use the C library's scalar functions, the module's
    anomaly functions vector maths: equal, or within a few ulp of each other."""
    if math.isnan(want):
        return math.isnan(got)
    if exact or want == 0.0 or math.isinf(want):
        return got == want and math.copysign(1, got) == math.copysign(1, want)
    return abs(got - want) <= 8 * math.ulp(max(abs(want), 2 * math.pi))


@pytest.mark.parametrize("k", range(len(KERNELS)))
@pytest.mark.parametrize("unlocked", [False, True])
def test_compiled_in_kernels_match_the_module(probe, k, unlocked):
    for x, e in SAMPLES:
        if k >= 5:  # period kernels: (value, GM)
            x, e = abs(x) * 1e6 + 1.0, 3.986004418e14 * (e + 0.5)
        got = probe.call(k, x, e, False, unlocked)
        assert agree(got, PYTHON[k](x, e), exact=k >= 5), (KERNELS[k], x, e)


def coe_entries(exc):
    return [(f.name, f.filename) for f in traceback.extract_tb(exc.__traceback__) if "coe" in f.name]


@pytest.mark.parametrize(
    "k, entries",
    [
        (0, ["c_eca_from_tra"]),
        (1, ["c_tra_from_eca"]),
        (2, ["c_tra_from_mea"]),
        (3, ["c_mea_from_tra", "c_eca_from_tra"]),  # outermost first
    ],
)
def test_pending_exception_passes_through_with_entries(probe, k, entries):
    with pytest.raises(RuntimeError, match="pending before the call") as info:
        probe.call(k, 1.0, 0.3, True, False)
    assert probe.last() == -1.0
    assert coe_entries(info.value) == [(f"corvanthium.state.coe.{name}", "corvanthium/state/coe.hpp")
                                       for name in entries]


def test_kernels_that_never_fail_add_no_entry(probe):
    for k in range(4, 9):
        with pytest.raises(RuntimeError) as info:
            probe.call(k, 2.0, 0.5, True, False)
        assert agree(probe.last(), PYTHON[k](2.0, 0.5), exact=k >= 5)
        assert coe_entries(info.value) == []


def test_minus_one_is_an_ordinary_result(probe):
    # mea = -1 from eca = -1 with a circular orbit: no exception, value -1.0
    assert probe.call(4, -1.0, 0.0, False, False) == -1.0
    assert coe.mea_from_eca(-1.0, 0.0) == -1.0
    assert coe.mea_from_eca(np.array([-1.0]), 0.0)[0] == -1.0


def bits(values):
    return np.array(values, np.float64).view(np.int64).tolist()


STATES = [
    ((7e6, 1e5, 3e5), (-100.0, 7.5e3, 1.2e3), 3.986004418e14),
    ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), 1.0),  # circular equatorial
    ((0.0, 0.6, 0.8), (-1.0, 0.0, 0.0), 1.0),  # circular inclined
    ((1.0, 0.0, 0.0), (0.0, 2.0, 0.0), 1.0),  # hyperbolic
    ((1.0, 2.0, 3.0), (2.0, 4.0, 6.0), 1.0),  # no angular momentum
    ((-6045e3, -3490e3, 2500e3), (-3457.0, 6618.0, 2533.0), 398600e9),
]


@pytest.mark.parametrize("r, v, gm", STATES)
@pytest.mark.parametrize("unlocked", [False, True])
def test_c_entries_bound_by_the_header_signatures(probe, r, v, gm, unlocked):
    # Bound through the header's texts and types, the entries (the C library's
    # scalar functions) give the values of the Python-level conversions (vector
    # maths) to a few ulp, with or without the lock; exact tests and the NaN of
    # a state without angular momentum come out alike.
    record = probe.coe_from_sv(*r, *v, gm, False, unlocked)
    expected = coe.coe_from_sv(np.array(r), np.array(v), gm)
    np.testing.assert_allclose(record, expected[0].tolist(), rtol=1e-14, atol=1e-14)
    assert np.array_equal(np.array(record) == 0, np.array(expected[0].tolist()) == 0)
    if not math.isnan(record[0]):
        state = probe.sv_from_coe(*record, gm, unlocked)
        rr, vv = coe.sv_from_coe(expected, gm)
        scale = [np.linalg.norm(rr[0])] * 3 + [np.linalg.norm(vv[0])] * 3
        np.testing.assert_array_less(np.abs(np.array(state) - [*rr[0], *vv[0]]), 1e-14 * np.array(scale) + 1e-300)


def test_c_coe_from_sv_with_an_exception_pending(probe):
    # Entered with an exception pending it stores nothing and passes the
    # exception on with its own traceback entry.
    exc, record = probe.coe_from_sv(7e6, 0.0, 0.0, 0.0, 7.5e3, 0.0, 3.986004418e14, True, False)
    assert isinstance(exc, RuntimeError) and str(exc) == "pending before the call"
    assert record == (42.0,) * 7
    assert [f.name for f in traceback.extract_tb(exc.__traceback__)] == ["corvanthium.state.coe.c_coe_from_sv"]
