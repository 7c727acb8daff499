// New NumPy arrays for results, made through the module's own `numpy` global
// (read at every call, so that a caller may replace it) and checked before
// anything is written through them: the element type, the dimension count and
// writability by the typed view, the shape against the one asked for. A
// replaced function that returns something else fails cleanly.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

#include "core.hpp"
#include "module.hpp"
#include "view.hpp"

namespace cvrt {

// `numpy.<name>` of the module's `numpy` global.
inline Ref numpy_attr(const char* name, std::source_location loc = std::source_location::current()) {
    Ref numpy = module_global(this_module(), "numpy", loc);
    return getattr(numpy, name, loc);
}

// A new array and a writable typed view of it.
struct NewArray {
    Ref array;
    View view;
};

namespace detail {

inline std::string shape_text(const Py_ssize_t* dims, size_t n) {
    std::string t = "(";
    char number[32];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(number, sizeof number, "%s%zd", i ? ", " : "", dims[i]);
        t += number;
    }
    return t + (n == 1 ? ",)" : ")");
}

// Views `array` as `ndim` dimensions of `type` and checks its shape is `want`.
inline NewArray checked(const char* what, Ref array, const TypeDesc& type, std::initializer_list<Py_ssize_t> want,
                        std::source_location loc) {
    const int ndim = static_cast<int>(want.size());
    View view(array, type, ndim, false, loc);
    Py_ssize_t got[kMaxDims];
    bool same = true;
    for (int i = 0; i < ndim; ++i) {
        got[i] = view.shape(i);
        same = same && got[i] == want.begin()[i];
    }
    if (!same) {
        PyErr_Format(PyExc_ValueError, "numpy.%s gave an array of shape %s, expected %s", what,
                     shape_text(got, want.size()).c_str(), shape_text(want.begin(), want.size()).c_str());
        raise_here(loc);
    }
    return {std::move(array), std::move(view)};
}

inline Ref shape_tuple(std::initializer_list<Py_ssize_t> dims, std::source_location loc) {
    Ref t(PyTuple_New(static_cast<Py_ssize_t>(dims.size())), loc);
    Py_ssize_t i = 0;
    for (Py_ssize_t d : dims) PyTuple_SET_ITEM(t.get(), i++, chk(PyLong_FromSsize_t(d), loc));
    return t;
}

}  // namespace detail

namespace detail {
// numpy.<what>(shape=<shape>, dtype=<dtype>) for `zeros` and `empty`.
inline NewArray made(const char* what, std::initializer_list<Py_ssize_t> shape, const TypeDesc& type, PyObject* dtype,
                     std::source_location loc) {
    Ref fn = numpy_attr(what, loc);
    Ref dt = dtype ? Ref::borrow(dtype) : numpy_attr("double", loc);
    Ref shp = shape_tuple(shape, loc);
    Ref array = call_kw(fn, {}, {{"shape", shp}, {"dtype", dt}}, loc);
    return checked(what, std::move(array), type, shape, loc);
}
}  // namespace detail

// numpy.zeros(shape=<shape>, dtype=<dtype>), by default of float64.
inline NewArray zeros(std::initializer_list<Py_ssize_t> shape, const TypeDesc& type = kDouble,
                      PyObject* dtype = nullptr, std::source_location loc = std::source_location::current()) {
    return detail::made("zeros", shape, type, dtype, loc);
}

// numpy.empty(shape=<shape>, dtype=<dtype>): for results written in full before
// anyone reads them (no pass that clears the memory first).
inline NewArray empty(std::initializer_list<Py_ssize_t> shape, const TypeDesc& type = kDouble,
                      PyObject* dtype = nullptr, std::source_location loc = std::source_location::current()) {
    return detail::made("empty", shape, type, dtype, loc);
}

// numpy.eye(n, dtype=numpy.double).
inline NewArray eye(Py_ssize_t n, std::source_location loc = std::source_location::current()) {
    Ref fn = numpy_attr("eye", loc);
    Ref dt = numpy_attr("double", loc);
    Ref size(PyLong_FromSsize_t(n), loc);
    Ref array = call_kw(fn, {size.get()}, {{"dtype", dt}}, loc);
    return detail::checked("eye", std::move(array), kDouble, {n, n}, loc);
}

// numpy.zeros_like(like), viewed as `ndim` dimensions of `type`; its length is
// whatever `like` gives, so the caller bounds its writes by the view's shape.
inline NewArray zeros_like(PyObject* like, const TypeDesc& type, int ndim,
                           std::source_location loc = std::source_location::current()) {
    Ref fn = numpy_attr("zeros_like", loc);
    Ref array(PyObject_CallOneArg(fn, like), loc);
    View view(array, type, ndim, false, loc);
    return {std::move(array), std::move(view)};
}

// numpy.asarray(<the view object>): the result array over a view's memory.
inline Ref asarray(const Slice& s, std::source_location loc = std::source_location::current()) {
    Ref fn = numpy_attr("asarray", loc);
    // Read after the lookup (which may run Python) and held for the call: `s`
    // may be a field that the call's Python code replaces.
    Ref obj = Ref::borrow(s.memview ? reinterpret_cast<PyObject*>(s.memview) : Py_None);
    return Ref(PyObject_CallOneArg(fn, obj), loc);
}

inline Ref asarray(const View& v, std::source_location loc = std::source_location::current()) {
    return asarray(v.slice(), loc);
}

}  // namespace cvrt
