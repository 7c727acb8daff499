// `Ephemeris`, the abstract base of the ephemerides: the fields all of them
// share, the subscript that dispatches to the concrete classes' hooks, the
// ephemeris as its own iterator, consecutive pairs, and the reduce / set-state
// pair with its module-level unpickler.
#include <vector>

#include "corvanthium/state/ephemeris_module.hpp"
#include "cvrt/series.hpp"

namespace corvanthium::ephemeris::impl {

// ---------------------------------------------------------------------------
// Shared steps (declared in ephemeris_module.hpp)

bool is_integral(PyObject* obj) { return cvrt::series::is_integral(obj, true); }

// The count is the epoch object's own `size` attribute, handed back as a Python object and not yet
// converted. With no epoch set the lookup runs on None, which has no `size`, so it ends in an
// AttributeError.
Ref size_of(PyObject* self) {
    PyObject* epoch = as_ephemeris(self)->epoch;
    Ref held = Ref::borrow(epoch ? epoch : Py_None);  // a subclass's `size` may replace it
    return Ref(PyObject_GetAttr(held, g_names.size));
}

// Nothing is cached: each call asks the epoch again, so a value kept across Python code may no
// longer match the ephemeris.
Py_ssize_t size_value(PyObject* self) { return cvrt::as_ssize(size_of(self)); }

// The caller passes the size it read before making its records. It is compared by Python equality
// with a fresh reading, so two distinct int objects of the same value pass.
void same_size(PyObject* self, PyObject* size) {
    Ref now = size_of(self);
    const int equal = PyObject_RichCompareBool(now, size, Py_EQ);
    // A negative result means the comparison itself raised. That error goes on as it is and is not
    // turned into the ValueError below.
    if (equal < 0) cvrt::raise_here();
    if (!equal) cvrt::raise(PyExc_ValueError, "the ephemeris changed while its records were made");
}

// A Frame instance passes through unchanged. Anything else is used as a subscript on the Frame
// class itself, `Frame[frame]`, so a failed lookup raises whatever that subscript raises.
Ref resolve_frame(PyObject* frame) {
    if (PyObject_TypeCheck(frame, g_bound.frame)) return Ref::borrow(frame);
    Ref resolved(PyObject_GetItem(reinterpret_cast<PyObject*>(g_bound.frame), frame));
    // A subscript may return any object, and the fields that hold a frame are later read as one,
    // so the result is tested before it is handed out.
    cvrt::type_test(resolved, g_bound.frame);
    return resolved;
}

// The Time class is called even when `epoch` is already a Time. The result is tested because
// calling a class can return an object of another type.
Ref make_time(PyObject* epoch) {
    Ref t = cvrt::call(reinterpret_cast<PyObject*>(g_bound.time), epoch);
    cvrt::type_test(t, g_bound.time);
    return t;
}

// `fmt` must take exactly two %zd values, `a` and then `b`. They appear in the ValueError alone:
// with assertions enabled the failure is a bare AssertionError without a message.
void require_shape(bool ok, const char* fmt, Py_ssize_t a, Py_ssize_t b, std::source_location loc) {
    if (ok) return;
    if (cvrt::assertions_enabled()) {
        PyErr_SetNone(PyExc_AssertionError);
    } else {
        PyErr_Format(PyExc_ValueError, fmt, a, b);
    }
    // The error carries the line and file of `loc`, so it points at the place `loc` names and not
    // at this helper.
    throw cvrt::Error{static_cast<int>(loc.line()), loc.file_name()};
}

// A single real number is spread over `n` epochs, while an array is copied and must have `size`
// values. With n = 3 and a mass of 500.0 the field becomes [500.0, 500.0, 500.0].
void store_mass(EphemerisObject* e, PyObject* mass, Py_ssize_t n, Py_ssize_t size) {
    if (is_real(mass)) {
        Ref count = cvrt::py_int(n);
        Ref full = numpy_attr("full");
        Ref dtype = numpy_attr("double");
        PyObject* argv[] = {count, mass, dtype};
        Ref kwnames(PyTuple_Pack(1, g_names.dtype));
        // The 2 counts the positional arguments. The third entry of argv pairs with the one
        // keyword name, which makes the call `numpy.full(n, mass, dtype=numpy.double)`.
        Ref filled(PyObject_Vectorcall(full, argv, 2, kwnames));
        assign(e->_mass, View(filled, cvrt::kDouble, 1));
        return;
    }
    // The copy gives the ephemeris masses of its own, so later writes to the caller's array do not
    // reach it. The view accepts one dimension of doubles.
    assign(e->_mass, View(array_copy(mass), cvrt::kDouble, 1));
    require_shape(e->_mass.shape[0] == size, "mass needs one value per epoch: got %zd values for %zd epochs",
                  e->_mass.shape[0], size);
}

// A position counted from the end once when negative; out of range is an IndexError.
Py_ssize_t position(PyObject* self, PyObject* item) {
    // For n = 5 an item of -2 becomes 3 and is accepted. An item of -6 becomes -1, which is still
    // negative after the one shift, and is refused, as is 5.
    Py_ssize_t n = size_value(self);
    // Naming IndexError makes an integer too large for Py_ssize_t raise that error instead of
    // being clipped to the nearest limit.
    Py_ssize_t i = PyNumber_AsSsize_t(item, PyExc_IndexError);
    // -1 is both a valid position and the conversion's error value, so the pending error is what
    // tells them apart.
    if (i == -1 && PyErr_Occurred()) cvrt::raise_here();
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
        // The message shows the integer the caller wrote, not `i`, which may already have been
        // shifted by n.
        Ref shown(PyNumber_Index(item));
        PyErr_Format(PyExc_IndexError, "index %S is out of range for an ephemeris of %zd states", shown.get(), n);
        cvrt::raise_here();
    }
    return i;
}

