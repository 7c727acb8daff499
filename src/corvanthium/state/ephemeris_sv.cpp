// `StateVectorEphemeris`: N epochs with positions [m], velocities [m/s] and
// masses [kg] in one frame. The constructor copies every array it is given;
// `r`, `v` and `mass` hand out arrays over the stored data, `x` a new one.
#include "corvanthium/state/ephemeris_module.hpp"

namespace corvanthium::ephemeris::impl {
namespace {

PyTypeObject* cls() { return g_classes.state_vector; }

StateVectorEphemerisObject* as_sv(PyObject* o) { return reinterpret_cast<StateVectorEphemerisObject*>(o); }

// ---------------------------------------------------------------------------
// Construction, run by the allocation

constexpr cvrt::ArgSpec kCinit{.funcname = "__cinit__",
                               .params = {"epoch", "r", "v", "frame", "mass"},
                               .nrequired = 3,
                               .qualname = "StateVectorEphemeris.__cinit__"};
constexpr cvrt::ArgSpec kInit{.funcname = "__init__",
                              .params = {"epoch", "r", "v", "frame", "mass"},
                              .nrequired = 3,
                              .qualname = "StateVectorEphemeris.__init__"};

// The stored rows of `value`: a copy, or the array itself when it is among the
// arrays the caller gave up (`given_up`, a tuple or NULL) and already what a
// copy would be (an exact, C-ordered, aligned, writable float64 N x 3 array)
// and not `taken`.
View stored_rows(PyObject* value, PyObject* given_up, PyObject* taken) {
    if (given_up && value != taken && PyArray_CheckExact(value)) {
        auto* a = reinterpret_cast<PyArrayObject*>(value);
        bool among = false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(given_up); ++i)
            among = among || PyTuple_GET_ITEM(given_up, i) == value;
        if (among && PyArray_NDIM(a) == 2 && PyArray_DIM(a, 1) == 3 && PyArray_TYPE(a) == NPY_DOUBLE &&
            PyArray_ISCARRAY(a) && PyArray_ISNOTSWAPPED(a))
            return View(value, cvrt::kDouble, 2);
    }
    return View(array_copy(value), cvrt::kDouble, 2);
}

void construct(PyObject* self, cvrt::Args& a, PyObject* given_up) {
    PyObject* frame = a[3] ? a[3] : g_defaults.gcrf;
    PyObject* mass = a[4] ? a[4] : g_defaults.nan;
    auto* sv = as_sv(self);
    EphemerisObject* e = &sv->base;
    Ref resolved = resolve_frame(frame);
    Py_XSETREF(e->frame, resolved.release());
    Ref epoch = make_time(a[0]);
    Py_XSETREF(e->epoch, epoch.release());
    assign(sv->_r, stored_rows(a[1], given_up, nullptr));
    assign(sv->_v, stored_rows(a[2], given_up, a[1]));
    Py_ssize_t rows_r = sv->_r.shape[0], rows_v = sv->_v.shape[0];
    require_shape(rows_r == rows_v, "r and v need one row per epoch: got %zd and %zd rows", rows_r, rows_v);
    Py_ssize_t n = size_value(self);
    require_shape(rows_v == n, "r and v need one row per epoch: got %zd rows for %zd epochs", rows_v, n);
    Py_ssize_t cols_r = sv->_r.shape[1], cols_v = sv->_v.shape[1];
    require_shape(cols_r == cols_v && cols_v == 3, "r and v need 3 columns: got %zd and %zd", cols_r, cols_v);
    store_mass(e, mass, rows_r, n);
}

void sv_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    release_field(as_sv(self)->_r);
    release_field(as_sv(self)->_v);
    ephemeris_dealloc(self);
}

// Attribute lookup: the generic one first; a name it does not find goes, as an
// exact str, to the class's `__getattr__` when the class has one.
PyObject* sv_getattro(PyObject* self, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    return cvrt::guard("StateVectorEphemeris.__getattr__", [&]() -> PyObject* {
        if (!PyUnicode_CheckExact(name)) {
            PyErr_Clear();
            cvrt::arg_type_test(name, &PyUnicode_Type, false, "item", true);
        }
        Ref fallback =
            Ref::steal_or_null(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__getattr__"));
        if (!fallback) {
            // No fallback on the class: the original AttributeError stands.
            PyErr_Clear();
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self)->tp_name, name);
            cvrt::raise_here();
        }
        PyErr_Clear();
        return cvrt::call(fallback, self, name).release();
    });
}

// ---------------------------------------------------------------------------
// Properties

