"""The declarations headers as installed: an extension built outside the source
tree, with only the installed package directory on its include path, compiles
them and calls the kernels they carry."""

import math
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import numpy as np
import pytest

import corvanthium

from support import output

PACKAGE = pathlib.Path(corvanthium.__file__).resolve().parent
GXX = shutil.which("g++")

pytestmark = pytest.mark.skipif(GXX is None, reason="needs g++")

# The kernels of the orbital-elements header, called from an outside module that
# binds their C entries at load the way the package's own modules do.
EXTENSION = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "state/coe.hpp"

namespace coe = corvanthium::coe;

static PyObject* period(PyObject*, PyObject* args) {
    double sma, gm;
    if (!PyArg_ParseTuple(args, "dd", &sma, &gm)) return nullptr;
    return PyFloat_FromDouble(coe::c_orp_from_sma(sma, gm));
}

static PyObject* true_anomaly(PyObject*, PyObject* args) {
    double mea, ecc;
    if (!PyArg_ParseTuple(args, "dd", &mea, &ecc)) return nullptr;
    double tra = coe::c_tra_from_mea(mea, ecc);
    if (tra == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(tra);
}

static PyMethodDef methods[] = {{"period", period, METH_VARARGS, nullptr},
                                {"true_anomaly", true_anomaly, METH_VARARGS, nullptr},
                                {nullptr, nullptr, 0, nullptr}};

static int exec_module(PyObject*) {
    try {
        coe::bind_atan2_asymmetric();
        coe::bind_c_eca_from_mea();
    } catch (const cvrt::Error&) {
        return -1;
    }
    return 0;
}

static PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "outside", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_outside() { return PyModuleDef_Init(&def); }
"""


def compile_cxx(source, workdir, *extra):
    """Starts g++ on `source` in `workdir`; the compile's process."""
    workdir.mkdir(parents=True, exist_ok=True)
    (workdir / "src.cpp").write_text(source)
    cmd = [GXX, "-std=c++20", "-fPIC", "-fvisibility=hidden", f"-I{sysconfig.get_paths()['include']}",
           f"-I{PACKAGE}", *extra, str(workdir / "src.cpp")]
    return subprocess.Popen(cmd, cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def compiled(proc):
    _, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err[-4000:]


@pytest.fixture(scope="session")
def builds(tmp_path_factory):
    """Both compiles of this file, run side by side once per session: the
    outside extension's directory and its compile, and the compile of every
    installed header."""
    root = tmp_path_factory.mktemp("installed_headers")
    headers = sorted(p.relative_to(PACKAGE) for p in PACKAGE.rglob("*.hpp") if p.parts[-2] != "cvrt")
    every = "#define CVRT_NUMPY_C_API\n" + "".join(f'#include "{h.as_posix()}"\n' for h in headers)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    outside = compile_cxx(EXTENSION, root / "outside", "-O1", "-shared", "-o", f"outside{suffix}")
    every = compile_cxx(every, root / "every", f"-I{np.get_include()}", "-fsyntax-only")
    yield {"outside": (root / "outside", outside), "headers": (headers, every)}
    for proc in (outside, every):  # a compile no test waited for (tests deselected)
        proc.communicate(timeout=300)


def test_runtime_headers_are_installed_beside_the_declarations():
    assert (PACKAGE / "state" / "coe.hpp").is_file()
    for name in ("core.hpp", "capi.hpp", "view.hpp", "buffer_format.hpp", "cvrt.hpp"):
        assert (PACKAGE / "cvrt" / name).is_file()
    # Nothing is read from the source tree (the package may be installed anywhere
    # else: site-packages, or the sanitized build's own target).
    source = pathlib.Path(__file__).resolve().parents[1] / "src"
    assert not PACKAGE.is_relative_to(source)


@pytest.mark.parametrize("private", ["state/ephemeris_module.hpp", "state/coe_lanes.hpp", "state/coe_mvec.hpp",
                                     "state/coe_docs.hpp", "time/format_docs.hpp"])
def test_private_headers_stay_in_the_source_tree(private):
    # Included by the package's own sources only: an outside extension has no use for them.
    source = pathlib.Path(__file__).resolve().parents[1] / "src" / "corvanthium"
    assert (source / private).is_file()
    assert not (PACKAGE / private).exists()


@pytest.mark.xdist_group("installed_headers")
def test_outside_extension_compiles_the_coe_header_and_calls_its_kernels(builds, run_py):
    directory, proc = builds["outside"]
    compiled(proc)
    gm, sma, ecc, mea = 3.986004418e14, 7.0e6, 0.3, 1.2
    lines = output(
        run_py(
            f"""
            import outside
            print(repr(outside.period({sma}, {gm})))
            print(repr(outside.true_anomaly({mea}, {ecc})))
            """,
            path=[directory],
        )
    )
    assert float(lines[0]) == pytest.approx(2 * math.pi * math.sqrt(sma**3 / gm), rel=1e-15)
    # Kepler's equation by Newton's method, then the true anomaly from the eccentric one.
    eca = mea
    for _ in range(50):
        eca -= (eca - ecc * math.sin(eca) - mea) / (1 - ecc * math.cos(eca))
    tra = 2 * math.atan(math.sqrt((1 + ecc) / (1 - ecc)) * math.tan(eca / 2))
    assert float(lines[1]) == pytest.approx(tra, abs=1e-12)


@pytest.mark.xdist_group("installed_headers")
def test_every_installed_header_compiles_outside_the_tree(builds):
    headers, proc = builds["headers"]
    assert pathlib.Path("state/coe.hpp") in headers and pathlib.Path("time/format.hpp") in headers
    compiled(proc)
