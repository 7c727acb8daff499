// Functions of two numbers that take a number or a one-dimensional array for
// either: a module declares each by its signature line and text (a `Def`) and
// the kernels that compute it (a `ScalarOrArray` row), and
// `def_scalar_or_array` makes it a function of the shared type.
//
//   constexpr cvrt::Def kEcaFromMea{.sig = "eca_from_mea(mea: ..., ecc: ...) -> ...", .doc = ...};
//   constexpr cvrt::ScalarOrArray kEcaFromMeaKernels{.kernel = c_eca_from_mea};
//   cvrt::def_scalar_or_array<kEcaFromMea, kEcaFromMeaKernels>(m);
//
// Two real numbers (numbers.Real, through the module's `numbers` global) give a
// float. Otherwise the result is a new float64 array (numpy.zeros_like of the
// array argument, through the module's `numpy` global, which a buffer exporter
// reaches only once it passes the view check), one element per element of the
// array, and:
//   - with assertions on, each array argument must have `ndim` 1 and two array
//     arguments the same length (AssertionError);
//   - an array of exactly NumPy's class, float64, native and aligned is read in
//     place, and then runs `kernel_locked`; anything else is read element by
//     element through indexing and float(), and runs `kernel`.
// A kernel reports failure by returning -1.0 with an exception set.
// A paired row may give a `block` kernel instead, which computes many values
// per call (vectorised maths): then every value, of two numbers or of any
// element however it was read, comes from it, so that a value never depends on
// the path, its place in the array or the array's length and stride.
//
// The line has two parameters, x and y. A required y is paired element by
// element with x (a number or an array); a y with a default is one number for
// the whole call, its default the line's default text (`GM = EARTH_GM`),
// evaluated when the function is made.
#pragma once

#include "arrays.hpp"
#include "function.hpp"
#include "module.hpp"
#include "numpy.hpp"

namespace cvrt {

using Kernel2 = double (*)(double, double);
// out[i] from (x[i], y[i]) for 0 <= i < n, contiguous; sets no exception, and
// each value depends on its own pair alone.
using Block2 = void (*)(const double* x, const double* y, double* out, Py_ssize_t n);

// The kernels of one function.
struct ScalarOrArray {
    Kernel2 kernel;                      // as published, with the -1.0 convention
    Kernel2 kernel_locked = nullptr;     // the same values for in-place loops (default: kernel)
    Block2 block = nullptr;              // paired only: replaces both kernels when given