PyObject* get_r(PyObject* self, void*) {
    return cvrt::guard("StateVectorEphemeris.r.__get__", [&] { return stored_array(as_sv(self)->_r).release(); });
}

PyObject* get_v(PyObject* self, void*) {
    return cvrt::guard("StateVectorEphemeris.v.__get__", [&] { return stored_array(as_sv(self)->_v).release(); });
}

PyObject* get_x(PyObject* self, void*) {
    return cvrt::guard("StateVectorEphemeris.x.__get__", [&] {
        Ref r = stored_array(as_sv(self)->_r), v = stored_array(as_sv(self)->_v);
        Ref both(PyList_New(2));
        PyList_SET_ITEM(both.get(), 0, r.release());
        PyList_SET_ITEM(both.get(), 1, v.release());
        return cvrt::call(numpy_attr("hstack"), both.get()).release();
    });
}

// ---------------------------------------------------------------------------
// Rows

// target(epoch[k], r[k], v[k], frame=frame, mass=mass[k]): one StateVector for
// a position, else a new StateVectorEphemeris (the class itself, never the
// caller's subclass), whose constructor copies the data.
Ref rows(PyObject* self, PyObject* key, PyTypeObject* target) {
    auto* sv = as_sv(self);
    Ref epoch(PyObject_GetItem(Ref::borrow(sv->base.epoch), key));
    Ref r(PyObject_GetItem(stored_array(sv->_r), key));
    Ref v(PyObject_GetItem(stored_array(sv->_v), key));
    Ref mass(PyObject_GetItem(stored_array(sv->base._mass), key));
    Ref frame = Ref::borrow(sv->base.frame);
    PyObject* argv[] = {epoch, r, v, frame, mass};
    return Ref(PyObject_Vectorcall(reinterpret_cast<PyObject*>(target), argv, 3, g_names.kw_frame_mass));
}

Ref select(PyObject* self, PyObject* key) { return rows(self, positions_from_end(self, key), cls()); }

// Row i of a set N x 3 view: a writable array of 3 over the stored memory, as
// indexing the array of the `r` property gives, without making that array.
Ref row(const Slice& s, Py_ssize_t i) {
    if (!s.memview) raise_unset();
    npy_intp dims[1] = {s.shape[1]}, strides[1] = {s.strides[1]};
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
    Ref array(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, strides, s.data + i * s.strides[0],
                                   NPY_ARRAY_WRITEABLE, nullptr));
    Ref base = view_object(s);
    cvrt::chk(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), base.release()));
    return array;
}

// StateVector(epoch[i], r[i], v[i], frame=frame, mass=mass[i]). Rows are read
// straight from the views; the position is checked against each view's own
// extent, so a view of another length (through set-state) is never overrun.
Ref getitem_integral(PyObject* self, cvrt::Args& arg) {
    auto* sv = as_sv(self);
    Ref indexed = Ref::borrow(sv->base.epoch);
    Py_ssize_t i = position(self, arg[0]);
    // The epoch first: indexing it runs Python code, which may replace the views
    // (through set-state); they are checked after it, right before they are read.
    Ref index = cvrt::py_int(i);
    Ref epoch(PyObject_GetItem(indexed, index));
    // Another epoch set in its place (by the epoch's size or indexing) makes
    // another ephemeris, whose row this is not: the row would mix the two.
    if (sv->base.epoch != indexed.get())
        cvrt::raise(PyExc_RuntimeError, "the ephemeris was restated while its row was read");
    if (!sv->base._mass.memview) raise_unset();
    for (const Slice* s : {&sv->_r, &sv->_v, &sv->base._mass}) {
        if (s->memview && i >= s->shape[0]) {
            PyErr_Format(PyExc_IndexError, "index %zd is out of range for %zd stored rows", i, s->shape[0]);
            cvrt::raise_here();
        }
    }
    Ref r = row(sv->_r, i), v = row(sv->_v, i);
    const Slice& m = sv->base._mass;
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
    Ref mass(PyArray_Scalar(m.data + i * m.strides[0], descr, nullptr));
    Py_DECREF(descr);
    Ref frame = Ref::borrow(sv->base.frame);
    PyObject* argv[] = {epoch, r, v, frame, mass};
    PyObject* state_vector = reinterpret_cast<PyObject*>(g_bound.state_vector);
    return Ref(PyObject_Vectorcall(state_vector, argv, 3, g_names.kw_frame_mass));
}

Ref getitem_integral_slice(PyObject* self, cvrt::Args& arg) {
    cvrt::arg_type_test(arg[0], &PySlice_Type, false, "item", true);
    return select(self, arg[0]);
}

