"""Start-up of corvanthium.propagators.analytical.sgp4.tle and its declarations
header as importers use it: a small extension imports both classes with the size
check, takes TLE's C method table and reads the fields through the layouts. Load
failures run in fresh interpreters."""


import numpy as np
import pytest

import corvanthium.propagators.analytical.sgp4.tle as tle_module
from corvanthium.propagators.analytical.sgp4.tle import ELSET, TLE
from support import build_extension, run_forked

MODULE = "corvanthium.propagators.analytical.sgp4.tle"
ISS = (
    "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927",
    "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537",
)
DOUBLES = ["inc", "raa", "ecc", "mea", "arp", "mnm", "sma", "orp", "eca", "tra", "pge", "apg"]


def test_module_namespace():
    import numbers
    import typing

    assert tle_module.TLE is TLE and tle_module.ELSET is ELSET
    assert tle_module.numpy is np and tle_module.numbers is numbers
    assert tle_module.Any is typing.Any and tle_module.Iterator is typing.Iterator
    assert not hasattr(tle_module, "__pyx_capi__")
    assert type(TLE.__dict__["__pyx_vtable__"]).__name__ == "PyCapsule"
    assert "__pyx_vtable__" not in ELSET.__dict__
    assert TLE.__module__ == ELSET.__module__ == MODULE
    assert TLE.__mro__[1].__name__ == ELSET.__mro__[1].__name__ == "Representable"


def output(proc):
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


SECOND_MODULE_OBJECT = f"""
import importlib, importlib.util
spec = importlib.util.find_spec("{MODULE}")
other = importlib.util.module_from_spec(spec)
real = importlib.import_module("{MODULE}")
print(other is real, importlib.import_module("{MODULE}") is real)
try:
    spec.loader.exec_module(other)
except ImportError as e:
    print(e)
"""

BODIES_WITHOUT_SUN = f"""
import importlib, sys, traceback, types
real = importlib.import_module("corvanthium.bodies.bodies")
fake = types.ModuleType(real.__name__)
fake.__dict__.update({{k: v for k, v in vars(real).items() if k not in ("Sun", "__dict__")}})
sys.modules[real.__name__] = fake
try:
    importlib.import_module("{MODULE}")
except Exception as e:
    print(type(e).__name__)
    print([f.name for f in traceback.extract_tb(e.__traceback__)][-1])
sys.modules[real.__name__] = real
m = importlib.import_module("{MODULE}")
print(m.TLE({ISS[0]!r}, {ISS[1]!r}).satno)
"""


@pytest.fixture(scope="module")
def loads():
    """Each load above in a fresh child, all forked from one parent interpreter."""
    return run_forked({"second": SECOND_MODULE_OBJECT, "without sun": BODIES_WITHOUT_SUN})


@pytest.mark.xdist_group("tle_load")
def test_second_module_object_is_refused(loads):
    assert output(loads["second"]) == [
        "False True", "Module 'tle' has already been imported. Re-initialisation is not supported."]


@pytest.mark.xdist_group("tle_load")
def test_bodies_without_sun_fail_the_load_then_a_retry_loads(loads):
    assert output(loads["without sun"]) == ["AttributeError", f"init {MODULE}", "25544"]


