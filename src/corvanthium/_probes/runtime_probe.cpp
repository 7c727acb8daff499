// corvanthium._runtime_probe: test support only, not part of the library's
// interface. It drives the runtime facilities that no library module uses yet
// (C variables, C method tables, pickling helpers, record views, the built-in
// argument rule) from Python, and calls vecops' array kernels straight from C
// for the benchmark.
#include "cvrt/cvrt.hpp"

#include "corvanthium/mathtools/vecops/vecops.hpp"

namespace {

using cvrt::Ref;

// ---------------------------------------------------------------------------
// Published C entries

long g_counter = 7;

// Published by publish() under the signature text "double (double)", so a change to this type has
// to be made in that text as well.
double twice(double x) { return 2.0 * x; }

// Published privately: in the runtime registry, not in __pyx_capi__.
double thrice(double x) { return 3.0 * x; }

// ---------------------------------------------------------------------------
// Classes: `Probe` carries a C method table, `Derived` copies it and overrides
// the slot (both immutable: their tables publish all the same); `Point` pickles
// through `__pyx_unpickle_Point`; `Sealed` refuses.

struct ProbeObject {
    PyObject_HEAD
    double value;
};

// Every class that publishes this table must keep the same slot order, because call_scaled casts
// the untyped pointer from fetch_vtable straight to this struct.
struct ProbeVTable {
    double (*scaled)(ProbeObject*);
};

// The two implementations differ only by a factor, so a result shows which table served the call:
// with a value of 3.0 this one gives 3.0 and derived_scaled gives 6.0.
double probe_scaled(ProbeObject* self) { return self->value; }
double derived_scaled(ProbeObject* self) { return 2.0 * self->value; }

// Handed to publish_vtable by address; static storage keeps that address valid as long as the
// process runs.
ProbeVTable g_probe_vtable = {probe_scaled};
// Zeroed until ready() copies Probe's table into it and replaces the slot, which has to happen
// before it is published.
ProbeVTable g_derived_vtable;

PyMemberDef probe_members[] = {{"value", Py_T_DOUBLE, offsetof(ProbeObject, value), 0, nullptr},
                               {nullptr, 0, 0, 0, nullptr}};
PyType_Slot probe_slots[] = {{Py_tp_members, probe_members}, {0, nullptr}};
// BASETYPE is needed here because ready() makes Derived on top of this class.
PyType_Spec probe_spec = {"corvanthium._runtime_probe.Probe", sizeof(ProbeObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, probe_slots};
PyType_Slot derived_slots[] = {{0, nullptr}};
// The size equals Probe's since no field is added, which is what lets derived_scaled read the
// value through ProbeObject. Without BASETYPE, Python code cannot subclass it.
PyType_Spec derived_spec = {"corvanthium._runtime_probe.Derived", sizeof(ProbeObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, derived_slots};

// Instances start zero-filled, so both coordinates are 0.0 and dict is NULL until an attribute is
// stored or __dict__ is first read. Code that reads dict directly must allow for NULL.
struct PointObject {
    PyObject_HEAD
    double x;
    double y;
    PyObject* dict;
};

// The __dictoffset__ entry is not an ordinary attribute: Python reads it while building the class
// to learn where the instance dictionary lives. It must stay a read-only Py_ssize_t entry, and
// without it the dict field would not serve attribute lookup.
PyMemberDef point_members[] = {{"x", Py_T_DOUBLE, offsetof(PointObject, x), 0, nullptr},
                               {"y", Py_T_DOUBLE, offsetof(PointObject, y), 0, nullptr},
                               {"__dictoffset__", Py_T_PYSSIZET, offsetof(PointObject, dict), Py_READONLY, nullptr},
                               {nullptr, 0, 0, 0, nullptr}};

int point_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type owns a reference to its class, so the collector has to be told of
    // it, or cycles running through the class could not be freed.
    Py_VISIT(Py_TYPE(self));
    // Py_VISIT skips a NULL dict and returns early from this function if the visitor reports a
    // nonzero result.
    Py_VISIT(reinterpret_cast<PointObject*>(self)->dict);
    return 0;
}

int point_clear(PyObject* self) {
    // Py_CLEAR sets the field to NULL before dropping the reference, so code run by that release
    // never sees a dying dictionary, and a second call does nothing. That matters because the
    // deallocator is instantiated with this function too and may follow a collector pass.
    Py_CLEAR(reinterpret_cast<PointObject*>(self)->dict);
    return 0;
}

// A class built from a spec gets no __dict__ attribute by itself. The generic getter creates the
// dictionary on first access, which unpickle_point relies on.
PyGetSetDef point_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot point_slots[] = {{Py_tp_members, point_members},
                             {Py_tp_getset, point_getset},
                             {Py_tp_traverse, reinterpret_cast<void*>(point_traverse)},
                             {Py_tp_clear, reinterpret_cast<void*>(point_clear)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(&cvrt::gc_dealloc<point_clear>)},
                             {0, nullptr}};
// HAVE_GC requires the traverse slot above. BASETYPE allows Python subclasses, which pickling
// keeps: point_reduce records the actual class and unpickle_point accepts any subclass.
PyType_Spec point_spec = {"corvanthium._runtime_probe.Point", sizeof(PointObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, point_slots};

PyType_Slot sealed_slots[] = {{0, nullptr}};
// No fields beyond the object header; the refusing __reduce__ is attached in ready(), after the
// class exists.
PyType_Spec sealed_spec = {"corvanthium._runtime_probe.Sealed", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, sealed_slots};

// Pickled members of Point, sorted by name.
constexpr const char* kPointMembers = "x y";
// Set in ready() before __reduce__ is defined, as def_method takes the address of this variable to
// find the class. unpickle_point later uses it for its subclass test.
PyTypeObject* g_point_type = nullptr;
// Computed once in ready() from kPointMembers. point_reduce writes the sha256 value into each
// pickle and unpickle_point checks against the set, so changing the member list changes what old
// pickles are compared with.
cvrt::PickleChecksums g_point_checksums;

// ---------------------------------------------------------------------------
// Bindings

corvanthium::vecops::array_kernel_t* g_norm_array = nullptr;
// Both kernel pointers are filled by bind() at load and read by repeat_kernel.
corvanthium::vecops::array_kernel_t* g_normalize_array = nullptr;

// ---------------------------------------------------------------------------
// Helpers

void str_arg(PyObject* obj, const char* name) { cvrt::arg_type_test(obj, &PyUnicode_Type, false, name, true); }

// The text belongs to the str object, so the pointer must not be freed and is good only while that
// object lives. Callers run str_arg first, since the conversion expects a str.
const char* utf8(PyObject* s) { return cvrt::chk(PyUnicode_AsUTF8(s)); }

Ref address(void* p) { return Ref(PyLong_FromVoidPtr(p)); }

// The first field covers bytes 0 to 7 and the second bytes 8 to 15, which gives the 16 bytes
// declared in kRec. Keep sizes, offsets and total in step.
constexpr cvrt::FieldDesc kRecFields[] = {{"x", 'f', 8, 0}, {"n", 'i', 8, 8}};
constexpr cvrt::TypeDesc kRec{"rec_t", 'T', 16, kRecFields, 2};

// Returns a reference to a constant of static storage, so a View may refer to it after this call.
// The comparison is exact and case-sensitive, and an unlisted name raises ValueError.
const cvrt::TypeDesc& dtype_named(const char* kind) {
    if (!std::strcmp(kind, "double")) return cvrt::kDouble;
    if (!std::strcmp(kind, "Py_ssize_t")) return cvrt::kSsize;
    if (!std::strcmp(kind, "int64_t")) return cvrt::kInt64;
    if (!std::strcmp(kind, "rec_t")) return kRec;
    cvrt::raise(PyExc_ValueError, "unknown element type");
}

// PyTuple_SET_ITEM takes over the reference, hence the release() on each new int; keeping it in a
// Ref as well would drop it twice. The values 2 and 3 with n = 2 give (2, 3).
Ref shape_tuple(const Py_ssize_t* values, int n) {
    Ref t(PyTuple_New(n));
    for (int i = 0; i < n; ++i) PyTuple_SET_ITEM(t.get(), i, cvrt::py_int(values[i]).release());
    return t;
}

// ---------------------------------------------------------------------------
// Python-visible functions
//
// Declared once each (`cvrt::Def`); most do not store the types their lines
// show as annotations. `fail_as` and `Sealed.__reduce__` are made on the
// runtime's lower level on purpose (bare implementations under `guard`).

// The lower level's bare implementation.
#define PROBE_FN(name) PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

constexpr auto kNoAnnotations = cvrt::Annotate::Nothing;

// bind_function / bind_variable / bind_private_function(module_path, name, signature) -> address
constexpr cvrt::Def kBindFunction{.sig = "bind_function(module_path: str, name: str, signature: str) -> int",
                                  .annotate = kNoAnnotations};
constexpr cvrt::Def kBindVariable{.sig = "bind_variable(module_path: str, name: str, signature: str) -> int",
                                  .annotate = kNoAnnotations};
constexpr cvrt::Def kBindPrivateFunction{
    .sig = "bind_private_function(module_path: str, name: str, signature: str) -> int", .annotate = kNoAnnotations};

// Chosen at compile time: each value makes a separate bind_entry, registered in body() under its
// own Python name.
enum class Entry { Function, Variable, PrivateFunction };

template <Entry kKind>
PyObject* bind_entry(cvrt::Args& a) {
    // The parameter names for error messages come from kBindFunction in all three variants, which
    // holds only while the three signatures name their parameters alike.
    for (int i = 0; i < 3; ++i) str_arg(a[i], cvrt::shape_of<kBindFunction>.names[i]);
    void* p = nullptr;
    void (*fn)() = nullptr;
    // A variable binds to an object pointer and a function to a function pointer, so the branches
    // fill different locals. The function's real type is known only through the signature text; fn
    // is never called, only turned into an address.
    if constexpr (kKind == Entry::Variable) {
        cvrt::bind_variable(utf8(a[0]), utf8(a[1]), p, utf8(a[2]));
    } else if constexpr (kKind == Entry::Function) {
        cvrt::bind_function(utf8(a[0]), utf8(a[1]), fn, utf8(a[2]));
        p = reinterpret_cast<void*>(fn);
    } else {
        cvrt::bind_private_function(utf8(a[0]), utf8(a[1]), fn, utf8(a[2]));
        p = reinterpret_cast<void*>(fn);
    }
    return address(p).release();
}

// import_class(module_path, name, size, warn_larger=True) -> class
constexpr cvrt::Def kImportClass{
    .sig = "import_class(module_path: str, name: str, size: int, warn_larger=True) -> type",
    .annotate = kNoAnnotations};

PyObject* import_class(cvrt::Args& a) {
    str_arg(a[0], "module_path");
    str_arg(a[1], "name");
    Py_ssize_t size = cvrt::as_ssize(a[2]);
    // PyObject_IsTrue returns -1 when a truth test fails, and chk has to catch that before the
    // conversion to bool, where -1 would count as true.
    bool warn = cvrt::chk(PyObject_IsTrue(a.value(3)));
    PyTypeObject* t = cvrt::import_type(utf8(a[0]), utf8(a[1]), static_cast<size_t>(size),
                                        warn ? cvrt::SizeCheck::Warn : cvrt::SizeCheck::Ignore);
    return reinterpret_cast<PyObject*>(t);
}

// fetch_vtable(cls) -> address of the class's C method table
constexpr cvrt::Def kFetchVtable{.sig = "fetch_vtable(cls: type) -> int", .annotate = kNoAnnotations};

PyObject* fetch_vtable(cvrt::Args& a) {
    // The test must come first, as the next line casts the argument to a type object.
    cvrt::arg_type_test(a[0], &PyType_Type, false, "cls", false);
    return address(cvrt::fetch_vtable(reinterpret_cast<PyTypeObject*>(a[0]))).release();
}

// call_scaled(probe) -> the `scaled` slot of the method table of the probe's class
constexpr cvrt::Def kCallScaled{.sig = "call_scaled(probe: Probe) -> float", .annotate = kNoAnnotations};

PyObject* call_scaled(cvrt::Args& a) {
    // ready() keeps no global for Probe, so the class is looked up on the module at each call. The
    // lookup returns a new reference, which owner then releases on every way out.
    PyTypeObject* probe_type =
        cvrt::chk(reinterpret_cast<PyTypeObject*>(PyObject_GetAttrString(cvrt::this_module(), "Probe")));
    Ref owner(reinterpret_cast<PyObject*>(probe_type));
    cvrt::arg_type_test(a[0], probe_type, false, "probe", false);
    // The table comes from the object's own class, not from Probe, and this is what makes the call
    // virtual: a Derived instance reaches derived_scaled. The type test before it guarantees the
    // layout that the slot reads.
    auto* vt = static_cast<ProbeVTable*>(cvrt::fetch_vtable(Py_TYPE(a[0])));
    return cvrt::py_float(vt->scaled(reinterpret_cast<ProbeObject*>(a[0]))).release();
}

// echo(*args, **kwargs) -> (args, kwargs)
constexpr cvrt::Def kEcho{.sig = "echo(*args, **kwargs) -> tuple", .annotate = kNoAnnotations};

// PyTuple_Pack takes its own references, so the collected arguments can be released with the Args
// object.
PyObject* echo(cvrt::Args& a) { return PyTuple_Pack(2, a.varargs.get(), a.varkw.get()); }

// head(x, *rest) -> (x, rest)
constexpr cvrt::Def kHead{.sig = "head(x, *rest) -> tuple", .annotate = kNoAnnotations};

PyObject* head(cvrt::Args& a) { return PyTuple_Pack(2, a[0], a.varargs.get()); }

// with_defaults(a, b=2.5, *, c='x') -> (a, b, c), with the declared defaults.
constexpr cvrt::Def kWithDefaults{.sig = "with_defaults(a, b: float = 2.5, *, c: str = 'x') -> tuple"};

// Indexes follow the declaration and count keyword-only parameters too, so c is 2. value()
// supplies the default for an omitted argument: with_defaults(1) gives (1, 2.5, 'x').
PyObject* with_defaults(cvrt::Args& a) { return PyTuple_Pack(3, a[0], a.value(1), a.value(2)); }

// builtin_defaults(n=len('four'), *, top=max(numpy.int8(1), 2)) -> (n, top):
// defaults that need the built-in names and a module global.
constexpr cvrt::Def kBuiltinDefaults{.sig = "builtin_defaults(n=len('four'), *, top=max(numpy.int8(1), 2)) -> tuple",
                                     .annotate = kNoAnnotations};

// With no arguments the result is (4, 2): the length of 'four', and the larger of 1 and 2.
PyObject* builtin_defaults(cvrt::Args& a) { return PyTuple_Pack(2, a.value(0), a.value(1)); }

// text_length(s: str) -> int; `s` must be exactly a str.
constexpr cvrt::Def kTextLength{.sig = "text_length(str s: str) -> int"};

PyObject* text_length(cvrt::Args& a) {
    str_arg(a[0], "s");
    // Counts code points, not UTF-8 bytes, so a single accented letter stored as one code point
    // gives 1.
    return cvrt::py_int(PyUnicode_GetLength(a[0])).release();
}

// not_none(x) -> x; `x` is declared not None.
constexpr cvrt::Def kNotNone{.sig = "not_none(x not None)"};

PyObject* not_none(cvrt::Args& a) {
    cvrt::arg_not_none(a[0], "x");
    return Py_NewRef(a[0]);
}

// convert(obj, cls) -> obj, after the in-implementation class test.
constexpr cvrt::Def kConvert{.sig = "convert(obj, cls: type)", .annotate = kNoAnnotations};

PyObject* convert(cvrt::Args& a) {
    // The class is tested before the object, because type_test receives it through a cast that is
    // valid only for a type object.
    cvrt::arg_type_test(a[1], &PyType_Type, false, "cls", false);
    cvrt::type_test(a[0], reinterpret_cast<PyTypeObject*>(a[1]));
    return Py_NewRef(a[0]);
}

// assert_positive(x) -> x, under a precondition.
constexpr cvrt::Def kAssertPositive{.sig = "assert_positive(x)"};

PyObject* assert_positive(cvrt::Args& a) {
    // Zero fails the condition, and so does NaN, since comparisons with NaN are false. The
    // original object is returned, not the converted double.
    cvrt::assert_that(cvrt::as_double(a[0]) > 0.0);
    return Py_NewRef(a[0]);
}

// fail_as(entry: str): raises ValueError under a guard named `entry`.
PROBE_FN(fail_as) {
    // This runs outside any guard, so errors are reported the plain C way, by setting the
    // exception and returning NULL. The text stays valid through the call because the caller holds
    // args[0].
    const char* entry = nargs == 1 && !kwnames && PyUnicode_Check(args[0]) ? PyUnicode_AsUTF8(args[0]) : nullptr;
    if (!entry) {
        // A str that cannot be encoded, such as one with a lone surrogate, has already set its own
        // exception, which is kept; the TypeError covers only a wrong argument count, keywords or
        // a non-str.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "fail_as() takes one str");
        return nullptr;
    }
    // The lambda needs its explicit return type because its only statement raises and nothing
    // could be deduced. The guard turns that into a Python exception and a NULL result.
    return cvrt::guard(entry, [&]() -> PyObject* { cvrt::raise(PyExc_ValueError, "failed on purpose"); });
}

// view(obj, dtype='double', ndim=2, readonly=False) -> (shape, strides, view object)
constexpr cvrt::Def kView{.sig = "view(obj, dtype: str = 'double', ndim: int = 2, readonly=False) -> tuple",
                          .annotate = kNoAnnotations};

PyObject* view(cvrt::Args& a) {
    str_arg(a.value(1), "dtype");
    const char* kind = utf8(a.value(1));
    int ndim = static_cast<int>(cvrt::as_ssize(a.value(2)));
    // The range is checked before the View is made, and shape_tuple later reads ndim entries from
    // the slice's arrays.
    if (ndim < 1 || ndim > cvrt::kMaxDims) cvrt::raise(PyExc_ValueError, "ndim out of range");
    bool readonly = cvrt::chk(PyObject_IsTrue(a.value(3)));
    cvrt::View v(a[0], dtype_named(kind), ndim, readonly);
    Ref shape = shape_tuple(v.slice().shape, ndim);
    Ref strides = shape_tuple(v.slice().strides, ndim);
    // The shape and strides are copied into Python ints above, so the tuple depends on the view
    // only through this object.
    Ref obj = v.object();
    return PyTuple_Pack(3, shape.get(), strides.get(), obj.get());
}

// acquisitions(view_object) -> its acquisition count
constexpr cvrt::Def kAcquisitions{.sig = "acquisitions(view) -> int", .annotate = kNoAnnotations};

PyObject* acquisitions(cvrt::Args& a) {
    cvrt::arg_type_test(a[0], cvrt::array_view_type(), false, "view", false);
    auto* v = reinterpret_cast<cvrt::ArrayViewObject*>(a[0]);
    // Read atomically because other threads may acquire or release the view meanwhile; the result
    // is a snapshot.
    return cvrt::py_int(__atomic_load_n(&v->acquisition_count, __ATOMIC_SEQ_CST)).release();
}

// pickle_checksums(member_names) -> (sha256, sha1, md5)
constexpr cvrt::Def kPickleChecksums{.sig = "pickle_checksums(member_names: str) -> tuple", .annotate = kNoAnnotations};

PyObject* pickle_checksums(cvrt::Args& a) {
    str_arg(a[0], "member_names");
    cvrt::PickleChecksums c = cvrt::pickle_checksums(utf8(a[0]));
    // The l format reads C longs from a variable argument list with no conversion, so the checksum
    // fields must stay of type long.
    return Py_BuildValue("(lll)", c.sha256, c.sha1, c.md5);
}

// Point.__reduce__(self) -> (__pyx_unpickle_Point, (class, checksum, state))
constexpr cvrt::Def kPointReduce{.sig = "__reduce__(self)"};

PyObject* point_reduce(PyObject* self, cvrt::Args&) {
    auto* p = reinterpret_cast<PointObject*>(self);
    // The dictionary joins the state only if it has entries. A Point with 1.0 and 2.0 gives (1.0,
    // 2.0); after setting an attribute, the dictionary follows as a third item.
    Ref state = (p->dict && PyDict_GET_SIZE(p->dict)) ? Ref(Py_BuildValue("(ddO)", p->x, p->y, p->dict))
                                                      : Ref(Py_BuildValue("(dd)", p->x, p->y));
    // Looked up when called, since the function is defined only in body(), after this method. The
    // name must match the one in kUnpicklePoint.
    Ref unpickle = cvrt::module_global(cvrt::this_module(), "__pyx_unpickle_Point");
    return Py_BuildValue("(O(OlO))", unpickle.get(), reinterpret_cast<PyObject*>(Py_TYPE(self)),
                         g_point_checksums.sha256, state.get());
}

// __pyx_unpickle_Point(cls, checksum, state) -> Point
constexpr cvrt::Def kUnpicklePoint{.sig = "__pyx_unpickle_Point(__pyx_type, long __pyx_checksum, __pyx_state)"};

PyObject* unpickle_point(cvrt::Args& a) {
    long given = PyLong_AsLong(a[1]);
    // PyLong_AsLong returns -1 both on failure and for a genuine -1, so only the pending exception
    // tells them apart.
    cvrt::chk_pending();
    cvrt::check_pickle_checksum(given, g_point_checksums, "x, y");
    cvrt::arg_type_test(a[0], &PyType_Type, false, "__pyx_type", false);
    // The cast to PointObject below relies on this layout, so an unrelated class is turned away
    // before anything is constructed.
    if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(a[0]), g_point_type))
        cvrt::raise(PyExc_TypeError, "__pyx_unpickle_Point needs a subclass of Point");
    // The class is called without arguments, so a subclass whose constructor requires some cannot
    // be restored this way.
    Ref obj(PyObject_CallNoArgs(a[0]));
    if (a[2] == Py_None) return obj.release();
    cvrt::arg_type_test(a[2], &PyTuple_Type, false, "__pyx_state", true);
    auto* p = reinterpret_cast<PointObject*>(obj.get());
    Py_ssize_t n = PyTuple_GET_SIZE(a[2]);
    // PyTuple_GET_ITEM does no bounds check, so this has to precede the reads of items 0 and 1.
    if (n < 2) cvrt::raise(PyExc_ValueError, "Point state needs two members");
    p->x = cvrt::as_double(PyTuple_GET_ITEM(a[2], 0));
    p->y = cvrt::as_double(PyTuple_GET_ITEM(a[2], 1));
    if (n > 2) {
        // Reached through the attribute and not the field, because the getter creates the
        // dictionary when the field is still NULL. The update then merges into it, keeping entries
        // the constructor may have set.
        Ref dict(PyObject_GetAttrString(obj, "__dict__"));
        cvrt::chk(PyDict_Update(dict, PyTuple_GET_ITEM(a[2], 2)));
    }
    return obj.release();
}

// Sealed.__reduce__(self): refused like every class whose allocation takes arguments.
PROBE_FN(sealed_reduce) {
    return cvrt::guard("Sealed.__reduce__", [&]() -> PyObject* {
        (void)args;
        (void)nargs;
        (void)kwnames;
        // Always raises, so the lambda returns no value; the casts above only mark the macro's
        // parameters as used.
        cvrt::refuse_default_reduce();
    });
}

// still_installed(obj, name, installed) -> whether obj.<name> still finds `installed`
constexpr cvrt::Def kStillInstalled{.sig = "still_installed(obj, name: str, installed) -> bool",
                                    .annotate = kNoAnnotations};

PyObject* still_installed(cvrt::Args& a) {
    str_arg(a[1], "name");
    return PyBool_FromLong(cvrt::still_installed(a[0], utf8(a[1]), a[2]));
}

// repeat_kernel(name, rows, n) -> result of the last of n calls of vecops'
// `norm_array` or `normalize_array` on `rows`, called directly from C.
constexpr cvrt::Def kRepeatKernel{.sig = "repeat_kernel(name: str, rows, n: int)", .annotate = kNoAnnotations};

PyObject* repeat_kernel(cvrt::Args& a) {
    str_arg(a[0], "name");
    const char* name = utf8(a[0]);
    auto* kernel = !std::strcmp(name, "norm_array")        ? g_norm_array
                   : !std::strcmp(name, "normalize_array") ? g_normalize_array
                                                           : nullptr;
    if (!kernel) cvrt::raise(PyExc_ValueError, "unknown kernel");
    // Asked for as read-only, so arrays that cannot be written to are accepted as well. One view
    // serves all the calls, leaving its acquisition outside the loop.
    cvrt::View rows(a[1], cvrt::kDouble, 2, true);
    Py_ssize_t n = cvrt::as_ssize(a[2]);
    cvrt::View last;
    // The next result is computed before the assignment replaces the previous one, so two results
    // can be alive at the peak. With n = 3 the kernel runs three times and the third result is
    // returned.
    for (Py_ssize_t i = 0; i < n; ++i) last = cvrt::chk(cvrt::View(kernel(rows.slice())));
    Ref obj = last.object();
    Ref numpy = cvrt::module_global(cvrt::this_module(), "numpy");
    Ref asarray = cvrt::getattr(numpy, "asarray");
    return cvrt::call(asarray, obj.get()).release();
}

// ---------------------------------------------------------------------------
// Start-up

void publish(PyObject* m) {
    // The variable is published by address, so an importer reads and writes g_counter itself.
    cvrt::publish_variable(m, "counter", &g_counter, "long");
    cvrt::publish_function(m, "twice", &twice, "double (double)");
    cvrt::publish_private_function(m, "thrice", &thrice, "double (double)");
}

// The order matters: Probe's table must be published before inherit_vtable reads it, and Derived
// needs Probe as its base.
void ready(PyObject* m) {
    PyTypeObject* probe = cvrt::make_class(m, probe_spec);
    cvrt::publish_vtable(probe, &g_probe_vtable);
    // A derived class starts from its base's table and overrides its own slots.
    g_derived_vtable = cvrt::inherit_vtable<ProbeVTable>(probe);
    // Must follow the copy, which overwrites the whole struct and would put probe_scaled back.
    g_derived_vtable.scaled = derived_scaled;
    PyTypeObject* derived = cvrt::make_class(m, derived_spec, probe);
    cvrt::publish_vtable(derived, &g_derived_vtable);

    g_point_type = cvrt::make_class(m, point_spec);
    cvrt::def_method<kPointReduce, &g_point_type, point_reduce>(m);
    g_point_checksums = cvrt::pickle_checksums(kPointMembers);

    PyTypeObject* sealed = cvrt::make_class(m, sealed_spec);
    cvrt::add_method(sealed, m,
                     {.name = "__reduce__",
                      .qualname = "Sealed.__reduce__",
                      .impl = sealed_reduce,
                      .doc = "Sealed.__reduce__(self)"});
}

// Fills the two kernel pointers from vecops; both share one signature text, as they have the same
// kernel type.
void bind(PyObject*) {
    namespace v = corvanthium::vecops;
    cvrt::bind_function(v::kModule, "norm_array", g_norm_array, v::kArrayKernelSig);
    cvrt::bind_function(v::kModule, "normalize_array", g_normalize_array, v::kArrayKernelSig);
}

void body(PyObject* m) {
    // Set before the functions are defined, because a default of builtin_defaults names numpy;
    // repeat_kernel also fetches it from the module's globals.
    cvrt::set_global(m, "numpy", cvrt::import("numpy"));
    cvrt::def_function<kBindFunction, bind_entry<Entry::Function>>(m);
    cvrt::def_function<kBindVariable, bind_entry<Entry::Variable>>(m);
    cvrt::def_function<kBindPrivateFunction, bind_entry<Entry::PrivateFunction>>(m);
    cvrt::def_function<kFetchVtable, fetch_vtable>(m);
    cvrt::def_function<kCallScaled, call_scaled>(m);
    cvrt::def_function<kEcho, echo>(m);
    cvrt::def_function<kHead, head>(m);
    cvrt::def_function<kNotNone, not_none>(m);
    cvrt::def_function<kConvert, convert>(m);
    cvrt::def_function<kAssertPositive, assert_positive>(m);
    cvrt::def_function<kAcquisitions, acquisitions>(m);
    cvrt::def_function<kPickleChecksums, pickle_checksums>(m);
    cvrt::def_function<kUnpicklePoint, unpickle_point>(m);
    cvrt::def_function<kRepeatKernel, repeat_kernel>(m);
    cvrt::def_function<kStillInstalled, still_installed>(m);
    cvrt::def_function<kImportClass, import_class>(m);
    cvrt::def_function<kWithDefaults, with_defaults>(m);
    cvrt::def_function<kBuiltinDefaults, builtin_defaults>(m);
    cvrt::def_function<kTextLength, text_length>(m);
    cvrt::def_function<kView, view>(m);
    // The lower level (see "Python-visible functions").
    cvrt::def_function(m, {.name = "fail_as", .impl = fail_as, .doc = "fail_as(entry: str)"});
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium._runtime_probe",
    .doc = "Test support: drives the shared module runtime from Python. Not part of the library's interface.",
    .publish = publish,
    .ready = ready,
    .bind = bind,
    .body = body,
};

}  // namespace

// Python finds a module's entry point by its name, so the first argument must match the last part
// of the path in kSpec.
CVRT_MODULE(_runtime_probe, kSpec)
