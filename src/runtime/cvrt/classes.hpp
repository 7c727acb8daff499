// Classes of a module: heap types made from a spec (optionally on a base class of
// another module), methods of the shared function type placed in the class
// dictionary, and pickling support (checksums of the pickled member names, the
// module-level unpickler's checks, the refusal of classes with set-up arguments).
#pragma once

#include "capi.hpp"
#include "function.hpp"
#include "module.hpp"

namespace cvrt {

// Makes a class from `spec` with the given base (NULL base means object) and
// binds it in the module under its last name. The runtime holds the one
// reference of the module's own for the life of the process (`module_classes`):
// the result is borrowed.
inline PyTypeObject* make_class(PyObject* module, PyType_Spec& spec, PyTypeObject* base = nullptr,
                                std::source_location loc = std::source_location::current()) {
    Ref bases;
    if (base) bases = Ref(PyTuple_Pack(1, reinterpret_cast<PyObject*>(base)), loc);
    Ref t(PyType_FromModuleAndSpec(module, &spec, bases.get()), loc);
    std::vector<PyObject*>& kept = module_classes();
    kept.reserve(kept.size() + 1);
    PyObject* cls = t.release();
    kept.push_back(cls);
    const char* dot = std::strrchr(spec.name, '.');
    chk(PyModule_AddObjectRef(module, dot ? dot + 1 : spec.name, cls), loc);
    return reinterpret_cast<PyTypeObject*>(cls);
}

// Stores `value` in the class dictionary (class attributes, methods).
inline void set_class_attr(PyTypeObject* type, const char* name, PyObject* value,
                           std::source_location loc = std::source_location::current()) {
    chk(PyDict_SetItemString(type->tp_dict, name, value), loc);
    PyType_Modified(type);
}

// Replaces the docstring of a slot wrapper in the class dictionary
// (`__getitem__`, `__iter__`, `__next__`, ...): the wrapper's slot record is
// shared by every class, so the wrapper gets a copy that carries the text. The
// copy lives as long as the process, like the class.
inline void set_slot_doc(PyTypeObject* type, const char* name, const char* doc) {
    PyObject* w = PyDict_GetItemString(type->tp_dict, name);  // borrowed
    if (!w || !Py_IS_TYPE(w, &PyWrapperDescr_Type)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a slot wrapper", type->tp_name, name);
        raise_here();
    }
    auto* descr = reinterpret_cast<PyWrapperDescrObject*>(w);
    auto* base = new wrapperbase(*descr->d_base);
    base->doc = doc;
    descr->d_base = base;
}

enum class MethodKind { Instance, Static, Class };

// Makes a method of the shared function type from a bare implementation and
// stores it in the class (the runtime's own methods; modules use `def_method`).
inline Ref add_method(PyTypeObject* type, PyObject* module, const FuncDef& def,
                      std::source_location loc = std::source_location::current()) {
    Ref f = make_function(module, def, loc);
    set_class_attr(type, def.name, f, loc);
    return f;
}

// The attribute a class body stores a method named `name` under: a private name
// (two leading underscores, not a special name) is mangled with the class's name,
// as Python does (`__wall` of `Representable` is `_Representable__wall`).
inline std::string class_attribute_name(std::string_view cls, std::string_view name) {
    if (!name.starts_with("__") || name.ends_with("__")) return std::string(name);
    while (cls.starts_with('_')) cls.remove_prefix(1);
    if (cls.empty()) return std::string(name);
    std::string mangled(1, '_');
    mangled.append(cls).append(name);
    return mangled;
}

// A declared method of class `*Cls` (see `Def`), stored in the class (a private
// name mangled); its line starts with `self` for an instance method. `{cls}` in
// the line and the text stands for the class's name, besides the `replacements` given:
//
//   constexpr cvrt::Def kJacobian{.sig = "jacobian(self, eph: Ephemeris) -> ndarray", .doc = "..."};
//   cvrt::Ref jacobian(PyObject* self, cvrt::Args& a) { ... }
//   cvrt::def_method<kJacobian, &g_keplerian, jacobian>(m);
template <const Def& D, PyTypeObject* const* Cls, auto Body, MethodKind Kind = MethodKind::Instance>
Ref def_method(PyObject* module, Replacements replacements = {}) {
    constexpr const Shape& S = shape_of<D>;
    static_assert(S.self == (Kind == MethodKind::Instance), "an instance method's line starts with self");
    PyTypeObject* cls = *Cls;
    Ref name(PyType_GetName(cls), D.where);
    const char* text = PyUnicode_AsUTF8(name);
    if (!text) raise_here(D.where);
    replacements.emplace_back("{cls}", text);
    Ref f = make_declared(module, D, S, declared<D, Body, Cls>, cls, replacements);
    Ref stored = f;
    if constexpr (Kind == MethodKind::Static) stored = Ref(PyStaticMethod_New(f), D.where);
    if constexpr (Kind == MethodKind::Class) stored = Ref(PyClassMethod_New(f), D.where);
    set_class_attr(cls, class_attribute_name(text, S.funcname).c_str(), stored, D.where);
    return f;
}

// Whether `obj.<name>` still finds `installed`, what the module put in obj's
// class when it loaded (a method, a property): the class's attribute, looked up
// as `getattr(type(obj), name)` does (a failure is raised), is that very object,
// neither replaced on the class nor overridden by a subclass; and obj's instance
// dictionary does not shadow it (it shadows anything but a data descriptor; a
// dictionary the interpreter manages itself counts as shadowing). A compiled
// caller may then take a road of its own that gives what the attribute would.
inline bool still_installed(PyObject* obj, const char* name, PyObject* installed,
                            std::source_location loc = std::source_location::current()) {
    Ref found = getattr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), name, loc);
    if (found.get() != installed) return false;
    if (PyDescr_IsData(installed)) return true;
    const Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    if (offset == 0) return true;
    if (offset < 0) return false;
    PyObject* field = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
    if (!field || !PyDict_Check(field)) return field == nullptr;
    // The lookup compares keys, which a str subclass does in Python: that may
    // replace the instance dictionary, so the one searched is held meanwhile.
    Ref dict = Ref::borrow(field);
    Ref key(PyUnicode_FromString(name), loc);
    if (PyDict_GetItemWithError(dict, key)) return false;
    chk_pending(loc);
    return true;
}

