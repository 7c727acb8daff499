// Module start-up shared by every extension module of the package: a multi-phase
// definition whose create step makes (or hands back) the one module object of the
// process and whose exec step runs the module's load steps in a fixed order.
//
// A module supplies a `ModuleSpec` and expands CVRT_MODULE(name, spec). Every hook
// may throw `Error`; a failure adds the "init <path>" traceback entry, fails the
// import and leaves no module behind (nor its private C entries in the runtime
// registry, nor the runtime's references to its classes), so a later import
// starts afresh.
#pragma once

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <source_location>
#include <vector>

#include "capi.hpp"
#include "core.hpp"

namespace cvrt {

// What a module declares, by named fields (the hooks it has; the others stay
// empty):
//
//   const cvrt::ModuleSpec kSpec{.path = "corvanthium.mathtools.matrix.matrix",
//                                .doc = "...", .bind = bind, .body = body};
//
// NumPy's C interface is imported when the module is compiled with
// CVRT_NUMPY_C_API (see numpy.hpp). `__test__` is set to an empty dict after the
// body, unless the body set one.
struct ModuleSpec {
    const char* path;                              // full dotted path, e.g. "corvanthium.state.coe"
    const char* doc = nullptr;
    void (*constants)(PyObject* m) = nullptr;      // string and number constants
    void (*publish)(PyObject* m) = nullptr;        // C entries into __pyx_capi__ (or the registry's private ones)
    void (*ready)(PyObject* m) = nullptr;          // the module's own classes
    void (*bind)(PyObject* m) = nullptr;           // classes, C variables and C functions of others
    void (*body)(PyObject* m) = nullptr;           // Python-level body
    // Where the spec is written: a failed load whose failing line lies inside the
    // runtime names this line of the module instead.
    std::source_location where = std::source_location::current();

    // The last component of the path, e.g. "coe".
    const char* name() const {
        const char* dot = std::strrchr(path, '.');
        return dot ? dot + 1 : path;
    }
};

// State of the one module of this shared library.
inline PyObject*& this_module() {
    static PyObject* m = nullptr;
    return m;
}

inline const ModuleSpec*& this_spec() {
    static const ModuleSpec* s = nullptr;
    return s;
}

// The classes this module made (`make_class`), each held here for the life of
// the process: the module's globals, slots and methods point at a class without
// a reference of their own, and neither deleting the module attribute nor a
// collection may free it under them. A failed load gives them up.
inline std::vector<PyObject*>& module_classes() {
    static std::vector<PyObject*> classes;
    return classes;
}

namespace detail {

// The runtime's references to the classes of a failed load, given up with the
// load's error kept pending.
inline void give_up_classes() noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    for (PyObject* cls : module_classes()) Py_DECREF(cls);
    module_classes().clear();
    PyErr_Restore(type, value, tb);
}

}  // namespace detail

// Defined by numpy.hpp in modules that use NumPy's C interface.
inline int (*&numpy_c_api_import())() {
    static int (*f)() = nullptr;
    return f;
}

namespace detail {

// The interpreter the module belongs to: claimed by the first import, given up
// again when that import fails, so that a refused or failed import (in a legacy
// sub-interpreter, say) leaves the module importable where it is allowed.
inline int64_t& main_interpreter_id() {
    static int64_t id = -1;
    return id;
}

inline int copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    int r = 0;
    if (allow_none || value != Py_None) r = PyDict_SetItemString(dict, to, value);
    Py_DECREF(value);
    return r;
}

inline PyObject* create(PyObject* spec, PyModuleDef*) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    int64_t& main_id = main_interpreter_id();
    if (main_id == -1) {
        main_id = id;
    } else if (id != main_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (this_module()) return Py_NewRef(this_module());
    PyObject* name = PyObject_GetAttrString(spec, "name");
    PyObject* m = name ? PyModule_NewObject(name) : nullptr;
    Py_XDECREF(name);
    PyObject* d = m ? PyModule_GetDict(m) : nullptr;
    if (!d || copy_spec_attr(spec, d, "loader", "__loader__", true) < 0 ||
        copy_spec_attr(spec, d, "origin", "__file__", true) < 0 ||
        copy_spec_attr(spec, d, "parent", "__package__", true) < 0 ||
        copy_spec_attr(spec, d, "submodule_search_locations", "__path__", false) < 0) {
        Py_XDECREF(m);
        main_id = -1;  // nothing loaded: the claim is given up
        return nullptr;
    }
    return m;
}

inline void check_version(const ModuleSpec& s) {
    long major = (Py_Version >> 24) & 0xFF, minor = (Py_Version >> 16) & 0xFF;
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        chk(PyErr_WarnFormat(nullptr, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, s.path, "does not match", (int)major, (int)minor));
    }
}

inline void read_assertion_flag() {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyObject* dbg = builtins ? PyDict_GetItemString(builtins, "__debug__") : nullptr;
    assertions_enabled() = dbg ? PyObject_IsTrue(dbg) == 1 : true;
}

// The "init <module path>" entry of a failed load, at the failing line of the
// module; no allocation that could throw.
inline void add_init_traceback(const ModuleSpec& s, int line, const char* file) noexcept {
    char where[256];
    std::snprintf(where, sizeof where, "init %s", s.path);
    if (in_runtime(file)) {
        line = static_cast<int>(s.where.line());
        file = s.where.file_name();
    }
    add_traceback(where, line, file);
}

