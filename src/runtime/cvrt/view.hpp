// Typed array views over the buffer protocol.
//
// A `Slice` is the record that C entries pass and return by value between
// modules: the owning view object, the data pointer, and shape, strides (bytes)
// and suboffsets for up to eight dimensions. The view object holds the exporter's
// buffer and an atomic acquisition count at a fixed place in its layout: the
// first acquisition takes one reference to the view object, the last release
// drops it. Acquiring checks the element type (field by field for records, by
// kind, size and offset, never by name), the dimension count and the byte order,
// with the package's ValueError texts. None becomes an empty view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "buffer_format.hpp"
#include "core.hpp"

namespace cvrt {

inline constexpr int kMaxDims = 8;

struct ArrayViewObject;

struct Slice {
    ArrayViewObject* memview;
    char* data;
    Py_ssize_t shape[kMaxDims];
    Py_ssize_t strides[kMaxDims];
    Py_ssize_t suboffsets[kMaxDims];
};

// Element type of a view: a scalar (kind 'f' floating, 'i' signed, 'u' unsigned,
// 'b' bool) or a record of scalar fields.
struct FieldDesc {
    const char* name;
    char kind;
    Py_ssize_t size;
    Py_ssize_t offset;
};

struct TypeDesc {
    const char* name;  // shown in layout errors, e.g. "double", "jd_t", "COE_t"
    char kind;         // 'f', 'i', 'u', 'b', or 'T' for a record
    Py_ssize_t size;
    const FieldDesc* fields = nullptr;  // records only
    int nfields = 0;
};

inline constexpr TypeDesc kDouble{"double", 'f', 8};
inline constexpr TypeDesc kSsize{"Py_ssize_t", 'i', sizeof(Py_ssize_t)};
inline constexpr TypeDesc kInt64{"int64_t", 'i', 8};

// The view object. Its first field after the header is the acquisition count;
// every module of the package compiles this same layout.
struct ArrayViewObject {
    PyObject_HEAD
    int acquisition_count;
    Py_buffer view;
    const TypeDesc* dtype;
    PyObject* weakrefs;
};

namespace detail {

inline void view_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    auto* v = reinterpret_cast<ArrayViewObject*>(self);
    PyObject_GC_UnTrack(self);
    if (v->weakrefs) PyObject_ClearWeakRefs(self);
    if (v->view.obj) PyBuffer_Release(&v->view);
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline int view_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* v = reinterpret_cast<ArrayViewObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(v->view.obj);
    return 0;
}

inline int view_getbuffer(PyObject* self, Py_buffer* out, int flags) {
    auto* v = reinterpret_cast<ArrayViewObject*>(self);
    if ((flags & PyBUF_WRITABLE) && v->view.readonly) {
        PyErr_SetString(PyExc_ValueError, "Cannot create writable memory view from read-only memoryview");
        return -1;
    }
    // A consumer that takes no strides reads one C-contiguous block of `len`
    // bytes from `buf`: hand that out only when the memory is laid out so.
    bool strided = (flags & PyBUF_STRIDES) == PyBUF_STRIDES;
    char need = (flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS ? 'A'
                : (flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS   ? 'F'
                : (flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS   ? 'C'
                : strided                                              ? 0
                                                                       : 'C';
    if (need && !PyBuffer_IsContiguous(&v->view, need)) {
        PyErr_SetString(PyExc_BufferError, "typed view is not contiguous as requested");
        return -1;
    }
    *out = v->view;
    out->obj = Py_NewRef(self);
    out->internal = nullptr;
    if (!(flags & PyBUF_FORMAT)) out->format = nullptr;
    if (!strided) out->strides = nullptr;
    if ((flags & PyBUF_ND) != PyBUF_ND) out->shape = nullptr;
    return 0;
}

inline void view_releasebuffer(PyObject*, Py_buffer*) {}

inline PyObject* view_refuse_pickle(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

inline PyObject* view_shape(PyObject* self, void*) {
    auto* v = reinterpret_cast<ArrayViewObject*>(self);
    PyObject* t = PyTuple_New(v->view.ndim);
    if (!t) return nullptr;
    for (int i = 0; i < v->view.ndim; ++i) {
        PyObject* n = PyLong_FromSsize_t(v->view.shape[i]);
        if (!n) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, i, n);
    }
    return t;
}

inline PyObject* view_ndim(PyObject* self, void*) {
    return PyLong_FromLong(reinterpret_cast<ArrayViewObject*>(self)->view.ndim);
}

inline PyObject* view_base(PyObject* self, void*) {
    PyObject* o = reinterpret_cast<ArrayViewObject*>(self)->view.obj;
    return Py_NewRef(o ? o : Py_None);
}

inline PyObject* view_repr(PyObject* self) {
    auto* v = reinterpret_cast<ArrayViewObject*>(self);
    return PyUnicode_FromFormat("<typed view of '%s' at %p>", v->dtype ? v->dtype->name : "?", self);
}

// Length and items are read through a memoryview of the same buffer, so every
// layout, stride and index form behaves as Python's own memoryview does.
inline Py_ssize_t view_length(PyObject* self) {
    auto* v = reinterpret_cast<ArrayViewObject*>(self);
    if (v->view.ndim == 0) {
        PyErr_SetString(PyExc_TypeError, "0-dim memory has no length");
        return -1;
    }
    return v->view.shape[0];
}

inline PyObject* view_subscript(PyObject* self, PyObject* key) {
    PyObject* mv = PyMemoryView_FromObject(self);
    if (!mv) return nullptr;
    PyObject* r = PyObject_GetItem(mv, key);
    Py_DECREF(mv);
    return r;
}

inline PyObject* view_item(PyObject* self, Py_ssize_t i) {
    PyObject* mv = PyMemoryView_FromObject(self);
    if (!mv) return nullptr;
    PyObject* r = PySequence_GetItem(mv, i);
    Py_DECREF(mv);
    return r;
}

inline PyTypeObject* create_view_type() {
    static PyMethodDef methods[] = {{"__reduce__", view_refuse_pickle, METH_NOARGS, nullptr},
                                    {"__reduce_ex__", view_refuse_pickle, METH_O, nullptr},
                                    {"__setstate__", view_refuse_pickle, METH_O, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
    static PyGetSetDef getset[] = {{"shape", view_shape, nullptr, nullptr, nullptr},
                                   {"ndim", view_ndim, nullptr, nullptr, nullptr},
                                   {"base", view_base, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMemberDef members[] = {
        {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(ArrayViewObject, weakrefs), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
                                  {Py_tp_traverse, reinterpret_cast<void*>(view_traverse)},
                                  {Py_tp_repr, reinterpret_cast<void*>(view_repr)},
                                  {Py_tp_methods, methods},
                                  {Py_tp_getset, getset},
                                  {Py_tp_members, members},
                                  {Py_mp_length, reinterpret_cast<void*>(view_length)},
                                  {Py_mp_subscript, reinterpret_cast<void*>(view_subscript)},
                                  {Py_sq_length, reinterpret_cast<void*>(view_length)},
                                  {Py_sq_item, reinterpret_cast<void*>(view_item)},
                                  {Py_bf_getbuffer, reinterpret_cast<void*>(view_getbuffer)},
                                  {Py_bf_releasebuffer, reinterpret_cast<void*>(view_releasebuffer)},
                                  {0, nullptr}};
    static PyType_Spec spec = {CVRT_REGISTRY ".array_view", sizeof(ArrayViewObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,  // made by get_view only
                               slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

[[noreturn]] inline void dtype_mismatch(const TypeDesc& want, const char* expected, const char* got, const char* field,
                                        std::source_location loc) {
    // Type names are quoted; "end" (no further field) is not a name.
    const char* q = std::strcmp(expected, "end") == 0 ? "" : "'";
    if (field)
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s in '%s.%s'", q, expected, q,
                     got, want.name, field);
    else
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", q, expected, q, got);
    raise_here(loc);
}

inline bool leaf_matches(const Leaf& l, char kind, Py_ssize_t size) {
    return l.size == size && (l.kind == kind || (kind == 'b' && l.kind == 'u' && size == 1));
}

inline void check_format(const Py_buffer& buf, const TypeDesc& want, std::source_location loc) {
    // Only the leaves a comparison can reach are listed: each field and one more.
    const size_t reach = want.kind == 'T' ? static_cast<size_t>(want.nfields) + 1 : 2;
    Parsed p = parse_buffer_format(buf.format, reach);
    if (!p.ok) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got unparsable format string '%s'",
                     want.name, buf.format ? buf.format : "");
        raise_here(loc);
    }
    if (p.foreign_order) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype byte order mismatch: expected '%s' in native byte order",
                     want.name);
        raise_here(loc);
    }
    if (want.kind != 'T') {
        if (p.is_struct || p.nleaves != 1) {
            const char* got = p.nleaves == 0 ? "end" : (p.is_struct ? "a struct" : describe_leaf(p.leaves[0]));
            dtype_mismatch(want, want.name, got, nullptr, loc);
        }
        if (!leaf_matches(p.leaves[0], want.kind, want.size))
            dtype_mismatch(want, want.name, describe_leaf(p.leaves[0]), nullptr, loc);
    } else {
        size_t n = static_cast<size_t>(want.nfields);
        for (size_t k = 0; k < n; ++k) {
            const FieldDesc& f = want.fields[k];
            const char* expected = f.kind == 'f'   ? (f.size == 8 ? "double" : "float")
                                   : f.kind == 'u' ? (f.size == 1   ? "unsigned char"
                                                      : f.size == 2 ? "unsigned short"
                                                      : f.size == 4 ? "unsigned int"
                                                                    : "unsigned long long")
                                                   : (f.size == 1   ? "signed char"
                                                      : f.size == 2 ? "short"
                                                      : f.size == 4 ? "int"
                                                                    : "long long");
            if (k >= static_cast<size_t>(p.nleaves)) dtype_mismatch(want, expected, "end", f.name, loc);
            const Leaf& l = p.leaves[k];
            if (!leaf_matches(l, f.kind, f.size)) dtype_mismatch(want, expected, describe_leaf(l), f.name, loc);
            if (l.offset != f.offset) {
                PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch; next field is at offset %zd but %zd expected",
                             l.offset, f.offset);
                raise_here(loc);
            }
        }
        if (static_cast<size_t>(p.nleaves) > n) dtype_mismatch(want, "end", describe_leaf(p.leaves[n]), nullptr, loc);
    }
    if (buf.itemsize != want.size) {
        PyErr_Format(PyExc_ValueError, "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                     buf.itemsize, buf.itemsize > 1 ? "s" : "", want.name, want.size, want.size > 1 ? "s" : "");
        raise_here(loc);
    }
}

}  // namespace detail

// The shared view type, found in the runtime registry or made there.
inline PyTypeObject* array_view_type() {
    static PerInterpreter<PyTypeObject> type;
    return type.get([] { return shared_type("array_view", detail::create_view_type, sizeof(ArrayViewObject)); });
}

// Adds one acquisition of the slice's view object.
inline void acquire(Slice& s) {
    if (s.memview && __atomic_fetch_add(&s.memview->acquisition_count, 1, __ATOMIC_SEQ_CST) == 0)
        Py_INCREF(reinterpret_cast<PyObject*>(s.memview));
}

// Releases one acquisition; the last one drops the view object. Leaves the
// slice empty.
inline void release(Slice& s) {
    if (s.memview) {
        if (__atomic_fetch_sub(&s.memview->acquisition_count, 1, __ATOMIC_SEQ_CST) == 1)
            Py_DECREF(reinterpret_cast<PyObject*>(s.memview));
    }
    s.memview = nullptr;
    s.data = nullptr;
}

// Visits the view object of a slice for the collector, when the slice is its only
// acquisition: the view object holds one reference for all its acquisitions, so
// a shared one is never claimed twice (it then stays out of cycle detection).
inline int visit_slice(const Slice& s, visitproc visit, void* arg) {
    if (s.memview && __atomic_load_n(&s.memview->acquisition_count, __ATOMIC_SEQ_CST) == 1)
        return visit(reinterpret_cast<PyObject*>(s.memview), arg);
    return 0;
}

inline Slice empty_slice() {
    Slice s;
    std::memset(&s, 0, sizeof(s));
    for (int i = 0; i < kMaxDims; ++i) s.suboffsets[i] = -1;
    return s;
}

// Acquires a typed view of `obj`: `ndim` dimensions of element type `dtype`, any
// strides, writable unless `readonly`. None gives an empty view.
inline Slice get_view(PyObject* obj, const TypeDesc& dtype, int ndim, bool readonly = false,
                      std::source_location loc = std::source_location::current()) {
    Slice s = empty_slice();
    if (!obj) raise_here(loc);  // the failed call that gave NULL set the exception
    if (obj == Py_None) return s;
    PyTypeObject* vt = array_view_type();
    auto* v = PyObject_GC_New(ArrayViewObject, vt);
    if (!v) raise_here(loc);
    v->acquisition_count = 0;
    v->dtype = &dtype;
    v->weakrefs = nullptr;
    std::memset(&v->view, 0, sizeof(v->view));
    Ref holder(reinterpret_cast<PyObject*>(v), loc);
    PyObject_GC_Track(holder.get());
    int flags = PyBUF_STRIDES | PyBUF_FORMAT | (readonly ? 0 : PyBUF_WRITABLE);
    if (PyObject_GetBuffer(obj, &v->view, flags) < 0) {
        v->view.obj = nullptr;
        raise_here(loc);
    }
    if (v->view.ndim != ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim,
                     v->view.ndim);
        raise_here(loc);
    }
    detail::check_format(v->view, dtype, loc);
    if (v->view.suboffsets) {
        for (int i = 0; i < ndim; ++i)
            if (v->view.suboffsets[i] >= 0)
                raise(PyExc_ValueError, "Buffer with indirect dimensions is not supported", loc);
    }
    s.memview = v;
    s.data = static_cast<char*>(v->view.buf);
    Py_ssize_t stride = v->view.itemsize;
    for (int i = ndim - 1; i >= 0; --i) {
        s.shape[i] = v->view.shape ? v->view.shape[i] : 0;
        s.strides[i] = v->view.strides ? v->view.strides[i] : stride;
        stride *= s.shape[i];
    }
    acquire(s);
    return s;
}

// Strided reads, the one spelling: element i (row i, column j) of a slice, or
// element i of memory whose elements lie `stride` bytes apart (a NumPy array
// read through its own bytes and strides). At any alignment: NumPy lets a
// caller's buffer be unaligned, where a reference bound by `at` would be
// undefined behaviour. `at` is for writing into arrays made here.
template <class T>
inline T load(const char* data, Py_ssize_t stride, Py_ssize_t i) {
    T value;
    std::memcpy(&value, data + i * stride, sizeof(T));
    return value;
}
template <class T>
inline T load(const Slice& s, Py_ssize_t i) {
    return load<T>(s.data, s.strides[0], i);
}
template <class T>
inline T load(const Slice& s, Py_ssize_t i, Py_ssize_t j) {
    return load<T>(s.data + i * s.strides[0], s.strides[1], j);
}

// Owning holder of one acquisition of a slice.
class View {
public:
    View() : s_(empty_slice()) {}
    explicit View(const Slice& s) : s_(s) {}  // takes over the caller's acquisition
    View(PyObject* obj, const TypeDesc& dtype, int ndim, bool readonly = false,
         std::source_location loc = std::source_location::current())
        : s_(get_view(obj, dtype, ndim, readonly, loc)) {}
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    View(View&& o) noexcept : s_(o.s_) {
        o.s_.memview = nullptr;
        o.s_.data = nullptr;
    }
    View& operator=(View&& o) noexcept {
        if (this != &o) {
            release(s_);
            s_ = o.s_;
            o.s_.memview = nullptr;
            o.s_.data = nullptr;
        }
        return *this;
    }
    ~View() { release(s_); }

    const Slice& slice() const { return s_; }
    Slice& slice() { return s_; }
    // Hands the acquisition to the caller.
    Slice take() {
        Slice s = s_;
        s_.memview = nullptr;
        s_.data = nullptr;
        return s;
    }
    bool empty() const { return s_.memview == nullptr; }
    Py_ssize_t shape(int i) const { return s_.shape[i]; }
    Py_ssize_t stride(int i) const { return s_.strides[i]; }
    char* data() const { return s_.data; }
    // The view object (new reference), e.g. for numpy.asarray.
    Ref object() const {
        if (!s_.memview) return Ref::borrow(Py_None);
        return Ref::borrow(reinterpret_cast<PyObject*>(s_.memview));
    }

    template <class T>
    T& at(Py_ssize_t i) const {
        return *reinterpret_cast<T*>(s_.data + i * s_.strides[0]);
    }
    template <class T>
    T& at(Py_ssize_t i, Py_ssize_t j) const {
        return *reinterpret_cast<T*>(s_.data + i * s_.strides[0] + j * s_.strides[1]);
    }
    template <class T>
    T load(Py_ssize_t i) const {
        return cvrt::load<T>(s_, i);
    }
    template <class T>
    T load(Py_ssize_t i, Py_ssize_t j) const {
        return cvrt::load<T>(s_, i, j);
    }

private:
    Slice s_;
};

// A local copy of a view field with an acquisition of its own: its data stay
// alive and its shape stays what it was while Python code run later (a hook, a
// replaced global, another thread) replaces or releases the field.
inline View hold(const Slice& field) {
    Slice s = field;
    acquire(s);
    return View(s);
}

// A View result of a function that signals failure with an empty view and the
// exception set: raises at the caller's line.
inline View chk(View v, std::source_location loc = std::source_location::current()) {
    if (v.empty() && PyErr_Occurred()) raise_here(loc);
    return v;
}

template <class T>
inline T& at(const Slice& s, Py_ssize_t i) {
    return *reinterpret_cast<T*>(s.data + i * s.strides[0]);
}
template <class T>
inline T& at(const Slice& s, Py_ssize_t i, Py_ssize_t j) {
    return *reinterpret_cast<T*>(s.data + i * s.strides[0] + j * s.strides[1]);
}

}  // namespace cvrt
