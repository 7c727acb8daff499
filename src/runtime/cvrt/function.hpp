// The one function type that every module of the process shares, and argument
// parsing with the package's fixed TypeError texts.
//
// Module-level functions and ordinary methods are objects of this type: they take
// positional and keyword arguments through vectorcall, keep their defaults on the
// C side (`__defaults__` is built on first read), carry annotations, a docstring
// whose first line is the signature (which `__signature__` reads), a writable
// `__dict__`, and bind as methods.
// The type is created by the first module that loads and found by the others at
// run time through a registry module in `sys.modules`, never by linking.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "core.hpp"


namespace cvrt {

// Implementation of a function: receives the function object and the vectorcall
// arguments.
using Impl = PyObject* (*)(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl impl;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* annotations;
    PyObject* defaults;    // built on first read when `defaults_builder` is set
    PyObject* kwdefaults;
    PyObject* globals;
    PyObject* weakrefs;
    PyObject* (*defaults_builder)();
    PyObject* (*kwdefaults_builder)();  // likewise for `__kwdefaults__`
};

namespace detail {

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return f->impl(self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->globals);
    return 0;
}

inline int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->globals);
    return 0;
}

inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<corvanthium function %U at %p>", f->qualname, self);
}

inline int set_str_field(PyObject*& field, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(field, Py_NewRef(value));
    return 0;
}

inline PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
inline int set_name(PyObject* self, PyObject* v, void*) {
    return set_str_field(reinterpret_cast<FunctionObject*>(self)->name, v, "__name__");
}
inline PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
inline int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str_field(reinterpret_cast<FunctionObject*>(self)->qualname, v, "__qualname__");
}
inline PyObject* get_doc(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->doc ? f->doc : Py_None);
}
inline int set_doc(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->doc, Py_XNewRef(v ? v : Py_None));
    return 0;
}
inline PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}
inline int set_annotations(PyObject* self, PyObject* v, void*) {
    if (v && v != Py_None && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->annotations, v == Py_None ? nullptr : Py_XNewRef(v));
    return 0;
}
inline PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->defaults && f->defaults_builder) {
        f->defaults = f->defaults_builder();
        if (!f->defaults) return nullptr;
    }
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}
inline int set_defaults(PyObject* self, PyObject* v, void*) {
    if (v && v != Py_None && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    auto* f = reinterpret_cast<FunctionObject*>(self);
    f->defaults_builder = nullptr;
    Py_XSETREF(f->defaults, v == Py_None ? nullptr : Py_XNewRef(v));
    return 0;
}
inline PyObject* get_kwdefaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->kwdefaults && f->kwdefaults_builder) {
        f->kwdefaults = f->kwdefaults_builder();
        if (!f->kwdefaults) return nullptr;
    }
    return Py_NewRef(f->kwdefaults ? f->kwdefaults : Py_None);
}
inline int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    if (v && v != Py_None && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    auto* f = reinterpret_cast<FunctionObject*>(self);
    f->kwdefaults_builder = nullptr;
    Py_XSETREF(f->kwdefaults, v == Py_None ? nullptr : Py_XNewRef(v));
    return 0;
}
inline PyObject* get_globals(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->globals ? f->globals : Py_None);
}

// `inspect.signature` and `help()` read `__signature__`: built at each read (the
// defaults and annotations may have been replaced) by the runtime's Python half
// from the docstring's signature line and the function's own attributes.
inline constexpr const char* kPythonHalf = "corvanthium._runtime";
inline PyObject* get_signature(PyObject* self, void*) {
    PyObject* half = PyImport_ImportModule(kPythonHalf);
    if (!half) return nullptr;
    PyObject* sig = PyObject_CallMethod(half, "function_signature", "O", self);
    Py_DECREF(half);
    return sig;
}

// Pickles by reference, like a Python function.
inline PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

