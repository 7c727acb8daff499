// Epoch-indexed collections (the ephemerides, the element-set collection): the
// subscript that sends a key, by its kind, to the class's indexing hooks, the
// collection as its own iterator with one shared cursor, and consecutive pairs.
//
// A class describes what sets it apart in one `Series` (where its epochs, size
// and cursor live, how a window bound becomes a time, which keys it refuses)
// and takes its slots and method bodies from here:
//
//   constexpr cvrt::Series kSeries{.name = "ELSET", .size = size, ...};
//   {Py_mp_subscript, reinterpret_cast<void*>(cvrt::series::mp_subscript<kSeries>)}, ...
//   cvrt::series::make_pairwise(kSeries);   // when the module body runs
//
// The hooks are looked up on the instance at every call, so subclasses override
// them in Python: `_getitem_integral(item)` (an integer), `_getitem_integral_slice(item)`
// (a slice with an integer start, stop or step) and `_getitem_selection(selection)`
// (a boolean mask or an array of positions; also a window of epochs, as a mask).
// Everything here may run Python (hooks, properties, `numpy` through the
// module's global): `self` and the key are the caller's, held for the call.
#pragma once

#include <source_location>
#include <string>
#include <utility>

#include "arrays.hpp"
#include "classes.hpp"
#include "core.hpp"
#include "function.hpp"
#include "module.hpp"

