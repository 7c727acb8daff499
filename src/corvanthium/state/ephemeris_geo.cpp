// `GeoStateEphemeris`: geodetic states (longitude, latitude, altitude and their
// rates) of one object over time, on an ellipsoid. This file holds the class,
// its construction (rates not given are derived from cubic splines of the
// coordinates), views, records, conversion to state vectors and text.
#include <string>
#include <vector>

#include "corvanthium/state/ephemeris_module.hpp"

namespace corvanthium::ephemeris::impl {
namespace {

PyTypeObject* cls() { return g_classes.geostate; }

// The cast does no type check, so callers must pass an object of this class or a subclass. The
// inherited part is reached through the member base.
GeoStateEphemerisObject* as_geo(PyObject* o) { return reinterpret_cast<GeoStateEphemerisObject*>(o); }

// The coordinate views in field order.
Slice* coordinates(GeoStateEphemerisObject* g) { return &g->_lon; }
// The six views are addressed by index from _lon, so they must stay adjacent and in this order: 0
// to 2 are the coordinates and 3 to 5 their rates. Construction, the getters and deallocation
// depend on it, and kNames must follow the same order.
constexpr int kCoordinates = 6;

// ---------------------------------------------------------------------------
// Construction, run by the allocation

constexpr cvrt::ArgSpec kCinit{
    .funcname = "__cinit__",
    .params = {"epoch", "lon", "lat", "alt", "lon_dot", "lat_dot", "alt_dot", "frame", "ell", "mass"},
    .nrequired = 1,
    .qualname = "GeoStateEphemeris.__cinit__"};
// The parameters repeat those of kCinit because Python passes the same arguments to __new__ and
// then to __init__. A change to one list has to be made in the other.
constexpr cvrt::ArgSpec kInit{
    .funcname = "__init__",
    .params = {"epoch", "lon", "lat", "alt", "lon_dot", "lat_dot", "alt_dot", "frame", "ell", "mass"},
    .nrequired = 1,
    .qualname = "GeoStateEphemeris.__init__"};

// The values are positions in the parameter lists above. construct computes LON + k and LON_DOT +
// k, so each group of three must stay consecutive: LON_DOT + 2 has to be ALT_DOT.
enum Arg { EPOCH, LON, LAT, ALT, LON_DOT, LAT_DOT, ALT_DOT, FRAME, ELL, MASS };

void check_ell(PyObject* ell) { cvrt::arg_type_test(ell, g_bound.ellipsoid, false, "ell", false); }

// numpy.full(n, value, dtype=numpy.double)
Ref filled(Py_ssize_t n, PyObject* value) {
    Ref count = cvrt::py_int(n);
    Ref dtype = numpy_attr("double");
    // The keyword value follows the positional ones in argv, and the count of 2 passed to the call
    // covers the positional ones alone; kwnames tells Python that the third is dtype.
    PyObject* argv[] = {count, value, dtype};
    Ref kwnames(PyTuple_Pack(1, g_names.dtype));
    return Ref(PyObject_Vectorcall(numpy_attr("full"), argv, 2, kwnames));
}

// A real number spread over the n epochs, or array data flattened to n values
// (NumPy refuses another count); float64 in either case.
View coordinate(PyObject* value, Py_ssize_t n) {
    // A plain number needs no reshape: 0.5 with n = 4 becomes four entries of 0.5. Array data of
    // shape (2, 2) also fits n = 4, whereas an array of one element is not spread and fails for n
    // = 4.
    if (is_real(value)) return View(filled(n, value), cvrt::kDouble, 1);
    Ref arr = array_copy(value);
    Ref count = cvrt::py_int(n);
    Ref flat = call_method(arr, g_names.reshape, count);
    return View(flat, cvrt::kDouble, 1);
}

// The rate of a stored coordinate: the first derivative of the cubic spline of
// the coordinate over the seconds since the first epoch, at the epochs. A
// longitude is unwrapped first, so a pass across +-180 deg has its true rate
// (the stored longitudes stay as given).
View derived_rate(PyObject* seconds, const Slice& coordinate_view, bool is_longitude) {
    Ref y = stored_array(coordinate_view);
    // Longitudes 3.1 and -3.1 rad, 10 s apart, become 3.1 and about 3.183, giving a rate near
    // 0.0083 rad/s instead of -0.62. unwrap returns a new array, which is why the stored values do
    // not move.
    if (is_longitude) y = cvrt::call(numpy_attr("unwrap"), y.get());
    Ref spline_class = cvrt::module_global(cvrt::this_module(), "CubicSpline");
    // SciPy's CubicSpline wants strictly increasing abscissae, so repeated or unordered epochs
    // raise an error here. They are not tested for when all three rates are given, because no
    // spline is then built.
    Ref spline = cvrt::call(spline_class, seconds, y.get());
    Ref one = cvrt::py_int(1);
    Ref derivative(PyObject_CallMethod(spline, "derivative", "O", one.get()));
    // The derivative is evaluated at the abscissae the spline was built on, so there is one rate
    // per epoch. With two epochs the spline is a straight line: altitudes 100 and 150 m, 10 s
    // apart, give 5 m/s at both.
    Ref rate = cvrt::call(derivative, seconds);
    return View(rate, cvrt::kDouble, 1);
}

// Nothing given up is kept: the coordinates are always converted.
void construct(PyObject* self, cvrt::Args& a, PyObject*) {
    auto* g = as_geo(self);
    EphemerisObject* e = &g->base;
    // Set before any step that can raise, so that an object abandoned halfway already has a valid
    // ellipsoid reference. A plain assignment suffices because the new object holds no earlier one
    // to release.
    g->ell = Py_NewRef(Py_None);
    PyObject* ell = a[ELL] ? a[ELL] : g_defaults.wgs84;
    check_ell(ell);
    Ref resolved = resolve_frame(a[FRAME] ? a[FRAME] : g_defaults.itrf);
    // Py_XSETREF stores the new reference before it drops the old one, so code run by that release
    // already finds the new value in the object.
    Py_XSETREF(e->frame, resolved.release());
    Ref epoch = make_time(a[EPOCH]);
    Py_XSETREF(e->epoch, epoch.release());
    Py_XSETREF(g->ell, Py_NewRef(ell));
    // The count comes from the object itself, so the epoch must be stored before this line. The
    // masses, coordinates and rates below are all sized by it.
    const Py_ssize_t n = size_value(self);
    store_mass(e, a[MASS] ? a[MASS] : g_defaults.nan, n, n);

    Ref zero = cvrt::py_float(0.0);
    Slice* fields = coordinates(g);
    // The coordinates are stored before any rate is looked at, since derived_rate reads them back
    // from fields. An omitted one becomes 0.0 at every epoch; an explicit None is not treated as
    // omitted here, unlike for the rates.
    for (int k = 0; k < 3; ++k) {
        PyObject* value = a[LON + k] ? a[LON + k] : zero.get();
        assign(fields[k], coordinate(value, n));
    }
    Ref seconds;  // made once, for the first rate that is derived
    for (int k = 0; k < 3; ++k) {
        PyObject* value = a[LON_DOT + k];
        // Each rate is decided on its own: a caller may give lat_dot and leave the other two to be
        // derived. Omitted and None mean the same.
        if (value && value != Py_None) {
            assign(fields[3 + k], coordinate(value, n));
        } else if (n > 1) {
            if (!seconds) {
                Ref epoch_held = Ref::borrow(e->epoch);  // its operators may replace it
                // Times are taken relative to the first stored epoch, so the spline works with
                // small numbers that start at zero.
                Ref first(PyObject_GetItem(epoch_held, g_names.zero));
                seconds = Ref(PyNumber_Subtract(epoch_held, first));
            }
            // Only k == 0, the longitude, is unwrapped; latitude and altitude enter the spline as
            // stored.
            assign(fields[3 + k], derived_rate(seconds, fields[k], k == 0));
        } else {
            // One epoch gives no slope to derive, so the rate is a single zero; with no epochs the
            // array is empty.
            assign(fields[3 + k], View(filled(n, zero), cvrt::kDouble, 1));
        }
    }
}

int geo_traverse(PyObject* self, visitproc visit, void* arg) {
    // A nonzero result from a visit must be returned at once, as the collector uses it to stop the
    // traversal.
    if (int r = ephemeris_traverse(self, visit, arg)) return r;
    Py_VISIT(as_geo(self)->ell);
    return 0;
}

int geo_clear(PyObject* self) {
    ephemeris_clear(self);
    // The ellipsoid becomes None rather than null, so code that still reaches the object while a
    // cycle is being broken finds a real Python object in this field.
    Py_XSETREF(as_geo(self)->ell, Py_NewRef(Py_None));
    return 0;
}

void geo_dealloc(PyObject* self) {
    // Untracking comes first so that the collector cannot traverse the object while its fields are
    // being released. The members of this class go next, and the base deallocator comes last
    // because self must not be used after it.
    PyObject_GC_UnTrack(self);
    auto* g = as_geo(self);
    Py_CLEAR(g->ell);
    for (int k = 0; k < kCoordinates; ++k) release_field(coordinates(g)[k]);
    ephemeris_dealloc(self);
}

PyObject* get_ell(PyObject* self, void*) {
    PyObject* ell = as_geo(self)->ell;
    return Py_NewRef(ell ? ell : Py_None);
}

// The object is already filled when __init__ runs, so this checks the ellipsoid and stores
// nothing. Calling __init__ again on a living object therefore leaves its data as it was.
void init_check(PyObject*, cvrt::Args& a) { check_ell(a.get(ELL, g_defaults.wgs84)); }

// ---------------------------------------------------------------------------
// Views: arrays over the stored data (writing into them changes the ephemeris)

constexpr const char* kNames[kCoordinates] = {"lon", "lat", "alt", "lon_dot", "lat_dot", "alt_dot"};

// K selects both the stored view and the name used in the qualified text. For K = 2 these are the
// third view and "GeoStateEphemeris.alt.__get__"; the text is built on first use and kept.
template <int K>
PyObject* get_array(PyObject* self, void*) {
    static const std::string qual = std::string("GeoStateEphemeris.") + kNames[K] + ".__get__";
    return cvrt::guard(qual.c_str(), [&] { return stored_array(coordinates(as_geo(self))[K]).release(); });
}

// The underscored twin of get_array: it hands out the view object itself instead of an array over
// it.
template <int K>
PyObject* get_view(PyObject* self, void*) {
    static const std::string qual = std::string("GeoStateEphemeris._") + kNames[K] + ".__get__";
    return cvrt::guard(qual.c_str(), [&] { return view_object(coordinates(as_geo(self))[K]).release(); });
}

// ---------------------------------------------------------------------------
// Records, rows and conversions

// N records of GeoState_dt filled from the six properties.
Ref to_numpy(PyObject* self, cvrt::Args&) {
    // The size is taken once and sets the record count; the checks below compare the object with
    // it.
    Ref size = size_of(self);
    Ref dtype = cvrt::module_global(cvrt::this_module(), "GeoState_dt");
    PyObject* argv[] = {size, dtype};
    Ref kwnames(PyTuple_Pack(1, g_names.dtype));
    Ref records(PyObject_Vectorcall(numpy_attr("zeros"), argv, 1, kwnames));
    for (const char* name : kNames) {
        // The values are read as Python attributes, so a property overridden in a subclass is
        // honoured. Such a lookup can run arbitrary code, hence the size check before its result
        // is stored. Each name in kNames must also be a field of GeoState_dt.
        Ref value(PyObject_GetAttrString(self, name));
        same_size(self, size);
        cvrt::chk(PyObject_SetItem(records, cvrt::py_str(name), value));
    }
    // Storing the last field can run Python too, so the size is compared once more before the
    // records are returned.
    same_size(self, size);
    return records;
}

// target(epoch[key], frame=, ell=, mass=mass[key], <field>=records[field][key])
// for each field of GeoState_dt; everything when `key` is NULL.
Ref build(PyObject* self, PyObject* target, PyObject* key) {
    auto* g = as_geo(self);
    // The epoch is held before any records are made, so this object stays alive even if code run
    // meanwhile replaces the one in self.
    Ref seen = Ref::borrow(g->base.epoch);
    Ref frame = Ref::borrow(g->base.frame), ell = Ref::borrow(g->ell);  // held: records and masses run Python
    return call_with_records(self, seen, target, key, "GeoState_dt", {{g_names.frame, frame}, {g_names.ell, ell}});
}

using Hooks = RecordHooks<build, &g_bound.geostate, &g_classes.geostate>;

// Through the stored ellipsoid, in the stored (geodetic) frame: no frame change.
Ref to_sv(PyObject* self, cvrt::Args&) {
    auto* g = as_geo(self);
    Ref ell = Ref::borrow(g->ell);
    // Called as a Python method, so an override of to_numpy in a subclass takes effect. The
    // records carry no mass, which is fetched separately below.
    Ref records(call_method(self, g_names.to_numpy));
    Ref rv(PyObject_CallMethod(ell, "state_vector_from_geodetic_state", "O", records.get()));
    auto [r, v] = unpack_two(rv);
    // The returned pair is dropped here so that it no longer holds references to r and v when
    // fresh_pair examines them.
    rv = Ref();
    Ref mass = cvrt::getattr(self, "mass");
    // Taken after the mass lookup, which can run Python, so these are the epoch and frame the
    // object has at that point.
    Ref epoch = Ref::borrow(g->base.epoch), frame = Ref::borrow(g->base.frame);
    return new_state_vectors(epoch, r, v, frame, mass, fresh_pair(r, v));
}

// ---------------------------------------------------------------------------
// Text

Ref get_header(PyObject*, cvrt::Args&) { return cvrt::py_str("Geodetic Ephemeris"); }

Ref get_body(PyObject* self, cvrt::Args&) {
    // Each pair is the column heading and the attribute read for it. The headings name the stored
    // units; nothing is converted for the text.
    return body_of_properties(self, {{"lon [rad]", "lon"},
                                     {"lat [rad]", "lat"},
                                     {"alt [m]", "alt"},
                                     {"lon_dot [rad/s]", "lon_dot"},
                                     {"lat_dot [rad/s]", "lat_dot"},
                                     {"alt_dot [m/s]", "alt_dot"},
                                     {"mass [kg]", "mass"}});
}

// ---------------------------------------------------------------------------
// Plot

Ref plot(PyObject* self, cvrt::Args& arg) {
    constexpr const char* kTitle = "Instantaneous Geodetic States";
    return property_plot(self, arg, 6, kTitle, [&](PyObject* axes, PyObject* x, bool op) {
        // The factors and the labels below test the same flag, so plotted values and axis text
        // agree. The rates use the same factors as their coordinates, because the time unit stays
        // the second.
        const double length = unit(op ? "km" : "m"), angle = unit(op ? "deg" : "rad");
        const std::string l = op ? "km" : "m", a = op ? "deg" : "rad";
        struct Panel {
            const char* name;
            bool is_angle;
            const char* title;
            const char* per;
        };
        // The number of entries must match the panel count of 6 given to property_plot and the
        // loop bound below. With op set, lon_dot is labelled "Values [deg/s]"; otherwise alt is
        // labelled "Values [m]".
        static constexpr Panel kPanels[] = {{"lon", true, "Longitude --- $\\lambda$", ""},
                                            {"lat", true, "Latitude --- $\\phi$", ""},
                                            {"alt", false, "Altitude --- $h$", ""},
                                            {"lon_dot", true, "Longitude rate --- $\\dot{\\lambda}$", "/s"},
                                            {"lat_dot", true, "Latitude rate --- $\\dot{\\phi}$", "/s"},
                                            {"alt_dot", false, "Altitude rate --- $\\dot{h}$", "/s"}};
        for (long k = 0; k < 6; ++k) {
            const Panel& q = kPanels[k];
            property_panel(self, axes, k, x, {{q.name, nullptr}}, q.is_angle ? angle : length, q.title,
                           "Values [" + (q.is_angle ? a : l) + q.per + "]", false);
        }
    });
}

// ---------------------------------------------------------------------------
// Class

constexpr const char* kClassDoc =
    "GeoStateEphemeris(epoch: DatetimeLike, lon: float | ArrayLike = 0.0, lat: float | ArrayLike = 0.0, "
    "alt: float | ArrayLike = 0.0, lon_dot: float | ArrayLike | None = None, lat_dot: float | ArrayLike | None = "
    "None, alt_dot: float | ArrayLike | None = None, frame: Frame | str = ITRF, Ellipsoid ell: Ellipsoid = WGS84, "
    "mass: float | ArrayLike = NAN) -> None\n\n"
    "Geodetic states of one object over time.\n\n"
    "Parameters\n----------\n"
    "epoch : DatetimeLike\n    The N epochs (anything Time accepts; a new Time is always made).\n"
    "lon, lat : float | ArrayLike\n    Geodetic longitude and latitude [rad]: one number, or N float64 values.\n"
    "alt : float | ArrayLike\n    Altitude above the ellipsoid [m]: one number, or N float64 values.\n"
    "lon_dot, lat_dot, alt_dot : float | ArrayLike | None\n"
    "    Their rates [rad/s, m/s]. None derives a rate from a cubic spline of the\n"
    "    coordinate over time (the longitude unwrapped first); zero for fewer than\n"
    "    two epochs.\n"
    "frame : Frame | str\n    Reference frame of the coordinates, or the name of a registered frame.\n"
    "ell : Ellipsoid\n    The reference ellipsoid.\n"
    "mass : float | ArrayLike\n    Mass [kg]: one number for every epoch, or N float64 values.\n\n"
    "The arrays are copied; the properties ``lon`` ... ``alt_dot`` are arrays over the\n"
    "stored data (writing into them changes the ephemeris). Pickling is refused;\n"
    "``copy()`` duplicates.\n";

// NAME must be a string literal, since it is joined to its neighbours at compile time, and K must
// be its index in kNames. The null setter means that the attribute cannot be rebound, although the
// elements of its array can be written.
#define CV_ARRAY(K, NAME, TEXT) \
    {NAME, get_array<K>, nullptr, "GeoStateEphemeris." NAME ": ndarray[double]\n\n" TEXT, nullptr}
#define CV_VIEW(K, NAME) {"_" NAME, get_view<K>, nullptr, nullptr, nullptr}
// Python keeps pointers into this table, so it needs static storage, and the all-null entry marks
// its end.
PyGetSetDef getset[] = {{"ell", get_ell, nullptr, "GeoStateEphemeris.ell: Ellipsoid", nullptr},
                        CV_ARRAY(0, "lon", "Geodetic longitude(s) [radians]."),
                        CV_ARRAY(1, "lat", "Geodetic latitude(s) [radians]."),
                        CV_ARRAY(2, "alt", "Altitude(s) above ellipsoid [meters]."),
                        CV_ARRAY(3, "lon_dot", "Time derivative(s) of longitude [radians/second]."),
                        CV_ARRAY(4, "lat_dot", "Time derivative(s) of latitude [radians/second]."),
                        CV_ARRAY(5, "alt_dot", "Time derivative(s) of altitude [meters/second]."),
                        CV_VIEW(0, "lon"),
                        CV_VIEW(1, "lat"),
                        CV_VIEW(2, "alt"),
                        CV_VIEW(3, "lon_dot"),
                        CV_VIEW(4, "lat_dot"),
                        CV_VIEW(5, "alt_dot"),
                        {nullptr, nullptr, nullptr, nullptr, nullptr}};
#undef CV_ARRAY
#undef CV_VIEW

// The work is split between two slots: tp_new runs construct and fills the object, while tp_init
// only checks. The entry with slot number 0 ends the list.
PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kClassDoc)},
                       {Py_tp_new, reinterpret_cast<void*>(concrete_slot<kCinit, construct>)},
                       {Py_tp_init, reinterpret_cast<void*>(cvrt::wrap_init<kInit, init_check>)},
                       {Py_tp_dealloc, reinterpret_cast<void*>(geo_dealloc)},
                       {Py_tp_traverse, reinterpret_cast<void*>(geo_traverse)},
                       {Py_tp_clear, reinterpret_cast<void*>(geo_clear)},
                       {Py_tp_getset, getset},
                       {0, nullptr}};

