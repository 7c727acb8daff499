// Compiled classes whose behaviour is written in Python: the C part is a layout
// (fields listed as members), an optional C method table pointer, and an
// allocation that runs the class's Python set-up hook with the call's arguments,
// so that no instance exists half built.
#pragma once

#include "capi.hpp"
#include "classes.hpp"
#include "module.hpp"

namespace cvrt {

// Garbage-collector traversal and clearing of the object fields that the member
// tables of the instance's compiled classes list (Python subclasses handle their
// own slots and dictionary before they reach these).
inline int member_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    for (PyTypeObject* t = Py_TYPE(self); t; t = t->tp_base) {
        if (t->tp_traverse != member_traverse || !t->tp_members) continue;
        for (PyMemberDef* m = t->tp_members; m->name; ++m) {
            if (m->type != Py_T_OBJECT_EX) continue;
            Py_VISIT(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m->offset));
        }
    }
    return 0;
}

inline int member_clear(PyObject* self) {
    for (PyTypeObject* t = Py_TYPE(self); t; t = t->tp_base) {
        if (t->tp_clear != member_clear || !t->tp_members) continue;
        for (PyMemberDef* m = t->tp_members; m->name; ++m) {
            if (m->type != Py_T_OBJECT_EX) continue;
            Py_CLEAR(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + m->offset));
        }
    }
    return 0;
}

// Allocates an instance, lets `Prepare` fill its C part (a method table
// pointer), then calls the hook `_setup` looked up on the instance with the
// call's arguments; a failing hook discards the instance.
template <void (*Prepare)(PyObject*) = nullptr>
inline PyObject* new_with_setup(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    PyObject* self = cls->tp_alloc(cls, 0);
    if (!self) return nullptr;
    if constexpr (Prepare != nullptr) Prepare(self);
    PyObject* hook = PyObject_GetAttrString(self, "_setup");
    PyObject* done = hook ? PyObject_Call(hook, args, kwargs) : nullptr;
    Py_XDECREF(hook);
    if (!done) {
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(done);
    return self;
}

// Classes whose layout is `Fields` object fields after the object header and
// whose whole construction runs at allocation, with the call's arguments parsed
// by `S` (named "__cinit__"): every field holds None until `Setup` sets it; a
// failure gets the entry `S.entry()` and discards the instance.
template <const ArgSpec& S, void (*Setup)(PyObject* self, Args& a), size_t Fields>
inline PyObject* new_with_cinit(PyTypeObject* cls, PyObject* args, PyObject* kwds) {
    PyObject* self = cls->tp_alloc(cls, 0);
    if (!self) return nullptr;
    auto** fields = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + sizeof(PyObject));
    for (size_t i = 0; i < Fields; ++i) fields[i] = Py_NewRef(Py_None);
    return finish_allocation<S, Setup>(self, args, kwds);
}

// Releases the `Fields` object fields of such a layout (for `gc_dealloc`).
template <size_t Fields>
inline int release_fields(PyObject* self) {
    auto** fields = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + sizeof(PyObject));
    for (size_t i = 0; i < Fields; ++i) Py_CLEAR(fields[i]);
    return 0;
}

// A property read of the object field at `Offset`: the stored object itself.
template <size_t Offset>
inline PyObject* field_getter(PyObject* self, void*) {
    return Py_NewRef(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset));
}

// Free texts of a compiled class, each an object field: the setter takes a str
// (exactly) or None, stores what `Store` makes of it (the value itself unless a
// class says otherwise) and refuses deletion with the value kept. A failure's
// traceback entry is `entry`, at the line where the spec is written.
//
//   constexpr cvrt::TextSpec kNameSet{.entry = "Scenario.name.__set__"};
//   {"name", cvrt::text_getter<offsetof(ScenarioObject, name)>,
//    cvrt::text_setter<offsetof(ScenarioObject, name), kNameSet>, "Scenario.name: str", nullptr}
struct TextSpec {
    const char* entry;
    std::source_location where = std::source_location::current();
};

inline Ref text_as_given(PyObject* value) { return Ref::borrow(value); }

template <size_t Offset, const TextSpec& S, Ref (*Store)(PyObject*) = text_as_given>
int text_setter(PyObject* self, PyObject* value, void*) {
    return guard(
        S.entry, -1,
        [&] {
            refuse_deletion(value, S.where);
            arg_type_test(value, &PyUnicode_Type, true, "value", true, S.where);
            Py_SETREF(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset), Store(value).release());
            return 0;
        },
        S.where);
}

// The read of such a text that gives "None" until one is set.
template <size_t Offset>
PyObject* text_getter(PyObject* self, void*) {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    return v == Py_None ? PyUnicode_FromString("None") : Py_NewRef(v);
}

// The slots of such a class: the set-up allocation, member-driven collection,
// and the member table `Members` (the class's own fields only: a field listed by
// two classes of one chain would be visited twice).
inline PyMemberDef no_members[] = {{nullptr, 0, 0, 0, nullptr}};

template <PyMemberDef* Members = no_members, void (*Prepare)(PyObject*) = nullptr>
inline PyType_Slot layout_slots[] = {{Py_tp_new, reinterpret_cast<void*>(&new_with_setup<Prepare>)},
                                     {Py_tp_dealloc, reinterpret_cast<void*>(&gc_dealloc<member_clear>)},
                                     {Py_tp_traverse, reinterpret_cast<void*>(member_traverse)},
                                     {Py_tp_clear, reinterpret_cast<void*>(member_clear)},
                                     {Py_tp_members, Members},
                                     {0, nullptr}};

inline constexpr unsigned kLayoutFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

// Makes a class of the module (see make_class) and publishes its C method table
// when one is given. The runtime keeps the class (make_class): the result is borrowed.
inline PyTypeObject* add_class(PyObject* module, PyType_Spec& spec, PyTypeObject* base = nullptr,
                               void* vtable = nullptr, std::source_location loc = std::source_location::current()) {
    PyTypeObject* t = make_class(module, spec, base, loc);
    if (vtable) publish_vtable(t, vtable, loc);
    return t;
}

}  // namespace cvrt