Ref getitem_selection(PyObject* self, cvrt::Args& arg) { return select(self, arg[0]); }

Ref copy(PyObject* self, cvrt::Args&) {
    auto* sv = as_sv(self);
    Ref r = view_object(sv->_r), v = view_object(sv->_v);
    Ref mass = stored_array(sv->base._mass);
    Ref epoch = Ref::borrow(sv->base.epoch), frame = Ref::borrow(sv->base.frame);
    PyObject* argv[] = {epoch, r, v, frame, mass};
    return Ref(PyObject_Vectorcall(reinterpret_cast<PyObject*>(cls()), argv, 3, g_names.kw_frame_mass));
}

// ---------------------------------------------------------------------------
// Text

Ref get_header(PyObject*, cvrt::Args&) { return cvrt::py_str("State Vector Ephemeris"); }

// Column j of an N x 3 array, as a view.
Ref column(PyObject* array, int j) {
    Ref all(PySlice_New(nullptr, nullptr, nullptr));
    Ref key(Py_BuildValue("(Oi)", all.get(), j));
    return Ref(PyObject_GetItem(array, key));
}

Ref get_body(PyObject* self, cvrt::Args&) {
    auto* sv = as_sv(self);
    Ref form(PyDict_New());
    Ref frame_name(PyObject_GetAttr(Ref::borrow(sv->base.frame), g_names.name));
    cvrt::chk(PyDict_SetItemString(form, "frame", frame_name));
    cvrt::chk(PyDict_SetItemString(form, "size", size_of(self)));
    Ref table(PyDict_New());
    Ref epochs = call_method(Ref::borrow(sv->base.epoch), g_names.to_pandas);
    cvrt::chk(PyDict_SetItemString(table, "epoch", epochs));
    Ref r = stored_array(sv->_r);
    cvrt::chk(PyDict_SetItemString(table, "r_x [m]", column(r, 0)));
    cvrt::chk(PyDict_SetItemString(table, "r_y [m]", column(r, 1)));
    cvrt::chk(PyDict_SetItemString(table, "r_z [m]", column(r, 2)));
    Ref v = stored_array(sv->_v);
    cvrt::chk(PyDict_SetItemString(table, "v_x [m/s]", column(v, 0)));
    cvrt::chk(PyDict_SetItemString(table, "v_y [m/s]", column(v, 1)));
    cvrt::chk(PyDict_SetItemString(table, "v_z [m/s]", column(v, 2)));
    cvrt::chk(PyDict_SetItemString(table, "mass [kg]", stored_array(sv->base._mass)));
    return form_and_table(self, form, table);
}

// ---------------------------------------------------------------------------
// Conversions

// The frames' error for unknown names, read once when the module body runs.
PyObject* g_unknown_frame = nullptr;

PyObject* frame_class() { return reinterpret_cast<PyObject*>(g_bound.frame); }

// The result of a conversion hook that must be a StateVectorEphemeris (or None).
Ref as_state_vector_result(Ref obj) {
    cvrt::type_test(obj, cls());
    return obj;
}

}  // namespace

GivenUpNew* state_vector_given_up_new(PyTypeObject* type) {
    return type == cls() && type->tp_new == concrete_slot<kCinit, construct> ? concrete_new<kCinit, construct>
                                                                             : nullptr;
}

bool only_reference(PyObject* obj) {
    if (Py_TYPE(obj) != cvrt::numpy_types().ndarray || !cvrt::sole_reference(obj)) return false;
    return PyArray_BASE(reinterpret_cast<PyArrayObject*>(obj)) == nullptr;
}

bool fresh_pair(PyObject* r, PyObject* v) { return r != v && only_reference(r) && only_reference(v); }

Ref new_state_vectors(PyObject* epoch, PyObject* r, PyObject* v, PyObject* frame, PyObject* mass, bool fresh) {
    Ref given_up;
    if (fresh) given_up = Ref(PyTuple_Pack(2, r, v));
    PyObject* argv[] = {epoch, r, v, frame, mass};
    return Ref(c_ephemeris_given_up(cls(), argv, 3, g_names.kw_frame_mass, given_up.get()));
}