// Rewrites negative positions as positions from the start, for NumPy arrays of signed integers
// alone. With 5 states, [0, -1] becomes [0, 4]. Slices, lists, boolean masks and unsigned arrays
// come back as they are.
Ref positions_from_end(PyObject* self, PyObject* key) {
    if (!PyObject_TypeCheck(key, cvrt::numpy_types().ndarray)) return Ref::borrow(key);
    Ref dtype = cvrt::getattr(key, "dtype");
    Ref kind = cvrt::getattr(dtype, "kind");
    // The dtype kind "i" stands for signed integers. Masks have kind "b" and unsigned integers
    // kind "u", and neither can hold a negative position.
    if (PyUnicode_CompareWithASCIIString(kind, "i") != 0) return Ref::borrow(key);
    Ref negative(PyObject_RichCompare(key, g_names.zero, Py_LT));
    Ref any = call_method(negative, g_names.any);
    // Without a negative entry the key itself is returned and no new array is built from it.
    if (!cvrt::chk(PyObject_IsTrue(any))) return Ref::borrow(key);
    // The sum is a new array with every entry shifted. `where` then picks the shifted value at the
    // negative entries and the original elsewhere, so the caller's key is never written to.
    Ref shifted(PyNumber_Add(key, size_of(self)));
    return cvrt::call(numpy_attr("where"), negative.get(), shifted.get(), key);
}