inline PyTypeObject* create_function_type() {
    static PyGetSetDef getset[] = {
        {"__name__", get_name, set_name, nullptr, nullptr},
        {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
        {"__doc__", get_doc, set_doc, nullptr, nullptr},
        {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
        {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
        {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
        {"__globals__", get_globals, nullptr, nullptr, nullptr},
        {"__signature__", get_signature, nullptr, nullptr, nullptr},
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMemberDef members[] = {
        {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), 0, nullptr},
        {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
        {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
        {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyMethodDef methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&cvrt::gc_dealloc<function_clear>)},
                                  {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
                                  {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
                                  {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
                                  {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                  {Py_tp_getset, getset},
                                  {Py_tp_members, members},
                                  {Py_tp_methods, methods},
                                  {0, nullptr}};
    static PyType_Spec spec = {CVRT_REGISTRY ".function", sizeof(FunctionObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,  // made by make_function only
                               slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace detail

// The shared function type: found in the runtime registry, or made there.
inline PyTypeObject* function_type() {
    static PerInterpreter<PyTypeObject> type;
    return type.get([] { return shared_type("function", detail::create_function_type, sizeof(FunctionObject)); });
}

// A function of the shared type, by named fields:
//
//   cvrt::def_function(m, {.name = "exp", .impl = exp, .doc = "exp(a) -> ...",
//                          .annotations = {{"a", "ndarray[double]"}}});
struct FuncDef {
    const char* name;
    const char* qualname = nullptr;  // __qualname__, e.g. "Class.method"; defaults to name
    Impl impl = nullptr;
    const char* doc = nullptr;
    std::initializer_list<std::pair<const char*, const char*>> annotations = {};
    PyObject* (*defaults_builder)() = nullptr;     // tuple of the positional defaults
    PyObject* (*kwdefaults_builder)() = nullptr;   // dict of the keyword-only defaults
};

// Makes a function object of the shared type for `module`.
inline Ref make_function(PyObject* module, const FuncDef& def,
                         std::source_location loc = std::source_location::current()) {
    PyTypeObject* tp = function_type();
    auto* f = PyObject_GC_New(FunctionObject, tp);
    if (!f) raise_here(loc);
    f->vectorcall = detail::function_vectorcall;
    f->impl = def.impl;
    f->name = f->qualname = f->module = f->doc = f->dict = nullptr;
    f->annotations = f->defaults = f->kwdefaults = f->globals = f->weakrefs = nullptr;
    f->defaults_builder = def.defaults_builder;
    f->kwdefaults_builder = def.kwdefaults_builder;
    Ref ref(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(ref.get());
    f->name = chk(PyUnicode_FromString(def.name), loc);
    f->qualname = chk(PyUnicode_FromString(def.qualname ? def.qualname : def.name), loc);
    f->module = chk(PyObject_GetAttrString(module, "__name__"), loc);
    f->doc = def.doc ? chk(PyUnicode_FromString(def.doc), loc) : Py_NewRef(Py_None);
    f->globals = Py_NewRef(PyModule_GetDict(module));
    if (def.annotations.size()) {
        f->annotations = chk(PyDict_New(), loc);
        for (auto& [k, v] : def.annotations) {
            Ref s(PyUnicode_FromString(v), loc);
            chk(PyDict_SetItemString(f->annotations, k, s), loc);
        }
    }
    return ref;
}

// Makes the function and binds it in the module namespace under its name.
inline Ref def_function(PyObject* module, const FuncDef& def,
                        std::source_location loc = std::source_location::current()) {
    Ref f = make_function(module, def, loc);
    chk(PyModule_AddObjectRef(module, def.name, f), loc);
    return f;
}

// ---------------------------------------------------------------------------
// Argument parsing.

// The parameters of a Python-facing function, by named fields:
//
//   constexpr cvrt::ArgSpec kArgs{.funcname = "coe_from_sv", .params = {"r", "v", "GM"},
//                                 .nrequired = 2};
//
// By default every parameter is positional-or-keyword and required.
struct ArgSpec {
    const char* funcname;                          // as shown in messages
    std::initializer_list<const char*> params = {};  // positional-or-keyword, then keyword-only
    int npos = -1;                                 // positional-or-keyword parameters (-1: all)
    int nrequired = -1;                            // leading parameters without default (-1: npos)
    bool star_args = false;                        // *args catch-all
    bool star_kwargs = false;                      // **kwargs catch-all
    const char* qualname = nullptr;                // traceback entry after the module path (default: funcname)
    // Where the spec is written: argument errors of `wrap` name this line.
    std::source_location where = std::source_location::current();

    constexpr int positional() const { return npos < 0 ? static_cast<int>(params.size()) : npos; }
    constexpr int required() const { return nrequired < 0 ? positional() : nrequired; }
    constexpr const char* entry() const { return qualname ? qualname : funcname; }
};

namespace detail {

inline void raise_argtuple(const ArgSpec& s, Py_ssize_t given, std::source_location loc) {
    // A *args catch-all has no upper bound: the count is then "at least".
    bool exact = s.required() == s.positional() && !s.star_args;
    Py_ssize_t expected;
    const char* more_or_less;
    if (given < s.required()) {
        expected = s.required();
        more_or_less = exact ? "exactly" : "at least";
    } else {
        expected = s.positional();
        more_or_less = exact ? "exactly" : "at most";
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.funcname,
                 more_or_less, expected, expected == 1 ? "" : "s", given);
    raise_here(loc);
}

}  // namespace detail

// Parses vectorcall arguments into `out` (borrowed references, NULL where a
// parameter with a default was not given). With `star_args`, `varargs` receives a
// new tuple of the surplus positional arguments; with `star_kwargs`, `varkw`
// receives a new dict of the unknown keywords.
inline void parse_args(const ArgSpec& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject** out, Ref* varargs = nullptr, Ref* varkw = nullptr,
                       std::source_location loc = std::source_location::current()) {
    const int nparams = static_cast<int>(s.params.size());
    const char* const* names = s.params.begin();
    for (int i = 0; i < nparams; ++i) out[i] = nullptr;
    const int npos = s.positional();
    if (nargs > npos && !s.star_args) detail::raise_argtuple(s, nargs, loc);
    Py_ssize_t npositional = nargs < npos ? nargs : npos;
    for (Py_ssize_t i = 0; i < npositional; ++i) out[i] = args[i];
    if (s.star_args && varargs) {
        Py_ssize_t extra = nargs - npositional;
        Ref t(PyTuple_New(extra), loc);
        for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(args[npositional + i]));
        *varargs = std::move(t);
    }
    if (s.star_kwargs && varkw) *varkw = Ref(PyDict_New(), loc);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.funcname);
            raise_here(loc);
        }
        int found = -1;
        for (int i = 0; i < nparams; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            if (s.star_kwargs) {
                if (varkw) chk(PyDict_SetItem(*varkw, key, value), loc);
                continue;
            }
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.funcname, key);
            raise_here(loc);
        }
        if (out[found]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.funcname, key);
            raise_here(loc);
        }
        out[found] = value;
    }
    for (int i = 0; i < s.required(); ++i)
        if (!out[i]) detail::raise_argtuple(s, i, loc);
}

// The same for a class's allocation slot, which receives a tuple and a dict of
// keywords (NULL or empty when none were given).
inline void parse_args(const ArgSpec& s, PyObject* args, PyObject* kwds, PyObject** out, Ref* varargs = nullptr,
                       Ref* varkw = nullptr, std::source_location loc = std::source_location::current()) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    if (nkw == 0) {
        parse_args(s, PySequence_Fast_ITEMS(args), nargs, nullptr, out, varargs, varkw, loc);
        return;
    }
    std::vector<PyObject*> stack(static_cast<size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    Ref kwnames(PyTuple_New(nkw), loc);
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
        stack[nargs + k++] = value;  // borrowed from the dict, alive for the call
    }
    parse_args(s, stack.data(), nargs, kwnames, out, varargs, varkw, loc);
}

// ---------------------------------------------------------------------------
// Python-facing functions: guard + argument parsing, so that a body receives its
// parsed arguments.
//
//   constexpr cvrt::ArgSpec kExpArgs{.funcname = "exp", .params = {"a"}};
//   cvrt::Ref exp(cvrt::Args& a) { cvrt::View m(a[0], cvrt::kDouble, 2); ... }
//   ... .impl = cvrt::wrap<kExpArgs, exp> ...
//
// The traceback entry is `<module path>.<qualname or funcname>`.

inline constexpr int kMaxParams = 16;

struct Args {
    PyObject* values[kMaxParams];  // borrowed; NULL where a parameter with a default was not given
    Ref varargs;                   // with star_args: the surplus positional arguments
    Ref varkw;                     // with star_kwargs: the unknown keywords

    PyObject* operator[](int i) const { return values[i]; }
    // The argument, or `fallback` when it was not given.
    PyObject* get(int i, PyObject* fallback) const { return values[i] ? values[i] : fallback; }
    bool given(int i) const { return values[i] != nullptr; }

    // Fills the arguments of a vectorcall, or of a slot's tuple and keywords, by `s`.
    void parse(const ArgSpec& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        parse_args(s, args, nargs, kwnames, values, s.star_args ? &varargs : nullptr, s.star_kwargs ? &varkw : nullptr,
                   s.where);
    }
    void parse(const ArgSpec& s, PyObject* args, PyObject* kwds) {
        parse_args(s, args, kwds, values, s.star_args ? &varargs : nullptr, s.star_kwargs ? &varkw : nullptr, s.where);
        // A keyword dict may be the caller's own (a partial's keywords, for one):
        // Python run during the call could empty it, so its values are held.
        for (size_t i = 0; i < s.params.size(); ++i)
            if (values[i]) held[i] = Ref::borrow(values[i]);
    }

private:
    Ref held[kMaxParams];  // with a slot's tuple and keywords: the values, held for the call
};

// The body returns a `Ref` (or a new reference) and throws on failure.
template <const ArgSpec& S, auto Body>
PyObject* wrap(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static_assert(S.params.size() <= kMaxParams, "too many parameters");
    return guard(
        S.entry(),
        [&] {
            Args a;
            a.parse(S, args, nargs, kwnames);
            return Body(a);
        },
        S.where);
}

// The `self` of a method of class `cls` (named `funcname` in messages): the
// first positional argument, which is taken off `args`, so that argument
// messages count the other arguments only.
inline PyObject* take_self(PyTypeObject* cls, const char* funcname, PyObject* const*& args, Py_ssize_t& nargs,
                           std::source_location loc = std::source_location::current()) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "unbound method %s.%s() needs an argument", cls->tp_name, funcname);
        raise_here(loc);
    }
    PyObject* self = args[0];
    if (!PyObject_TypeCheck(self, cls)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' requires a '%s' object but received a '%s'", funcname,
                     cls->tp_name, Py_TYPE(self)->tp_name);
        raise_here(loc);
    }
    ++args;
    --nargs;
    return self;
}

// Methods: the first positional argument is `self`, which must be an instance
// of `Cls` (a class made at load, hence referred to through its variable);
// argument messages count the other arguments only, as for a method of a
// compiled class. The body receives self and the parsed other arguments.
//
//   constexpr cvrt::ArgSpec kJacArgs{.funcname = "jacobian", .params = {"eph"},
//                                    .qualname = "Keplerian.jacobian"};
//   cvrt::Ref jacobian(PyObject* self, cvrt::Args& a) { ... }
//   ... .impl = cvrt::wrap_method<kJacArgs, g_keplerian, jacobian> ...
template <const ArgSpec& S, PyTypeObject* const& Cls, auto Body>
PyObject* wrap_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static_assert(S.params.size() <= kMaxParams, "too many parameters");
    return guard(
        S.entry(),
        [&] {
            PyObject* const* rest = args;
            Py_ssize_t nrest = nargs;
            PyObject* self = take_self(Cls, S.funcname, rest, nrest, S.where);
            Args a;
            a.parse(S, rest, nrest, kwnames);
            return Body(self, a);
        },
        S.where);
}

}  // namespace cvrt