// The generator function of a time series' `pairwise()` (`pairwise_generator` of
// corvanthium/_runtime.py), made once at load with the qualified name its
// generators carry; the compiled method calls it with the series. Its
// generators are real ones, with the running flag every generator has: a step
// that re-enters its own generator gets "generator already executing".
inline Ref pairwise_generator(const char* qualname, std::source_location loc = std::source_location::current()) {
    Ref make = import_from("corvanthium._runtime", "pairwise_generator", loc);
    Ref name(PyUnicode_FromString(qualname), loc);
    return Ref(PyObject_CallOneArg(make, name), loc);
}

// ---------------------------------------------------------------------------
// Pickling.

struct PickleChecksums {
    long sha256 = 0, sha1 = 0, md5 = 0;  // first seven hex digits of each digest
};

// Checksums of the pickled member names joined by single spaces.
inline PickleChecksums pickle_checksums(const char* member_names) {
    PickleChecksums c;
    Ref hashlib(PyImport_ImportModule("hashlib"));
    const char* algos[3] = {"sha256", "sha1", "md5"};
    long* outs[3] = {&c.sha256, &c.sha1, &c.md5};
    for (int i = 0; i < 3; ++i) {
        Ref data(PyBytes_FromString(member_names));
        Ref h(PyObject_CallMethod(hashlib, algos[i], "O", data.get()));
        Ref hex(PyObject_CallMethod(h, "hexdigest", nullptr));
        Ref head(PyUnicode_Substring(hex, 0, 7));
        Ref n(PyLong_FromUnicodeObject(head, 16));
        *outs[i] = PyLong_AsLong(n);
    }
    return c;
}

// Raises pickle.PickleError unless `given` is one of the three checksums.
// `listed` is the member list as the message shows it.
inline void check_pickle_checksum(long given, const PickleChecksums& c, const char* listed) {
    if (given == c.sha256 || given == c.sha1 || given == c.md5) return;
    Ref pickle(PyImport_ImportModule("pickle"));
    Ref err(PyObject_GetAttrString(pickle, "PickleError"));
    // Formatted by Python's own %-operator: C-level formatting of longs differs
    // between interpreter versions, and a negative checksum reads "0x-1".
    Ref fmt(PyUnicode_FromString("Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))"));
    Ref values(Py_BuildValue("(lllls)", given, c.sha256, c.sha1, c.md5, listed));
    Ref msg(PyUnicode_Format(fmt, values));
    PyErr_SetObject(err, msg);
    raise_here();
}

// The class an unpickler is asked to make must be `base` or derive from it, as
// `base.__new__(cls)` demands of a class with its own allocation; `name` is how
// the message names `base`.
inline void unpickle_class_test(PyObject* cls, PyTypeObject* base, const char* name,
                                std::source_location loc = std::source_location::current()) {
    if (PyType_Check(cls) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), base)) return;
    const char* given = PyType_Check(cls) ? reinterpret_cast<PyTypeObject*>(cls)->tp_name : Py_TYPE(cls)->tp_name;
    PyErr_Format(PyExc_TypeError, "%s.__new__(%.200s): %.200s is not a subtype of %s", name, given, given, name);
    raise_here(loc);
}