PROBE = r"""
#include "cvrt/cvrt.hpp"
#include "corvanthium/propagators/analytical/sgp4/tle.hpp"

namespace {
namespace tl = corvanthium::tle;
PyTypeObject *g_tle = nullptr, *g_elset = nullptr;
tl::TLEVTable* g_vtab = nullptr;

PyObject* bind(PyObject*, PyObject*) {
    try {
        g_tle = cvrt::import_type(tl::kModule, "TLE", sizeof(tl::TLEObject));
        g_elset = cvrt::import_type(tl::kModule, "ELSET", sizeof(tl::ELSETObject));
        g_vtab = static_cast<tl::TLEVTable*>(cvrt::fetch_vtable(g_tle));
    } catch (const cvrt::Error&) {
        return nullptr;
    }
    return Py_BuildValue("(nn)", (Py_ssize_t)sizeof(tl::TLEObject), (Py_ssize_t)sizeof(tl::ELSETObject));
}

// (line1, line2, satno, epoch, inc, raa, ecc, mea, arp, mnm, sma, orp, eca, tra, pge, apg)
PyObject* fields(PyObject*, PyObject* obj) {
    if (!PyObject_TypeCheck(obj, g_tle)) return PyErr_Format(PyExc_TypeError, "not a TLE");
    auto* t = reinterpret_cast<tl::TLEObject*>(obj);
    if (t->line1[69] || t->line2[69] || t->_satno[5]) return PyErr_Format(PyExc_ValueError, "unterminated");
    return Py_BuildValue("(y#y#yOdddddddddddd)", t->line1, (Py_ssize_t)69, t->line2, (Py_ssize_t)69, t->_satno,
                         t->epoch, t->inc, t->raa, t->ecc, t->mea, t->arp, t->mnm, t->sma, t->orp, t->eca, t->tra,
                         t->pge, t->apg);
}

// Runs the C methods again on a TLE whose fields were zeroed: they restore them.
PyObject* reparse(PyObject*, PyObject* obj) {
    auto* t = reinterpret_cast<tl::TLEObject*>(obj);
    t->inc = t->raa = t->ecc = t->mea = t->arp = t->mnm = 0.0;
    g_vtab->parse_line2(t);
    g_vtab->parse_line1(t);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// (satno, tles, epoch, ecc values, apg values)
PyObject* elset_fields(PyObject*, PyObject* obj) {
    if (!PyObject_TypeCheck(obj, g_elset)) return PyErr_Format(PyExc_TypeError, "not an ELSET");
    auto* e = reinterpret_cast<tl::ELSETObject*>(obj);
    PyObject* ecc = PyList_New(e->ecc.shape[0]);
    PyObject* apg = PyList_New(e->apg.shape[0]);
    for (Py_ssize_t k = 0; k < e->ecc.shape[0]; ++k) {
        PyList_SET_ITEM(ecc, k, PyFloat_FromDouble(cvrt::at<double>(e->ecc, k)));
        PyList_SET_ITEM(apg, k, PyFloat_FromDouble(cvrt::at<double>(e->apg, k)));
    }
    return Py_BuildValue("(iOONN)", e->satno, e->tles, e->epoch, ecc, apg);
}

PyMethodDef methods[] = {{"bind", bind, METH_NOARGS, nullptr},
                         {"fields", fields, METH_O, nullptr},
                         {"reparse", reparse, METH_O, nullptr},
                         {"elset_fields", elset_fields, METH_O, nullptr},
                         {nullptr, nullptr, 0, nullptr}};
PyModuleDef def = {PyModuleDef_HEAD_INIT, "tle_header_probe", nullptr, -1, methods};
}  // namespace

PyMODINIT_FUNC PyInit_tle_header_probe(void) { return PyModule_Create(&def); }
"""


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    module = build_extension("tle_header_probe", PROBE, tmp_path_factory.mktemp("probe"))
    if module is None:
        pytest.skip("needs a C++ compiler and the source tree")
    return module


def test_layouts_through_the_header(probe):
    sizes = probe.bind()
    assert sizes == (TLE.__basicsize__, ELSET.__basicsize__)
    t = TLE(*ISS)
    line1, line2, satno, epoch, *values = probe.fields(t)
    assert (line1.decode(), line2.decode(), satno) == (*ISS, b"25544")
    assert epoch is t.epoch
    assert values == [getattr(t, name) for name in DOUBLES]

    short = TLE(ISS[0][:20], ISS[1])
    assert probe.fields(short)[0] == ISS[0][:20].encode() + b" " * 49


def test_c_methods_through_the_table(probe):
    probe.bind()
    t = TLE(*ISS)
    before = probe.fields(t)
    probe.reparse(t)
    after = probe.fields(t)
    assert after[4:] == before[4:] and after[3] is not before[3] and after[3].int64 == before[3].int64


def test_collection_fields_through_the_header(probe):
    probe.bind()
    later = TLE(ISS[0].replace("08264.5", "08300.5"), ISS[1])
    t = TLE(*ISS)
    e = ELSET(later, t)
    satno, tles, epoch, ecc, apg = probe.elset_fields(e)
    assert satno == 25544 and tles == [t, later] and epoch is e.epoch
    assert ecc == list(e.ecc) and apg == list(e.apg)
    e.ecc[1] = 0.25
    assert probe.elset_fields(e)[3][1] == 0.25