// Calls `target` with the epochs as the one positional argument and everything else by keyword:
// the fixed values, then `mass`, then one column per field of the record type. `seen` is the epoch
// object the caller worked from. A NULL `key` passes the whole series, and any other key is
// applied to the epochs, the masses and each column alike.
Ref call_with_records(PyObject* self, PyObject* seen, PyObject* target, PyObject* key, const char* dtype_name,
                      std::initializer_list<std::pair<PyObject*, PyObject*>> fixed) {
    auto* e = as_ephemeris(self);
    // The fixed values are often fields of the ephemeris: held before any Python runs.
    std::vector<Ref> held;
    for (auto [name, value] : fixed) held.push_back(Ref::borrow(value));
    // This reference keeps `seen` alive while `to_numpy` runs. Without it a new epoch object could
    // take the same address and pass the identity test below.
    Ref epoch = Ref::borrow(seen);
    Ref records(call_method(self, g_names.to_numpy));
    // The fixed values were read from the ephemeris as it was: records made
    // after Python code restated it would not go with them.
    if (e->epoch != seen) cvrt::raise(PyExc_ValueError, "the ephemeris was restated while its records were made");
    // The key is applied after the identity test, so it selects from the epochs the records were
    // made with.
    if (key) epoch = Ref(PyObject_GetItem(epoch, key));
    // The record type is looked up by name in the module's globals at each call, so a replaced
    // global takes effect here.
    Ref dtype = cvrt::module_global(cvrt::this_module(), dtype_name);
    Ref names = cvrt::getattr(dtype, "names");
    // A tuple of its own: the names may be a list that the records' item access changes.
    Ref seq(PySequence_Tuple(names));
    // The record type may have been swapped while the records were made (the
    // module's global, by Python code the making ran): fields the records hold
    // but the names leave out would reach the target unset.
    Ref made = Ref::steal_or_null(PyObject_GetAttrString(records, "dtype"));
    Ref made_names = Ref::steal_or_null(made ? PyObject_GetAttrString(made, "names") : nullptr);
    if (!made_names) PyErr_Clear();  // records of another kind: their item access decides
    // A plain dtype without fields has None as its names. There is then nothing to compare, and
    // the item access further down decides.
    if (made_names && made_names.get() != Py_None) {
        Ref made_seq(PySequence_Tuple(made_names));
        // Tuple equality compares the order as well as the names, so the same fields in another
        // order are refused too.
        const int equal = PyObject_RichCompareBool(made_seq, seq, Py_EQ);
        if (equal < 0) cvrt::raise_here();
        if (!equal) cvrt::raise(PyExc_ValueError, "the record type changed while the records were made");
    }
    // With 2 fixed values and 6 fields there are 9 keywords, as `mass` adds one, and 10 values, as
    // the epochs come first without a name.
    const Py_ssize_t nfixed = static_cast<Py_ssize_t>(fixed.size());
    const Py_ssize_t nfields = PyTuple_GET_SIZE(seq.get());
    // The keyword names become a tuple once all are known: the masses and the
    // records are read through Python (a subclass's property, the records'
    // item access).
    std::vector<Ref> keywords;
    std::vector<Ref> values;
    keywords.reserve(static_cast<size_t>(1 + nfixed + nfields));
    values.reserve(static_cast<size_t>(2 + nfixed + nfields));
    values.push_back(epoch);
    size_t j = 0;
    for (auto [name, value] : fixed) {
        keywords.push_back(Ref::borrow(name));
        // `held` was filled by walking `fixed` in the same order, so counting j along pairs each
        // name with its own value.
        values.push_back(held[j++]);
    }
    // The `mass` property, so that a subclass's masses are honoured like its elements.
    Ref mass = cvrt::getattr(self, "mass");
    if (key) mass = Ref(PyObject_GetItem(mass, key));
    // The test is repeated because reading the mass property and applying the key can run Python
    // code that restates the ephemeris.
    if (e->epoch != seen) cvrt::raise(PyExc_ValueError, "the ephemeris was restated while its records were made");
    keywords.push_back(Ref::borrow(g_names.mass));
    values.push_back(mass);
    for (Py_ssize_t k = 0; k < nfields; ++k) {
        PyObject* field = PyTuple_GET_ITEM(seq.get(), k);
        keywords.push_back(Ref::borrow(field));
        Ref column(PyObject_GetItem(records, field));
        // The field is taken from the records first and the key is applied to that column, so the
        // records as a whole are never indexed by the key.
        values.push_back(key ? Ref(PyObject_GetItem(column, key)) : column);
    }
    Ref kwnames = cvrt::tuple_of(keywords);
    std::vector<PyObject*> argv;
    // argv holds plain pointers. `values` owns the references and must stay unchanged until the
    // call returns.
    for (auto& v : values) argv.push_back(v.get());
    // The 1 covers the epochs. The remaining entries of argv are matched to kwnames by position,
    // so keywords and values must have been appended in step.
    return Ref(PyObject_Vectorcall(target, argv.data(), 1, kwnames));
}

// Does what `a, b = obj` does in Python, with a ValueError for too few or too many items. Both
// results are references of their own.
std::pair<Ref, Ref> unpack_two(PyObject* obj) {
    Ref items;
    // The exact types are tested because a subclass may define its own iteration, which the loop
    // below then honours.
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        items = Ref(PySequence_Tuple(obj));
    } else {
        // Any other object is iterated for two items and must then be exhausted.
        Ref it(PyObject_GetIter(obj));
        Ref got(PyList_New(0));
        // The third round only finds out whether there is an item too many. Stopping there also
        // means an endless iterator is not followed forever.
        for (int k = 0; k < 3; ++k) {
            PyObject* item = PyIter_Next(it);
            // NULL stands both for the end of the iterator and for an error raised by it. An error
            // still pending is passed on, and otherwise the loop ends.
            if (!item) {
                cvrt::chk_pending();
                break;
            }
            Ref owned(item);
            cvrt::chk(PyList_Append(got, owned));
        }
        items = Ref(PySequence_Tuple(got));
    }
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (n > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
        cvrt::raise_here();
    }
    if (n < 2) {
        // `%.1s` prints at most one character: one item gives "more than 1 value", none gives
        // "more than 0 values".
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
        cvrt::raise_here();
    }
    // The pair takes new references here, since the tuple lets go of its own when the function
    // returns.
    return {Ref::borrow(PyTuple_GET_ITEM(items.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(items.get(), 1))};
}

