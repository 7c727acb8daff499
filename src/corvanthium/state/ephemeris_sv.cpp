// `StateVectorEphemeris`: N epochs with positions [m], velocities [m/s] and
// masses [kg] in one frame. The constructor copies every array it is given;
// `r`, `v` and `mass` hand out arrays over the stored data, `x` a new one.
#include "corvanthium/state/ephemeris_module.hpp"

namespace corvanthium::ephemeris::impl {
namespace {

#define QUAL "StateVectorEphemeris."

PyTypeObject* cls() { return g_classes.state_vector; }

StateVectorEphemerisObject* as_sv(PyObject* o) { return reinterpret_cast<StateVectorEphemerisObject*>(o); }

// ---------------------------------------------------------------------------
// Construction, run by the allocation

const cvrt::ArgSpec kCinit{"__cinit__", {"epoch", "r", "v", "frame", "mass"}, 5, 3};
const cvrt::ArgSpec kInit{"__init__", {"epoch", "r", "v", "frame", "mass"}, 5, 3};

void construct(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* a[5];
    cvrt::parse_args(kCinit, args, kwds, a);
    PyObject* frame = a[3] ? a[3] : g_defaults.gcrf;
    PyObject* mass = a[4] ? a[4] : g_defaults.nan;
    auto* sv = as_sv(self);
    EphemerisObject* e = &sv->base;
    Ref resolved = resolve_frame(frame);
    Py_XSETREF(e->frame, resolved.release());
    Ref epoch = make_time(a[0]);
    Py_XSETREF(e->epoch, epoch.release());
    assign(sv->_r, View(array_copy(a[1]), cvrt::kDouble, 2));
    assign(sv->_v, View(array_copy(a[2]), cvrt::kDouble, 2));
    Py_ssize_t rows_r = sv->_r.shape[0], rows_v = sv->_v.shape[0];
    require_shape(rows_r == rows_v, "r and v need one row per epoch: got %zd and %zd rows", rows_r, rows_v);
    Py_ssize_t n = size_value(self);
    require_shape(rows_v == n, "r and v need one row per epoch: got %zd rows for %zd epochs", rows_v, n);
    Py_ssize_t cols_r = sv->_r.shape[1], cols_v = sv->_v.shape[1];
    require_shape(cols_r == cols_v && cols_v == 3, "r and v need 3 columns: got %zd and %zd", cols_r, cols_v);
    store_mass(e, mass, rows_r, n);
}

constexpr char kCinitQual[] = QUAL "__cinit__";

int sv_init(PyObject*, PyObject* args, PyObject* kwds) {
    return cvrt::guard(QUAL "__init__", -1, [&] {
        PyObject* a[5];
        cvrt::parse_args(kInit, args, kwds, a);
        return 0;
    });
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
    return cvrt::guard(QUAL "__getattr__", (PyObject*)nullptr, [&]() -> PyObject* {
        if (!PyUnicode_CheckExact(name)) {
            PyErr_Clear();
            cvrt::arg_type_test(name, &PyUnicode_Type, false, "item", true);
        }
        Ref fallback = Ref::steal_or_null(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)),
                                                                 "__getattr__"));
        if (!fallback) {
            // No fallback on the class: the original AttributeError stands.
            PyErr_Clear();
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self)->tp_name,
                         name);
            cvrt::raise_here();
        }
        PyErr_Clear();
        return cvrt::call(fallback, self, name).release();
    });
}

// ---------------------------------------------------------------------------
// Properties

PyObject* get_r(PyObject* self, void*) {
    return cvrt::guard(QUAL "r.__get__", (PyObject*)nullptr, [&] { return stored_array(as_sv(self)->_r).release(); });
}

PyObject* get_v(PyObject* self, void*) {
    return cvrt::guard(QUAL "v.__get__", (PyObject*)nullptr, [&] { return stored_array(as_sv(self)->_v).release(); });
}

