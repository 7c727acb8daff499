// Core of the shared module runtime: owned references, error propagation between
// C++ frames, traceback entries and the common type tests with their fixed texts.
//
// Every module is its own shared library (of one translation unit, or several
// for the ephemeris module) compiled with hidden visibility, so the `inline`
// state below is private to each module's shared library.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_T_DOUBLE T_DOUBLE
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <new>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace cvrt {

// ---------------------------------------------------------------------------
// Error propagation. A C-API call that fails leaves a Python exception set; the
// C++ code then throws `Error`, carrying the source line, up to the boundary of
// the Python-visible (or C-entry) function, which adds the traceback entry and
// returns the C error value. Owned references unwind through `Ref`.
struct Error {
    int line;
    const char* file;
};

// Throws for the exception already set, naming the line `loc` (by default the
// caller's). Every runtime helper takes the caller's location this way, so that
// traceback entries name the module's own source, never a runtime header.
[[noreturn]] inline void raise_here(std::source_location loc = std::source_location::current()) {
    throw Error{static_cast<int>(loc.line()), loc.file_name()};
}

// Sets a Python exception and throws.
[[noreturn]] inline void raise(PyObject* type, const char* msg,
                               std::source_location loc = std::source_location::current()) {
    PyErr_SetString(type, msg);
    raise_here(loc);
}

// Throws when `p` is NULL (an exception is then set); returns `p` otherwise.
template <class T>
inline T* chk(T* p, std::source_location loc = std::source_location::current()) {
    if (!p) raise_here(loc);
    return p;
}

// Throws when a C-API status is negative.
inline int chk(int status, std::source_location loc = std::source_location::current()) {
    if (status < 0) raise_here(loc);
    return status;
}

// Throws when a Python exception is pending (for C results without error value).
inline void chk_pending(std::source_location loc = std::source_location::current()) {
    if (PyErr_Occurred()) raise_here(loc);
}

// ---------------------------------------------------------------------------
// Owned reference.
class Ref {
public:
    Ref() noexcept = default;
    // Takes ownership of a new reference; NULL raises (an exception is set).
    explicit Ref(PyObject* p, std::source_location loc = std::source_location::current()) : p_(p) {
        if (!p) raise_here(loc);
    }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        Ref r;
        r.p_ = p;
        return r;
    }
    static Ref steal_or_null(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    operator PyObject*() const noexcept { return p_; }

private:
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// An object this library keeps for the life of the process, made in the
// interpreter that uses it: a load that failed in another (sub-)interpreter
// leaves nothing of that interpreter behind for the next load.
template <class T>
struct PerInterpreter {
    T* value = nullptr;
    int64_t interp = -1;

    template <class Make>
    T* get(Make make) {
        int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (!value || interp != id) {
            value = make();
            interp = value ? id : -1;
        }
        return value;
    }
};

// ---------------------------------------------------------------------------
// Traceback entries: one per failing function, named by its qualified name, with
// the source file and line of the failing statement.
inline PyObject* traceback_globals() {
    static PerInterpreter<PyObject> g;
    return g.get([] { return PyDict_New(); });
}

// Adds the entry `funcname` (a full name) at `file`:`line`.
inline void add_traceback(const char* funcname, int line, const char* file) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);  // keep the pending exception safe meanwhile
    PyCodeObject* code = PyCode_NewEmpty(file ? file : "", funcname, line);
    PyFrameObject* frame = nullptr;
    if (code) {
        if (PyObject* globals = traceback_globals()) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    }
    PyErr_Restore(type, value, tb);
    if (!frame) {
        // Failing to add the entry must not hide the original error.
        Py_XDECREF(code);
        return;
    }
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
    Py_DECREF(code);
}

// The dotted path of this shared library's module; set once when it starts.
inline const char*& module_path() {
    static const char* path = "";
    return path;
}

// The name of a traceback entry: a suffix that follows the module path (the one
// way every module names its functions, methods and properties), or a full name
// for what the runtime registry owns. A suffix that already starts with the
// module path is taken as the full name, so an entry never names the path twice.
struct EntryName {
    const char* text;
    bool full = false;
    EntryName(const char* suffix) : text(suffix) {}  // NOLINT: a suffix is the common case
};

inline EntryName full_name(const char* name) {
    EntryName n(name);
    n.full = true;
    return n;
}

