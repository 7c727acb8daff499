"""cvrt/core.hpp: who else reaches an object (`has_weakrefs`, `sole_reference`)
and containers made once their items exist (`list_of`, `tuple_of`), through a
small module compiled against the runtime."""

import gc
import sys
import weakref

import numpy as np
import pytest

from support import build_extension

PROBE = r"""
#include "cvrt/core.hpp"

#include <vector>

using cvrt::Ref;

// reached(make, how): x = make(), then a weak reference to it (how 1) or a
// second strong one (how 2) kept meanwhile; (sole_reference(x), has_weakrefs(x)).
static PyObject* reached(PyObject*, PyObject* args) {
    return cvrt::guard("reached", [&]() -> PyObject* {
        PyObject* make;
        int how;
        if (!PyArg_ParseTuple(args, "Oi", &make, &how)) cvrt::raise_here();
        Ref x(PyObject_CallNoArgs(make));
        Ref other;
        if (how == 1) other = Ref(PyWeakref_NewRef(x, nullptr));
        if (how == 2) other = x;
        return Py_BuildValue("(OO)", cvrt::sole_reference(x) ? Py_True : Py_False,
                             cvrt::has_weakrefs(x) ? Py_True : Py_False);
    });
}

// both(seq): (list_of(items), tuple_of(items)) of the items of a sequence.
static PyObject* both(PyObject*, PyObject* seq) {
    return cvrt::guard("both", [&]() -> PyObject* {
        Ref fast(PySequence_Tuple(seq));
        std::vector<Ref> items;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fast.get()); ++i)
            items.push_back(Ref::borrow(PyTuple_GET_ITEM(fast.get(), i)));
        Ref list = cvrt::list_of(items), tuple = cvrt::tuple_of(items);
        return PyTuple_Pack(2, list.get(), tuple.get());
    });
}

static PyMethodDef methods[] = {{"reached", reached, METH_VARARGS, nullptr},
                                {"both", both, METH_O, nullptr},
                                {nullptr, nullptr, 0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "core_probe", nullptr, -1, methods};

PyMODINIT_FUNC PyInit_core_probe() { return PyModule_Create(&def); }
"""


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    module = build_extension("core_probe", PROBE, tmp_path_factory.mktemp("core_probe"))
    if module is None:
        pytest.skip("no C++ compiler")
    return module


class Plain:
    """A Python class: from 3.12 on the interpreter manages its weak references."""


MANAGED_WEAKREF = 1 << 3  # Py_TPFLAGS_MANAGED_WEAKREF (3.12+)


@pytest.mark.parametrize(
    "make, weakly_referenceable",
    [(lambda: np.empty(3), True), (lambda: object(), False), (lambda: 1.5 + np.float64(0).item(), False)],
    ids=["ndarray", "object", "float"],
)
@pytest.mark.parametrize("how, sole, weak", [(0, True, False), (1, False, True), (2, False, False)],
                         ids=["alone", "weakly", "strongly"])
def test_an_object_of_a_listed_weak_reference_list_is_answered_by_that_list(probe, make, weakly_referenceable, how,
                                                                          sole, weak):
    if how == 1 and not weakly_referenceable:
        with pytest.raises(TypeError, match="weak reference"):
            probe.reached(make, how)
        return
    assert probe.reached(make, how) == (sole, weak)


def test_an_object_whose_weak_references_the_interpreter_manages_has_them(probe):
    # Their list is out of the public interface's reach: the answer is yes.
    managed = sys.version_info >= (3, 12) and bool(Plain.__flags__ & MANAGED_WEAKREF)
    assert probe.reached(Plain, 0) == ((False, True) if managed else (True, False))
    assert probe.reached(Plain, 1) == (False, True)


def test_lists_and_tuples_of_items_hold_each_item_once(probe):
    items = [object() for _ in range(5)]
    before = [sys.getrefcount(x) for x in items]
    got = probe.both(items)
    assert got[0] == items and type(got[0]) is list
    assert got[1] == tuple(items) and type(got[1]) is tuple
    assert [sys.getrefcount(x) for x in items] == [n + 2 for n in before]
    del got
    gc.collect()
    assert [sys.getrefcount(x) for x in items] == before
    assert probe.both(()) == ([], ())


def test_weak_references_of_a_fresh_array_are_seen_until_they_die(probe):
    kept = weakref.WeakValueDictionary()

    def make():
        kept["a"] = a = np.empty(2)
        return a

    assert probe.reached(make, 0) == (False, True)
    assert len(kept) == 0  # the array died with the probe's reference