PyObject* get_x(PyObject* self, void*) {
    return cvrt::guard(QUAL "x.__get__", (PyObject*)nullptr, [&] {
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
    Ref epoch(PyObject_GetItem(sv->base.epoch, key));
    Ref r(PyObject_GetItem(stored_array(sv->_r), key));
    Ref v(PyObject_GetItem(stored_array(sv->_v), key));
    Ref mass(PyObject_GetItem(stored_array(sv->base._mass), key));
    PyObject* argv[] = {epoch, r, v, sv->base.frame, mass};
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
Ref getitem_integral(PyObject* self, PyObject* const* arg) {
    Py_ssize_t i = position(self, arg[0]);
    auto* sv = as_sv(self);
    if (!sv->base._mass.memview) raise_unset();
    for (const Slice* s : {&sv->_r, &sv->_v, &sv->base._mass}) {
        if (s->memview && i >= s->shape[0]) {
            PyErr_Format(PyExc_IndexError, "index %zd is out of range for %zd stored rows", i, s->shape[0]);
            cvrt::raise_here();
        }
    }
    Ref index = cvrt::py_int(i);
    Ref epoch(PyObject_GetItem(sv->base.epoch, index));
    Ref r = row(sv->_r, i), v = row(sv->_v, i);
    const Slice& m = sv->base._mass;
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);
    Ref mass(PyArray_Scalar(m.data + i * m.strides[0], descr, nullptr));
    Py_DECREF(descr);
    PyObject* argv[] = {epoch, r, v, sv->base.frame, mass};
    PyObject* state_vector = reinterpret_cast<PyObject*>(g_bound.state_vector);
    return Ref(PyObject_Vectorcall(state_vector, argv, 3, g_names.kw_frame_mass));
}

Ref getitem_integral_slice(PyObject* self, PyObject* const* arg) {
    cvrt::arg_type_test(arg[0], &PySlice_Type, false, "item", true);
    return select(self, arg[0]);
}

Ref getitem_selection(PyObject* self, PyObject* const* arg) { return select(self, arg[0]); }

Ref copy(PyObject* self, PyObject* const*) {
    auto* sv = as_sv(self);
    Ref r = view_object(sv->_r), v = view_object(sv->_v);
    Ref mass = stored_array(sv->base._mass);
    PyObject* argv[] = {sv->base.epoch, r, v, sv->base.frame, mass};
    return Ref(PyObject_Vectorcall(reinterpret_cast<PyObject*>(cls()), argv, 3, g_names.kw_frame_mass));
}

// ---------------------------------------------------------------------------
// Text

Ref get_header(PyObject*, PyObject* const*) { return cvrt::py_str("State Vector Ephemeris"); }

// Column j of an N x 3 array, as a view.
Ref column(PyObject* array, int j) {
    Ref all(PySlice_New(nullptr, nullptr, nullptr));
    Ref key(Py_BuildValue("(Oi)", all.get(), j));
    return Ref(PyObject_GetItem(array, key));
}

Ref get_body(PyObject* self, PyObject* const*) {
    auto* sv = as_sv(self);
    Ref form(PyDict_New());
    Ref frame_name(PyObject_GetAttr(sv->base.frame, g_names.name));
    cvrt::chk(PyDict_SetItemString(form, "frame", frame_name));
    cvrt::chk(PyDict_SetItemString(form, "size", size_of(self)));
    Ref table(PyDict_New());
    Ref epochs = call_method(sv->base.epoch, g_names.to_pandas);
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
    {"v", get_v, nullptr,
     "StateVectorEphemeris.v: ndarray[double]\n\nN x 3 velocities [m/s], sharing the storage.", nullptr},
    {"x", get_x, nullptr,
     "StateVectorEphemeris.x: ndarray[double]\n\nA new N x 6 array: positions then velocities.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kClassDoc)},
                       {Py_tp_new, reinterpret_cast<void*>(concrete_new<kCinitQual, construct>)},
                       {Py_tp_init, reinterpret_cast<void*>(sv_init)},
                       {Py_tp_dealloc, reinterpret_cast<void*>(sv_dealloc)},
                       {Py_tp_traverse, reinterpret_cast<void*>(ephemeris_traverse)},
                       {Py_tp_clear, reinterpret_cast<void*>(ephemeris_clear)},
                       {Py_tp_getattro, reinterpret_cast<void*>(sv_getattro)},
                       {Py_tp_getset, getset},
                       {0, nullptr}};

PyType_Spec spec = {CV_EPH "StateVectorEphemeris", sizeof(StateVectorEphemerisObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};

#define CV_METHOD(SPEC, NAME, ...) \
    const MethodSpec SPEC{&g_classes.state_vector, QUAL NAME, {NAME, __VA_ARGS__}};
CV_METHOD(kHeader, "_get_header", {}, 0, 0)
CV_METHOD(kBody, "_get_body", {}, 0, 0)
CV_METHOD(kIntegral, "_getitem_integral", {"item"}, 1, 1)
CV_METHOD(kSlice, "_getitem_integral_slice", {"item"}, 1, 1)
CV_METHOD(kSelection, "_getitem_selection", {"selection"}, 1, 1)
CV_METHOD(kCopy, "copy", {}, 0, 0)
#undef CV_METHOD

}  // namespace

void ready_state_vector(PyObject* m) { g_classes.state_vector = cvrt::make_class(m, spec, g_classes.ephemeris); }

void body_state_vector(PyObject* m) {
    PyTypeObject* t = cls();
    cvrt::add_method(t, m, {"_get_header", "StateVectorEphemeris._get_header", method<kHeader, get_header>,
                            "StateVectorEphemeris._get_header(self) -> str\n\nThe header of the text form.",
                            {{"return", "str"}}});
    cvrt::add_method(t, m, {"_get_body", "StateVectorEphemeris._get_body", method<kBody, get_body>,
                            "StateVectorEphemeris._get_body(self) -> str\n\n"
                            "The body of the text form: frame and size, then a table of the states.",
                            {{"return", "str"}}});
    cvrt::add_method(t, m, {"_getitem_integral", "StateVectorEphemeris._getitem_integral",
                            method<kIntegral, getitem_integral>,
                            "StateVectorEphemeris._getitem_integral(self, item: numbers.Integral) -> State\n\n"
                            "The StateVector at one position (counted from the end when negative).",
                            {{"item", "numbers.Integral"}, {"return", "State"}}});
    cvrt::add_method(t, m,
                     {"_getitem_integral_slice", "StateVectorEphemeris._getitem_integral_slice",
                      method<kSlice, getitem_integral_slice>,
                      "StateVectorEphemeris._getitem_integral_slice(self, slice item: slice) -> StateVectorEphemeris"
                      "\n\nA new ephemeris of the positions of a slice.",
                      {{"item", "slice"}, {"return", "StateVectorEphemeris"}}});
    cvrt::add_method(t, m,
                     {"_getitem_selection", "StateVectorEphemeris._getitem_selection",
                      method<kSelection, getitem_selection>,
                      "StateVectorEphemeris._getitem_selection(self, selection: ndarray[bool | int]) -> "
                      "StateVectorEphemeris\n\nA new ephemeris of a boolean mask or an array of positions.",
                      {{"selection", "ndarray[bool | int]"}, {"return", "StateVectorEphemeris"}}});
    cvrt::add_method(t, m, {"copy", "StateVectorEphemeris.copy", method<kCopy, copy>,
                            "StateVectorEphemeris.copy(self) -> Ephemeris\n\nA new, independent ephemeris.",
                            {{"return", "Ephemeris"}}});
    cvrt::add_method(t, m, {"__reduce__", "StateVectorEphemeris.__reduce__", refuse_reduce,
                            "StateVectorEphemeris.__reduce__(self)\n\nRefused: use copy()."});
    cvrt::add_method(t, m, {"__setstate__", "StateVectorEphemeris.__setstate__", refuse_setstate,
                            "StateVectorEphemeris.__setstate__(self, state)\n\nRefused: use copy()."});
}

}  // namespace corvanthium::ephemeris::impl
