// corvanthium.state.ephemeris: time series of one object's states. This file is
// the module's start-up: its classes in order, what it binds of other modules,
// and its body (imports, defaults, methods). The classes live in the
// ephemeris_*.cpp files beside it (see ephemeris_module.hpp).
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

// Classes in their order: the base on Representable, the three concrete
// classes on it, then the generator's closure type.
void ready(PyObject* m) {
    g_bound.representable = cvrt::import_type(representable::kModule, "Representable",
                                              sizeof(representable::RepresentableObject));
    ready_ephemeris(m);
    ready_state_vector(m);
    ready_coe(m);
    ready_geostate(m);
    ready_closures(m);
}

// Everything the declarations used here declare must exist, used or not.
void bind(PyObject*) {
    Bound& b = g_bound;
    cvrt::import_numpy_types();
    platform::bind_time(b);
    platform::bind_ellipsoid(b);
    platform::bind_frames(b);
    platform::bind_bodies(b);
    platform::bind_states(b);
    platform::bind_variables(b);
    platform::bind_units(b);
    coe::bind_atan2_asymmetric();
    coe::bind_c_eca_from_mea();
}

void body(PyObject* m) {
    using cvrt::import;
    using cvrt::import_from;
    using cvrt::set_global;
    set_global(m, "numbers", import("numbers"));
    set_global(m, "numpy", import("numpy"));
    set_global(m, "pandas", import("pandas"));
    set_global(m, "Path", import_from("pathlib", "Path"));
    set_global(m, "CubicSpline", import_from("scipy.interpolate", "CubicSpline"));
    set_global(m, "abstractmethod", import_from("abc", "abstractmethod"));
    set_global(m, "pyplot", import_from("matplotlib", "pyplot"));
    set_global(m, "Axes", import_from("matplotlib.axes", "Axes"));
    set_global(m, "Figure", import_from("matplotlib.figure", "Figure"));
    set_global(m, "COE_dt", import_from("corvanthium.datamodel", "COE_dt"));
    set_global(m, "GeoState_dt", import_from("corvanthium.datamodel", "GeoState_dt"));
    for (const char* name : {"orp_from_sma", "mnm_from_sma", "sv_from_coe", "coe_from_sv", "mea_from_tra",
                             "eca_from_tra"})
        set_global(m, name, import_from(coe::kModule, name));
    set_global(m, "EARTH_GM", import_from("corvanthium.constants", "EARTH_GM"));
    set_global(m, "EARTH_Re", import_from("corvanthium.constants", "EARTH_Re"));
    set_global(m, "DatetimeLike", import_from("corvanthium.typing", "DatetimeLike"));
    set_global(m, "ArrayLike", import_from("numpy.typing", "ArrayLike"));
    set_global(m, "Iterator", import_from("typing", "Iterator"));
    set_global(m, "Any", import_from("typing", "Any"));

    body_ephemeris(m);

    Defaults& d = g_defaults;
    d.gcrf = Py_NewRef(reinterpret_cast<PyObject*>(*g_bound.gcrf_var));
    d.nan = cvrt::py_float(kNaN).release();
    body_state_vector(m);

    d.GM = cvrt::as_double(cvrt::module_global(m, "EARTH_GM"));
    d.Re = cvrt::as_double(cvrt::module_global(m, "EARTH_Re"));
    body_coe(m);

    d.itrf = Py_NewRef(reinterpret_cast<PyObject*>(*g_bound.itrf_var));
    d.wgs84 = Py_NewRef(reinterpret_cast<PyObject*>(*g_bound.wgs84));
    body_geostate(m);

    body_files(m);
    body_module_functions(m);
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.state.ephemeris",
    .doc = "Ephemerides: time series of one object's states as state vectors, classical elements or geodetic "
           "states.",
    .constants = constants,
    .ready = ready,
    .bind = bind,
    .body = body,
};

}  // namespace
}  // namespace corvanthium::ephemeris::impl

CVRT_MODULE(ephemeris, corvanthium::ephemeris::impl::kSpec)
