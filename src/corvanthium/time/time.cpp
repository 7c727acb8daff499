// corvanthium.time.time: the `Time` class of scalar or array epochs. Its instance
// layout (time.hpp) is what other modules check when they load; its behaviour is
// written in Python (_time_impl.py) and installed on the class at load.
#include "cvrt/cvrt.hpp"

#include "corvanthium/time/time.hpp"

namespace {

using cvrt::Ref;
using corvanthium::time::TimeObject;

int time_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* t = reinterpret_cast<TimeObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(t->ns);
    Py_VISIT(t->dict);
    return 0;
}

int time_clear(PyObject* self) {
    auto* t = reinterpret_cast<TimeObject*>(self);
    Py_CLEAR(t->ns);
    Py_CLEAR(t->dict);
    return 0;
}

PyMemberDef time_members[] = {
    {"_ns", Py_T_OBJECT_EX, offsetof(TimeObject, ns), 0, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(TimeObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(TimeObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// Classes made from a spec get no `__dict__` attribute of their own.
PyGetSetDef time_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot time_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&cvrt::gc_dealloc<time_clear>)},
                            {Py_tp_getset, time_getset},
                            {Py_tp_traverse, reinterpret_cast<void*>(time_traverse)},
                            {Py_tp_clear, reinterpret_cast<void*>(time_clear)},
                            {Py_tp_members, time_members},
                            {0, nullptr}};

PyType_Spec time_spec = {"corvanthium.time.time.Time", sizeof(TimeObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, time_slots};

void ready(PyObject* m) {
    PyTypeObject* t = cvrt::make_class(m, time_spec);
    Py_DECREF(t);
}

// Installs the behaviour: every attribute of _time_impl.TimeMethods is set on the
// class (through setattr, so special methods fill their slots).
void body(PyObject* m) {
    Ref time_type(PyObject_GetAttrString(m, "Time"));
    cvrt::install_from("corvanthium.time._time_impl", time_type);
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.time.time",
    .doc = "Epochs in UTC, stored as int64 nanoseconds since 1970 without leap seconds.\n\n"
           "Models scalar and array epochs, their construction from date-like values and\n"
           "Julian dates, indexing, offsets in seconds and ordering. Leaves out leap seconds\n"
           "in intervals, time scales other than UTC (TAI, TT, UT1) and epochs outside the\n"
           "datetime64[ns] range (years 1678 to 2262).",
    .ready = ready,
    .body = body,
};

}  // namespace

CVRT_MODULE(time, kSpec)