// Both parts are made through methods looked up on `self`, so a subclass can replace either one.
// The text between them keeps its `{fence}` literally, as this format call gives braces no
// meaning.
Ref form_and_table(PyObject* self, PyObject* form, PyObject* table) {
    Ref form_text = call_method(self, g_names.create_formatted_form, form);
    Ref table_text = call_method(self, g_names.create_formatted_frame, table);
    Ref a = as_text(form_text), b = as_text(table_text);
    return Ref(PyUnicode_FromFormat("%U%U%U", a.get(), g_names.fence_line, b.get()));
}

// `columns` pairs a title with the attribute that supplies its values. Dictionaries keep insertion
// order, so the table starts with the epochs and follows the order of the list.
Ref body_of_properties(PyObject* self, std::initializer_list<std::pair<const char*, const char*>> columns) {
    auto* e = as_ephemeris(self);
    Ref form(PyDict_New());
    Ref frame_name(PyObject_GetAttr(Ref::borrow(e->frame), g_names.name));
    cvrt::chk(PyDict_SetItemString(form, "frame", frame_name));
    cvrt::chk(PyDict_SetItemString(form, "size", size_of(self)));
    Ref table(PyDict_New());
    Ref epochs = call_method(Ref::borrow(e->epoch), g_names.to_pandas);
    cvrt::chk(PyDict_SetItemString(table, "epoch", epochs));
    for (auto [title, attr] : columns) {
        // The value is read as an attribute of `self` and not from the stored view, so a property
        // overridden by a subclass is what gets shown.
        Ref value(PyObject_GetAttrString(self, attr));
        cvrt::chk(PyDict_SetItemString(table, title, value));
    }
    return form_and_table(self, form, table);
}

// ---------------------------------------------------------------------------
// Life cycle

PyObject* ephemeris_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    // The base allocates the object first, and this class's fields are then set to their empty
    // state. An ephemeris made without `__init__` therefore already has None as frame and epoch
    // and a cursor at 0.
    PyObject* self = representable::base_new(g_bound.representable, type, args, kwds);
    if (!self) return nullptr;
    auto* e = as_ephemeris(self);
    e->frame = Py_NewRef(Py_None);
    e->epoch = Py_NewRef(Py_None);
    e->_mass = cvrt::empty_slice();
    e->index = 0;
    return self;
}

int ephemeris_traverse(PyObject* self, visitproc visit, void* arg) {
    // A nonzero result is the visitor's request to stop and must be returned at once. Py_VISIT
    // does the same for the two fields below.
    if (int r = representable::base_traverse(g_bound.representable, self, visit, arg)) return r;
    auto* e = as_ephemeris(self);
    Py_VISIT(e->frame);
    Py_VISIT(e->epoch);
    // The masses may be a caller's buffer (set-state) that refers back here.
    return cvrt::visit_slice(e->_mass, visit, arg);
}

// Breaks reference cycles for the collector. Frame and epoch become None and not NULL, so code
// that still reaches the object finds a real value in them.
int ephemeris_clear(PyObject* self) {
    representable::base_clear(g_bound.representable, self);
    auto* e = as_ephemeris(self);
    // The macro stores the new value before it drops the old one, so a finalizer run by that drop
    // sees a valid field.
    Py_XSETREF(e->frame, Py_NewRef(Py_None));
    Py_XSETREF(e->epoch, Py_NewRef(Py_None));
    release_field(e->_mass);
    return 0;
}

void ephemeris_dealloc(PyObject* self) {
    // Untracking comes first so that a collection started by the releases below cannot walk an
    // object that is half taken apart. The base's dealloc comes last, because the fields lie
    // inside the object it disposes of.
    PyObject_GC_UnTrack(self);
    auto* e = as_ephemeris(self);
    Py_CLEAR(e->frame);
    Py_CLEAR(e->epoch);
    release_field(e->_mass);
    representable::base_dealloc(g_bound.representable, self);
}