namespace {

// The class's own transform_to and copy, as bound in its dictionary.
PyObject* g_own_transform_to = nullptr;
PyObject* g_own_copy = nullptr;

// Whether transform_to(frame) would only copy the states, through hooks that
// are not overridden: its callers only read the states, so they can read them
// in place.
bool transform_is_copy(PyObject* self, PyObject* frame) {
    if (frame != as_sv(self)->base.frame) return false;
    const bool own_transform = cvrt::still_installed(self, "transform_to", g_own_transform_to);
    return cvrt::still_installed(self, "copy", g_own_copy) && own_transform;
}

// self.transform_to(frame), which must give a StateVectorEphemeris.
Ref transform(PyObject* self, PyObject* frame) {
    if (transform_is_copy(self, frame)) return Ref::borrow(self);
    static PyObject* name = PyUnicode_InternFromString("transform_to");
    return as_state_vector_result(call_method(self, name, frame));
}

constexpr cvrt::Def kTransformTo{
    .sig = "transform_to(self, Frame frame) -> StateVectorEphemeris",
    .doc =
        "A new ephemeris of the same states in ``frame`` (the frame's own transformation);\n"
        "for the ephemeris' own frame object, an independent copy."};

Ref transform_to(PyObject* self, cvrt::Args& arg) {
    PyObject* frame = arg[0];
    cvrt::arg_type_test(frame, g_bound.frame, true, "frame", false);
    auto* sv = as_sv(self);
    if (frame == sv->base.frame) {
        static PyObject* name = PyUnicode_InternFromString("copy");
        return as_state_vector_result(call_method(self, name));
    }
    Ref r = view_object(sv->_r), v = view_object(sv->_v);
    Ref epoch = Ref::borrow(sv->base.epoch);
    Ref method = cvrt::getattr(Ref::borrow(sv->base.frame), "transform_to");
    Ref moved = cvrt::call(method, frame, epoch.get(), r.get(), v.get());
    auto [r_new, v_new] = unpack_two(moved);
    moved = Ref();
    // Checked before the typed views below add their references.
    const bool fresh = fresh_pair(r_new, v_new);
    // Typed views first, so a result of another layout fails with the view's error.
    View r_view(r_new, cvrt::kDouble, 2), v_view(v_new, cvrt::kDouble, 2);
    Ref mass = stored_array(sv->base._mass);
    if (fresh) return new_state_vectors(epoch, r_new, v_new, frame, mass, true);
    Ref r_obj = r_view.object(), v_obj = v_view.object();
    return new_state_vectors(epoch, r_obj, v_obj, frame, mass, false);
}

constexpr cvrt::Def kGetattr{.sig = "__getattr__(self, str item: str) -> StateVector",
                             .doc =
                                 "An attribute named after a registered frame: the ephemeris transformed to that\n"
                                 "frame (``eph.ITRF``). Any other missing name raises UnknownFrameError, which is\n"
                                 "both a ValueError and an AttributeError."};

// eph.<name>: the ephemeris in the frame registered under the name.
Ref getattr_frame(PyObject* self, cvrt::Args& arg) {
    PyObject* item = arg[0];
    cvrt::arg_type_test(item, &PyUnicode_Type, false, "item", true);
    Ref known = cvrt::call_method(frame_class(), "is_frame", item);
    if (!cvrt::truth(known)) {
        // Both a ValueError and an AttributeError: hasattr and getattr with a
        // default keep working on ephemerides.
        PyErr_Format(g_unknown_frame, "No frame registered with name %U", item);
        cvrt::raise_here();
    }
    Ref frame(PyObject_GetItem(frame_class(), item));
    static PyObject* name = PyUnicode_InternFromString("transform_to");
    return call_method(self, name, frame.get());
}

// cls(epoch, frame=..., <fixed>..., <field>=records[field] for each field of
// `dtype`): the keyword call of the element and geodetic conversions, giving up
// the arrays of `given_up` (see c_ephemeris_given_up).
Ref build_from_records(PyObject* target, PyObject* epoch,
                       std::initializer_list<std::pair<const char*, PyObject*>> fixed, const char* dtype_name,
                       PyObject* records, PyObject* given_up = nullptr) {
    Ref dtype = cvrt::module_global(cvrt::this_module(), dtype_name);
    Ref names = cvrt::getattr(dtype, "names");
    // A tuple of its own: the names may be a list that the records' item access changes.
    Ref seq(PySequence_Tuple(names));
    Py_ssize_t nfields = PyTuple_GET_SIZE(seq.get());
    // The keyword names become a tuple once all are known: comparing them and
    // reading the records run Python (a name's `__eq__`, the records' item access).
    std::vector<Ref> names_given;
    std::vector<Ref> values;
    values.push_back(Ref::borrow(epoch));
    for (auto& [key, value] : fixed) {
        names_given.push_back(cvrt::py_str(key));
        values.push_back(Ref::borrow(value));
    }
    for (Py_ssize_t k = 0; k < nfields; ++k) {
        PyObject* field = PyTuple_GET_ITEM(seq.get(), k);
        for (const Ref& name : names_given) {
            if (PyObject_RichCompareBool(name, field, Py_EQ) == 1) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "function", field);
                cvrt::raise_here();
            }
        }
        names_given.push_back(Ref::borrow(field));
        values.push_back(Ref(PyObject_GetItem(records, field)));
    }
    Ref kwnames = cvrt::tuple_of(names_given);
    std::vector<PyObject*> argv;
    for (auto& v : values) argv.push_back(v.get());
    return Ref(c_ephemeris_given_up(reinterpret_cast<PyTypeObject*>(target), argv.data(), 1, kwnames, given_up));
}

