// corvanthium.scenario.scenario: `Scenario`, an epoch with the Sun, the Moon and
// the Earth at it, a reference ellipsoid, three free texts and the ITRF-to-GCRF
// rotation at the epoch, computed on first use and kept.
#define CVRT_NUMPY_C_API
#include "cvrt/cvrt.hpp"
#include "cvrt/numpy.hpp"

#include "corvanthium/bodies/bodies.hpp"
#include "corvanthium/frames/frames.hpp"
#include "corvanthium/mathtools/ellipsoid/ellipsoid.hpp"
#include "corvanthium/bind_groups.hpp"
#include "corvanthium/time/time.hpp"

namespace {

using cvrt::Ref;

struct ScenarioObject {
    PyObject_HEAD
    PyObject* time;       // Time
    PyObject* sun;        // Sun at `time`
    PyObject* earth;      // Earth at `time`
    PyObject* moon;       // Moon at `time`
    PyObject* ellipsoid;  // the given Ellipsoid itself
    PyObject* name;       // str or None
    PyObject* description;
    PyObject* author;
    PyObject* _rot_GCRF_from_ITRF;  // ndarray or None until computed
};

ScenarioObject* as_scenario(PyObject* self) { return reinterpret_cast<ScenarioObject*>(self); }

corvanthium::bind_groups::Bound g_bound;
PyTypeObject* g_scenario = nullptr;
PyObject* g_default_ellipsoid = nullptr;  // what WGS84 referred to at load

// ---------------------------------------------------------------------------
// Allocation: the whole construction.

constexpr cvrt::ArgSpec kCinitArgs{
    .funcname = "__cinit__", .params = {"time", "ellipsoid"}, .nrequired = 1, .qualname = "Scenario.__cinit__"};
constexpr size_t kFields = 9;
static_assert(sizeof(ScenarioObject) == sizeof(PyObject) + kFields * sizeof(PyObject*));

void cinit(PyObject* self, cvrt::Args& a) {
    ScenarioObject* s = as_scenario(self);
    PyObject* ellipsoid = a.get(1, g_default_ellipsoid);
    // Tested before anything is built.
    cvrt::arg_type_test(ellipsoid, g_bound.ellipsoid, false, "ellipsoid", false);
    Py_SETREF(s->time, cvrt::call(reinterpret_cast<PyObject*>(g_bound.time), a[0]).release());
    // One Time object for all three bodies, in this order.
    Py_SETREF(s->sun, cvrt::call(reinterpret_cast<PyObject*>(g_bound.sun), s->time).release());
    Py_SETREF(s->moon, cvrt::call(reinterpret_cast<PyObject*>(g_bound.moon), s->time).release());
    Py_SETREF(s->earth, cvrt::call(reinterpret_cast<PyObject*>(g_bound.earth), s->time).release());
    Py_SETREF(s->ellipsoid, Py_NewRef(ellipsoid));
}

// The collector sees the epoch, the bodies, the ellipsoid and the rotation; the
// texts hold no references back.
int scenario_traverse(PyObject* self, visitproc visit, void* arg) {
    ScenarioObject* s = as_scenario(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->time);
    Py_VISIT(s->sun);
    Py_VISIT(s->earth);
    Py_VISIT(s->moon);
    Py_VISIT(s->ellipsoid);
    Py_VISIT(s->_rot_GCRF_from_ITRF);
    return 0;
}

int scenario_clear(PyObject* self) {
    ScenarioObject* s = as_scenario(self);
    for (PyObject** f : {&s->time, &s->sun, &s->earth, &s->moon, &s->ellipsoid, &s->_rot_GCRF_from_ITRF})
        Py_XSETREF(*f, Py_NewRef(Py_None));
    return 0;
}

// ---------------------------------------------------------------------------
// Properties

PyObject* get_rotation(PyObject* self, void*) {
    return cvrt::guard("Scenario.rot_GCRF_from_ITRF.__get__", [&]() -> Ref {
        ScenarioObject* s = as_scenario(self);
        if (s->_rot_GCRF_from_ITRF != Py_None) return Ref::borrow(s->_rot_GCRF_from_ITRF);
        // Looked up at every computation: rebinding the module attribute counts.
        Ref f = cvrt::module_global(cvrt::this_module(), "rot_GCRF_from_ITRF");
        Ref rot = cvrt::call(f, s->time);
        cvrt::type_test(rot, &PyArray_Type);
        Py_SETREF(s->_rot_GCRF_from_ITRF, Py_NewRef(rot.get()));
        return rot;
    });
}

// Texts read "None" until set; a str (exactly) or None is stored as given.
constexpr cvrt::TextSpec kNameSet{.entry = "Scenario.name.__set__"};
constexpr cvrt::TextSpec kAuthorSet{.entry = "Scenario.author.__set__"};
constexpr cvrt::TextSpec kDescriptionSet{.entry = "Scenario.description.__set__"};

#define FIELD(name) {#name, cvrt::field_getter<offsetof(ScenarioObject, name)>, nullptr, nullptr, nullptr}
#define TEXT(name, spec, doc)                                  \
    {#name, cvrt::text_getter<offsetof(ScenarioObject, name)>, \
     cvrt::text_setter<offsetof(ScenarioObject, name), spec>, doc, nullptr}

PyGetSetDef scenario_getset[] = {
    FIELD(time),
    FIELD(sun),
    FIELD(earth),
    FIELD(moon),
    FIELD(ellipsoid),
    {"rot_GCRF_from_ITRF", get_rotation, nullptr, "Scenario.rot_GCRF_from_ITRF: numpy.ndarray", nullptr},
    TEXT(name, kNameSet, "Scenario.name: str"),
    TEXT(author, kAuthorSet, "Scenario.author: str"),
    TEXT(description, kDescriptionSet, "Scenario.description: str"),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

#undef FIELD
#undef TEXT

constexpr const char* kScenarioDoc =
    "Scenario(time: DatetimeLike, ellipsoid: Ellipsoid = WGS84)\n\n"
    "An epoch with the Sun, the Moon and the Earth built at it, a reference ellipsoid, the free texts "
    "`name`, `author` and `description`, and the ITRF-to-GCRF rotation at the epoch (computed on first "
    "read, then kept).";

constexpr auto scenario_new = &cvrt::new_with_cinit<kCinitArgs, cinit, kFields>;
constexpr auto scenario_dealloc = &cvrt::gc_dealloc<cvrt::release_fields<kFields>>;

PyType_Slot scenario_slots[] = {{Py_tp_doc, const_cast<char*>(kScenarioDoc)},
                                {Py_tp_new, reinterpret_cast<void*>(scenario_new)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(scenario_dealloc)},
                                {Py_tp_traverse, reinterpret_cast<void*>(scenario_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(scenario_clear)},
                                {Py_tp_getset, scenario_getset},
                                {0, nullptr}};
PyType_Spec scenario_spec = {"corvanthium.scenario.scenario.Scenario", sizeof(ScenarioObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, scenario_slots};

// ---------------------------------------------------------------------------
// Start-up

void ready(PyObject* m) {
    g_scenario = cvrt::add_class(m, scenario_spec);
    cvrt::refuse_pickling(m, g_scenario, "Scenario");
}

void bind(PyObject*) {
    namespace bg = corvanthium::bind_groups;
    cvrt::import_numpy_types();
    bg::bind_time(g_bound);
    bg::bind_bodies(g_bound);
    bg::bind_ellipsoid(g_bound);
    bg::bind_frames(g_bound);
    bg::bind_variables(g_bound);
}

void body(PyObject* m) {
    cvrt::import_globals(m, "numpy");
    cvrt::import_globals(m, "corvanthium.frames.rotations", {"rot_GCRF_from_ITRF"});
    cvrt::import_globals(m, "corvanthium.typing", {"DatetimeLike"});
    // Read once: the default stays the object WGS84 referred to now.
    Py_XSETREF(g_default_ellipsoid, Py_NewRef(reinterpret_cast<PyObject*>(*g_bound.wgs84)));
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.scenario.scenario",
    .doc =
        "Scenario: an epoch with the Sun, the Moon and the Earth at it, a reference ellipsoid and the\n"
        "ITRF-to-GCRF rotation at the epoch.",
    .ready = ready,
    .bind = bind,
    .body = body,
};

}  // namespace

CVRT_MODULE(scenario, kSpec)