namespace {

// A function and not a constant, as the class does not exist until ready_ephemeris has run.
PyTypeObject* cls() { return g_classes.ephemeris; }

// ---------------------------------------------------------------------------
// Attributes

PyObject* get_frame(PyObject* self, void*) {
    // A NULL field reads as None, so the getter never returns NULL without an error set.
    PyObject* f = as_ephemeris(self)->frame;
    return Py_NewRef(f ? f : Py_None);
}

PyObject* get_epoch(PyObject* self, void*) {
    PyObject* t = as_ephemeris(self)->epoch;
    return Py_NewRef(t ? t : Py_None);
}

PyObject* get_size(PyObject* self, void*) {
    return cvrt::guard("Ephemeris.size.__get__", [&] { return size_of(self).release(); });
}

PyObject* get_mass(PyObject* self, void*) {
    return cvrt::guard("Ephemeris.mass.__get__", [&] { return stored_array(as_ephemeris(self)->_mass).release(); });
}

// ---------------------------------------------------------------------------
// The time series: the subscript that sends a key to the concrete classes'
// hooks, the ephemeris as its own iterator with one cursor (the `index` field),
// consecutive pairs; the runtime's, set apart from the element-set collection's
// by what follows.

Ref epochs(PyObject* self) {
    PyObject* epoch = as_ephemeris(self)->epoch;
    return Ref::borrow(epoch ? epoch : Py_None);
}

// Resets the one cursor of the object, so two loops over the same ephemeris disturb each other.
void rewind(PyObject* self) { as_ephemeris(self)->index = 0; }

// The size first: reading it may run Python that moves the cursor.
std::pair<Ref, Ref> cursor(PyObject* self) {
    Ref size = size_of(self);
    return {cvrt::py_int(as_ephemeris(self)->index), std::move(size)};
}

// Moves the cursor by one from its present value and gives back `at`, the position the caller had
// read before the move.
Ref advance(PyObject* self, PyObject* at) {
    auto* e = as_ephemeris(self);
    // An epoch object may report more states than an index can count.
    if (e->index == PY_SSIZE_T_MAX) cvrt::raise(PyExc_OverflowError, "the iteration cursor is at its largest value");
    e->index += 1;
    return Ref::borrow(at);
}

PyObject* g_pairwise = nullptr;  // made when the body runs; lives as long as the process

// Describes this class to the shared series templates. They take it as a template argument, so it
// must be a constant, and the pairwise object is given by address because it is made later, when
// the body runs.
constexpr cvrt::Series kSeries{.getitem_entry = "Ephemeris.__getitem__",
                               .iter_entry = "Ephemeris.__iter__",
                               .next_entry = "Ephemeris.__next__",
                               .pairwise_name = "Ephemeris.pairwise",
                               .pairwise = &g_pairwise,
                               .quick_integral = true,
                               .size = size_of,
                               .epoch = epochs,
                               .time = make_time,
                               .rewind = rewind,
                               .cursor = cursor,
                               .advance = advance};

namespace series = cvrt::series;

// ---------------------------------------------------------------------------
// Methods

Ref py_getitem(PyObject* self, cvrt::Args& arg) { return series::subscript<kSeries>(self, arg[0]); }

Ref py_iter(PyObject* self, cvrt::Args&) { return series::iter<kSeries>(self); }

Ref py_next(PyObject* self, cvrt::Args&) {
    // An empty result marks the end of the series. A `__next__` called as a method has to raise
    // StopIteration to say so.
    Ref state = series::next<kSeries>(self);
    if (!state) {
        PyErr_SetNone(PyExc_StopIteration);
        cvrt::raise_here();
    }
    return state;
}

// The base's hooks: the concrete classes override them.
template <bool kSlice>
Ref abstract_hook(PyObject*, cvrt::Args& a) {
    // The slice hook tests its argument first, so an item of the wrong type is reported as such
    // before the hook declares itself not implemented.
    if (kSlice) cvrt::arg_type_test(a[0], &PySlice_Type, false, "item", true);
    PyErr_SetNone(PyExc_NotImplementedError);
    cvrt::raise_here();
}

// ---------------------------------------------------------------------------
// Pickling. The state holds the members sorted by name: _mass (its view
// object, which itself refuses pickling), epoch, frame, index.

constexpr const char* kMembers = "_mass epoch frame index";
// The same members in the same order as kMembers, written with commas for error messages. Both
// must change together with the state tuple that py_reduce packs and apply_state reads.
constexpr const char* kMembersListed = "_mass, epoch, frame, index";
// Derived from kMembers in ready_ephemeris, so it must not be used before that. A state is checked
// against it when it is unpickled.
cvrt::PickleChecksums g_checksums;

// Returns one of two forms. If the dictionary has entries or a frame or epoch is set, the state is
// the third item and is applied by `__setstate__` after the object exists. Otherwise it travels
// inside the unpickler's own arguments.
Ref py_reduce(PyObject* self, cvrt::Args&) {
    auto* e = as_ephemeris(self);
    Ref mass = view_object(e->_mass);
    Ref index = cvrt::py_int(e->index);
    PyObject* frame = e->frame ? e->frame : Py_None;
    PyObject* epoch = e->epoch ? e->epoch : Py_None;
    PyObject* dict = e->base.dict;
    // An empty instance dictionary is left out, so the state has five items only when there is
    // something to restore.
    bool with_dict = dict && PyDict_GET_SIZE(dict) > 0;
    Ref state = with_dict ? Ref(PyTuple_Pack(5, mass.get(), epoch, frame, index.get(), dict))
                          : Ref(PyTuple_Pack(4, mass.get(), epoch, frame, index.get()));
    // Frame, epoch and dictionary may refer back to this ephemeris. Applying them after the object
    // has been created lets such a cycle be rebuilt.
    bool use_setstate = with_dict || epoch != Py_None || frame != Py_None;
    Ref unpickle = cvrt::module_global(cvrt::this_module(), "__pyx_unpickle_Ephemeris");
    Ref checksum = cvrt::py_int(g_checksums.sha256);
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (use_setstate)
        return Ref(Py_BuildValue("(O(OOO)O)", unpickle.get(), type, checksum.get(), Py_None, state.get()));
    return Ref(Py_BuildValue("(O(OOO))", unpickle.get(), type, checksum.get(), state.get()));
}

// Applies a state tuple; each field is replaced at once, in member order.
void apply_state(PyObject* self, PyObject* state) {
    auto* e = as_ephemeris(self);
    Py_ssize_t n = PyTuple_GET_SIZE(state);
    // The items below are read without bounds checks, so the length has to be settled first. A
    // fifth item is the instance dictionary.
    if (n < 4) {
        PyErr_Format(PyExc_ValueError, "an Ephemeris state holds at least 4 items (%s), got %zd", kMembersListed, n);
        cvrt::raise_here();
    }
    PyObject* mass = PyTuple_GET_ITEM(state, 0);
    if (mass == Py_None) {
        // The field gets its new value before the old view is released, since the release can run
        // code that looks at this object.
        Slice old = e->_mass;
        e->_mass = none_view();
        cvrt::release(old);
    } else {
        assign(e->_mass, View(mass, cvrt::kDouble, 1));
    }
    PyObject* epoch = PyTuple_GET_ITEM(state, 1);
    // Tested before it is stored, so an object of another type never reaches the field. The frame
    // is handled in the same way.
    cvrt::type_test(epoch, g_bound.time);
    Py_XSETREF(e->epoch, Py_NewRef(epoch));
    PyObject* frame = PyTuple_GET_ITEM(state, 2);
    cvrt::type_test(frame, g_bound.frame);
    Py_XSETREF(e->frame, Py_NewRef(frame));
    e->index = cvrt::as_ssize(PyTuple_GET_ITEM(state, 3));
    // The length is tested before item 4 is read. None or an empty dictionary counts as false and
    // is skipped.
    if (n > 4 && cvrt::chk(PyObject_IsTrue(PyTuple_GET_ITEM(state, 4)))) {
        // This call creates the instance dictionary if there is none yet. `update` then merges
        // into it, so attributes absent from the state stay.
        Ref dict(PyObject_GenericGetDict(self, nullptr));
        Ref update = cvrt::getattr(dict, "update");
        cvrt::call(update, PyTuple_GET_ITEM(state, 4));
    }
}

Ref py_setstate(PyObject* self, cvrt::Args& arg) {
    // apply_state reads its argument with tuple macros that check nothing, so the test must come
    // before it.
    cvrt::setstate_tuple_test(arg[0]);
    apply_state(self, arg[0]);
    return Ref::borrow(Py_None);
}

constexpr cvrt::Def kUnpickle{.sig = "__pyx_unpickle_Ephemeris(__pyx_type, long __pyx_checksum, __pyx_state)"};

Ref py_unpickle(cvrt::Args& a) {
    // -1 is the error value but also a possible checksum, so the pending error is checked next.
    long checksum = PyLong_AsLong(a[1]);
    cvrt::chk_pending();
    cvrt::arg_type_test(a[2], &PyTuple_Type, true, "__pyx_state", true);
    // Checked before anything is created, so a state written for another set of members makes no
    // object.
    cvrt::check_pickle_checksum(checksum, g_checksums, kMembersListed);
    // Calls `Ephemeris.__new__` with the requested type, which creates the object without running
    // its `__init__`.
    Ref new_ = cvrt::getattr(reinterpret_cast<PyObject*>(cls()), "__new__");
    Ref obj = cvrt::call(new_, a[0]);
    // With None the new object is returned unfilled. That matches the form of py_reduce in which
    // `__setstate__` brings the state afterwards.
    if (a[2] != Py_None) {
        // Only an object with this class's fields can take the state.
        cvrt::type_test(obj, cls());
        apply_state(obj, a[2]);
    }
    return obj;
}

// ---------------------------------------------------------------------------
// Class

constexpr const char* kClassDoc =
    "Ephemeris()\n\n"
    "Abstract base of a time series of one object's states.\n\n"
    "Holds the reference ``frame``, the N epochs (``epoch``, a Time), one mass per\n"
    "epoch (``mass`` [kg], NaN where none was given) and an iteration cursor.\n"
    "``size`` is N (there is no ``len()``).\n\n"
    "Indexing: an integer gives one state; a slice with an integer start, stop or\n"
    "step selects positions; a slice of other bounds is the half-open window of\n"
    "epochs [start, stop) (the step is ignored); anything else is taken as a\n"
    "boolean mask or an array of positions. Every index but an integer gives a new\n"
    "ephemeris of the concrete class. The concrete classes answer through the hooks\n"
    "``_getitem_integral``, ``_getitem_integral_slice`` and ``_getitem_selection``.\n\n"
    "Iteration: the ephemeris is its own iterator with one shared cursor; ``iter()``\n"
    "rewinds it. ``pairwise()`` yields consecutive pairs without touching it.\n";

// No entry has a setter, so assigning to one of these attributes from Python raises an
// AttributeError. The entry of NULLs ends the table.
PyGetSetDef getset[] = {
    {"frame", get_frame, nullptr, "Ephemeris.frame: Frame\n\nReference frame of every state.", nullptr},
    {"epoch", get_epoch, nullptr, "Ephemeris.epoch: Time\n\nThe N epochs, one per state.", nullptr},
    {"size", get_size, nullptr, "Ephemeris.size: int\n\nNumber of states in the ephemeris.", nullptr},
    {"mass", get_mass, nullptr,
     "Ephemeris.mass: ndarray[double]\n\nMass at each epoch [kg] (NaN where not given), sharing the "
     "ephemeris' storage.",
     nullptr},
    {"__dict__", PyObject_GenericGetDict, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The slots serve the operators and built-ins such as `e[i]` and `next(e)`. The methods of the
// same purpose defined in body_ephemeris serve explicit calls by name.
PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(kClassDoc)},
                       {Py_tp_new, reinterpret_cast<void*>(ephemeris_new)},
                       {Py_tp_dealloc, reinterpret_cast<void*>(ephemeris_dealloc)},
                       {Py_tp_traverse, reinterpret_cast<void*>(ephemeris_traverse)},
                       {Py_tp_clear, reinterpret_cast<void*>(ephemeris_clear)},
                       {Py_mp_subscript, reinterpret_cast<void*>(series::mp_subscript<kSeries>)},
                       {Py_sq_item, reinterpret_cast<void*>(series::sq_item)},
                       {Py_tp_iter, reinterpret_cast<void*>(series::tp_iter<kSeries>)},
                       {Py_tp_iternext, reinterpret_cast<void*>(series::tp_iternext<kSeries>)},
                       {Py_tp_getset, getset},
                       {0, nullptr}};

// The size is that of the C struct, which the concrete classes' structs begin with. The collector
// flag goes with the traverse and clear slots above.
PyType_Spec spec = {"corvanthium.state.ephemeris.Ephemeris", sizeof(EphemerisObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};

// ---------------------------------------------------------------------------
// Methods. Special methods also stand in the class dictionary, with their
// docstrings; the hooks and `copy` are abstract.

constexpr cvrt::Def kGetitem{.sig = "__getitem__(self, item: Any) -> Ephemeris | State",
                             .doc = R"(One state for an integer (counted from the end when negative); otherwise a new
ephemeris of the concrete class: positions for a slice with an integer part,
the half-open window of epochs [start, stop) for a slice of other bounds, and
a boolean mask or an array of positions for anything else.)",
                             .annotate = cvrt::Annotate::Nothing};
constexpr cvrt::Def kIter{.sig = "__iter__(self) -> Ephemeris",
                          .doc = "Rewinds the cursor and returns the ephemeris itself.",
                          .annotate = cvrt::Annotate::Nothing};
constexpr cvrt::Def kNext{.sig = "__next__(self) -> State",
                          .doc = "The state at the cursor, which moves on; StopIteration at the end.",
                          .annotate = cvrt::Annotate::Nothing};
constexpr cvrt::Def kIntegral{.sig = "_getitem_integral(self, item: numbers.Integral) -> State",
                              .doc = "The state at one position. Supplied by each concrete class."};
constexpr cvrt::Def kIntegralSlice{.sig = "_getitem_integral_slice(self, slice item: slice) -> Ephemeris",
                                   .doc = "The ephemeris of a slice of positions. Supplied by each concrete class."};
constexpr cvrt::Def kSelection{
    .sig = "_getitem_selection(self, selection: ndarray[bool | int]) -> Ephemeris",
    .doc = "The ephemeris of a boolean mask or an array of positions. Supplied by each concrete class."};
constexpr cvrt::Def kCopy{.sig = "copy(self) -> Ephemeris",
                          .doc = "An independent copy. Supplied by each concrete class."};
constexpr cvrt::Def kPairwise{.sig = "pairwise(self) -> Iterator[tuple[State, State]]",
                              .doc = R"(Generator of consecutive pairs (state i - 1, state i); the later state of one
pair is the earlier state of the next. It does not move the iteration cursor.)"};
constexpr cvrt::Def kReduce{
    .sig = "__reduce__(self)",
    .doc = "The reduction for shallow copies: the masses travel as their view object, which does not pickle."};
constexpr cvrt::Def kSetstate{.sig = "__setstate__(self, tuple state: tuple) -> None",
                              .doc = "Applies a state tuple (_mass, epoch, frame, index[, dict]).",
                              .annotate = cvrt::Annotate::Nothing};

template <const cvrt::Def& D, auto Body>
Ref def_method(PyObject* m) {
    // The class is passed as the address of its global because it is not yet made when the
    // template is compiled. The returned function is what body_ephemeris marks as abstract.
    return cvrt::def_method<D, &g_classes.ephemeris, Body>(m);
}

}  // namespace