// The runtime's default for doctest collection: no examples.
inline void set_default_test_dict(PyObject* m) {
    if (PyObject_HasAttrString(m, "__test__")) return;
    Ref empty(PyDict_New());
    chk(PyModule_AddObjectRef(m, "__test__", empty));
}

inline int exec(PyObject* m) {
    const ModuleSpec& s = *this_spec();
    if (this_module()) {
        if (this_module() == m) return 0;
        PyErr_Format(PyExc_ImportError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     s.name());
        return -1;
    }
    try {
        check_version(s);
        if (s.constants) s.constants(m);
        read_assertion_flag();
        if (numpy_c_api_import()) chk(numpy_c_api_import()());
        this_module() = Py_NewRef(m);
        if (s.publish) s.publish(m);
        if (s.ready) s.ready(m);
        if (s.bind) s.bind(m);
        if (s.body) s.body(m);
        set_default_test_dict(m);
        return 0;
    } catch (const Error& e) {
        add_init_traceback(s, e.line, e.file);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        add_init_traceback(s, 0, nullptr);
    } catch (...) {
        // Nothing may leave a C callback of the interpreter: report it as a failed load.
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        add_init_traceback(s, 0, nullptr);
    }
    Py_CLEAR(this_module());
    withdraw_private_entries();
    give_up_classes();
    main_interpreter_id() = -1;  // nothing loaded: the next import may come from any interpreter
    return -1;
}

}  // namespace detail

// An empty definition: init_module fills in what the module declares.
inline PyModuleDef module_def() {
    PyModuleDef def{};
    PyModuleDef_Base head = PyModuleDef_HEAD_INIT;
    def.m_base = head;
    return def;
}

inline PyObject* init_module(PyModuleDef& def, const ModuleSpec& spec) {
    static PyModuleDef_Slot slots[] = {{Py_mod_create, reinterpret_cast<void*>(&detail::create)},
                                       {Py_mod_exec, reinterpret_cast<void*>(&detail::exec)},
#if PY_VERSION_HEX >= 0x030C0000
                                       {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
                                       {Py_mod_gil, Py_MOD_GIL_USED},
#endif
                                       {0, nullptr}};
    this_spec() = &spec;
    module_path() = spec.path;
    def.m_name = spec.path;
    def.m_doc = spec.doc;
    def.m_size = 0;
    def.m_slots = slots;
    return PyModuleDef_Init(&def);
}

// Adds `name` = `value` to the module namespace.
inline void set_global(PyObject* m, const char* name, Ref value,
                       std::source_location loc = std::source_location::current()) {
    chk(PyModule_AddObjectRef(m, name, value), loc);
}

inline Ref import(const char* module_path, std::source_location loc = std::source_location::current()) {
    return Ref(PyImport_ImportModule(module_path), loc);
}

// `from module import name` semantics, including the fallback to an already
// loaded submodule and the "cannot import name" text.
inline Ref import_from(const char* module_path, const char* name,
                       std::source_location loc = std::source_location::current()) {
    Ref mod = import(module_path, loc);
    PyObject* v = PyObject_GetAttrString(mod, name);
    if (v) return Ref(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_here(loc);
    PyErr_Clear();
    std::string full = std::string(module_path) + "." + name;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* sub = PyDict_GetItemString(modules, full.c_str());
    if (sub) return Ref::borrow(sub);
    // A submodule not imported yet is imported, as `from` does; only its own
    // absence turns into "cannot import name".
    if (PyObject_HasAttrString(mod, "__path__")) {
        sub = PyImport_ImportModule(full.c_str());
        if (sub) return Ref(sub);
        if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) raise_here(loc);
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        Ref missing = Ref::steal_or_null(v ? PyObject_GetAttrString(v, "name") : nullptr);
        bool ours =
            missing && PyUnicode_Check(missing.get()) && PyUnicode_CompareWithASCIIString(missing, full.c_str()) == 0;
        if (!ours) {
            PyErr_Restore(t, v, tb);
            raise_here(loc);
        }
        Py_XDECREF(t);
        Py_XDECREF(v);
        Py_XDECREF(tb);
        PyErr_Clear();
    }
    Ref n(PyUnicode_FromString(name), loc);
    PyErr_Format(PyExc_ImportError, "cannot import name %S", n.get());
    raise_here(loc);
}

// A module body's imports into its namespace: `import <module>` under its own
// (undotted) name when `names` is empty, else `from <module> import <name>, ...`.
// One call a module, so that a failure names the line of its import.
//
//   cvrt::import_globals(m, "numpy");
//   cvrt::import_globals(m, "typing", {"Any", "Iterator"});
inline void import_globals(PyObject* m, const char* module, std::initializer_list<const char*> names = {},
                           std::source_location loc = std::source_location::current()) {
    if (names.size() == 0) set_global(m, module, import(module, loc), loc);
    for (const char* name : names) set_global(m, name, import_from(module, name, loc), loc);
}

// Behaviour written in Python for a compiled module or class: calls
// `install(target)` of the Python module `impl_path` while the body runs.
inline void install_from(const char* impl_path, PyObject* target,
                         std::source_location loc = std::source_location::current()) {
    Ref impl = import(impl_path, loc);
    Ref install(PyObject_GetAttrString(impl, "install"), loc);
    Ref done(PyObject_CallOneArg(install, target), loc);
}

}  // namespace cvrt

// Defines the module's only export, PyInit_<name>.
#define CVRT_MODULE(NAME, SPEC)                        \
    PyMODINIT_FUNC PyInit_##NAME(void) {               \
        static PyModuleDef def = ::cvrt::module_def(); \
        return ::cvrt::init_module(def, SPEC);         \
    }
