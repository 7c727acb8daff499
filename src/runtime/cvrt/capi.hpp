// Binding between modules at load time: C entries published in `__pyx_capi__`
// (capsules named by their C signature text) or, for entries only the package's
// own modules bind, in the runtime registry; classes imported by module path and
// name with an instance-size check, and C method tables (`__pyx_vtable__`).
#pragma once

#include <string>
#include <vector>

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

namespace detail {

// The pointer in capsule `cap` (borrowed; NULL: none found, unless an error is
// pending) of entry `module_path`.`name`, whose capsule name must be `sig`.
inline void* capsule_pointer(PyObject* cap, const char* module_path, const char* name, const char* sig,
                             const char* kind, std::source_location loc) {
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

}  // namespace detail

inline void* bind_pointer(const char* module_path, const char* name, const char* sig, const char* kind,
                          std::source_location loc) {
    Ref mod(PyImport_ImportModule(module_path), loc);
    Ref d(PyObject_GetAttrString(mod, "__pyx_capi__"), loc);
    Ref cap = Ref::borrow(PyDict_Check(d.get()) ? PyDict_GetItemString(d, name) : nullptr);
    return detail::capsule_pointer(cap, module_path, name, sig, kind, loc);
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
// Private C entries: a C function that other modules of the package bind but
// that the publishing module's namespace does not show (no `__pyx_capi__`
// there). The capsules, named by signature text as in `__pyx_capi__`, live in
// the dict `private_capi` of the runtime registry module, keyed
// "<module path>.<entry>". The registry sits in sys.modules, which each
// interpreter has of its own; a module withdraws its entries when its load
// fails (`withdraw_private_entries`, called by the start-up).

inline constexpr const char* kPrivateCapi = "private_capi";

// The registry's dict of private entries (a new reference), made when missing;
// NULL without an error when `create` is false and there is none.
inline Ref private_capi(bool create, std::source_location loc) {
    Ref reg = registry_module(create, loc);
    if (!reg) return Ref();
    PyObject* d = PyObject_GetAttrString(reg, kPrivateCapi);
    if (d || !PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref(d, loc);
    PyErr_Clear();
    if (!create) return Ref();
    Ref made(PyDict_New(), loc);
    chk(PyObject_SetAttrString(reg, kPrivateCapi, made), loc);
    return made;
}

// The keys this module published (each module has its own copy of the runtime).
inline std::vector<std::string>& private_entries() {
    static std::vector<std::string> keys;
    return keys;
}

inline std::string private_key(const char* module_path, const char* name) {
    return std::string(module_path) + "." + name;
}

// Publishes the C function `fn` of this module under `name`; `sig` is its
// signature text. From the `publish` hook.
template <class F>
inline void publish_private_function(PyObject*, const char* name, F* fn, const char* sig,
                                     std::source_location loc = std::source_location::current()) {
    Ref d = private_capi(true, loc);
    if (!PyDict_Check(d.get())) {
        PyErr_Format(PyExc_TypeError, "%s.%s is not a dict", kRuntimeRegistry, kPrivateCapi);
        raise_here(loc);
    }
    Ref cap(PyCapsule_New(reinterpret_cast<void*>(fn), sig, nullptr), loc);
    std::string key = private_key(module_path(), name);
    private_entries().push_back(key);
    chk(PyDict_SetItemString(d, key.c_str(), cap), loc);
}

// Binds the private C function `name` of module `module_path`, which is
// imported first (so that it publishes): a missing entry and another signature
// fail as `bind_function` does, with the same texts.
template <class F>
inline void bind_private_function(const char* module_path, const char* name, F*& fn, const char* sig,
                                  std::source_location loc = std::source_location::current()) {
    Ref mod(PyImport_ImportModule(module_path), loc);
    Ref d = private_capi(false, loc);
    const std::string key = private_key(module_path, name);
    Ref cap = Ref::borrow(d && PyDict_Check(d.get()) ? PyDict_GetItemString(d, key.c_str()) : nullptr);
    fn = reinterpret_cast<F*>(detail::capsule_pointer(cap, module_path, name, sig, "function", loc));
}

// Removes this module's private entries from the registry, keeping the error
// pending: a failed load leaves none behind. Never raises.
inline void withdraw_private_entries() noexcept {
    if (private_entries().empty()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        Ref d = private_capi(false, std::source_location::current());
        for (const std::string& key : private_entries()) {
            if (!d || !PyDict_Check(d.get()) || PyDict_DelItemString(d, key.c_str()) < 0) PyErr_Clear();
        }
    } catch (...) {}
    PyErr_Clear();
    private_entries().clear();
    PyErr_Restore(type, value, tb);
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
