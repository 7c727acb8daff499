// corvanthium.utils._representable_probe: test support. `Probe` derives from
// `Representable` across modules, through the class import and the declarations
// header, as the package's other C++ classes do: a C field after the inherited
// instance dictionary, and allocation, traversal, clearing and destruction
// chained to the base's.
#include "cvrt/cvrt.hpp"

#include "corvanthium/utils/representable.hpp"

namespace {

namespace rep = corvanthium::representable;
using cvrt::Ref;

struct ProbeObject {
    rep::RepresentableObject base;
    PyObject* label;  // set by allocation: never NULL on a live object
};

PyTypeObject* g_base = nullptr;
PyTypeObject* g_probe = nullptr;

PyObject* probe_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = rep::base_new(g_base, type, args, kwds);
    if (!self) return nullptr;
    auto* p = reinterpret_cast<ProbeObject*>(self);
    p->label = nullptr;
    PyObject* label = nullptr;
    static const char* kwlist[] = {"label", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|U:Probe", const_cast<char**>(kwlist), &label)) {
        Py_DECREF(self);
        return nullptr;
    }
    p->label = label ? Py_NewRef(label) : PyUnicode_FromString("probe");
    if (!p->label) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

int probe_traverse(PyObject* self, visitproc visit, void* arg) {
    if (int r = rep::base_traverse(g_base, self, visit, arg)) return r;
    Py_VISIT(reinterpret_cast<ProbeObject*>(self)->label);
    return 0;
}

int probe_clear(PyObject* self) {
    rep::base_clear(g_base, self);
    Py_CLEAR(reinterpret_cast<ProbeObject*>(self)->label);
    return 0;
}

void probe_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<ProbeObject*>(self)->label);
    rep::base_dealloc(g_base, self);
}

PyObject* probe_label(PyObject* self, void*) {
    PyObject* label = reinterpret_cast<ProbeObject*>(self)->label;
    return Py_NewRef(label ? label : Py_None);
}

// The header reads the C field; the body is a form built through the instance.
constexpr cvrt::Def kGetHeader{.sig = "_get_header(self) -> str"};
constexpr cvrt::Def kGetBody{.sig = "_get_body(self) -> str"};

PyObject* get_header(PyObject* self, cvrt::Args&) {
    return PyUnicode_FromFormat("Probe %U", reinterpret_cast<ProbeObject*>(self)->label);
}

PyObject* get_body(PyObject* self, cvrt::Args&) {
    Ref data(PyDict_New());
    cvrt::chk(PyDict_SetItemString(data, "label", reinterpret_cast<ProbeObject*>(self)->label));
    PyObject* dict = reinterpret_cast<rep::RepresentableObject*>(self)->dict;
    Ref size = cvrt::py_int(dict ? PyDict_GET_SIZE(dict) : 0);
    cvrt::chk(PyDict_SetItemString(data, "attributes", size));
    Ref form(PyObject_CallMethod(self, "_create_formatted_form", "O", data.get()));
    return PyUnicode_FromFormat("%U\n{fence}\nend", form.get());
}

PyGetSetDef probe_getset[] = {{"label", probe_label, nullptr, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot probe_slots[] = {{Py_tp_new, reinterpret_cast<void*>(probe_new)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(probe_dealloc)},
                             {Py_tp_traverse, reinterpret_cast<void*>(probe_traverse)},
                             {Py_tp_clear, reinterpret_cast<void*>(probe_clear)},
                             {Py_tp_getset, probe_getset},
                             {0, nullptr}};

PyType_Spec probe_spec = {"corvanthium.utils._representable_probe.Probe", sizeof(ProbeObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, probe_slots};

// The base class is imported while the class is readied, as it must exist first.
void ready(PyObject* m) {
    g_base = cvrt::import_type(rep::kModule, "Representable", sizeof(rep::RepresentableObject));
    g_probe = cvrt::make_class(m, probe_spec, g_base);
}

void body(PyObject* m) {
    cvrt::def_method<kGetHeader, &g_probe, get_header>(m);
    cvrt::def_method<kGetBody, &g_probe, get_body>(m);
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.utils._representable_probe",
    .doc = "Test support: a class of another module derived from Representable.",
    .ready = ready,
    .body = body,
};

}  // namespace

CVRT_MODULE(_representable_probe, kSpec)