    constexpr Kernel2 in_place_kernel() const { return kernel_locked ? kernel_locked : kernel; }
};

namespace scalar_array {

// Python's `obj[i]` converted to a double.
inline double item_as_double(PyObject* obj, PyObject* index) {
    Ref item(PyObject_GetItem(obj, index));
    return as_double(item);
}

inline double item_as_double(PyObject* obj, Py_ssize_t i) { return item_as_double(obj, py_int(i).get()); }

inline Ref item(PyObject* obj, Py_ssize_t i) {
    Ref index = py_int(i);
    return Ref(PyObject_GetItem(obj, index));
}

inline bool equal(PyObject* a, PyObject* b) { return chk(PyObject_RichCompareBool(a, b, Py_EQ)) == 1; }

// Whether `x` is a real number: `numbers.Real` of the module's `numbers`
// global; a float or an int (or an instance of a subclass of either) always is,
// and is answered without the lookup.
inline bool is_real(PyObject* x) {
    if (PyFloat_Check(x) || PyLong_Check(x)) return true;
    Ref numbers = module_global(this_module(), "numbers");
    Ref real = getattr(numbers, "Real");
    return chk(PyObject_IsInstance(x, real)) == 1;
}

// `obj.shape[k]`
inline Ref shape_item(PyObject* obj, Py_ssize_t k) {
    Ref shape = getattr(obj, "shape");
    return item(shape, k);
}

// The length `obj` declares: the first entry of its `shape`, or else its len();
// -1 when it declares none (its indexing alone then bounds the reads). Any
// indexable object serves as the second argument once assertions are off.
inline Py_ssize_t declared_length(PyObject* obj) {
    PyObject* shape = PyObject_GetAttrString(obj, "shape");
    if (shape) {
        Ref owned(shape);
        return as_ssize(item(shape, 0));
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_here();
    PyErr_Clear();
    Py_ssize_t len = PyObject_Size(obj);
    if (len < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_here();
        PyErr_Clear();
        return -1;
    }
    return len;
}

// A float64 array of exactly NumPy's own class, in native byte order and
// aligned: its elements can be read in place, giving what indexing and float()
// would give. Anything else is read through the interpreter.
struct Doubles {
    const char* data = nullptr;
    Py_ssize_t shape[2] = {0, 0};
    Py_ssize_t strides[2] = {0, 0};

    explicit operator bool() const { return data != nullptr; }
    double operator[](Py_ssize_t i) const { return load<double>(data, strides[0], i); }
    double at(Py_ssize_t i, Py_ssize_t j) const { return load<double>(data + i * strides[0], strides[1], j); }
};

// `ndim` is 1 or 2.
inline Doubles in_place_doubles(PyObject* obj, int ndim = 1) {
    Doubles d;
    if (!PyArray_CheckExact(obj)) return d;
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(a) != ndim || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(a) || !PyArray_ISALIGNED(a))
        return d;
    for (int k = 0; k < ndim; ++k) {
        d.shape[k] = PyArray_DIM(a, k);
        d.strides[k] = PyArray_STRIDE(a, k);
    }
    d.data = PyArray_BYTES(a);
    if (!d.data) d.data = "";  // a zero-size array may have no storage
    return d;
}

// Scalars whose conversion to float has no side effect and always gives the same
// value, so that converting once stands for converting at every element.
inline bool pure_scalar(PyObject* o) {
    if (PyFloat_Check(o) || PyLong_CheckExact(o) || PyBool_Check(o)) return true;
    return (PyArray_IsScalar(o, Floating) || PyArray_IsScalar(o, Integer)) &&
           !(Py_TYPE(o)->tp_flags & Py_TPFLAGS_HEAPTYPE);
}

struct Scalar {
    double value;
    double operator[](Py_ssize_t) const { return value; }
};

template <class X, class Y>
void fill_in_place(Kernel2 kernel, const X& x, const Y& y, const View& out, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        double value = kernel(x[i], y[i]);
        if (PyErr_Occurred()) raise_here();
        out.at<double>(i) = value;
    }
}

// Converts pairs (x[i] then y[i], in order) a block at a time into contiguous
// buffers for `block` and stores its values; x and y are anything indexable
// by position that gives doubles.
inline constexpr Py_ssize_t kBlockLength = 256;

template <class X, class Y>
void fill_blocks(Block2 block, const X& x, const Y& y, const View& out, Py_ssize_t n) {
    double bx[kBlockLength], by[kBlockLength], bo[kBlockLength];
    for (Py_ssize_t start = 0; start < n; start += kBlockLength) {
        const Py_ssize_t len = n - start < kBlockLength ? n - start : kBlockLength;
        for (Py_ssize_t k = 0; k < len; ++k) {
            bx[k] = x[start + k];
            by[k] = y[start + k];
        }
        block(bx, by, bo, len);
        for (Py_ssize_t k = 0; k < len; ++k) out.at<double>(start + k) = bo[k];
    }
    if (PyErr_Occurred()) raise_here();
}

// Elements read through indexing and float(); `scalar` converts the one object
// anew at every element.
struct Indexed {
    PyObject* obj;
    bool scalar = false;
    double operator[](Py_ssize_t i) const { return scalar ? as_double(obj) : item_as_double(obj, i); }
};

inline Ref scalar_result(Kernel2 kernel, double x, double y) {
    double value = kernel(x, y);
    if (value == -1.0) chk_pending();
    return py_float(value);
}

// numpy.zeros_like(shaping) as a one-dimensional double view. A buffer exporter
// other than a NumPy array (or bytes, which NumPy does not read as a buffer) is
// first taken as that same view: NumPy trusts the exporter's format and item
// size, and crashes on some that disagree, while the view check refuses them.
// For exporters that agree, the check refuses exactly what the view of NumPy's
// result would.
inline NewArray result_like(PyObject* shaping) {
    if (!PyArray_Check(shaping) && !PyBytes_Check(shaping) && PyObject_CheckBuffer(shaping))
        View checked(shaping, kDouble, 1, true);
    return zeros_like(shaping, kDouble, 1);
}

// Paired: x and y each a number or an array.
template <const Def& D, const ScalarOrArray& K>
Ref paired(Args& a) {
    constexpr const Shape& S = shape_of<D>;
    PyObject *x = a[0], *e = a[1];
    const bool x_real = is_real(x);
    const bool e_real = is_real(e);
    if (x_real && e_real) {
        if constexpr (K.block != nullptr) {
            const double xv = as_double(x), ev = as_double(e);
            double value;
            K.block(&xv, &ev, &value, 1);
            return py_float(value);
        }
        return scalar_result(K.kernel, as_double(x), as_double(e));
    }
    enum class Form { ArrayScalar, ScalarArray, TwoArrays };
    const Form form = e_real ? Form::ArrayScalar : x_real ? Form::ScalarArray : Form::TwoArrays;
    Ref one = py_int(1);
    if (assertions_enabled()) {
        if (form == Form::ArrayScalar) {
            assert_that(equal(getattr(x, "ndim"), one));
        } else if (form == Form::ScalarArray) {
            assert_that(equal(getattr(e, "ndim"), one));
        } else {
            Ref xn = getattr(x, "ndim");
            Ref en = getattr(e, "ndim");
            assert_that(equal(xn, en) && equal(en, one));
            assert_that(equal(shape_item(x, 0), shape_item(e, 0)));
        }
    }
    NewArray out = result_like(form == Form::ScalarArray ? e : x);
    const Py_ssize_t n = out.view.shape(0);
    if (form == Form::TwoArrays && !assertions_enabled()) {
        // Unchecked lengths must not let the loop run past the second array.
        Py_ssize_t ne = declared_length(e);
        if (ne >= 0 && ne < n) {
            PyErr_Format(PyExc_ValueError, "%s(): %s has %zd elements, fewer than the %zd of %s", S.funcname,
                         S.names[1], ne, n, S.names[0]);
            raise_here();
        }
    }

    const Doubles xd = form != Form::ScalarArray ? in_place_doubles(x) : Doubles{};
    const Doubles ed = form != Form::ArrayScalar ? in_place_doubles(e) : Doubles{};
    bool in_place = false;
    if (form == Form::ArrayScalar)
        in_place = xd && xd.shape[0] >= n && pure_scalar(e);
    else if (form == Form::ScalarArray)
        in_place = ed && ed.shape[0] >= n && pure_scalar(x);
    else
        in_place = xd && ed && xd.shape[0] >= n && ed.shape[0] >= n;

    if constexpr (K.block != nullptr) {
        const Indexed xi{x, form == Form::ScalarArray}, ei{e, form == Form::ArrayScalar};
        if (!in_place)
            fill_blocks(K.block, xi, ei, out.view, n);
        else if (form == Form::ArrayScalar)
            fill_blocks(K.block, xd, Scalar{as_double(e)}, out.view, n);
        else if (form == Form::ScalarArray)
            fill_blocks(K.block, Scalar{as_double(x)}, ed, out.view, n);
        else
            fill_blocks(K.block, xd, ed, out.view, n);
    } else if (in_place) {
        if (n > 0) {
            constexpr Kernel2 kernel = K.in_place_kernel();
            if (form == Form::ArrayScalar)
                fill_in_place(kernel, xd, Scalar{as_double(e)}, out.view, n);
            else if (form == Form::ScalarArray)
                fill_in_place(kernel, Scalar{as_double(x)}, ed, out.view, n);
            else
                fill_in_place(kernel, xd, ed, out.view, n);
        }
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref index = py_int(i);
            double xv = form == Form::ScalarArray ? as_double(x) : item_as_double(x, index);
            double ev = form == Form::ArrayScalar ? as_double(e) : item_as_double(e, index);
            double value = K.kernel(xv, ev);
            if (value == -1.0) chk_pending();
            out.view.at<double>(i) = value;
        }
    }
    return asarray(out.view);
}