namespace detail {

// A location inside the runtime's own headers says nothing to the reader of a
// traceback: such an entry names `fallback`, a line of the module itself.
inline bool in_runtime(const char* file) { return !file || std::strstr(file, "cvrt/") != nullptr; }

// The entry `<module path>.<name>` at `e`'s place, or at `fallback` when `e`
// lies in the runtime. No allocation that could fail.
inline void add_entry(EntryName name, int line, const char* file, std::source_location fallback) noexcept {
    char qualname[512];
    const char* path = module_path();
    const size_t n = std::strlen(path);
    if (name.full || (n && std::strncmp(name.text, path, n) == 0 && name.text[n] == '.'))
        std::snprintf(qualname, sizeof qualname, "%s", name.text);
    else
        std::snprintf(qualname, sizeof qualname, "%s.%s", path, name.text);
    if (in_runtime(file)) {
        line = static_cast<int>(fallback.line());
        file = fallback.file_name();
    }
    add_traceback(qualname, line, file);
}

template <class T>
inline PyObject* as_result(T&& r) {
    if constexpr (std::is_same_v<std::decay_t<T>, Ref>)
        return r.release();
    else
        return r;
}

}  // namespace detail

// Runs `f`, turning a thrown Error (or C++ failure) into the traceback entry
// `<module path>.<name>` and the error value `fail`. `loc` (the call of guard)
// stands in for a failing line inside the runtime.
template <class R, class F>
    requires(!std::is_invocable_v<R>)
inline R guard(EntryName name, R fail, F&& f, std::source_location loc = std::source_location::current()) noexcept {
    try {
        return f();
    } catch (const Error& e) {
        detail::add_entry(name, e.line, e.file, loc);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        detail::add_entry(name, 0, nullptr, loc);
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        detail::add_entry(name, 0, nullptr, loc);
    }
    return fail;
}

// The same for a function whose result is an object: `f` returns a `Ref` or a
// new reference, and failure returns NULL.
template <class F>
inline PyObject* guard(EntryName name, F&& f, std::source_location loc = std::source_location::current()) noexcept {
    return guard(name, static_cast<PyObject*>(nullptr), [&]() -> PyObject* { return detail::as_result(f()); }, loc);
}

// Runs `f` as an inner function of its own traceback entry `<module path>.<name>`:
// a failure inside gets that entry and goes on to the caller, whose own entry
// then names the call site `loc`.
template <class F>
inline auto traced(EntryName name, F&& f, std::source_location loc = std::source_location::current()) -> decltype(f()) {
    try {
        return f();
    } catch (const Error& e) {
        detail::add_entry(name, e.line, e.file, loc);
        raise_here(loc);
    }
}

// ---------------------------------------------------------------------------
// Type tests with the texts the package shows everywhere.

// A value that must be of a class, tested inside an implementation (None passes).
inline void type_test(PyObject* obj, PyTypeObject* type, std::source_location loc = std::source_location::current()) {
    if (obj == Py_None || PyObject_TypeCheck(obj, type)) return;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name, type->tp_name);
    raise_here(loc);
}

inline bool is_exact_builtin(PyTypeObject* t) {
    return t == &PyUnicode_Type || t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PySlice_Type ||
           t == &PyBytes_Type || t == &PySet_Type;
}

// Argument type test: `exact` refuses subclasses (declared built-in types), and a
// refused subclass of a built-in type carries a note saying why. A refused None
// reports its type like any other value ("... got NoneType").
inline bool arg_type_ok(PyObject* obj, PyTypeObject* type, bool none_allowed, const char* name, bool exact) {
    if (obj == Py_None) {
        if (none_allowed) return true;
    } else if (Py_IS_TYPE(obj, type) || (!exact && PyObject_TypeCheck(obj, type))) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 type->tp_name, Py_TYPE(obj)->tp_name);
    if (exact && is_exact_builtin(type) && PyObject_TypeCheck(obj, type)) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        if (v) {
            PyObject* r = PyObject_CallMethod(v, "add_note", "s",
                                              "Subclasses of built-in types are rejected here: pass an "
                                              "instance of the built-in type itself.");
            if (r)
                Py_DECREF(r);
            else
                PyErr_Clear();
        }
        PyErr_Restore(t, v, tb);
    }
    return false;
}

inline void arg_type_test(PyObject* obj, PyTypeObject* type, bool none_allowed, const char* name, bool exact,
                          std::source_location loc = std::source_location::current()) {
    if (!arg_type_ok(obj, type, none_allowed, name, exact)) raise_here(loc);
}