// Whether elements in `frame` would describe motion in a frame that rotates
// with the Earth (ITRF, a local East-North-Up frame): such elements are no orbit.
bool rotates_with_earth(PyObject* frame) {
    return PyObject_TypeCheck(frame, g_bound.itrf) || PyObject_TypeCheck(frame, g_bound.enu);
}

constexpr cvrt::Def kToCoe{
    .sig = "to_coe(self, GM: double = EARTH_GM, Re: double = EARTH_Re, frame: Frame | str = GCRF) -> COEEphemeris",
    .doc = R"(The classical elements of the states in ``frame``, computed with the gravitational
parameter ``GM`` [m^3/s^2], which the element ephemeris keeps with ``Re`` [m]
(so ``to_sv()`` gives the states back); the masses are kept. Elements exist only
in an inertial frame: a ``frame`` that rotates with the Earth (ITRF, a local
East-North-Up frame) gives the elements in GCRF, and their frame says so.)"};

// Elements with the GM given; the masses are kept. Elements asked for in an
// Earth-fixed frame are computed in GCRF.
Ref to_coe(PyObject* self, cvrt::Args& arg) {
    PyObject* GM = arg.value(0);
    PyObject* Re = arg.value(1);
    PyObject* frame = arg.value(2);
    if (rotates_with_earth(frame)) frame = g_defaults.gcrf;
    Ref sv = transform(self, frame);
    Ref r = cvrt::getattr(sv, "r"), v = cvrt::getattr(sv, "v");
    Ref convert = cvrt::module_global(cvrt::this_module(), "coe_from_sv");
    Ref records = cvrt::call(convert, r.get(), v.get(), GM);
    Ref sv_frame = cvrt::getattr(sv, "frame");
    Ref mass = stored_array(as_sv(self)->base._mass);
    // Fresh records that nobody else holds become the elements' storage.
    Ref given_up;
    if (only_reference(records)) given_up = Ref(PyTuple_Pack(1, records.get()));
    Ref epoch = Ref::borrow(as_sv(self)->base.epoch);
    return build_from_records(reinterpret_cast<PyObject*>(g_classes.coe), epoch,
                              {{"frame", sv_frame}, {"GM", GM}, {"Re", Re}, {"mass", mass}}, "COE_dt", records,
                              given_up.get());
}

constexpr cvrt::Def kToGeostate{
    .sig = "to_geostate(self, Frame frame: Frame = ITRF, Ellipsoid ell: Ellipsoid = WGS84) -> GeoStateEphemeris",
    .doc = "The geodetic states above ``ell`` of the states in ``frame``, with the masses."};

Ref to_geostate(PyObject* self, cvrt::Args& arg) {
    PyObject* frame = arg.value(0);
    PyObject* ell = arg.value(1);
    cvrt::arg_type_test(frame, g_bound.frame, false, "frame", false);
    cvrt::arg_type_test(ell, g_bound.ellipsoid, false, "ell", false);
    Ref sv = transform(self, frame);
    Ref r = cvrt::getattr(sv, "r"), v = cvrt::getattr(sv, "v");
    Ref geo = cvrt::call_method(ell, "geodetic_state_from_state_vector", r.get(), v.get());
    Ref epoch = cvrt::getattr(sv, "epoch"), sv_frame = cvrt::getattr(sv, "frame");
    Ref mass = stored_array(as_sv(self)->base._mass);
    return build_from_records(reinterpret_cast<PyObject*>(g_classes.geostate), epoch,
                              {{"frame", sv_frame}, {"ell", ell}, {"mass", mass}}, "GeoState_dt", geo);
}

constexpr cvrt::Def kConcatenate{
    .sig = "concatenate(cls, *args: StateVectorEphemeris, Frame frame: Frame | None = None) -> StateVectorEphemeris",
    .doc =
        "One ephemeris of the states of all ``args`` in argument order (nothing is sorted),\n"
        "each transformed to ``frame`` (by default the first one's frame)."};