// The GC flag obliges the type to supply the traverse function above and to untrack in its
// deallocator. BASETYPE allows Python subclasses, which is why the methods read overridable
// attributes.
PyType_Spec spec = {"corvanthium.state.ephemeris.GeoStateEphemeris", sizeof(GeoStateEphemerisObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};

// The texts of the shared declarations (ephemeris_module.hpp).
const cvrt::Replacements kTexts{
    {"{item}", "GeoState"},
    {"{row}", "GeoState"},
    {"{rows}", "states"},
    {"{copy}", "GeoStateEphemeris"},
    {"{dtype}", "GeoState_dt"},
    {"{record}", "geodetic"},
    {"{to_sv}", R"(The state vectors of the states through the ellipsoid, in the same frame,
with the same epochs and masses.)"},
    {"{plot}", R"(Longitude, latitude, altitude, their rates and the masses over time, one panel
each. ``units='op'`` shows deg and km, any other text rad and m (rates per
second). Returns the figure and its axes; ``show=True`` also shows the figure.)"}};

}  // namespace

// The base class must already be in g_classes.ephemeris. This has to run before body_geostate,
// which gets the class through cls().
void ready_geostate(PyObject* m) { g_classes.geostate = cvrt::make_class(m, spec, g_classes.ephemeris); }

void body_geostate(PyObject* m) {
    Hooks::def_methods<get_header, get_body, to_numpy, to_sv, plot>(m, kTexts);
    cvrt::refuse_pickling(m, cls(), "GeoStateEphemeris", "Refused: use copy().");
}

}  // namespace corvanthium::ephemeris::impl
