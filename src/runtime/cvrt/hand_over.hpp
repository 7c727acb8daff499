// Arrays handed over to a construction. A constructor that copies what it is
// given pays a second pass over memory when the caller made those arrays only
// for it. Such a caller may declare them handed over while it makes the call:
// a constructor that asks takes the declaration (so no other construction sees
// it), and may keep those very objects as its storage instead of copies. The
// caller must make sure that nothing else can reach them: objects it made
// itself and never gave away, or a fresh result nobody else holds
// (`only_reference`). Values that are not among them are copied as always.
//
// The declaration lives in the thread's state dictionary, so that it reaches a
// constructor in another module and no other thread.
#pragma once

#include "core.hpp"

namespace cvrt {

namespace detail {
inline constexpr const char* kHandOverKey = "cvrt.hand_over";
}

// Whether `obj` is an exact NumPy array that owns its data and that only the
// caller's one reference reaches (so nobody else can read or change it).
inline bool only_reference(PyObject* obj, PyTypeObject* ndarray) {
    if (Py_TYPE(obj) != ndarray || Py_REFCNT(obj) != 1) return false;
    PyObject* base = PyObject_GetAttrString(obj, "base");
    if (!base) {
        PyErr_Clear();
        return false;
    }
    const bool owns = base == Py_None;
    Py_DECREF(base);
    return owns;
}

// Declares `objects` (a tuple; NULL declares nothing) handed over until the
// scope ends.
class HandOver {
public:
    explicit HandOver(PyObject* objects) {
        if (!objects) return;
        PyObject* dict = PyThreadState_GetDict();  // borrowed; NULL: nothing is declared
        if (dict && PyDict_SetItemString(dict, detail::kHandOverKey, objects) == 0) {
            dict_ = dict;
        } else {
            PyErr_Clear();
        }
    }
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;
    ~HandOver() {
        if (!dict_) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);  // the call may have failed: keep its error
        if (PyDict_GetItemString(dict_, detail::kHandOverKey) && PyDict_DelItemString(dict_, detail::kHandOverKey) < 0)
            PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }

private:
    PyObject* dict_ = nullptr;
};

// Takes the declaration of this thread, if any: the tuple of objects handed
// over (a new reference), or an empty Ref.
inline Ref take_hand_over() {
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) return Ref();
    PyObject* objects = PyDict_GetItemString(dict, detail::kHandOverKey);  // borrowed
    if (!objects) return Ref();
    Ref held = Ref::borrow(objects);
    if (PyDict_DelItemString(dict, detail::kHandOverKey) < 0) PyErr_Clear();
    return PyTuple_Check(held.get()) ? held : Ref();
}

}  // namespace cvrt
