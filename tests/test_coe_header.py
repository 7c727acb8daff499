"""The declarations header as other modules use it: a small extension compiles the
nine inline kernels in, binds atan2_asymmetric and c_eca_from_mea at load through
its own copies of the pointers, and calls them with and without the interpreter
lock, and with an exception already pending."""

import importlib.util
import math
import shutil
import subprocess
import sys
import sysconfig
import traceback
from pathlib import Path

import numpy as np
import pytest

import corvanthium.state.coe as coe

SRC = Path(__file__).resolve().parents[1] / "src"

PROBE = r"""
#include "corvanthium/state/coe.hpp"

namespace {
namespace coe = corvanthium::coe;
using Kernel = double (*)(double, double);
const Kernel kKernels[] = {coe::c_eca_from_tra, coe::c_tra_from_eca, coe::c_tra_from_mea, coe::c_mea_from_tra,
                           coe::c_mea_from_eca, coe::c_orp_from_sma, coe::c_sma_from_orp, coe::c_mnm_from_sma,
                           coe::c_sma_from_mnm};
double g_last = 0.0;

PyObject* bind(PyObject*, PyObject*) {
    try {
        coe::bind_atan2_asymmetric();
        coe::bind_c_eca_from_mea();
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

PyMethodDef methods[] = {{"bind", bind, METH_NOARGS, nullptr},
                         {"call", call, METH_VARARGS, nullptr},
                         {"last", last, METH_NOARGS, nullptr},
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
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None or not (SRC / "runtime" / "cvrt").is_dir():
        pytest.skip("needs a C++ compiler and the source tree")
    d = tmp_path_factory.mktemp("probe")
    (d / "probe.cpp").write_text(PROBE)
    target = d / ("coe_header_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = [cxx, "-std=c++20", "-O2", "-shared", "-fPIC", "-fvisibility=hidden", "-ffp-contract=off",
           f"-ffile-prefix-map={SRC}/=", f"-I{SRC / 'runtime'}", f"-I{SRC}", f"-I{sysconfig.get_paths()['include']}",
           str(d / "probe.cpp"), "-o", str(target)]
    subprocess.run(cmd, check=True, capture_output=True, timeout=300)
    spec = importlib.util.spec_from_file_location("coe_header_probe", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.bind()
    return module


SAMPLES = [(x, e) for x in (0.0, -0.0, 0.3, 2.0, math.pi, 5.5, -1.0, 40.0) for e in (0.0, 0.2, 0.9, 1.5)]


@pytest.mark.parametrize("k", range(len(KERNELS)))
@pytest.mark.parametrize("unlocked", [False, True])
def test_compiled_in_kernels_match_the_module(probe, k, unlocked):
    for x, e in SAMPLES:
        if k >= 5:  # period kernels: (value, GM)
            x, e = abs(x) * 1e6 + 1.0, 3.986004418e14 * (e + 0.5)
        got = probe.call(k, x, e, False, unlocked)
        want = PYTHON[k](x, e)
        assert got == want or (math.isnan(got) and math.isnan(want)), (KERNELS[k], x, e)
        assert math.copysign(1, got) == math.copysign(1, want)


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
        assert probe.last() == PYTHON[k](2.0, 0.5)
        assert coe_entries(info.value) == []


def test_minus_one_is_an_ordinary_result(probe):
    # mea = -1 from eca = -1 with a circular orbit: no exception, value -1.0
    assert probe.call(4, -1.0, 0.0, False, False) == -1.0
    assert coe.mea_from_eca(-1.0, 0.0) == -1.0
    assert coe.mea_from_eca(np.array([-1.0]), 0.0)[0] == -1.0