// The states of every ephemeris in argument order, in one frame (by default
// the first one's); nothing is sorted.
Ref concatenate(cvrt::Args& a) {
    PyObject* frame = a.value(1);
    cvrt::arg_type_test(frame, g_bound.frame, true, "frame", false);
    PyObject* args = a.varargs.get();
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    Ref target = Ref::borrow(frame);
    if (frame == Py_None) {
        if (n == 0) cvrt::raise(PyExc_TypeError, "concatenate() needs at least one StateVectorEphemeris");
        target = cvrt::getattr(PyTuple_GET_ITEM(args, 0), "frame");
        cvrt::type_test(target, g_bound.frame);
    }
    // The parts are gathered first and put in their containers at the end: the
    // properties read run Python (a subclass's), which must not see the
    // containers half filled.
    std::vector<Ref> epochs, rs, vs, masses;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PyTuple_GET_ITEM(args, k);
        cvrt::type_test(item, cls());
        if (item == Py_None) {
            PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'transform_to'");
            cvrt::raise_here();
        }
        Ref sv = transform(item, target);
        epochs.push_back(cvrt::getattr(sv, "epoch"));
        rs.push_back(cvrt::getattr(sv, "r"));
        vs.push_back(cvrt::getattr(sv, "v"));
        masses.push_back(cvrt::getattr(sv, "mass"));
    }
    Ref time_concatenate = cvrt::getattr(reinterpret_cast<PyObject*>(g_bound.time), "concatenate");
    Ref epoch(PyObject_Call(time_concatenate, cvrt::tuple_of(epochs), nullptr));
    Ref r = cvrt::call(numpy_attr("vstack"), cvrt::list_of(rs).get());
    Ref v = cvrt::call(numpy_attr("vstack"), cvrt::list_of(vs).get());
    Ref mass = cvrt::call(numpy_attr("concatenate"), cvrt::list_of(masses).get());
    PyObject* argv[] = {epoch, r, v, target, mass};
    return Ref(PyObject_Vectorcall(reinterpret_cast<PyObject*>(cls()), argv, 3, g_names.kw_frame_mass));
}

constexpr cvrt::Def kInterpolate{
    .sig = "interpolate(self, Time time: Time) -> StateVectorEphemeris",
    .doc = R"(The states at the epochs of ``time`` from cubic splines (not-a-knot ends) over the
seconds since the first epoch; epochs outside the span are extrapolated. Masses are
interpolated too, unless one of them is NaN (then all are NaN). The epochs must
increase strictly. A scalar ``time`` gives an ephemeris of one state.)"};

// Cubic splines (not-a-knot ends) of positions, velocities and masses over the
// seconds since the first epoch; outside the span they extrapolate.
Ref interpolate(PyObject* self, cvrt::Args& arg) {
    cvrt::arg_type_test(arg[0], g_bound.time, false, "time", false);
    auto* sv = as_sv(self);
    Ref t = make_time(arg[0]);
    // One epoch (a scalar Time) is a grid of one: the result is an ephemeris of one state.
    Ref shape = cvrt::getattr(t, "shape");
    if (PyTuple_Check(shape.get()) && PyTuple_GET_SIZE(shape.get()) == 0)
        t = make_time(Ref(Py_BuildValue("[O]", t.get())));
    // Held: the epoch's own indexing and subtraction may replace it (set-state).
    Ref epoch = Ref::borrow(sv->base.epoch);
    Ref first(PyObject_GetItem(epoch, g_names.zero));
    Ref offsets(PyNumber_Subtract(epoch, first));
    Ref spline = cvrt::module_global(cvrt::this_module(), "CubicSpline");
    Ref r = stored_array(sv->_r), v = stored_array(sv->_v), mass = stored_array(sv->base._mass);
    Ref r_spline = cvrt::call(spline, offsets.get(), r.get());
    Ref v_spline = cvrt::call(spline, offsets.get(), v.get());
    Ref at(PyNumber_Subtract(t, first));
    Ref r_at = cvrt::call(r_spline, at.get()), v_at = cvrt::call(v_spline, at.get());
    Ref missing = cvrt::call(numpy_attr("any"), cvrt::call(numpy_attr("isnan"), mass.get()).get());
    if (cvrt::truth(missing)) {
        Ref frame = Ref::borrow(sv->base.frame);
        PyObject* argv[] = {t, r_at, v_at, frame};
        Ref kw(PyTuple_Pack(1, g_names.frame));
        return Ref(PyObject_Vectorcall(reinterpret_cast<PyObject*>(cls()), argv, 3, kw));
    }
    Ref m_spline = cvrt::call(spline, offsets.get(), mass.get());
    Ref m_at = cvrt::call(m_spline, at.get());
    Ref frame = Ref::borrow(sv->base.frame);
    PyObject* argv[] = {t, r_at, v_at, frame, m_at};
    return Ref(PyObject_Vectorcall(reinterpret_cast<PyObject*>(cls()), argv, 3, g_names.kw_frame_mass));
}

