// Declarations of corvanthium.utils.representable for importers: the instance
// layout of `Representable`, whose size importers check when they load, and the
// way a class of another module derives from it.
//
// A derived class in another module:
//
//   struct EphemerisObject {
//       corvanthium::representable::RepresentableObject base;  // first: header + dict
//       PyObject* epoch;                                       // own fields follow
//   };
//
//   bind():  g_base = cvrt::import_type(representable::kModule, "Representable",
//                                       sizeof(representable::RepresentableObject));
//   ready(): cvrt::make_class(m, spec, g_base), with Py_TPFLAGS_HAVE_GC in the spec;
//            the instance dictionary is inherited (no __dictoffset__ of its own).
//
// and its slots chain to the base's through the imported class:
//
//   tp_new       base_new(g_base, type, args, kwds) first (it makes the object with
//                an empty dictionary and ignores the arguments), then set own fields;
//   tp_traverse  base_traverse(g_base, ...) first (it visits the type and the
//                dictionary: do not visit the type again), then own fields;
//   tp_clear     base_clear(g_base, self) first, then own fields;
//   tp_dealloc   PyObject_GC_UnTrack(self), clear own fields, then end with
//                base_dealloc(g_base, self), which releases the dictionary, frees
//                the object and releases the reference to its class.
#pragma once

#include <Python.h>

namespace corvanthium::representable {

inline constexpr const char* kModule = "corvanthium.utils.representable";

struct RepresentableObject {
    PyObject_HEAD
    PyObject* dict;  // instance dictionary; NULL only after the object was cleared
};

inline PyObject* base_new(PyTypeObject* base, PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return base->tp_new(type, args, kwds);
}

inline int base_traverse(PyTypeObject* base, PyObject* self, visitproc visit, void* arg) {
    return base->tp_traverse(self, visit, arg);
}

inline int base_clear(PyTypeObject* base, PyObject* self) { return base->tp_clear(self); }

inline void base_dealloc(PyTypeObject* base, PyObject* self) { base->tp_dealloc(self); }

}  // namespace corvanthium::representable
