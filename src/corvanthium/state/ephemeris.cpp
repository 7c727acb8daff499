// corvanthium.state.ephemeris: time series of one object's states. This file is
// the module's start-up: its C entry, its classes in order, what it binds of
// other modules, and its body (imports, defaults, methods). The classes live in
// the ephemeris_*.cpp files beside it (see ephemeris_module.hpp).
#define CVRT_NUMPY_C_API
#include "corvanthium/state/ephemeris_module.hpp"

#include "corvanthium/state/coe.hpp"
#include "corvanthium/units/units.hpp"

namespace corvanthium::ephemeris::impl {

double unit(const char* name) {
    for (size_t k = 0; k < std::size(units::kNames); ++k)
        if (std::strcmp(units::kNames[k], name) == 0) return *g_bound.units[k];
    return kNaN;
}

PyObject* c_ephemeris_given_up(PyTypeObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                               PyObject* given_up) {
    GivenUpNew* make = nullptr;
    if (given_up) make = state_vector_given_up_new(type);
    if (given_up && !make) make = coe_given_up_new(type);
    if (!make) return PyObject_Vectorcall(reinterpret_cast<PyObject*>(type), args, nargsf, kwnames);
    // As calling the class: its allocation, then its __init__ slot, with the
    // arguments as a tuple and a dict of the keywords (none when there are none).
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Ref tuple = Ref::steal_or_null(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwds;
    if (nkw > 0) {
        kwds = Ref::steal_or_null(PyDict_New());
        if (!kwds) return nullptr;
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (PyDict_SetItem(kwds, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) return nullptr;
    }
    Ref obj = Ref::steal_or_null(make(type, tuple, kwds.get(), given_up));
    if (!obj) return nullptr;
    initproc init = Py_TYPE(obj.get())->tp_init;
    if (init && init(obj, tuple, kwds.get()) < 0) return nullptr;
    return obj.release();
}

namespace {

PyObject* intern(const char* s) { return cvrt::chk(PyUnicode_InternFromString(s)); }

void constants(PyObject*) {
    Names& n = g_names;
    n.getitem_integral = intern("_getitem_integral");
    n.getitem_integral_slice = intern("_getitem_integral_slice");
    n.getitem_selection = intern("_getitem_selection");
    n.resolve_parameters = intern("_resolve_parameters");
    n.size = intern("size");
    n.int64 = intern("int64");
    n.name = intern("name");
    n.to_pandas = intern("to_pandas");
    n.shape = intern("shape");
    n.dtype = intern("dtype");
    n.reshape = intern("reshape");
    n.any = intern("any");
    n.to_numpy = intern("to_numpy");
    n.create_formatted_form = intern("_create_formatted_form");
    n.create_formatted_frame = intern("_create_formatted_frame");
    n.frame = intern("frame");
    n.mass = intern("mass");
    n.GM = intern("GM");
    n.Re = intern("Re");
    n.ell = intern("ell");
    n.zero = cvrt::py_int(0).release();
    n.minus_one = cvrt::py_int(-1).release();
    n.empty = intern("");
    n.fence_line = intern("\n{fence}\n");
    n.kw_frame_mass = cvrt::chk(PyTuple_Pack(2, n.frame, n.mass));
}

void publish(PyObject* m) {
    // Bound by the Keplerian propagator only: the module itself shows no __pyx_capi__.
    cvrt::publish_private_function(m, "c_ephemeris_given_up", &c_ephemeris_given_up, kEphemerisGivenUpSig);
}

// Classes in their order: the base on Representable, the three concrete
// classes on it.
void ready(PyObject* m) {
    g_bound.representable =
        cvrt::import_type(representable::kModule, "Representable", sizeof(representable::RepresentableObject));
    ready_ephemeris(m);
    ready_state_vector(m);
    ready_coe(m);
    ready_geostate(m);
}

// Everything the declarations used here declare must exist, used or not.
void bind(PyObject*) {
    Bound& b = g_bound;
    cvrt::import_numpy_types();
    bind_groups::bind_time(b);
    bind_groups::bind_ellipsoid(b);
    bind_groups::bind_frames(b);
    bind_groups::bind_bodies(b);
    bind_groups::bind_states(b);
    bind_groups::bind_variables(b);
    bind_groups::bind_units(b);
    coe::bind_atan2_asymmetric();
    coe::bind_c_eca_from_mea();
}

void body(PyObject* m) {
    cvrt::import_globals(m, "numbers");
    cvrt::import_globals(m, "numpy");
    cvrt::import_globals(m, "pandas");
    cvrt::import_globals(m, "pathlib", {"Path"});
    cvrt::import_globals(m, "scipy.interpolate", {"CubicSpline"});
    cvrt::import_globals(m, "abc", {"abstractmethod"});
    cvrt::import_globals(m, "matplotlib", {"pyplot"});
    cvrt::import_globals(m, "matplotlib.axes", {"Axes"});
    cvrt::import_globals(m, "matplotlib.figure", {"Figure"});
    cvrt::import_globals(m, "corvanthium.datamodel", {"COE_dt", "GeoState_dt"});
    cvrt::import_globals(
        m, coe::kModule,
        {"orp_from_sma", "mnm_from_sma", "sv_from_coe", "coe_from_sv", "mea_from_tra", "eca_from_tra"});
    cvrt::import_globals(m, "corvanthium.constants", {"EARTH_GM", "EARTH_Re"});
    cvrt::import_globals(m, "corvanthium.typing", {"DatetimeLike"});
    cvrt::import_globals(m, "numpy.typing", {"ArrayLike"});
    cvrt::import_globals(m, "typing", {"Iterator", "Any"});

    Defaults& d = g_defaults;
    d.gcrf = Py_NewRef(reinterpret_cast<PyObject*>(*g_bound.gcrf_var));
    d.itrf = Py_NewRef(reinterpret_cast<PyObject*>(*g_bound.itrf_var));
    d.wgs84 = Py_NewRef(reinterpret_cast<PyObject*>(*g_bound.wgs84));
    d.nan = cvrt::py_float(kNaN).release();
    d.GM = cvrt::as_double(cvrt::module_global(m, "EARTH_GM"));
    d.Re = cvrt::as_double(cvrt::module_global(m, "EARTH_Re"));
    // Names the methods' default texts use that are no globals of the module.
    cvrt::set_default_names({{"GCRF", d.gcrf}, {"ITRF", d.itrf}, {"WGS84", d.wgs84}});

    body_ephemeris(m);
    body_state_vector(m);
    body_coe(m);
    body_geostate(m);
    body_files(m);
    body_module_functions(m);
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.state.ephemeris",
    .doc =
        "Ephemerides: time series of one object's states as state vectors, classical elements or geodetic "
        "states.",
    .constants = constants,
    .publish = publish,
    .ready = ready,
    .bind = bind,
    .body = body,
};

}  // namespace
}  // namespace corvanthium::ephemeris::impl

CVRT_MODULE(ephemeris, corvanthium::ephemeris::impl::kSpec)
