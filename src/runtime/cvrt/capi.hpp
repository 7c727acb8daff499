// Binding between modules at load time: C entries published in `__pyx_capi__`
// (capsules named by their C signature text), classes imported by module path and
// name with an instance-size check, and C method tables (`__pyx_vtable__`).
#pragma once

#include "core.hpp"

namespace cvrt {

// ---------------------------------------------------------------------------
// Publication of C entries.

inline PyObject* capi_dict(PyObject* module) {
    PyObject* d = PyObject_GetAttrString(module, "__pyx_capi__");
    if (d) return d;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    d = PyDict_New();
    if (d && PyObject_SetAttrString(module, "__pyx_capi__", d) < 0) Py_CLEAR(d);
    return d;
}

inline void publish_pointer(PyObject* module, const char* name, void* p, const char* sig,
                            std::source_location loc = std::source_location::current()) {
    Ref d(capi_dict(module), loc);
    Ref cap(PyCapsule_New(p, sig, nullptr), loc);
    chk(PyDict_SetItemString(d, name, cap), loc);
}

// Publishes a C function under `name`; `sig` is its signature text.
template <class F>
inline void publish_function(PyObject* module, const char* name, F* fn, const char* sig,
                             std::source_location loc = std::source_location::current()) {
    publish_pointer(module, name, reinterpret_cast<void*>(fn), sig, loc);
}

// Publishes a C variable: the capsule holds the variable's address.
template <class T>
inline void publish_variable(PyObject* module, const char* name, T* var, const char* sig,
                             std::source_location loc = std::source_location::current()) {
    publish_pointer(module, name, reinterpret_cast<void*>(var), sig, loc);
}

// ---------------------------------------------------------------------------
// Binding of C entries of another module.

inline void* bind_pointer(const char* module_path, const char* name, const char* sig, const char* kind,
                          std::source_location loc) {
    Ref mod(PyImport_ImportModule(module_path), loc);
    Ref d(PyObject_GetAttrString(mod, "__pyx_capi__"), loc);
    PyObject* cap = PyDict_Check(d.get()) ? PyDict_GetItemString(d, name) : nullptr;
    if (!cap) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", module_path, kind, name);
        raise_here(loc);
    }
    if (!PyCapsule_IsValid(cap, sig)) {
        const char* got = PyCapsule_CheckExact(cap) ? PyCapsule_GetName(cap) : nullptr;
        PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)", kind,
                     module_path, name, sig, got ? got : "(null)");
        raise_here(loc);
    }
    return PyCapsule_GetPointer(cap, sig);
}

template <class F>
inline void bind_function(const char* module_path, const char* name, F*& fn, const char* sig,
                          std::source_location loc = std::source_location::current()) {
    fn = reinterpret_cast<F*>(bind_pointer(module_path, name, sig, "function", loc));
}

template <class T>
inline void bind_variable(const char* module_path, const char* name, T*& var, const char* sig,
                          std::source_location loc = std::source_location::current()) {
    var = reinterpret_cast<T*>(bind_pointer(module_path, name, sig, "variable", loc));
}

// ---------------------------------------------------------------------------
// Classes of other modules.

enum class SizeCheck {
    Warn,    // smaller fails, larger warns
    Ignore,  // smaller fails, larger accepted silently
};

// Imports `module_path.class_name`, checks it is a type and that its instances are
// at least `size` bytes; returns a new reference.
inline PyTypeObject* import_type(const char* module_path, const char* class_name, size_t size,
                                 SizeCheck check = SizeCheck::Warn,
                                 std::source_location loc = std::source_location::current()) {
    Ref mod(PyImport_ImportModule(module_path), loc);
    Ref obj(PyObject_GetAttrString(mod, class_name), loc);
    if (!PyType_Check(obj.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_path, class_name);
        raise_here(loc);
    }
    auto* type = reinterpret_cast<PyTypeObject*>(obj.get());
    Py_ssize_t basicsize = type->tp_basicsize;
    if (static_cast<size_t>(basicsize) < size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                     "header, got %zd from PyObject",
                     module_path, class_name, static_cast<Py_ssize_t>(size), basicsize);
        raise_here(loc);
    }
    if (check == SizeCheck::Warn && static_cast<size_t>(basicsize) > size) {
        chk(PyErr_WarnFormat(nullptr, 0,
                             "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd "
                             "from C header, got %zd from PyObject",
                             module_path, class_name, static_cast<Py_ssize_t>(size), basicsize),
            loc);
    }
    return reinterpret_cast<PyTypeObject*>(obj.release());
}

// ---------------------------------------------------------------------------
// C method tables: an unnamed capsule in the class dictionary.

// Written into the class dictionary itself, so that immutable classes publish too.
inline void publish_vtable(PyTypeObject* type, void* vtable,
                           std::source_location loc = std::source_location::current()) {
    Ref cap(PyCapsule_New(vtable, nullptr, nullptr), loc);
    chk(PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", cap), loc);
    PyType_Modified(type);
}

inline void* fetch_vtable(PyTypeObject* type, std::source_location loc = std::source_location::current()) {
    Ref dict(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__dict__"), loc);
    Ref key(PyUnicode_FromString("__pyx_vtable__"), loc);
    Ref cap(PyObject_GetItem(dict, key), loc);  // KeyError when missing
    void* p = PyCapsule_GetPointer(cap, nullptr);  // ValueError when not an unnamed capsule
    if (!p) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
        raise_here(loc);
    }
    return p;
}

// A derived class starts from a copy of its base's table and then overrides
// slots: `VT` is the derived table, whose leading part is the base's.
template <class Base, class VT = Base>
inline VT inherit_vtable(PyTypeObject* base, std::source_location loc = std::source_location::current()) {
    VT table{};
    static_cast<Base&>(table) = *static_cast<Base*>(fetch_vtable(base, loc));
    return table;
}

}  // namespace cvrt
