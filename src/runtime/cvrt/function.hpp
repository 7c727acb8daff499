// The one function type that every module of the process shares, and argument
// parsing with the package's fixed TypeError texts.
//
// Module-level functions and ordinary methods are objects of this type: they take
// positional and keyword arguments through vectorcall, keep the defaults their
// calls use on the C side (`__defaults__` shows them), carry annotations, a docstring
// whose first line is the signature (which `__signature__` reads), a writable
// `__dict__`, and bind as methods.
// The type is created by the first module that loads and found by the others at
// run time through a registry module in `sys.modules`, never by linking.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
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
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* globals;
    PyObject* weakrefs;
    // A declared function (see `Def`): its traceback entry as made, and each
    // parameter's default as evaluated at load, which calls use even when
    // `__defaults__` is replaced later (NULL where a parameter has none).
    PyObject* entry;
    PyObject** fixed_defaults;
    Py_ssize_t nfixed;
    // The class whose instances a method the runtime makes itself (a pickling
    // refusal) takes as `self`: tested as a declared method's is. NULL otherwise.
    PyObject* self_class;
    // Where the function was declared or made, in the source of the module
    // that made it: the line a failure of the runtime's own implementations names.
    int line;
    const char* file;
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
    Py_VISIT(f->entry);
    Py_VISIT(f->self_class);
    for (Py_ssize_t i = 0; i < f->nfixed; ++i) Py_VISIT(f->fixed_defaults[i]);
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
    Py_CLEAR(f->entry);
    Py_CLEAR(f->self_class);
    for (Py_ssize_t i = 0; i < f->nfixed; ++i) Py_CLEAR(f->fixed_defaults[i]);
    PyMem_Free(f->fixed_defaults);
    f->fixed_defaults = nullptr;
    f->nfixed = 0;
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
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}
inline int set_defaults(PyObject* self, PyObject* v, void*) {
    if (v && v != Py_None && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XSETREF(f->defaults, v == Py_None ? nullptr : Py_XNewRef(v));
    return 0;
}
inline PyObject* get_kwdefaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->kwdefaults ? f->kwdefaults : Py_None);
}
inline int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    if (v && v != Py_None && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    auto* f = reinterpret_cast<FunctionObject*>(self);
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
    static PyGetSetDef getset[] = {{"__name__", get_name, set_name, nullptr, nullptr},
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

// A function of the shared type from a bare implementation, by named fields:
// the runtime's own methods (the pickling refusal) are made so; modules declare
// theirs with `Def` (below).
struct FuncDef {
    const char* name;
    const char* qualname = nullptr;  // __qualname__, e.g. "Class.method"; defaults to name
    Impl impl = nullptr;
    const char* doc = nullptr;
    std::initializer_list<std::pair<const char*, const char*>> annotations = {};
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
    f->entry = f->self_class = nullptr;
    f->fixed_defaults = nullptr;
    f->nfixed = 0;
    f->line = static_cast<int>(loc.line());
    f->file = loc.file_name();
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
// Declarations: a function or method is declared once, by the signature line
// its docstring shows and the text that follows it:
//
//   constexpr cvrt::Def kToCoe{
//       .sig = "to_coe(self, GM: double = EARTH_GM, frame: Frame | str = GCRF) -> COEEphemeris",
//       .doc = R"(The classical elements of the states in ``frame``.)"};
//
// The line is parsed at compile time (`Shape`): the parameter names, which of
// them are positional, required or keyword-only, `*args`/`**kwargs`, and `self`
// (a method's instance, taken off before the arguments are counted). When the
// function is made (`make_declared`), the runtime derives from it the
// qualified name (the class's, then the name), the docstring (the qualified
// line, a blank line, `doc`), `__annotations__` (the line's types, by
// `annotate`), and the defaults: each default text is a Python expression
// evaluated once in the module's namespace (or among the names given by
// `default_names`), and calls use that value. A leading C type ("double GM")
// and a trailing "not None" in the line are for the reader only, but for a
// leading `double`, whose default is held as a float (converted at load, so
// that a default that does not convert fails the load).

// What of the line's types goes into `__annotations__`.
enum class Annotate : unsigned char { All, Parameters, Nothing };

struct Def {
    const char* sig;
    const char* doc = nullptr;
    Annotate annotate = Annotate::All;
    // Where the declaration is written: argument errors name this line.
    std::source_location where = std::source_location::current();
};

inline constexpr int kMaxParams = 16;
inline constexpr int kMaxName = 48;

// The parsed signature line of a `Def`.
struct Shape {
    enum class Kind : unsigned char { Positional, KeywordOnly, VarArgs, VarKeywords };
    struct Item {
        std::string_view name, annotation, default_text;
        Kind kind = Kind::Positional;
        std::string_view ctype;  // the leading C type ("double" of "double GM"), if any
    };

    char funcname[kMaxName] = {};             // as shown in messages
    char names[kMaxParams][kMaxName] = {};    // named parameters: positional, then keyword-only
    Item items[kMaxParams + 2] = {};          // every item of the line but `self`, in order
    std::string_view rest, returns;           // rest: the line from "(" on
    int nitems = 0, nparams = 0, npos = 0, nrequired = 0;
    bool self = false, star_args = false, star_kwargs = false;

    static constexpr std::string_view trim(std::string_view t) {
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        return t;
    }

    // The position of the first `c` at depth zero (outside brackets and quotes).
    static constexpr size_t find_top(std::string_view t, char c) {
        int depth = 0;
        char quote = 0;
        for (size_t i = 0; i < t.size(); ++i) {
            char ch = t[i];
            if (quote) {
                if (ch == quote) quote = 0;
            } else if (depth == 0 && ch == c)
                return i;
            else if (ch == '\'' || ch == '"')
                quote = ch;
            else if (ch == '[' || ch == '(' || ch == '{')
                ++depth;
            else if (ch == ']' || ch == ')' || ch == '}')
                --depth;
        }
        return std::string_view::npos;
    }

    static constexpr void copy_name(char (&out)[kMaxName], std::string_view n) {
        if (n.empty() || n.size() >= kMaxName) throw "a name in a signature line is empty or too long";
        for (size_t i = 0; i < n.size(); ++i) out[i] = n[i];
    }

    static constexpr Shape parse(std::string_view line) {
        Shape s;
        size_t open = line.find('(');
        if (open == std::string_view::npos) throw "a signature line needs a parameter list";
        copy_name(s.funcname, line.substr(0, open));
        s.rest = line.substr(open);
        std::string_view inner = line.substr(open + 1);
        size_t close = find_top(inner, ')');
        if (close == std::string_view::npos) throw "a signature line's parameter list is not closed";
        std::string_view after = trim(inner.substr(close + 1));
        inner = inner.substr(0, close);
        if (!after.empty()) {
            if (after.substr(0, 2) != "->") throw "a signature line ends in its return annotation";
            s.returns = trim(after.substr(2));
        }
        bool keyword_only = false, first = true;
        while (!trim(inner).empty()) {
            size_t comma = find_top(inner, ',');
            std::string_view text = trim(inner.substr(0, comma));
            inner = comma == std::string_view::npos ? std::string_view{} : inner.substr(comma + 1);
            bool was_first = first;
            first = false;
            if (text == "*") {
                keyword_only = true;
                continue;
            }
            if (s.nitems == kMaxParams + 2) throw "too many parameters";
            Item it;
            if (text.substr(0, 2) == "**") {
                it.kind = Kind::VarKeywords;
                s.star_kwargs = true;
                text = text.substr(2);
            } else if (text.substr(0, 1) == "*") {
                it.kind = Kind::VarArgs;
                s.star_args = true;
                keyword_only = true;
                text = text.substr(1);
            } else
                it.kind = keyword_only ? Kind::KeywordOnly : Kind::Positional;
            size_t eq = find_top(text, '=');
            if (eq != std::string_view::npos) {
                it.default_text = trim(text.substr(eq + 1));
                text = trim(text.substr(0, eq));
            }
            size_t colon = find_top(text, ':');
            if (colon != std::string_view::npos) {
                it.annotation = trim(text.substr(colon + 1));
                text = trim(text.substr(0, colon));
            }
            for (std::string_view tail : {std::string_view(" not None"), std::string_view(" or None")})
                if (text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail)
                    text = trim(text.substr(0, text.size() - tail.size()));
            size_t space = text.rfind(' ');
            it.name = space == std::string_view::npos ? text : text.substr(space + 1);
            if (space != std::string_view::npos) it.ctype = trim(text.substr(0, space));
            if (was_first && it.name == "self" && it.kind == Kind::Positional) {
                s.self = true;
                continue;
            }
            s.items[s.nitems++] = it;
            if (it.kind == Kind::Positional || it.kind == Kind::KeywordOnly) {
                if (s.nparams == kMaxParams) throw "too many parameters";
                copy_name(s.names[s.nparams++], it.name);
                if (it.kind == Kind::Positional) {
                    if (s.npos == s.nrequired && it.default_text.empty()) ++s.nrequired;
                    ++s.npos;
                }
            }
        }
        return s;
    }
};

// The shape of a declaration, parsed once at compile time.
template <const Def& D>
inline constexpr Shape shape_of = Shape::parse(D.sig);

namespace detail {

// The parameter names and counts a call is parsed by, from a `Shape` or an
// `ArgSpec`.
struct ArgNames {
    const char* funcname;
    int nparams, npos, nrequired;
    bool star_args, star_kwargs;
    const char* (*name)(const void* names, int i);
    const void* names;
};

inline ArgNames arg_names(const Shape& s) {
    return {s.funcname,
            s.nparams,
            s.npos,
            s.nrequired,
            s.star_args,
            s.star_kwargs,
            [](const void* n, int i) -> const char* { return static_cast<const Shape*>(n)->names[i]; },
            &s};
}

inline void raise_argtuple(const ArgNames& s, Py_ssize_t given, std::source_location loc) {
    // A *args catch-all has no upper bound: the count is then "at least".
    bool exact = s.nrequired == s.npos && !s.star_args;
    Py_ssize_t expected;
    const char* more_or_less;
    if (given < s.nrequired) {
        expected = s.nrequired;
        more_or_less = exact ? "exactly" : "at least";
    } else {
        expected = s.npos;
        more_or_less = exact ? "exactly" : "at most";
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.funcname,
                 more_or_less, expected, expected == 1 ? "" : "s", given);
    raise_here(loc);
}

// Parses vectorcall arguments into `out` (borrowed references, NULL where a
// parameter with a default was not given): `nargs` positional values, then the
// values of the `nkw` keywords `keys`. With `star_args`, `varargs` receives a
// new tuple of the surplus positional arguments; with `star_kwargs`, `varkw`
// receives a new dict of the unknown keywords (storing one hashes its name,
// which a str subclass does in Python: the caller keeps every value alive).
inline void parse_args(const ArgNames& s, PyObject* const* args, Py_ssize_t nargs, PyObject* const* keys,
                       Py_ssize_t nkw, PyObject** out, Ref* varargs, Ref* varkw, std::source_location loc) {
    const int nparams = s.nparams;
    for (int i = 0; i < nparams; ++i) out[i] = nullptr;
    const int npos = s.npos;
    if (nargs > npos && !s.star_args) raise_argtuple(s, nargs, loc);
    Py_ssize_t npositional = nargs < npos ? nargs : npos;
    for (Py_ssize_t i = 0; i < npositional; ++i) out[i] = args[i];
    if (s.star_args && varargs) {
        Py_ssize_t extra = nargs - npositional;
        Ref t(PyTuple_New(extra), loc);
        for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(args[npositional + i]));
        *varargs = std::move(t);
    }
    if (s.star_kwargs && varkw) *varkw = Ref(PyDict_New(), loc);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = keys[k];
        PyObject* value = args[nargs + k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.funcname);
            raise_here(loc);
        }
        int found = -1;
        for (int i = 0; i < nparams; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, s.name(s.names, i)) == 0) {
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
    for (int i = 0; i < s.nrequired; ++i)
        if (!out[i]) raise_argtuple(s, i, loc);
}

// The same with the keyword names as a vectorcall's tuple (NULL: none).
inline void parse_args(const ArgNames& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                       Ref* varargs, Ref* varkw, std::source_location loc) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    parse_args(s, args, nargs, nkw ? PySequence_Fast_ITEMS(kwnames) : nullptr, nkw, out, varargs, varkw, loc);
}

// The same for a class's allocation slot, which receives a tuple and a dict of
// keywords (NULL or empty when none were given). The dict may be one that
// Python reaches (a caller's own, or through the collector) and Python may run
// while the arguments are parsed or used, so `held` takes a strong reference to
// every keyword's name and value first: the caller keeps it for the call. (The
// positional values are the tuple's, which the caller of the slot holds.)
inline void parse_args(const ArgNames& s, PyObject* args, PyObject* kwds, PyObject** out, Ref* varargs, Ref* varkw,
                       std::vector<Ref>& held, std::source_location loc) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    if (nkw == 0) {
        parse_args(s, PySequence_Fast_ITEMS(args), nargs, nullptr, 0, out, varargs, varkw, loc);
        return;
    }
    std::vector<PyObject*> stack(static_cast<size_t>(nargs + nkw)), keys(static_cast<size_t>(nkw));
    held.reserve(held.size() + 2 * static_cast<size_t>(nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    // Nothing between here and the parse runs Python: the dict stays as it was read.
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (k < nkw && PyDict_Next(kwds, &pos, &key, &value)) {
        held.push_back(Ref::borrow(key));
        held.push_back(Ref::borrow(value));
        keys[k] = key;
        stack[nargs + k++] = value;
    }
    parse_args(s, stack.data(), nargs, keys.data(), k, out, varargs, varkw, loc);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Argument parsing by a hand-written spec, for what has no signature line of
// its own (a class's allocation, whose signature the class docstring shows):
//
//   constexpr cvrt::ArgSpec kCinit{.funcname = "__cinit__", .params = {"line1", "line2"},
//                                  .qualname = "TLE.__cinit__"};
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
    // Where the spec is written: argument errors name this line.
    std::source_location where = std::source_location::current();

    constexpr int positional() const { return npos < 0 ? static_cast<int>(params.size()) : npos; }
    constexpr int required() const { return nrequired < 0 ? positional() : nrequired; }
    constexpr const char* entry() const { return qualname ? qualname : funcname; }
};

namespace detail {

inline ArgNames arg_names(const ArgSpec& s) {
    return {s.funcname,
            static_cast<int>(s.params.size()),
            s.positional(),
            s.required(),
            s.star_args,
            s.star_kwargs,
            [](const void* n, int i) { return static_cast<const char* const*>(n)[i]; },
            s.params.begin()};
}

}  // namespace detail

// Parses vectorcall arguments by `s` (see detail::parse_args).
inline void parse_args(const ArgSpec& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                       Ref* varargs = nullptr, Ref* varkw = nullptr,
                       std::source_location loc = std::source_location::current()) {
    detail::parse_args(detail::arg_names(s), args, nargs, kwnames, out, varargs, varkw, loc);
}

// ---------------------------------------------------------------------------
// The parsed arguments a body receives (`declared`, `finish_allocation`,
// `wrap_init`).

struct Args {
    PyObject* values[kMaxParams];  // borrowed; NULL where a parameter with a default was not given
    Ref varargs;                   // with star_args: the surplus positional arguments
    Ref varkw;                     // with star_kwargs: the unknown keywords

    PyObject* operator[](int i) const { return values[i]; }
    // The argument, or `fallback` when it was not given.
    PyObject* get(int i, PyObject* fallback) const { return values[i] ? values[i] : fallback; }
    bool given(int i) const { return values[i] != nullptr; }
    // The argument, or the declared default when it was not given (a declared
    // function's parameters only).
    PyObject* value(int i, std::source_location loc = std::source_location::current()) const {
        if (values[i]) return values[i];
        if (!defaults || !defaults[i]) raise(PyExc_SystemError, "a parameter without its default", loc);
        return defaults[i];
    }

    // Fills the arguments of a vectorcall, or of a slot's tuple and keywords, by `s`.
    void parse(const ArgSpec& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        parse_args(s, args, nargs, kwnames, values, s.star_args ? &varargs : nullptr, s.star_kwargs ? &varkw : nullptr,
                   s.where);
    }
    void parse(const ArgSpec& s, PyObject* args, PyObject* kwds) {
        detail::parse_args(detail::arg_names(s), args, kwds, values, s.star_args ? &varargs : nullptr,
                           s.star_kwargs ? &varkw : nullptr, held, s.where);
    }
    // The arguments of a call of the declared function `func`, shaped by `s`.
    void parse(const Shape& s, PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::source_location loc) {
        detail::parse_args(detail::arg_names(s), args, nargs, kwnames, values, s.star_args ? &varargs : nullptr,
                           s.star_kwargs ? &varkw : nullptr, loc);
        auto* f = reinterpret_cast<FunctionObject*>(func);
        defaults = f->nfixed == s.nparams ? f->fixed_defaults : nullptr;
    }

private:
    PyObject* const* defaults = nullptr;  // a declared function's defaults, by parameter
    std::vector<Ref> held;                // with a slot's keyword dict: its names and values, held for the call
};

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

// ---------------------------------------------------------------------------
// Declared functions and methods (see `Def`).

namespace detail {

// The traceback entry of a declared function: its qualified name as made.
inline const char* entry_of(PyObject* func) {
    PyObject* e = reinterpret_cast<FunctionObject*>(func)->entry;
    const char* text = e ? PyUnicode_AsUTF8(e) : nullptr;
    if (!text) PyErr_Clear();
    return text ? text : "<function>";
}

// Whether a class was given, told by the template argument itself: the
// sanitized build (-fsanitize=null) takes no comparison of a global's address
// with null for a constant.
template <PyTypeObject* const* Cls>
inline constexpr bool class_given = true;
template <>
inline constexpr bool class_given<nullptr> = false;

}  // namespace detail

// The implementation of declared function `D`: `Body(args)`, or for a method
// (a line with `self`) `Body(self, args)` with self an instance of `*Cls`.
template <const Def& D, auto Body, PyTypeObject* const* Cls = nullptr>
PyObject* declared(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr const Shape& S = shape_of<D>;
    static_assert(!S.self || detail::class_given<Cls>, "a method needs its class");
    return guard(
        detail::entry_of(func),
        [&] {
            Args a;
            if constexpr (S.self) {
                PyObject* const* rest = args;
                Py_ssize_t nrest = nargs;
                PyObject* self = take_self(*Cls, S.funcname, rest, nrest, D.where);
                a.parse(S, func, rest, nrest, kwnames, D.where);
                return Body(self, a);
            } else {
                a.parse(S, func, args, nargs, kwnames, D.where);
                return Body(a);
            }
        },
        D.where);
}

// Text replacements applied to a declaration's line and text when it is made
// ({"{item}", "COE"}): one declaration serving several classes.
using Replacements = std::vector<std::pair<const char*, const char*>>;

// Names a module's default texts may use besides its own namespace (values it
// binds from other modules without making them its globals).
inline PyObject*& default_names() {
    static PyObject* names = nullptr;  // one per module: each module has its own copy of the runtime
    return names;
}

inline void set_default_names(std::initializer_list<std::pair<const char*, PyObject*>> names,
                              std::source_location loc = std::source_location::current()) {
    if (!default_names()) default_names() = chk(PyDict_New(), loc);
    for (auto& [k, v] : names) chk(PyDict_SetItemString(default_names(), k, v), loc);
}

namespace detail {

inline std::string replaced(std::string_view text, const Replacements& replacements) {
    std::string out(text);
    for (auto& [from, to] : replacements) {
        const std::string_view f(from), t(to);
        for (size_t at = out.find(f); at != std::string::npos; at = out.find(f, at + t.size()))
            out.replace(at, f.size(), t);
    }
    return out;
}

inline Ref text_object(std::string_view text, const Replacements& replacements, std::source_location loc) {
    std::string t = replaced(text, replacements);
    return Ref(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())), loc);
}

// A default text evaluated in the module's namespace (and the default names).
// The globals are a copy of the namespace as it is now: evaluation puts
// `__builtins__` into its globals, which the module's namespace must not gain.
inline Ref evaluate_default(PyObject* module, std::string_view text, std::source_location loc) {
    std::string code(text);
    Ref globals(PyDict_Copy(PyModule_GetDict(module)), loc);
    PyObject* locals = default_names() ? default_names() : globals.get();
    return Ref(PyRun_String(code.c_str(), Py_eval_input, globals, locals), loc);
}

}  // namespace detail