namespace cvrt {

struct Series {
    // Traceback entries of the slots (after the module path).
    const char *getitem_entry, *iter_entry, *next_entry;
    // The generator function of `pairwise()`: its qualified name, and where the
    // module keeps it once made (`series::make_pairwise`).
    const char* pairwise_name;
    PyObject** pairwise;
    // Ints and bools are integers at once; with `quick_integral`, floats, texts
    // and slices are refused without asking `numbers.Integral`.
    bool quick_integral;
    Ref (*size)(PyObject* self);         // the count that bounds windows and the cursor
    Ref (*epoch)(PyObject* self);        // the epochs a window is compared with (their `int64`)
    Ref (*time)(PyObject* bound);        // a window bound as a time (its `int64` is read)
    // The TypeError of a zero-dimensional boolean key (a format taking the key's
    // type name, %.200s); when given, a zero-dimensional integer key is a
    // position (`_getitem_integral`). NULL: such keys are selections.
    const char* single_boolean = nullptr;
    // The cursor: set to 0; read with the size, in the class's own order, as
    // {cursor, size}; moved on by one, giving the position of the next item.
    void (*rewind)(PyObject* self);
    std::pair<Ref, Ref> (*cursor)(PyObject* self);
    Ref (*advance)(PyObject* self, PyObject* cursor);
    // Where the series is declared: failures inside the runtime name this line.
    std::source_location where = std::source_location::current();
};

namespace series {

namespace detail {

struct Names {
    PyObject *integral, *integral_slice, *selection, *int64;
};

// The hook names, interned once (each module has its own copy of the runtime).
inline const Names& names() {
    static Names n{};
    if (!n.int64) {
        n.integral = chk(PyUnicode_InternFromString("_getitem_integral"));
        n.integral_slice = chk(PyUnicode_InternFromString("_getitem_integral_slice"));
        n.selection = chk(PyUnicode_InternFromString("_getitem_selection"));
        n.int64 = chk(PyUnicode_InternFromString("int64"));
    }
    return n;
}

}  // namespace detail

// An instance of `numbers.Integral` of the module's `numbers` global (see
// `Series::quick_integral`).
inline bool is_integral(PyObject* obj, bool quick) {
    if (PyLong_Check(obj)) return true;  // int and bool
    if (quick && (PyFloat_Check(obj) || PyUnicode_Check(obj) || PySlice_Check(obj))) return false;
    Ref numbers = module_global(this_module(), "numbers");
    Ref integral = getattr(numbers, "Integral");
    return chk(PyObject_IsInstance(obj, integral)) == 1;
}

// A slice whose bounds are not integers: the half-open window [start, stop) of
// epochs, compared on their int64 form, as a mask; the step is not read.
template <const Series& S>
Ref window(PyObject* self, PySliceObject* s) {
    const detail::Names& n = detail::names();
    Ref epoch = S.epoch(self);
    Ref ints(PyObject_GetAttr(epoch, n.int64));
    Ref lower, upper;
    if (s->start != Py_None) lower = Ref(PyObject_GetAttr(S.time(s->start), n.int64));
    if (s->stop != Py_None) upper = Ref(PyObject_GetAttr(S.time(s->stop), n.int64));
    Ref ones = numpy_attr("ones");
    Ref size = S.size(self);
    Ref mask = call_kw(ones, {}, {{"shape", size.get()}, {"dtype", reinterpret_cast<PyObject*>(&PyBool_Type)}});
    if (lower) {
        Ref after(PyObject_RichCompare(ints, lower, Py_GE));
        mask = Ref(PyNumber_And(mask, after));
    }
    if (upper) {
        Ref before(PyObject_RichCompare(ints, upper, Py_LT));
        mask = Ref(PyNumber_And(mask, before));
    }
    return mask;
}

// self[item]: an integer to `_getitem_integral`, a slice with an integer part to
// `_getitem_integral_slice`, any other slice as a window of epochs and anything
// else as `numpy.array(item)` to `_getitem_selection`.
template <const Series& S>
Ref subscript(PyObject* self, PyObject* item) {
    const detail::Names& n = detail::names();
    const bool quick = S.quick_integral;
    if (is_integral(item, quick)) return call_method(self, n.integral, item);
    if (PySlice_Check(item)) {
        auto* s = reinterpret_cast<PySliceObject*>(item);
        if (is_integral(s->start, quick) || is_integral(s->stop, quick) || is_integral(s->step, quick))
            return call_method(self, n.integral_slice, item);
        Ref mask = window<S>(self, s);
        return call_method(self, n.selection, mask);
    }
    Ref selection = call(numpy_attr("array").get(), item);
    if (S.single_boolean && as_ssize(getattr(selection, "ndim")) == 0) {
        // One value: an integer array is a position; one boolean is no mask
        // (NumPy would add an axis with it); other values fail in NumPy's indexing.
        Ref kind = getattr(getattr(selection, "dtype"), "kind");
        if (PyUnicode_CompareWithASCIIString(kind, "i") == 0 || PyUnicode_CompareWithASCIIString(kind, "u") == 0) {
            Ref position(PyNumber_Index(selection));
            return call_method(self, n.integral, position);
        }
        if (PyUnicode_CompareWithASCIIString(kind, "b") == 0) {
            PyErr_Format(PyExc_TypeError, S.single_boolean, Py_TYPE(item)->tp_name);
            raise_here();
        }
    }
    return call_method(self, n.selection, selection);
}

template <const Series& S>
PyObject* mp_subscript(PyObject* self, PyObject* item) {
    return guard(S.getitem_entry, [&] { return subscript<S>(self, item); }, S.where);
}

// self[i] through the sequence protocol: the same subscript with a Python int.
inline PyObject* sq_item(PyObject* self, Py_ssize_t i) {
    PyObject* n = PyLong_FromSsize_t(i);
    if (!n) return nullptr;
    PyObject* r = PyObject_GetItem(self, n);
    Py_DECREF(n);
    return r;
}

// iter(self): the cursor rewound, the collection itself.
template <const Series& S>
Ref iter(PyObject* self) {
    S.rewind(self);
    return Ref::borrow(self);
}

template <const Series& S>
PyObject* tp_iter(PyObject* self) {
    return guard(S.iter_entry, [&] { return iter<S>(self); }, S.where);
}

// The item at the cursor, which moves on before it is fetched; an empty Ref at
// the end (no exception set).
template <const Series& S>
Ref next(PyObject* self) {
    auto [cursor, size] = S.cursor(self);
    if (!chk(PyObject_RichCompareBool(cursor, size, Py_LT))) return Ref();
    Ref position = S.advance(self, cursor);
    return Ref(PyObject_GetItem(self, position));
}

template <const Series& S>
PyObject* tp_iternext(PyObject* self) {
    return guard(S.next_entry, [&] { return next<S>(self); }, S.where);
}

// Makes the generator function of `pairwise()` (once, when the module body runs;
// it lives as long as the process).
inline void make_pairwise(const Series& s) { *s.pairwise = pairwise_generator(s.pairwise_name, s.where).release(); }

// pairwise(): consecutive pairs (item i - 1, item i), each fetched through
// self[i], apart from the cursor (a real generator: see `pairwise_generator`).
template <const Series& S>
Ref pairwise(PyObject* self, Args&) {
    return call(*S.pairwise, self);
}

}  // namespace series
}  // namespace cvrt
