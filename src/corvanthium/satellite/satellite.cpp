// corvanthium.satellite.satellite: `Satellite`, an orbiting object's record: its
// epoch, a name and a description, with the state, the propagator and the
// state-vector ephemeris it was built with (the last two type-tested).
#include "cvrt/cvrt.hpp"
#include "cvrt/numpy.hpp"

#include "corvanthium/bind_groups.hpp"
#include "corvanthium/propagators/analytical/keplerian/keplerian.hpp"
#include "corvanthium/propagators/analytical/sgp4/tle.hpp"
#include "corvanthium/propagators/propagators.hpp"
#include "corvanthium/state/ephemeris.hpp"
#include "corvanthium/state/state.hpp"
#include "corvanthium/utils/representable.hpp"

namespace {

using cvrt::Ref;

// Everything after the header is an object pointer. The release template knows the fields only by
// their count, so a member of another type, or a pointer outside this run, would break it.
struct SatelliteObject {
    PyObject_HEAD
    PyObject* _time;        // Time
    PyObject* name;         // str or None until set
    PyObject* description;  // str or None until set
    PyObject* state;        // as given: any object
    PyObject* propagator;   // Propagator or None
    PyObject* ephemeris;    // StateVectorEphemeris or None
};

SatelliteObject* as_satellite(PyObject* self) { return reinterpret_cast<SatelliteObject*>(self); }

// Everything the declarations used here declare must exist, used or not.
struct Bound : corvanthium::bind_groups::Bound {
    PyTypeObject *propagator = nullptr, *representable = nullptr;
    PyTypeObject *keplerian = nullptr, *tle = nullptr, *elset = nullptr;
};
// Filled by bind at start-up. cinit takes the Time constructor and the types for its propagator
// and ephemeris tests from here.
Bound g_bound;
PyTypeObject* g_satellite = nullptr;

// A text as its setter stores it: None becomes "None", then surrounding
// whitespace goes.
Ref stripped_text(PyObject* value) {
    // strip without arguments trims both ends and leaves inner spacing alone: "  Sat  1 " becomes
    // "Sat  1". A text of blanks alone becomes an empty str, not None.
    Ref text = value == Py_None ? cvrt::py_str("None") : Ref::borrow(value);
    return cvrt::call_method(text, "strip");
}

// ---------------------------------------------------------------------------
// Allocation: the whole construction.

constexpr cvrt::ArgSpec kCinitArgs{.funcname = "__cinit__",
                                   .params = {"time", "state", "propagator", "ephemeris", "name", "description"},
                                   .nrequired = 2,
                                   .qualname = "Satellite.__cinit__"};

constexpr size_t kFields = 6;
// Catches a field added without raising kFields, which would otherwise be left out of allocation
// and release. With a 16-byte header and 8-byte pointers both sides are 16 + 6 * 8 = 64.
static_assert(sizeof(SatelliteObject) == sizeof(PyObject) + kFields * sizeof(PyObject*));

void cinit(PyObject* self, cvrt::Args& a) {
    SatelliteObject* s = as_satellite(self);
    // The indices follow the order of kCinitArgs.params, so 2 is the propagator. From here on an
    // omitted optional argument and an explicit None are the same.
    PyObject* propagator = a.get(2, Py_None);
    PyObject* ephemeris = a.get(3, Py_None);
    PyObject* name = a.get(4, Py_None);
    PyObject* description = a.get(5, Py_None);
    // All tests come before the epoch is built.
    cvrt::arg_type_test(propagator, g_bound.propagator, true, "propagator", false);
    // None passes these four tests, as it is the default of each argument. `state` gets no test at
    // all, so an object of any type is kept.
    cvrt::arg_type_test(ephemeris, g_bound.sv_ephemeris, true, "ephemeris", false);
    cvrt::arg_type_test(name, &PyUnicode_Type, true, "name", true);
    cvrt::arg_type_test(description, &PyUnicode_Type, true, "description", true);
    // The Time constructor converts the first argument, so the accepted epoch forms are whatever
    // it takes. Py_SETREF releases the old value without a null test, so the fields must already
    // hold objects when cinit starts.
    Py_SETREF(s->_time, cvrt::call(reinterpret_cast<PyObject*>(g_bound.time), a[0]).release());
    Py_SETREF(s->state, Py_NewRef(a[1]));
    Py_SETREF(s->propagator, Py_NewRef(propagator));
    Py_SETREF(s->ephemeris, Py_NewRef(ephemeris));
    // Given texts are kept as their setters store them; absent ones stay unset.
    if (name != Py_None) Py_SETREF(s->name, stripped_text(name).release());
    // Without the None test stripped_text would turn an omitted description into the text "None".
    // Assigning None to the property later does store that text, so the two routes differ on
    // purpose of neither being an error.
    if (description != Py_None) Py_SETREF(s->description, stripped_text(description).release());
}

// The collector sees the epoch and the objects kept from the constructor (any
// of which may lead back here); the texts hold no references back.
int satellite_traverse(PyObject* self, visitproc visit, void* arg) {
    SatelliteObject* s = as_satellite(self);
    // Instances of heap types own a reference to their type, so the collector has to see it too.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->_time);
    Py_VISIT(s->state);
    Py_VISIT(s->propagator);
    Py_VISIT(s->ephemeris);
    return 0;
}

int satellite_clear(PyObject* self) {
    SatelliteObject* s = as_satellite(self);
    // None instead of NULL keeps the getters working if the object is still reached while its
    // cycle is taken apart. Py_XSETREF stores the new value before it releases the old one, so
    // code run by that release finds a valid field. The fields match those visited by
    // satellite_traverse, less the type.
    for (PyObject** f : {&s->_time, &s->state, &s->propagator, &s->ephemeris}) Py_XSETREF(*f, Py_NewRef(Py_None));
    return 0;
}

// ---------------------------------------------------------------------------
// Properties

// A str (exactly) or None, stored as text without surrounding whitespace.
constexpr cvrt::TextSpec kNameSet{.entry = "Satellite.name.__set__"};
constexpr cvrt::TextSpec kDescriptionSet{.entry = "Satellite.description.__set__"};

// The null setter makes the attribute read-only. The Python name is a separate argument because
// `time` is stored in the field `_time`.
#define FIELD(name, field, doc) {name, cvrt::field_getter<offsetof(SatelliteObject, field)>, nullptr, doc, nullptr}
// One name serves as both the Python attribute and the struct field, so the two must be spelled
// alike. Reading returns the stored object, None included, while assignment goes through
// stripped_text.
#define TEXT(name, spec, doc)                                    \
    {#name, cvrt::field_getter<offsetof(SatelliteObject, name)>, \
     cvrt::text_setter<offsetof(SatelliteObject, name), spec, stripped_text>, doc, nullptr}

// Only `name` and `description` can be reassigned. The entry of null pointers ends the table and
// must stay last.
PyGetSetDef satellite_getset[] = {FIELD("time", _time, "Satellite.time: Time"),
                                  TEXT(name, kNameSet, "Satellite.name: str | None"),
                                  TEXT(description, kDescriptionSet, "Satellite.description: str | None"),
                                  FIELD("state", state, "Satellite.state: State | Any"),
                                  FIELD("propagator", propagator, "Satellite.propagator: Propagator | None"),
                                  FIELD("ephemeris", ephemeris, "Satellite.ephemeris: StateVectorEphemeris | None"),
                                  {nullptr, nullptr, nullptr, nullptr, nullptr}};

#undef FIELD
#undef TEXT

constexpr const char* kSatelliteDoc =
    "Satellite(time: DatetimeLike, state: State, propagator: Propagator | None = None, ephemeris: "
    "StateVectorEphemeris | None = None, name: str | None = None, description: str | None = None)\n\n"
    "An orbiting object: its epoch `time`, a `name` and a `description` (stored without surrounding "
    "whitespace), and the `state`, `propagator` and `ephemeris` it was built with.";

constexpr auto satellite_new = &cvrt::new_with_cinit<kCinitArgs, cinit, kFields>;
constexpr auto satellite_dealloc = &cvrt::gc_dealloc<cvrt::release_fields<kFields>>;

// There is no Py_tp_init slot, because tp_new does all the work: a subclass whose __init__ does
// not call the base's still gets a filled record.
PyType_Slot satellite_slots[] = {{Py_tp_doc, const_cast<char*>(kSatelliteDoc)},
                                 {Py_tp_new, reinterpret_cast<void*>(satellite_new)},
                                 {Py_tp_dealloc, reinterpret_cast<void*>(satellite_dealloc)},
                                 {Py_tp_traverse, reinterpret_cast<void*>(satellite_traverse)},
                                 {Py_tp_clear, reinterpret_cast<void*>(satellite_clear)},
                                 {Py_tp_getset, satellite_getset},
                                 {0, nullptr}};
// The GC flag goes with the traverse and clear slots. It is needed because `state` can be any
// object, including one that refers back to this satellite.
PyType_Spec satellite_spec = {"corvanthium.satellite.satellite.Satellite", sizeof(SatelliteObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, satellite_slots};

// ---------------------------------------------------------------------------
// Start-up

void ready(PyObject* m) {
    g_satellite = cvrt::add_class(m, satellite_spec);
    cvrt::refuse_pickling(m, g_satellite, "Satellite");
}

void bind(PyObject*) {
    namespace bg = corvanthium::bind_groups;
    namespace tl = corvanthium::tle;
    Bound& b = g_bound;
    cvrt::import_numpy_types();
    bg::bind_time(b);
    // The size given is that of the struct this file was compiled with, so that a different
    // instance layout shows when the module loads and not as a wrong read later.
    b.propagator = bg::import_with_vtable(corvanthium::propagators::kModule, "Propagator",
                                          sizeof(corvanthium::propagators::PropagatorObject));
    bg::bind_ellipsoid(b);
    bg::bind_frames(b);
    bg::bind_bodies(b);
    b.representable = cvrt::import_type(corvanthium::representable::kModule, "Representable",
                                        sizeof(corvanthium::representable::RepresentableObject));
    bg::bind_states(b);
    bg::bind_ephemerides(b);
    b.keplerian = bg::import_with_vtable(corvanthium::keplerian::kModule, "Keplerian",
                                         sizeof(corvanthium::keplerian::KeplerianObject));
    b.tle = bg::import_with_vtable(tl::kModule, "TLE", sizeof(tl::TLEObject));
    b.elset = cvrt::import_type(tl::kModule, "ELSET", sizeof(tl::ELSETObject));
    bg::bind_variables(b);
}

void body(PyObject* m) {
    cvrt::import_globals(m, "typing", {"Iterable"});
    cvrt::import_globals(m, "corvanthium.typing", {"DatetimeLike"});
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.satellite.satellite",
    .doc =
        "Satellite: an orbiting object's epoch, name and description, with the state, propagator and\n"
        "ephemeris it was built with.",
    .ready = ready,
    .bind = bind,
    .body = body,
};

}  // namespace

CVRT_MODULE(satellite, kSpec)