// ---------------------------------------------------------------------------
// Plot

// Column j of `a`, divided by `factor` (a new array) when it is not 1.
Ref scaled_column(PyObject* a, int j, double factor);

Ref plot(PyObject* self, cvrt::Args& arg) {
    PlotArgs p = plot_args(arg);
    auto* sv = as_sv(self);
    return plot_figure(p.plot_mass ? 3 : 2, p.show, [&](PyObject* figure, PyObject* axes) {
        Ref time = cvrt::getattr(Ref::borrow(sv->base.epoch), "datetime64");
        if (p.plot_mass) {
            Ref ax = panel(axes, 2);
            Ref mass = stored_array(sv->base._mass);
            plot_points(ax, time, mass);
            label_panel(ax, "Mass", "Values [kg]");
        }
        Ref r = stored_array(sv->_r), v = stored_array(sv->_v);
        // Operational units divide by the factors; the stored arrays stay as they are.
        const double length = p.op ? unit("km") : 1.0;
        const double speed = p.op ? unit("km") / unit("s") : 1.0;
        const std::string r_unit = p.op ? "km" : "m", v_unit = p.op ? "km/s" : "m/s";
        Ref k = cvrt::py_str("k");
        const char* labels[] = {"x", "y", "z"};
        for (int which = 0; which < 2; ++which) {
            Ref ax = panel(axes, which);
            Ref c[3];
            for (int j = 0; j < 3; ++j) {
                c[j] = which == 0 ? scaled_column(r, j, length) : scaled_column(v, j, speed);
                if (which == 0) {
                    Ref label = cvrt::py_str(labels[j]);
                    plot_points(ax, time, c[j], {{"label", label}});
                } else {
                    plot_points(ax, time, c[j]);
                }
            }
            Ref sum_sq(PyNumber_Multiply(c[0], c[0]));
            for (int j = 1; j < 3; ++j) {
                Ref sq(PyNumber_Multiply(c[j], c[j]));
                sum_sq = Ref(PyNumber_Add(sum_sq, sq));
            }
            Ref norm = cvrt::call(numpy_attr("sqrt"), sum_sq.get());
            if (which == 0) {
                Ref label = cvrt::py_str("norm");
                plot_points(ax, time, norm, {{"label", label}, {"color", k}});
                label_panel(ax, "Position $\\boldsymbol{r}$", "Values [" + r_unit + "]");
            } else {
                plot_points(ax, time, norm, {{"color", k}});
                label_panel(ax, "Velocity $\\boldsymbol{v}$", "Values [" + v_unit + "]");
            }
        }
        finish_time_axis(figure, axes);
        Ref legend = cvrt::getattr(figure, "legend");
        // Below the panels and their dates, with room made for it by the layout.
        Ref ncol = cvrt::py_int(4), loc = cvrt::py_str("outside lower center");
        cvrt::call_kw(legend, {}, {{"ncol", ncol}, {"loc", loc}});
        Ref title = cvrt::py_str("Ephemeris");
        cvrt::call_method(figure, "suptitle", title.get());
    });
}

Ref scaled_column(PyObject* a, int j, double factor) {
    Ref all(PySlice_New(nullptr, nullptr, nullptr));
    Ref key(Py_BuildValue("(Oi)", all.get(), j));
    Ref col(PyObject_GetItem(a, key));
    if (factor == 1.0) return col;
    Ref f = cvrt::py_float(factor);
    return Ref(PyNumber_TrueDivide(col, f));
}

// ---------------------------------------------------------------------------
// Class

constexpr const char* kClassDoc =
    "StateVectorEphemeris(epoch: DatetimeLike, r: ArrayLike, v: ArrayLike, frame: Frame | str = GCRF, "
    "mass: float | ArrayLike = float('nan')) -> None\n\n"
    "Cartesian states of one object over time.\n\n"
    "Parameters\n----------\n"
    "epoch : DatetimeLike\n    The N epochs (anything Time accepts; a new Time is always made).\n"
    "r : ArrayLike\n    N x 3 float64 positions [m], one row per epoch.\n"
    "v : ArrayLike\n    N x 3 float64 velocities [m/s], one row per epoch.\n"
    "frame : Frame | str\n    Reference frame of r and v, or the name of a registered frame.\n"
    "mass : float | ArrayLike\n    Mass [kg]: one number for every epoch, or N float64 values.\n\n"
    "The arrays are copied: the ephemeris never shares storage with its arguments.\n"
    "``r``, ``v`` and ``mass`` are arrays over the stored data (writing into them\n"
    "changes the ephemeris); ``x`` is a new N x 6 array. Indexing and iteration are\n"
    "those of Ephemeris: an integer gives a StateVector, any other index a new\n"
    "StateVectorEphemeris. Pickling is refused; ``copy()`` duplicates.\n";