// Needs the bound Representable class, which the module's ready step imports just before. It must
// also run before the concrete classes are made, as they derive from this one.
void ready_ephemeris(PyObject* m) {
    g_checksums = cvrt::pickle_checksums(kMembers);
    g_classes.ephemeris = cvrt::make_class(m, spec, g_bound.representable);
}

void body_ephemeris(PyObject* m) {
    def_method<kGetitem, py_getitem>(m);
    def_method<kIter, py_iter>(m);
    def_method<kNext, py_next>(m);
    Ref abstract = cvrt::import_from("abc", "abstractmethod");
    // The four methods are defined first, in the order of the list, and `abstractmethod` is then
    // called on each, which sets its `__isabstractmethod__` flag.
    for (Ref f : {def_method<kIntegral, abstract_hook<false>>(m), def_method<kIntegralSlice, abstract_hook<true>>(m),
                  def_method<kSelection, abstract_hook<false>>(m), def_method<kCopy, abstract_hook<false>>(m)})
        cvrt::call(abstract, f.get());  // marks the stored function itself
    series::make_pairwise(kSeries);
    def_method<kPairwise, series::pairwise<kSeries>>(m);
    def_method<kReduce, py_reduce>(m);
    def_method<kSetstate, py_setstate>(m);
}

// Pickle finds a function by its module and name, so the unpickler is a module-level function.
// py_reduce looks it up under the same name.
void body_module_functions(PyObject* m) { cvrt::def_function<kUnpickle, py_unpickle>(m); }

}  // namespace corvanthium::ephemeris::impl
