// Pickling of the typed-view runtime's layout names (`Enum`: one `name` member)
// and the unpickler `__pyx_unpickle_Enum` that every module carrying typed views
// publishes, the same in all of them.
//
// The `Enum` class is shared by the process through the runtime registry, like
// the view type. Its instances reduce to the unpickler of the first module that
// published one (a module pickle can import by name), with the checksum of the
// member list "name".
#pragma once

#include "classes.hpp"
#include "module.hpp"

namespace cvrt {

struct ViewEnumObject {
    PyObject_HEAD
    PyObject* name;
};

namespace detail {

inline PyObject* registry_module() {
    PyObject* reg = PyDict_GetItemString(PyImport_GetModuleDict(), kRuntimeRegistry);  // borrowed
    if (!reg) PyErr_SetString(PyExc_RuntimeError, "typed-view runtime registry is missing");
    return reg;
}

inline const PickleChecksums& view_enum_checksums() {
    static PickleChecksums sums;
    static bool done = false;
    if (!done) {
        sums = pickle_checksums("name");
        if (PyErr_Occurred()) raise_here();
        done = true;
    }
    return sums;
}

inline int view_enum_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<ViewEnumObject*>(self)->name);
    return 0;
}

inline int view_enum_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<ViewEnumObject*>(self)->name);
    return 0;
}

inline int view_enum_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"name", nullptr};
    PyObject* name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Enum", const_cast<char**>(kwlist), &name)) return -1;
    Py_XSETREF(reinterpret_cast<ViewEnumObject*>(self)->name, Py_NewRef(name));
    return 0;
}

inline PyObject* view_enum_repr(PyObject* self) {
    PyObject* name = reinterpret_cast<ViewEnumObject*>(self)->name;
    return PyUnicode_FromFormat("<%S>", name ? name : Py_None);
}

// State: (name,) plus the instance dictionary where there is one.
inline void view_enum_set_state(PyObject* self, PyObject* state) {
    if (!PyTuple_Check(state)) {
        PyErr_Format(PyExc_TypeError, "Expected tuple, got %.200s", Py_TYPE(state)->tp_name);
        raise_here();
    }
    if (PyTuple_GET_SIZE(state) < 1) raise(PyExc_IndexError, "tuple index out of range");
    Py_XSETREF(reinterpret_cast<ViewEnumObject*>(self)->name, Py_NewRef(PyTuple_GET_ITEM(state, 0)));
    if (PyTuple_GET_SIZE(state) > 1 && PyObject_HasAttrString(self, "__dict__")) {
        Ref d = getattr(self, "__dict__");
        Ref r(PyObject_CallMethod(d, "update", "O", PyTuple_GET_ITEM(state, 1)));
    }
}

inline PyObject* view_enum_setstate(PyObject* self, PyObject* state) {
    return guard(full_name(CVRT_REGISTRY ".Enum.__setstate__"), [&]() -> PyObject* {
        view_enum_set_state(self, state);
        Py_RETURN_NONE;
    });
}

inline PyObject* view_enum_reduce(PyObject* self, PyObject*) {
    return guard(full_name(CVRT_REGISTRY ".Enum.__reduce__"), [&]() -> PyObject* {
        PyObject* name = reinterpret_cast<ViewEnumObject*>(self)->name;
        Ref dict;
        if (PyObject_HasAttrString(self, "__dict__")) dict = getattr(self, "__dict__");
        Ref state = dict ? Ref(PyTuple_Pack(2, name ? name : Py_None, dict.get()))
                         : Ref(PyTuple_Pack(1, name ? name : Py_None));
        PyObject* reg = chk(registry_module());
        Ref unpickler = getattr(reg, "__pyx_unpickle_Enum");
        Ref checksum(PyLong_FromLong(view_enum_checksums().sha256));
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
        if (dict || (name && name != Py_None)) {
            Ref args(PyTuple_Pack(3, type, checksum.get(), Py_None));
            return PyTuple_Pack(3, unpickler.get(), args.get(), state.get());
        }
        Ref args(PyTuple_Pack(3, type, checksum.get(), state.get()));
        return PyTuple_Pack(2, unpickler.get(), args.get());
    });
}

inline PyTypeObject* create_view_enum_type() {
    static PyMethodDef methods[] = {{"__reduce__", view_enum_reduce, METH_NOARGS, nullptr},
                                    {"__setstate__", view_enum_setstate, METH_O, nullptr},
                                    {nullptr, nullptr, 0, nullptr}};
    static PyMemberDef members[] = {{"name", Py_T_OBJECT_EX, offsetof(ViewEnumObject, name), 0, nullptr},
                                    {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&cvrt::gc_dealloc<view_enum_clear>)},
                                  {Py_tp_traverse, reinterpret_cast<void*>(view_enum_traverse)},
                                  {Py_tp_clear, reinterpret_cast<void*>(view_enum_clear)},
                                  {Py_tp_init, reinterpret_cast<void*>(view_enum_init)},
                                  {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
                                  {Py_tp_repr, reinterpret_cast<void*>(view_enum_repr)},
                                  {Py_tp_methods, methods},
                                  {Py_tp_members, members},
                                  {0, nullptr}};
    static PyType_Spec spec = {CVRT_REGISTRY ".Enum", sizeof(ViewEnumObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace detail

// The shared layout-name class, found in the runtime registry or made there.
inline PyTypeObject* view_enum_type() {
    static PerInterpreter<PyTypeObject> type;
    return type.get([] { return shared_type("Enum", detail::create_view_enum_type, sizeof(ViewEnumObject)); });
}

// The unpickler's declaration: the line shapes its arguments (its docstring is
// removed again when it is made: the unpickler shows none).
inline constexpr Def kUnpickleViewEnum{.sig = "__pyx_unpickle_Enum(__pyx_type, __pyx_checksum, __pyx_state)"};

namespace detail {

inline Ref unpickle_view_enum(Args& a) {
    long checksum = PyLong_AsLong(a[1]);
    if (checksum == -1 && PyErr_Occurred()) raise_here();
    check_pickle_checksum(checksum, view_enum_checksums(), "name");
    PyTypeObject* base = view_enum_type();
    if (!PyType_Check(a[0])) {
        PyErr_Format(PyExc_TypeError, "Enum.__new__(X): X is not a type object (%.200s)", Py_TYPE(a[0])->tp_name);
        raise_here();
    }
    unpickle_class_test(a[0], base, "Enum");
    auto* type = reinterpret_cast<PyTypeObject*>(a[0]);
    Ref empty(PyTuple_New(0));
    Ref result(type->tp_new(type, empty, nullptr));
    if (a[2] != Py_None) view_enum_set_state(result, a[2]);
    return result;
}

}  // namespace detail

// Enters `__pyx_unpickle_Enum` into the module's namespace (module body).
inline void add_view_unpickler(PyObject* module) {
    Ref f = def_function<kUnpickleViewEnum, detail::unpickle_view_enum>(module);
    chk(PyObject_SetAttrString(f, "__doc__", Py_None));
    view_enum_type();
    PyObject* reg = chk(detail::registry_module());
    if (!PyObject_HasAttrString(reg, "__pyx_unpickle_Enum")) chk(PyObject_SetAttrString(reg, "__pyx_unpickle_Enum", f));
}

}  // namespace cvrt