// Makes declared function `D` with implementation `impl` for `module`, as a
// method of `cls` when given: qualified name, docstring, annotations and the
// defaults evaluated now (see `Def`).
inline Ref make_declared(PyObject* module, const Def& d, const Shape& s, Impl impl, PyTypeObject* cls = nullptr,
                         const Replacements& replacements = {}) {
    const std::source_location loc = d.where;
    std::string qualname;
    if (cls) {
        Ref q(PyType_GetQualName(cls), loc);
        const char* text = PyUnicode_AsUTF8(q);
        if (!text) raise_here(loc);
        qualname = std::string(text) + ".";
    }
    qualname += s.funcname;
    std::string doc = qualname + detail::replaced(s.rest, replacements);
    if (d.doc) doc += "\n\n" + detail::replaced(d.doc, replacements);
    Ref f = make_function(module, {.name = s.funcname, .qualname = qualname.c_str(), .impl = impl, .doc = doc.c_str()},
                          loc);
    auto* fo = reinterpret_cast<FunctionObject*>(f.get());
    fo->entry = Py_NewRef(fo->qualname);
    if (d.annotate != Annotate::Nothing) {
        Ref ann(PyDict_New(), loc);
        for (int i = 0; i < s.nitems; ++i) {
            const Shape::Item& it = s.items[i];
            if (it.annotation.empty()) continue;
            Ref key(PyUnicode_FromStringAndSize(it.name.data(), static_cast<Py_ssize_t>(it.name.size())), loc);
            Ref value = detail::text_object(it.annotation, replacements, loc);
            chk(PyDict_SetItem(ann, key, value), loc);
        }
        if (d.annotate == Annotate::All && !s.returns.empty())
            chk(PyDict_SetItemString(ann, "return", detail::text_object(s.returns, replacements, loc)), loc);
        if (PyDict_GET_SIZE(ann.get())) fo->annotations = ann.release();
    }
    if (s.nparams) {
        fo->fixed_defaults = static_cast<PyObject**>(PyMem_Calloc(static_cast<size_t>(s.nparams), sizeof(PyObject*)));
        if (!fo->fixed_defaults) {
            PyErr_NoMemory();
            raise_here(loc);
        }
        fo->nfixed = s.nparams;
    }
    Ref positional(PyList_New(0), loc), keyword(PyDict_New(), loc);
    for (int i = 0, p = 0; i < s.nitems; ++i) {
        const Shape::Item& it = s.items[i];
        if (it.kind == Shape::Kind::VarArgs || it.kind == Shape::Kind::VarKeywords) continue;
        const int param = p++;
        if (it.default_text.empty()) continue;
        Ref value = detail::evaluate_default(module, it.default_text, loc);
        // A C double holds its default as a float: converted once, here.
        if (it.ctype == "double") value = Ref(PyFloat_FromDouble(as_double(value, loc)), loc);
        fo->fixed_defaults[param] = Py_NewRef(value.get());
        if (it.kind == Shape::Kind::Positional)
            chk(PyList_Append(positional, value), loc);
        else
            chk(PyDict_SetItemString(keyword, s.names[param], value), loc);
    }
    if (PyList_GET_SIZE(positional.get())) fo->defaults = chk(PyList_AsTuple(positional), loc);
    if (PyDict_GET_SIZE(keyword.get())) fo->kwdefaults = keyword.release();
    return f;
}

// A declared module function, bound in the module under its name:
//
//   constexpr cvrt::Def kExp{.sig = "exp(a: ndarray[double]) -> ndarray[double]", .doc = "..."};
//   cvrt::Ref exp(cvrt::Args& a) { ... }
//   cvrt::def_function<kExp, exp>(m);
template <const Def& D, auto Body>
Ref def_function(PyObject* module, const Replacements& replacements = {}) {
    constexpr const Shape& S = shape_of<D>;
    static_assert(!S.self, "a module function has no self");
    Ref f = make_declared(module, D, S, declared<D, Body>, nullptr, replacements);
    chk(PyModule_AddObjectRef(module, S.funcname, f), D.where);
    return f;
}

}  // namespace cvrt