// The deletion of a settable property without a deleter (the setter receives
// NULL): refused, and the value is kept.
inline void refuse_deletion(PyObject* value, std::source_location loc = std::source_location::current()) {
    if (!value) raise(PyExc_NotImplementedError, "__del__", loc);
}

// An argument declared `not None`: refused with its own text.
inline void arg_not_none(PyObject* obj, const char* name, std::source_location loc = std::source_location::current()) {
    if (obj != Py_None) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' must not be None", name);
    raise_here(loc);
}

// ---------------------------------------------------------------------------
// Who else reaches an object.

// Whether weak references to `obj` may exist. A class that keeps the list of
// weak references in its instances (`tp_weaklistoffset`, as NumPy's arrays
// do) is asked by that list; a class whose list the interpreter manages
// (Py_TPFLAGS_MANAGED_WEAKREF) keeps it where no public interface reads it,
// so the answer is yes.
inline bool has_weakrefs(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
#ifdef Py_TPFLAGS_MANAGED_WEAKREF
    if (PyType_HasFeature(t, Py_TPFLAGS_MANAGED_WEAKREF)) return true;
#endif
    const Py_ssize_t offset = t->tp_weaklistoffset;
    if (offset == 0) return false;
    if (offset < 0) return true;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset) != nullptr;
}

// Whether the caller's one reference is the only way to reach `obj`: no other
// strong reference and no weak one (a weak reference can give a strong one
// back at any time, a `WeakValueDictionary` of results for one).
inline bool sole_reference(PyObject* obj) { return Py_REFCNT(obj) == 1 && !has_weakrefs(obj); }

// ---------------------------------------------------------------------------
// Small conversions.
inline double as_double(PyObject* o, std::source_location loc = std::source_location::current()) {
    double d = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) raise_here(loc);
    return d;
}

inline Py_ssize_t as_ssize(PyObject* o, std::source_location loc = std::source_location::current()) {
    Py_ssize_t v = PyNumber_AsSsize_t(o, PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) raise_here(loc);
    return v;
}

inline Ref py_float(double d) { return Ref(PyFloat_FromDouble(d)); }
inline Ref py_int(Py_ssize_t v) { return Ref(PyLong_FromSsize_t(v)); }
inline Ref py_str(const char* s) { return Ref(PyUnicode_FromString(s)); }

// Attribute lookup raising on failure.
inline Ref getattr(PyObject* o, const char* name, std::source_location loc = std::source_location::current()) {
    return Ref(PyObject_GetAttrString(o, name), loc);
}

// Global (module attribute) lookup at call time, falling back to builtins.
inline Ref module_global(PyObject* module, const char* name,
                         std::source_location loc = std::source_location::current()) {
    PyObject* d = PyModule_GetDict(module);  // borrowed
    PyObject* v = PyDict_GetItemString(d, name);
    if (v) return Ref::borrow(v);
    PyObject* b = PyEval_GetBuiltins();
    if (b && (v = PyDict_GetItemString(b, name))) return Ref::borrow(v);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    raise_here(loc);
}

// f(*args): a vectorcall with the given objects.
template <class... A>
inline Ref call(PyObject* f, A... args) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    return Ref(PyObject_Vectorcall(f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls f(*args, **kwargs) given as initializer lists of values and (name, value).
inline Ref call_kw(PyObject* f, std::initializer_list<PyObject*> args,
                   std::initializer_list<std::pair<const char*, PyObject*>> kwargs,
                   std::source_location loc = std::source_location::current()) {
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(args.size())), loc);
    Py_ssize_t i = 0;
    for (PyObject* a : args) {
        Py_INCREF(a);
        PyTuple_SET_ITEM(tuple.get(), i++, a);
    }
    Ref kw(PyDict_New(), loc);
    for (auto& [k, v] : kwargs) chk(PyDict_SetItemString(kw, k, v), loc);
    return Ref(PyObject_Call(f, tuple, kw), loc);
}

// A new list / tuple of `items`, made once every item exists. A container
// filled item by item while Python runs (a property, an operator, a finalizer
// run by the collector) shows that Python its empty slots: gc.get_objects()
// hands it out, and reading an empty slot crashes.
inline Ref list_of(const std::vector<Ref>& items, std::source_location loc = std::source_location::current()) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())), loc);
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i].get()));
    return list;
}

inline Ref tuple_of(const std::vector<Ref>& items, std::source_location loc = std::source_location::current()) {
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(items.size())), loc);
    for (size_t i = 0; i < items.size(); ++i)
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i].get()));
    return tuple;
}