// Parameter: x a number or an array, y one number for all of x.
template <const Def& D, const ScalarOrArray& K>
Ref with_parameter(Args& a) {
    constexpr const Shape& S = shape_of<D>;
    PyObject* x = a[0];
    PyObject* y = a.value(1);
    if (is_real(x)) {
        double xv = as_double(x);
        return scalar_result(K.kernel, xv, as_double(y));
    }
    if (assertions_enabled()) assert_that(equal(getattr(x, "ndim"), py_int(1)));
    NewArray out = result_like(x);
    const Py_ssize_t n = as_ssize(shape_item(x, 0));
    // The count comes from the argument's shape, the storage from zeros_like:
    // an object whose two disagree must not be written past the end.
    if (n > out.view.shape(0)) {
        PyErr_Format(PyExc_ValueError, "%s(): %s reports %zd elements but converts to an array of %zd", S.funcname,
                     S.names[0], n, out.view.shape(0));
        raise_here();
    }
    const Doubles xd = in_place_doubles(x);
    if (xd && xd.shape[0] >= n && pure_scalar(y)) {
        if (n > 0) fill_in_place(K.kernel, xd, Scalar{as_double(y)}, out.view, n);
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            double xv = item_as_double(x, i);
            double value = K.kernel(xv, as_double(y));
            if (value == -1.0) chk_pending();
            out.view.at<double>(i) = value;
        }
    }
    return asarray(out.view);
}

}  // namespace scalar_array

// Makes the function declared by `D`, computed by `K`, in the module namespace.
template <const Def& D, const ScalarOrArray& K>
Ref def_scalar_or_array(PyObject* m) {
    constexpr const Shape& S = shape_of<D>;
    static_assert(!S.self && S.nparams == 2 && S.npos == 2 && !S.star_args && !S.star_kwargs,
                  "a number-or-array function has two parameters, x and y");
    if constexpr (S.nrequired == 2) {
        return def_function<D, scalar_array::paired<D, K>>(m);
    } else {
        static_assert(S.nrequired == 1 && K.block == nullptr, "y with a default is one number: no block kernel");
        return def_function<D, scalar_array::with_parameter<D, K>>(m);
    }
}

}  // namespace cvrt
