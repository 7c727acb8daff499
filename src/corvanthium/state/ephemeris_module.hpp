// Private to corvanthium.state.ephemeris: what its translation units share (the
// module's classes, what it binds of other modules, names, defaults) and the
// helpers every ephemeris class uses. Importers use ephemeris.hpp instead.
//
// The module is split by class: ephemeris.cpp (start-up and bindings),
// ephemeris_base.cpp (`Ephemeris`), ephemeris_sv.cpp (`StateVectorEphemeris`),
// ephemeris_coe.cpp (`COEEphemeris`), ephemeris_geo.cpp (`GeoStateEphemeris`),
// and two files of what they share: ephemeris_plot.cpp (the plots' arguments,
// figure, time axis and property panels) and ephemeris_files.cpp (the SP
// ephemeris reader, `load` and `save`). Each class file offers a `ready_*` step
// (the class) and a `body_*` step (its methods and defaults), which
// ephemeris.cpp runs in the module's order, with `body_files` after them.
#pragma once

// NumPy's C interface is imported once, by ephemeris.cpp; the other units
// share its function table through this name.
#define PY_ARRAY_UNIQUE_SYMBOL corvanthium_ephemeris_ARRAY_API

#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "cvrt/cvrt.hpp"
#include "cvrt/numpy.hpp"
#include "cvrt/scalar_array.hpp"

#include "../bind_groups.hpp"
#include "ephemeris.hpp"