// Python's truth value of `obj`.
inline bool truth(PyObject* obj, std::source_location loc = std::source_location::current()) {
    return chk(PyObject_IsTrue(obj), loc) == 1;
}

// len(obj).
inline Py_ssize_t length(PyObject* obj, std::source_location loc = std::source_location::current()) {
    Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) raise_here(loc);
    return n;
}

// An integer argument: an int, or any number converted with int(); anything
// else is refused with the argument text.
inline Ref as_integer(PyObject* obj, const char* name, std::source_location loc = std::source_location::current()) {
    if (PyLong_CheckExact(obj)) return Ref::borrow(obj);
    if (!PyNumber_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, "int",
                     Py_TYPE(obj)->tp_name);
        raise_here(loc);
    }
    return Ref(PyNumber_Long(obj), loc);
}

// obj.name(*args).
template <class... A>
inline Ref call_method(PyObject* obj, const char* name, A... args) {
    Ref f = getattr(obj, name);
    return call(f, args...);
}

// obj.<name>() and obj.<name>(arg) for an interned name: the method looked up on
// the instance as Python does (a subclass's or the instance's own first).
inline Ref call_method(PyObject* obj, PyObject* name, std::source_location loc = std::source_location::current()) {
    PyObject* argv[] = {obj};
    return Ref(PyObject_VectorcallMethod(name, argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr), loc);
}

inline Ref call_method(PyObject* obj, PyObject* name, PyObject* arg,
                       std::source_location loc = std::source_location::current()) {
    PyObject* argv[] = {obj, arg};
    return Ref(PyObject_VectorcallMethod(name, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr), loc);
}

// tmpl.format(**kwargs) of a str template.
inline Ref format_kw(PyObject* tmpl, std::initializer_list<std::pair<const char*, PyObject*>> kwargs,
                     std::source_location loc = std::source_location::current()) {
    Ref f = getattr(tmpl, "format", loc);
    return call_kw(f, {}, kwargs, loc);
}

// True while assertions were enabled (`__debug__`) when the module was loaded.
inline bool& assertions_enabled() {
    static bool on = true;
    return on;
}

// A precondition: raises AssertionError without message when assertions are on.
inline void assert_that(bool cond, std::source_location loc = std::source_location::current()) {
    if (!cond && assertions_enabled()) {
        PyErr_SetNone(PyExc_AssertionError);
        raise_here(loc);
    }
}

// ---------------------------------------------------------------------------
// Deallocation of a garbage-collected instance of a heap class: untrack, clear
// weak references, drop the fields through `Clear`, free, and release the class
// (an instance of a heap class holds a reference to it).
template <int (*Clear)(PyObject*)>
inline void gc_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (tp->tp_weaklistoffset) PyObject_ClearWeakRefs(self);
    Clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// ---------------------------------------------------------------------------
// Types shared by all modules of the process (the function type, the array view
// type) live in a registry module in sys.modules: the first module that loads
// makes each type, the others find it there. The key carries the layout version;
// the types' own names start with it.
#define CVRT_REGISTRY "_corvanthium_runtime_v1"
inline constexpr const char* kRuntimeRegistry = CVRT_REGISTRY;

// This interpreter's registry module, made when missing; none when `create` is
// false and there is none.
inline Ref registry_module(bool create, std::source_location loc = std::source_location::current()) {
    PyObject* modules = PyImport_GetModuleDict();
    Ref reg = Ref::borrow(PyDict_GetItemString(modules, kRuntimeRegistry));
    if (reg || !create) return reg;
    Ref made(PyModule_New(kRuntimeRegistry), loc);
    chk(PyDict_SetItemString(modules, kRuntimeRegistry, made), loc);
    return made;
}

inline PyTypeObject* shared_type(const char* name, PyTypeObject* (*create)(), Py_ssize_t basicsize) {
    Ref reg = registry_module(true);
    PyObject* t = PyObject_GetAttrString(reg, name);
    if (!t) {
        PyErr_Clear();
        Ref made(reinterpret_cast<PyObject*>(create()));
        chk(PyObject_SetAttrString(reg, name, made));
        t = made.release();
    }
    if (!PyType_Check(t) || reinterpret_cast<PyTypeObject*>(t)->tp_basicsize != basicsize) {
        Py_DECREF(t);
        PyErr_Format(PyExc_TypeError, "shared type '%s' has an incompatible layout", name);
        raise_here();
    }
    return reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
}

}  // namespace cvrt