// The one argument of a `__setstate__` taking a state tuple: None and other
// types are refused with the package's texts.
inline void setstate_tuple_test(PyObject* state, std::source_location loc = std::source_location::current()) {
    if (state == Py_None)
        raise(PyExc_TypeError, "cannot pass None into a C function argument that is declared 'not None'", loc);
    if (!PyTuple_CheckExact(state)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(state)->tp_name);
        raise_here(loc);
    }
}

// The end of an allocation slot that runs the class's set-up with the call's
// arguments: `setup()` under the entry of `spec` (its "__cinit__"); on failure
// the half-built object is released and NULL returned.
template <class F>
PyObject* finish_allocation(PyObject* self, const ArgSpec& spec, F&& setup) {
    int status = guard(
        spec.entry(), -1,
        [&] {
            setup();
            return 0;
        },
        spec.where);
    if (status < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// The same with the call's arguments parsed by `S` first: `Setup(self, args)`.
//
//   constexpr cvrt::ArgSpec kCinit{.funcname = "__cinit__", .params = {"line1", "line2"},
//                                  .qualname = "TLE.__cinit__"};
//   ... return cvrt::finish_allocation<kCinit, setup>(self, args, kwds);
template <const ArgSpec& S, auto Setup>
PyObject* finish_allocation(PyObject* self, PyObject* args, PyObject* kwds) {
    static_assert(S.params.size() <= kMaxParams, "too many parameters");
    return finish_allocation(self, S, [&] {
        Args a;
        a.parse(S, args, kwds);
        Setup(self, a);
    });
}

// The `__init__` slot of such a class, whose work was done at allocation: the
// arguments parsed by `S` again, then `Check(self, args)` when given, under
// S's entry.
template <const ArgSpec& S, auto Check = nullptr>
int wrap_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static_assert(S.params.size() <= kMaxParams, "too many parameters");
    return guard(
        S.entry(), -1,
        [&] {
            Args a;
            a.parse(S, args, kwds);
            if constexpr (Check != nullptr) Check(self, a);
            return 0;
        },
        S.where);
}

// The refusal of classes whose allocation takes arguments.
[[noreturn]] inline void refuse_default_reduce(std::source_location loc = std::source_location::current()) {
    raise(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__", loc);
}

namespace detail {

// `__reduce__(self)` / `__setstate__(self, state)` of such a class: the traceback
// entry is the method's own qualified name at the line of the module that gave
// the class its refusal; `self`, an instance of the class (tested as a declared
// method tests it), is taken off the arguments first, so the argument counts
// leave it out.
// The specs are automatic, not static: a static object here would be emitted
// outside the function's group, which a module of several sources (each with
// its own copy of this template) cannot link under the sanitizers.
template <bool Setstate>
PyObject* refuse_pickle(PyObject* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(func);
    return guard(entry_of(func), [&]() -> PyObject* {
        auto refuse = [&](const ArgSpec& spec) {
            try {
                auto* cls = f->self_class ? reinterpret_cast<PyTypeObject*>(f->self_class) : &PyBaseObject_Type;
                take_self(cls, spec.funcname, args, nargs);
                PyObject* a[1];
                parse_args(spec, args, nargs, kwnames, a);
                refuse_default_reduce();
            } catch (const Error&) {
                throw Error{f->line, f->file};
            }
        };
        if constexpr (Setstate) {
            const ArgSpec spec{.funcname = "__setstate__", .params = {"state"}};
            refuse(spec);
        } else {
            const ArgSpec spec{.funcname = "__reduce__"};
            refuse(spec);
        }
        return nullptr;  // not reached: refuse() raises
    });
}

}  // namespace detail

// Gives class `cls` (its name `name`) the two methods that refuse pickling; a
// `note`, when given, follows the signature line of both docstrings.
inline void refuse_pickling(PyObject* module, PyTypeObject* cls, const char* name, const char* note = nullptr,
                            std::source_location loc = std::source_location::current()) {
    std::string r = std::string(name) + ".__reduce__", s = std::string(name) + ".__setstate__";
    std::string tail = note ? std::string("\n\n") + note : std::string();
    std::string rdoc = r + "(self)" + tail, sdoc = s + "(self, state)" + tail;
    for (const FuncDef& def :
         {FuncDef{
              .name = "__reduce__", .qualname = r.c_str(), .impl = detail::refuse_pickle<false>, .doc = rdoc.c_str()},
          FuncDef{.name = "__setstate__",
                  .qualname = s.c_str(),
                  .impl = detail::refuse_pickle<true>,
                  .doc = sdoc.c_str()}}) {
        Ref f = make_function(module, def, loc);
        auto* fo = reinterpret_cast<FunctionObject*>(f.get());
        fo->entry = Py_NewRef(fo->qualname);
        fo->self_class = Py_NewRef(reinterpret_cast<PyObject*>(cls));
        set_class_attr(cls, def.name, f, loc);
    }
}

}  // namespace cvrt