namespace corvanthium::ephemeris::impl {

using cvrt::call_method;
using cvrt::Ref;
using cvrt::Slice;
using cvrt::View;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Shared state of the module (one copy per shared library).

struct Classes {
    PyTypeObject *ephemeris = nullptr, *state_vector = nullptr, *coe = nullptr, *geostate = nullptr;
};
inline Classes g_classes;

// Classes and C variables of other modules, bound at load.
struct Bound : bind_groups::Bound {
    PyTypeObject* representable = nullptr;
};
inline Bound g_bound;

// Unit factor by name (one of units::kNames), read at each use.
double unit(const char* name);

// Interned names and small constant objects, made at load.
struct Names {
    PyObject *getitem_integral, *getitem_integral_slice, *getitem_selection, *resolve_parameters;
    PyObject *size, *int64, *name, *to_pandas, *shape, *dtype, *reshape, *any, *to_numpy;
    PyObject *create_formatted_form, *create_formatted_frame;
    PyObject *frame, *mass, *GM, *Re, *ell;
    PyObject *zero, *minus_one, *empty, *fence_line;
    PyObject* kw_frame_mass;  // ("frame", "mass")
};
inline Names g_names;

// Default values read once when the module body runs.
struct Defaults {
    PyObject* gcrf = nullptr;  // frame of state-vector and element ephemerides
    PyObject* itrf = nullptr;  // frame of geodetic ephemerides
    PyObject* wgs84 = nullptr;
    PyObject* nan = nullptr;   // mass when none is given
    double GM = 0.0, Re = 0.0;
};
inline Defaults g_defaults;

// Steps of each class file, run by the start-up in the module's order.
void ready_ephemeris(PyObject* m);
void ready_state_vector(PyObject* m);
void ready_coe(PyObject* m);
void ready_geostate(PyObject* m);
void body_ephemeris(PyObject* m);
void body_state_vector(PyObject* m);
void body_coe(PyObject* m);
void body_geostate(PyObject* m);
void body_files(PyObject* m);  // load, save, read_sp_ephemeris_file
void body_module_functions(PyObject* m);

// Allocation of the base, which the concrete classes' allocations run first.
PyObject* ephemeris_new(PyTypeObject* type, PyObject* args, PyObject* kwds);
int ephemeris_traverse(PyObject* self, visitproc visit, void* arg);
int ephemeris_clear(PyObject* self);
void ephemeris_dealloc(PyObject* self);

// Allocation of a concrete class: the base's allocation (its own views stay
// unset: the allocation zeroes them), then its constructor with the call's
// arguments parsed by `S` (its "__cinit__") and the arrays the caller gives up
// (`given_up`: see c_ephemeris_given_up; NULL for a call of the class); a failed
// construction releases the new object.
using Construct = void(PyObject* self, cvrt::Args& a, PyObject* given_up);

template <const cvrt::ArgSpec& S, Construct* C>
PyObject* concrete_new(PyTypeObject* type, PyObject* args, PyObject* kwds, PyObject* given_up) {
    PyObject* self = ephemeris_new(type, args, kwds);
    if (!self) return nullptr;
    return cvrt::finish_allocation(self, S, [&] {
        cvrt::Args a;
        a.parse(S, args, kwds);
        C(self, a, given_up);
    });
}

// The allocation slot of a concrete class: nothing is given up.
template <const cvrt::ArgSpec& S, Construct* C>
PyObject* concrete_slot(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    return concrete_new<S, C>(type, args, kwds, nullptr);
}

// c_ephemeris_given_up (ephemeris.hpp), also called by the module's own conversions.
PyObject* c_ephemeris_given_up(PyTypeObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                               PyObject* given_up);

// The allocation with given-up arrays of `type` when it is the state-vector
// (element) class and still allocates with its own slot; NULL otherwise.
using GivenUpNew = PyObject*(PyTypeObject* type, PyObject* args, PyObject* kwds, PyObject* given_up);
GivenUpNew* state_vector_given_up_new(PyTypeObject* type);
GivenUpNew* coe_given_up_new(PyTypeObject* type);

inline EphemerisObject* as_ephemeris(PyObject* o) { return reinterpret_cast<EphemerisObject*>(o); }

// ---------------------------------------------------------------------------
// Typed-view fields.

// A view assigned from None (set-state of a pickled None) holds no view object
// and carries this mark, apart from a view never assigned.
inline constexpr Py_ssize_t kNoneViewMark = -2;

inline Slice none_view() {
    Slice s = cvrt::empty_slice();
    s.suboffsets[0] = kNoneViewMark;
    return s;
}

inline bool is_none_view(const Slice& s) { return !s.memview && s.suboffsets[0] == kNoneViewMark; }

// Replaces a view field: the new acquisition is taken before the old is released.
inline void assign(Slice& field, View&& v) {
    Slice old = field;
    field = v.take();
    cvrt::release(old);
}

inline void release_field(Slice& field) { cvrt::release(field); }

[[noreturn]] inline void raise_unset(std::source_location loc = std::source_location::current()) {
    cvrt::raise(PyExc_AttributeError, "Memoryview is not initialized", loc);
}

// The view object of a set view (a new reference); None for a None view.
inline Ref view_object(const Slice& s, std::source_location loc = std::source_location::current()) {
    if (is_none_view(s)) return Ref::borrow(Py_None);
    if (!s.memview) raise_unset(loc);
    return Ref::borrow(reinterpret_cast<PyObject*>(s.memview));
}

// ---------------------------------------------------------------------------
// NumPy through its Python interface, looked up at call time in the module's
// `numpy` global.

using cvrt::numpy_attr;

// numpy.asarray over a view field: an array sharing the ephemeris' storage;
// AttributeError "Memoryview is not initialized" for an unset view.
inline Ref stored_array(const Slice& s, std::source_location loc = std::source_location::current()) {
    Ref obj = view_object(s, loc);
    return cvrt::call(numpy_attr("asarray"), obj.get());
}

// numpy.array(obj): a copy the ephemeris owns.
inline Ref array_copy(PyObject* obj) { return cvrt::call(numpy_attr("array"), obj); }

// ---------------------------------------------------------------------------
// Small shared steps.

// `numbers.Real` (the runtime's test) and `numbers.Integral` of the module's
// `numbers` global.
using cvrt::scalar_array::is_real;
bool is_integral(PyObject* obj);

// The `size` attribute of the stored epoch, read afresh.
Ref size_of(PyObject* self);
// Refuses records made while Python code (a property, the records' item
// access) gave the ephemeris another size than `size`, the records' own: a
// value of another length would be broadcast into them.
void same_size(PyObject* self, PyObject* size);
Py_ssize_t size_value(PyObject* self);

// A `Frame` stays as it is; anything else goes through the class subscript of
// `Frame`, whose result must be a `Frame` or None.
Ref resolve_frame(PyObject* frame);

// A new `Time` from anything `Time` accepts (also a `Time`).
Ref make_time(PyObject* epoch);

// A shape or length that must match, tested where the construction asserts it:
// AssertionError without message while assertions are enabled, and ValueError
// with `what` otherwise, so mismatched arrays are never stored.
void require_shape(bool ok, const char* fmt, Py_ssize_t a, Py_ssize_t b,
                   std::source_location loc = std::source_location::current());

// The masses of a construction: a real number spread over `n` epochs, or one
// value per epoch (`size` epochs) copied from array data.
void store_mass(EphemerisObject* e, PyObject* mass, Py_ssize_t n, Py_ssize_t size);

// ---------------------------------------------------------------------------
// The methods the three concrete classes share, declared once. Besides `{cls}`,
// each class gives the texts that differ (its `kTexts`): `{item}` the class of
// one row, `{row}` that row's name in the text, `{rows}` what the text's table
// lists, `{copy}` the class `copy` is annotated with, `{plot}` the plot's text;
// the element and geodetic classes also `{dtype}` and `{record}` of their
// records and `{to_sv}` the text of their conversion. Each unit has its own copy
// (not `inline`: GCC drops the source location of an inline variable's
// initializer that a second unit also emits, and the link fails).

constexpr cvrt::Def kSharedHeader{.sig = "_get_header(self) -> str", .doc = "The header of the text form."};
constexpr cvrt::Def kSharedBody{.sig = "_get_body(self) -> str",
                                .doc = "The body of the text form: frame and size, then a table of the {rows}."};
constexpr cvrt::Def kSharedIntegral{.sig = "_getitem_integral(self, item: numbers.Integral) -> {item}",
                                    .doc = "The {row} at one position (counted from the end when negative)."};
constexpr cvrt::Def kSharedSlice{.sig = "_getitem_integral_slice(self, slice item: slice) -> {cls}",
                                 .doc = "A new ephemeris of the positions of a slice."};
constexpr cvrt::Def kSharedSelection{.sig = "_getitem_selection(self, selection: ndarray[bool | int]) -> {cls}",
                                     .doc = "A new ephemeris of a boolean mask or an array of positions."};
constexpr cvrt::Def kSharedCopy{.sig = "copy(self) -> {copy}", .doc = "A new, independent ephemeris."};
constexpr cvrt::Def kSharedPlot{
    .sig =
        "plot(self, str units: str = 'op', bool show: bool = False, bool plot_mass: bool = True) -> "
        "tuple[Figure, Iterator[Axes]]",
    .doc = "{plot}"};
constexpr cvrt::Def kSharedToNumpy{.sig = "to_numpy(self) -> ndarray[{dtype}]",
                                   .doc = "A new array of N {record} records."};
constexpr cvrt::Def kSharedToSv{.sig = "to_sv(self) -> StateVectorEphemeris", .doc = "{to_sv}"};

// The position of an integer index: counted from the end once when negative;
// outside the N states an IndexError.
Py_ssize_t position(PyObject* self, PyObject* item);

// A signed integer position array with positions counted from the end made
// non-negative (once, as for an integer index), since `Time` refuses negative
// positions; any other key is returned as it is.
Ref positions_from_end(PyObject* self, PyObject* key);

// target(epoch[key], <fixed keywords>, mass=mass[key], <field>=records[field][key]...):
// the records are the instance's `to_numpy()`, the masses its `mass` property, the
// fields those of the module global `dtype_name`, in order; `key` NULL takes
// everything (the same epoch object). The epochs are indexed first, so a bad key
// fails with Time's error. `epoch` is the ephemeris' epoch as it was when the fixed
// values were read: an ephemeris restated since (by Python code reading them, making
// the records or reading the masses) is refused.
Ref call_with_records(PyObject* self, PyObject* epoch, PyObject* target, PyObject* key, const char* dtype_name,
                      std::initializer_list<std::pair<PyObject*, PyObject*>> fixed);

// The indexing hooks and copy of a class whose rows are built from its records:
// `Build(self, target, key)` calls `target` with the rows of `key` (all when
// NULL); an integer gives one `*Single`, any other key a new `*Many` (the
// class itself, never the caller's subclass).
template <Ref (*Build)(PyObject*, PyObject*, PyObject*), PyTypeObject* const* Single, PyTypeObject* const* Many>
struct RecordHooks {
    static PyObject* many() { return reinterpret_cast<PyObject*>(*Many); }
    static Ref integral(PyObject* self, cvrt::Args& arg) {
        Ref i = cvrt::py_int(position(self, arg[0]));
        return Build(self, reinterpret_cast<PyObject*>(*Single), i);
    }
    static Ref integral_slice(PyObject* self, cvrt::Args& arg) {
        cvrt::arg_type_test(arg[0], &PySlice_Type, false, "item", true);
        return Build(self, many(), arg[0]);
    }
    static Ref selection(PyObject* self, cvrt::Args& arg) {
        Ref key = positions_from_end(self, arg[0]);
        return Build(self, many(), key);
    }
    static Ref copy(PyObject* self, cvrt::Args&) { return Build(self, many(), nullptr); }

