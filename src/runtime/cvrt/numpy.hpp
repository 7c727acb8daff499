// NumPy at load time: the C interface for modules that use it, and the import of
// NumPy's classes (and `type`) with the sizes of the headers this build uses.
#pragma once

#include "capi.hpp"
#include "module.hpp"

#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif
#ifdef CVRT_NUMPY_C_API
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>
#else
// Only the struct sizes are needed: no NumPy function is called.
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>
#endif

namespace cvrt {

#ifdef CVRT_NUMPY_C_API
namespace detail {
inline int import_numpy_c_api() {
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    return 0;
}
struct NumpyHook {
    NumpyHook() { numpy_c_api_import() = &import_numpy_c_api; }
};
inline NumpyHook numpy_hook;
}  // namespace detail
#endif

struct NumpyTypes {
    PyTypeObject *type = nullptr, *dtype = nullptr, *flatiter = nullptr, *broadcast = nullptr, *ndarray = nullptr,
                 *generic = nullptr, *number = nullptr, *integer = nullptr, *signedinteger = nullptr,
                 *unsignedinteger = nullptr, *inexact = nullptr, *floating = nullptr, *complexfloating = nullptr,
                 *flexible = nullptr, *character = nullptr, *ufunc = nullptr;
};

// The classes NumPy's own C declarations declare, imported and size-checked in
// the fixed order; `dtype`, `flatiter`, `broadcast`, `ndarray` and `ufunc` may be
// larger than declared without a warning.
inline NumpyTypes& numpy_types() {
    static NumpyTypes t;
    return t;
}

inline void import_numpy_types() {
    NumpyTypes& t = numpy_types();
    t.type = import_type("builtins", "type", sizeof(PyHeapTypeObject));
    t.dtype = import_type("numpy", "dtype", sizeof(PyArray_Descr), SizeCheck::Ignore);
    t.flatiter = import_type("numpy", "flatiter", sizeof(PyArrayIterObject), SizeCheck::Ignore);
    t.broadcast = import_type("numpy", "broadcast", sizeof(PyArrayMultiIterObject), SizeCheck::Ignore);
    t.ndarray = import_type("numpy", "ndarray", sizeof(PyArrayObject), SizeCheck::Ignore);
    t.generic = import_type("numpy", "generic", sizeof(PyObject));
    t.number = import_type("numpy", "number", sizeof(PyObject));
    t.integer = import_type("numpy", "integer", sizeof(PyObject));
    t.signedinteger = import_type("numpy", "signedinteger", sizeof(PyObject));
    t.unsignedinteger = import_type("numpy", "unsignedinteger", sizeof(PyObject));
    t.inexact = import_type("numpy", "inexact", sizeof(PyObject));
    t.floating = import_type("numpy", "floating", sizeof(PyObject));
    t.complexfloating = import_type("numpy", "complexfloating", sizeof(PyObject));
    t.flexible = import_type("numpy", "flexible", sizeof(PyObject));
    t.character = import_type("numpy", "character", sizeof(PyObject));
    t.ufunc = import_type("numpy", "ufunc", sizeof(PyUFuncObject), SizeCheck::Ignore);
}

}  // namespace cvrt