PyGetSetDef getset[] = {
    {"r", get_r, nullptr, "StateVectorEphemeris.r: ndarray[double]\n\nN x 3 positions [m], sharing the storage.",
     nullptr},
    {"v", get_v, nullptr, "StateVectorEphemeris.v: ndarray[double]\n\nN x 3 velocities [m/s], sharing the storage.",
     nullptr},
    {"x", get_x, nullptr, "StateVectorEphemeris.x: ndarray[double]\n\nA new N x 6 array: positions then velocities.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kClassDoc)},
                       {Py_tp_new, reinterpret_cast<void*>(concrete_slot<kCinit, construct>)},
                       {Py_tp_init, reinterpret_cast<void*>(cvrt::wrap_init<kInit>)},
                       {Py_tp_dealloc, reinterpret_cast<void*>(sv_dealloc)},
                       {Py_tp_traverse, reinterpret_cast<void*>(ephemeris_traverse)},
                       {Py_tp_clear, reinterpret_cast<void*>(ephemeris_clear)},
                       {Py_tp_getattro, reinterpret_cast<void*>(sv_getattro)},
                       {Py_tp_getset, getset},
                       {0, nullptr}};

PyType_Spec spec = {"corvanthium.state.ephemeris.StateVectorEphemeris", sizeof(StateVectorEphemerisObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};

// The texts of the shared declarations (ephemeris_module.hpp).
const cvrt::Replacements kTexts{
    {"{item}", "State"},
    {"{row}", "StateVector"},
    {"{rows}", "states"},
    {"{copy}", "Ephemeris"},
    {"{plot}", R"(Positions and velocities (components and norm) and the masses over time, one
panel each. ``units='op'`` shows km and km/s, any other text m and m/s.
Returns the figure and its axes; ``show=True`` also shows the figure.)"}};

// __getattr__ takes the name positionally only, as the attribute lookup passes it.
PyObject* getattr_method(PyObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0)
        return cvrt::guard(
            "StateVectorEphemeris.__getattr__",
            [&]() -> PyObject* { cvrt::raise(PyExc_TypeError, "__getattr__() takes no keyword arguments"); },
            kGetattr.where);
    return cvrt::declared<kGetattr, getattr_frame, &g_classes.state_vector>(f, args, nargs, kwnames);
}

}  // namespace

void ready_state_vector(PyObject* m) { g_classes.state_vector = cvrt::make_class(m, spec, g_classes.ephemeris); }

void body_state_vector(PyObject* m) {
    PyTypeObject* t = cls();
    constexpr PyTypeObject* const* sv = &g_classes.state_vector;
    cvrt::def_method<kSharedHeader, sv, get_header>(m, kTexts);
    cvrt::def_method<kSharedBody, sv, get_body>(m, kTexts);
    cvrt::def_method<kSharedIntegral, sv, getitem_integral>(m, kTexts);
    cvrt::def_method<kSharedSlice, sv, getitem_integral_slice>(m, kTexts);
    cvrt::def_method<kSharedSelection, sv, getitem_selection>(m, kTexts);
    g_own_transform_to = cvrt::def_method<kTransformTo, sv, transform_to>(m).release();
    g_own_copy = cvrt::def_method<kSharedCopy, sv, copy>(m, kTexts).release();
    g_unknown_frame = cvrt::import_from(frames::kModule, "UnknownFrameError").release();
    cvrt::set_class_attr(t, "__getattr__",
                         cvrt::make_declared(m, kGetattr, cvrt::shape_of<kGetattr>, getattr_method, t));
    cvrt::def_method<kToCoe, sv, to_coe>(m);
    cvrt::def_method<kToGeostate, sv, to_geostate>(m);
    cvrt::def_method<kSharedPlot, sv, plot>(m, kTexts);
    cvrt::def_method<kConcatenate, sv, concatenate, cvrt::MethodKind::Class>(m);
    cvrt::def_method<kInterpolate, sv, interpolate>(m);
    cvrt::refuse_pickling(m, t, "StateVectorEphemeris", "Refused: use copy().");
}

}  // namespace corvanthium::ephemeris::impl