    // The methods such a class (the element and the geodetic one) declares by
    // the shared declarations, in its order, with its texts and its bodies.
    template <auto Header, auto Body, auto ToNumpy, auto ToSv, auto Plot>
    static void def_methods(PyObject* m, const cvrt::Replacements& texts) {
        cvrt::def_method<kSharedHeader, Many, Header>(m, texts);
        cvrt::def_method<kSharedBody, Many, Body>(m, texts);
        cvrt::def_method<kSharedIntegral, Many, integral>(m, texts);
        cvrt::def_method<kSharedSlice, Many, integral_slice>(m, texts);
        cvrt::def_method<kSharedSelection, Many, selection>(m, texts);
        cvrt::def_method<kSharedToNumpy, Many, ToNumpy>(m, texts);
        cvrt::def_method<kSharedToSv, Many, ToSv>(m, texts);
        cvrt::def_method<kSharedCopy, Many, copy>(m, texts);
        cvrt::def_method<kSharedPlot, Many, Plot>(m, texts);
    }
};

// The two items of a conversion's (r, v) result, unpacked as Python does (a
// tuple or list by length, anything else iterated for two items and then
// exhausted), with its ValueError texts.
std::pair<Ref, Ref> unpack_two(PyObject* result);

// Whether `obj` is an exact NumPy array that owns its data and that only the
// caller's one reference reaches (a fresh result nobody else holds, strongly
// or weakly).
bool only_reference(PyObject* obj);

// Whether `r` and `v` are two such arrays.
bool fresh_pair(PyObject* r, PyObject* v);

// StateVectorEphemeris(epoch, r, v, frame=frame, mass=mass) of the class itself;
// `fresh` (see fresh_pair) gives r and v up: it keeps them as its storage
// instead of copies.
Ref new_state_vectors(PyObject* epoch, PyObject* r, PyObject* v, PyObject* frame, PyObject* mass, bool fresh);

// A text as a formatted string literal shows a value.
inline Ref as_text(PyObject* obj) {
    if (PyUnicode_CheckExact(obj)) return Ref::borrow(obj);
    return Ref(PyObject_Format(obj, g_names.empty));
}

// The body of the concrete classes' text: a form, the fence placeholder, a table.
Ref form_and_table(PyObject* self, PyObject* form, PyObject* table);

// That body with the form "frame" (the frame's name) and "size", and the table
// of "epoch" (the epochs' pandas form) then one column per (title, property).
Ref body_of_properties(PyObject* self, std::initializer_list<std::pair<const char*, const char*>> columns);

// ---------------------------------------------------------------------------
// Plots (ephemeris_plot.cpp): what the plots of the three classes share.

// The arguments (units, show, plot_mass) of every `plot` (kSharedPlot): the
// truth values of show and plot_mass first, then units, which must be exactly a
// str; only "op" selects operational units.
struct PlotArgs {
    bool op, show, plot_mass;
};
PlotArgs plot_args(const cvrt::Args& arg);

// pyplot.subplots(panels, sharex=True) in a constrained layout, its height
// growing with the panel count, then `draw(figure, axes)`, then
// pyplot.show() when asked; returns (figure, axes). A figure whose drawing
// fails is closed before the error propagates, so no half-drawn figure stays
// open.
Ref plot_figure(long panels, bool show, const std::function<void(PyObject* figure, PyObject* axes)>& draw);

// The shared time axis of the last panel: the x label "Epoch" and the date
// formats by tick spacing (years, months, days, hours, minutes, seconds), then
// the figure's slanted dates.
void finish_time_axis(PyObject* figure, PyObject* axes);

// axes[k] (negative k counts from the end).
Ref panel(PyObject* axes, long k);

// ax.plot(x, y, ".") with keywords, e.g. {{"label", text}}.
void plot_points(PyObject* ax, PyObject* x, PyObject* y,
                 std::initializer_list<std::pair<const char*, PyObject*>> kwargs = {});

// ax.set_title(title); ax.set_ylabel(ylabel).
void label_panel(PyObject* ax, const char* title, const std::string& ylabel);

// One panel axes[k] of a plot: each property in `series` divided by `factor`,
// as points labelled with the series' text (NULL: no label); then the title
// and y label, and a legend beside the panel (covering none of its points)
// when asked.
void property_panel(PyObject* self, PyObject* axes, long k, PyObject* x,
                    std::initializer_list<std::pair<const char*, const char*>> series, double factor, const char* title,
                    const std::string& ylabel, bool legend);

// A plot of properties (the arguments as every `plot` takes them): `panels`
// panels drawn by `draw(axes, x, op)`, x the epochs' datetime64 and op true for
// operational units; then, when asked, a last panel of the masses; the shared
// time axis and the figure's title.
Ref property_plot(PyObject* self, const cvrt::Args& arg, long panels, const char* title,
                  const std::function<void(PyObject* axes, PyObject* x, bool op)>& draw);

}  // namespace corvanthium::ephemeris::impl
