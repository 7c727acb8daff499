// corvanthium.propagators.analytical.sgp4.tle: two-line element sets. `TLE`
// parses one element set (satellite number, epoch, six mean elements, six derived
// ones) from its two fixed-column lines; `ELSET` is one satellite's element sets
// in epoch order, with one float64 array per element, indexed like an ephemeris.
//
// The lines are outside input: every field reads as the longest number at its
// start (0 when there is none), independently of the process locale, and the
// construction refuses only what would make the results meaningless or the
// Kepler solution loop (non-ASCII text, an eccentricity of 1 or more).
#define CVRT_NUMPY_C_API
#include "cvrt/cvrt.hpp"
#include "cvrt/numpy.hpp"
#include "cvrt/series.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "corvanthium/bodies/bodies.hpp"
#include "corvanthium/frames/frames.hpp"
#include "corvanthium/mathtools/ellipsoid/ellipsoid.hpp"
#include "corvanthium/bind_groups.hpp"
#include "corvanthium/propagators/analytical/sgp4/tle.hpp"
#include "corvanthium/state/coe.hpp"
#include "corvanthium/time/time.hpp"
#include "corvanthium/units/units.hpp"
#include "corvanthium/utils/representable.hpp"

namespace {

namespace rep = corvanthium::representable;
namespace tl = corvanthium::tle;
namespace coe = corvanthium::coe;
using cvrt::Ref;
using tl::ELSETObject;
using tl::TLEObject;

constexpr double kTwoPi = 6.283185307179586;

PyTypeObject* g_base = nullptr;   // Representable
PyTypeObject* g_tle = nullptr;
PyTypeObject* g_elset = nullptr;
PyObject* g_pairwise = nullptr;  // the generator function of pairwise(), made when the body runs
tl::TLEVTable g_vtable;

// Everything the declarations used here declare must exist, used or not.
corvanthium::bind_groups::Bound g_bound;

// Unit factors used here, by their place in the published list.
enum Unit { kDay = 0, kDeg = 1, kHour = 2, kKm = 4, kRev = 8 };
double unit(Unit u) { return *g_bound.units[u]; }

// Constants made at load; they live as long as the process.
struct Constants {
    PyObject* format_kwnames;  // ("format",)
    PyObject* jd;              // "jd"
    PyObject* gm;              // "GM"
    PyObject* re;              // "Re"
    PyObject* empty;           // ""
    PyObject* zero;            // 0
    PyObject* one;             // 1
    PyObject* by_epoch;        // operator.attrgetter("epoch")
    PyObject* sorted;          // builtins.sorted
};
Constants g{};

PyObject* keep(Ref r) { return r.release(); }

// ---------------------------------------------------------------------------
// Fixed-column fields. Each field is read on its own, ending at its last column
// or at a NUL inside it, so a number never runs on into the next field.

struct Field {
    const char* begin;
    const char* end;
};

// Columns `first` to `last`, counted from 1, both inclusive.
Field columns(const char* line, int first, int last) {
    const char* b = line + first - 1;
    const char* e = line + last;
    const void* nul = std::memchr(b, '\0', static_cast<size_t>(e - b));
    return {b, nul ? static_cast<const char*>(nul) : e};
}

// Whitespace as the C locale's conversions skip it.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The integer at the start of the field: blanks, a sign, digits; 0 without
// digits. Fields are two columns wide, so nothing overflows.
long field_int(Field f) {
    const char* p = f.begin;
    while (p < f.end && is_space(*p)) ++p;
    bool negative = false;
    if (p < f.end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    long v = 0;
    for (; p < f.end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
    return negative ? -v : v;
}

// A magnitude beyond double's range: overflow or underflow, told by the sign of
// the exponent (fields are short, so only an exponent can carry a value that far).
double beyond_range(const char* b, const char* e) {
    long double w = 0;
    auto r = std::from_chars(b, e, w, std::chars_format::general);
    if (r.ec == std::errc{}) return static_cast<double>(w);
    for (const char* p = b; p < r.ptr; ++p)
        if (*p == 'e' || *p == 'E') return p + 1 < r.ptr && p[1] == '-' ? 0.0 : HUGE_VAL;
    return HUGE_VAL;
}

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common form of a field, digits with a decimal point and no exponent, of at
// most 15 digits: the digits as an integer and the power of ten are both exact
// doubles, so one division gives the correctly rounded value. False for any
// other form.
bool plain_decimal(const char* p, const char* e, double& out) {
    uint64_t digits = 0;
    int count = 0, after_point = -1;
    for (; p < e; ++p) {
        if (*p >= '0' && *p <= '9') {
            digits = digits * 10 + static_cast<uint64_t>(*p - '0');
            if (++count > 15) return false;
            if (after_point >= 0) ++after_point;
        } else if (*p == '.' && after_point < 0) {
            after_point = 0;
        } else {
            break;
        }
    }
    if (count == 0 || (p < e && (*p == 'e' || *p == 'E'))) return false;
    out = static_cast<double>(digits) / kPowersOfTen[after_point > 0 ? after_point : 0];
    return true;
}

// The real number at the start of the text [b, e): blanks, a sign, digits with a
// decimal point, an exponent (also "inf" and "nan"); 0 without a number. The
// conversion is correctly rounded and ignores the process locale.
double parse_real(const char* b, const char* e) {
    while (b < e && is_space(*b)) ++b;
    bool negative = false;
    if (b < e && (*b == '+' || *b == '-')) negative = *b++ == '-';
    if (b < e && (*b == '+' || *b == '-')) return 0.0;  // a second sign: no number
    double v = 0.0;
    if (plain_decimal(b, e, v)) return negative ? -v : v;
    auto r = std::from_chars(b, e, v, std::chars_format::general);
    if (r.ec == std::errc::invalid_argument) return 0.0;
    if (r.ec == std::errc::result_out_of_range) v = beyond_range(b, e);
    return negative ? -v : v;
}

double field_real(Field f) { return parse_real(f.begin, f.end); }

// The eccentricity field has its decimal point implied before the first column.
double field_eccentricity(Field f) {
    char text[16] = {'.'};
    size_t n = static_cast<size_t>(f.end - f.begin);
    std::memcpy(text + 1, f.begin, n);
    return parse_real(text, text + 1 + n);
}

// A line as stored: padded with blanks and cut to 69 columns, then copied up to
// its first NUL with the rest of the field zero-filled (a NUL ends the text).
// ASCII only: columns are byte positions, and the stored text must decode. The
// tail after column 69 is cut off first, so it is never read.
void store_line(PyObject* line, const char* name, char (&out)[tl::kLineWidth + 1]) {
#if PY_VERSION_HEX < 0x030C0000
    cvrt::chk(PyUnicode_READY(line));
#endif
    const Py_ssize_t n = std::min<Py_ssize_t>(PyUnicode_GET_LENGTH(line), tl::kLineWidth);
    const int kind = PyUnicode_KIND(line);
    const void* data = PyUnicode_DATA(line);
    int i = 0;
    for (; i < tl::kLineWidth; ++i) {
        Py_UCS4 c = i < n ? PyUnicode_READ(kind, data, i) : ' ';
        if (c >= 128) {
            PyErr_Format(PyExc_ValueError,
                         "%s holds a non-ASCII character at column %d: two-line element sets are ASCII text", name,
                         i + 1);
            cvrt::raise_here();
        }
        if (c == '\0') break;
        out[i] = static_cast<char>(c);
    }
    std::memset(out + i, 0, sizeof out - static_cast<size_t>(i));
}

// ---------------------------------------------------------------------------
// TLE: parsing (the C method table)

Ref time_from_jd(PyObject* jd) {
    PyObject* argv[] = {nullptr, jd, g.jd};
    return Ref(PyObject_Vectorcall(reinterpret_cast<PyObject*>(g_bound.time), argv + 1,
                                   1 | PY_VECTORCALL_ARGUMENTS_OFFSET, g.format_kwnames));
}

void parse_line1(TLEObject* self) {
    cvrt::guard("TLE.parse_line1", 0, [&] {
        std::memcpy(self->_satno, self->line1 + 2, 5);
        self->_satno[5] = '\0';
        long yy = field_int(columns(self->line1, 19, 20));
        long year = yy < 57 ? 2000 + yy : 1900 + yy;
        char year_text[8] = {};
        for (int i = 3; i >= 0; --i, year /= 10) year_text[i] = static_cast<char>('0' + year % 10);  // 1957..2056
        double day = field_real(columns(self->line1, 21, 32));
        // The Julian date of the instant the year begins, then the day of the year
        // counted from 1.0 at that instant.
        Ref start = cvrt::call(reinterpret_cast<PyObject*>(g_bound.time), cvrt::py_str(year_text).get());
        Ref jd(PyObject_GetAttr(start, g.jd));
        Ref one(PyFloat_FromDouble(1.0));
        Ref before(PyNumber_Subtract(jd, one));
        Ref at(PyNumber_Add(before, cvrt::py_float(day)));
        Ref epoch = time_from_jd(at);
        cvrt::type_test(epoch, g_bound.time);
        Py_XSETREF(self->epoch, epoch.release());
        return 0;
    });
}

void parse_line2(TLEObject* self) {
    const char* line = self->line2;
    const double deg = unit(kDeg);
    self->inc = field_real(columns(line, 9, 16)) * deg;
    self->raa = field_real(columns(line, 18, 25)) * deg;
    self->ecc = field_eccentricity(columns(line, 27, 33));
    self->arp = field_real(columns(line, 35, 42)) * deg;
    self->mea = field_real(columns(line, 44, 51)) * deg;
    self->mnm = field_real(columns(line, 53, 63)) * unit(kRev) / unit(kDay);
}

// float(Earth.<name>), read from the class at every use.
double earth_constant(PyObject* name) {
    Ref value(PyObject_GetAttr(reinterpret_cast<PyObject*>(g_bound.earth), name));
    Ref f(PyNumber_Float(value));
    return PyFloat_AS_DOUBLE(f.get());
}

void derive_elements(TLEObject* t) {
    t->sma = std::cbrt(earth_constant(g.gm) / t->mnm / t->mnm);
    t->orp = std::sqrt(t->sma / earth_constant(g.gm)) * (t->sma * kTwoPi);
    if (!(t->ecc < 1.0)) {  // NaN included; the line cannot give a negative value
        PyObject* value = PyFloat_FromDouble(t->ecc);
        if (value) {
            PyErr_Format(PyExc_ValueError, "eccentricity %R is not that of an elliptic orbit (line 2, columns 27-33)",
                         value);
            Py_DECREF(value);
        }
        cvrt::raise_here();
    }
    // The anomaly as read: the solver reduces whole turns itself.
    t->eca = coe::c_eca_from_mea_fn()(t->mea, t->ecc);
    cvrt::chk_pending();
    t->tra = coe::c_tra_from_eca(t->eca, t->ecc);
    if (t->tra == -1.0) cvrt::chk_pending();
    t->pge = (1.0 - t->ecc) * t->sma - earth_constant(g.re);
    t->apg = (t->ecc + 1.0) * t->sma - earth_constant(g.re);
}

// ---------------------------------------------------------------------------
// TLE: allocation (the whole construction) and garbage collection

constexpr cvrt::ArgSpec kTLECinit{.funcname = "__cinit__",
                                  .params = {"line1", "line2", "strict_validation"},
                                  .nrequired = 2,
                                  .qualname = "TLE.__cinit__"};

void tle_cinit(PyObject* self, cvrt::Args& a) {
    if (a[2]) cvrt::chk(PyObject_IsTrue(a[2]));  // accepted; no step depends on it
    cvrt::arg_type_test(a[0], &PyUnicode_Type, false, "line1", true);
    cvrt::arg_type_test(a[1], &PyUnicode_Type, false, "line2", true);
    auto* t = reinterpret_cast<TLEObject*>(self);
    store_line(a[0], "line1", t->line1);
    store_line(a[1], "line2", t->line2);
    t->vtab->parse_line1(t);
    cvrt::chk_pending();
    t->vtab->parse_line2(t);
    cvrt::chk_pending();
    derive_elements(t);
}

PyObject* tle_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = rep::base_new(g_base, type, args, kwds);
    if (!self) return nullptr;
    auto* t = reinterpret_cast<TLEObject*>(self);
    t->vtab = &g_vtable;
    t->epoch = Py_NewRef(Py_None);
    return cvrt::finish_allocation<kTLECinit, tle_cinit>(self, args, kwds);
}

int tle_traverse(PyObject* self, visitproc visit, void* arg) {
    if (int r = rep::base_traverse(g_base, self, visit, arg)) return r;
    Py_VISIT(reinterpret_cast<TLEObject*>(self)->epoch);
    return 0;
}

int tle_clear(PyObject* self) {
    rep::base_clear(g_base, self);
    Py_XSETREF(reinterpret_cast<TLEObject*>(self)->epoch, Py_NewRef(Py_None));
    return 0;
}

void tle_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<TLEObject*>(self)->epoch);
    rep::base_dealloc(g_base, self);
}

// ---------------------------------------------------------------------------
// TLE: properties

TLEObject* as_tle(PyObject* self) { return reinterpret_cast<TLEObject*>(self); }

template <size_t Offset>
PyObject* tle_line(PyObject* self, void*) {
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(self) + Offset, tl::kLineWidth, nullptr);
}

PyObject* tle_satno(PyObject* self, void*) {
    return cvrt::guard("TLE.satno.__get__", [&]() -> PyObject* {
        const char* s = as_tle(self)->_satno;
        Ref text(PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(std::strlen(s)), nullptr));
        Ref stripped(PyObject_CallMethod(text, "strip", nullptr));
        PyObject* number = PyNumber_Long(stripped);
        if (number) return number;
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) cvrt::raise_here();
        PyErr_Clear();  // a satellite number that is no integer stays text
        return stripped.release();
    });
}

PyObject* tle_epoch(PyObject* self, void*) { return Py_NewRef(as_tle(self)->epoch); }

template <size_t Offset>
PyObject* tle_double(PyObject* self, void*) {
    return PyFloat_FromDouble(*reinterpret_cast<const double*>(reinterpret_cast<const char*>(self) + Offset));
}

#define TLE_DOUBLE(name) {#name, tle_double<offsetof(TLEObject, name)>, nullptr, nullptr, nullptr}

PyGetSetDef tle_getset[] = {{"line1", tle_line<offsetof(TLEObject, line1)>, nullptr, "TLE.line1: str", nullptr},
                            {"line2", tle_line<offsetof(TLEObject, line2)>, nullptr, "TLE.line2: str", nullptr},
                            {"satno", tle_satno, nullptr, "TLE.satno: int | str", nullptr},
                            {"epoch", tle_epoch, nullptr, nullptr, nullptr},
                            TLE_DOUBLE(inc),
                            TLE_DOUBLE(raa),
                            TLE_DOUBLE(ecc),
                            TLE_DOUBLE(mea),
                            TLE_DOUBLE(arp),
                            TLE_DOUBLE(mnm),
                            TLE_DOUBLE(sma),
                            TLE_DOUBLE(orp),
                            TLE_DOUBLE(eca),
                            TLE_DOUBLE(tra),
                            TLE_DOUBLE(pge),
                            TLE_DOUBLE(apg),
                            {nullptr, nullptr, nullptr, nullptr, nullptr}};

#undef TLE_DOUBLE

// ---------------------------------------------------------------------------
// TLE: text

// The text hooks of both classes: one declaration each.
constexpr cvrt::Def kGetHeader{.sig = "_get_header(self) -> str"};
constexpr cvrt::Def kGetBody{.sig = "_get_body(self) -> str"};

Ref tle_get_header(PyObject*, cvrt::Args&) { return cvrt::py_str("Two-line Elements (TLE)"); }

// A line echoed in the body, its braces doubled: the framed text is made by
// str.format, which would read them as fields.
Ref echoed_line(const char* stored) {
    std::string text;
    for (int i = 0; i < tl::kLineWidth; ++i) {
        text += stored[i];
        if (stored[i] == '{' || stored[i] == '}') text += stored[i];
    }
    return Ref(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

// format(value, ".Nf") followed by the unit text.
Ref quantity(double value, int digits, const char* unit_text = "") {
    char* s = PyOS_double_to_string(value, 'f', digits, 0, nullptr);
    if (!s) cvrt::raise_here();
    PyObject* text = PyUnicode_FromFormat("%s%s", s, unit_text);
    PyMem_Free(s);
    return Ref(text);
}

void put(PyObject* dict, const char* key, Ref value) { cvrt::chk(PyDict_SetItemString(dict, key, value)); }

// A table of two columns, SI and operational units, over the same rows.
struct Row {
    const char* key;
    double si;
    const char* si_unit;
    double op;
    const char* op_unit;
    int digits = 3;
};

Ref units_table(PyObject* self, std::initializer_list<Row> rows) {
    Ref si(PyDict_New()), op(PyDict_New()), data(PyDict_New());
    for (const Row& r : rows) {
        put(si, r.key, quantity(r.si, r.digits, r.si_unit));
        put(op, r.key, quantity(r.op, r.digits, r.op_unit));
    }
    put(data, "SI units", si);
    put(data, "Op. units", op);
    return Ref(PyObject_CallMethod(self, "_create_formatted_frame", "O", data.get()));
}

Ref as_property(PyObject* self, const char* text) {
    return Ref(PyObject_CallMethod(self, "_format_as_property", "s", text));
}

Ref tle_get_body(PyObject* self, cvrt::Args&) {
    TLEObject* t = as_tle(self);
    const double deg = unit(kDeg), km = unit(kKm);

    Ref utc = cvrt::getattr(t->epoch, "utc");
    Ref epoch_text(PyObject_CallMethod(utc, "__repr__", nullptr));
    Ref form_data(PyDict_New());
    put(form_data, "epoch", epoch_text);
    put(form_data, "frame", Ref::borrow((*g_bound.teme_var)->base.name));
    Ref form(PyObject_CallMethod(self, "_create_formatted_form", "O", form_data.get()));

    Ref orbital = units_table(self, {{"ecc", t->ecc, "", t->ecc, "", 5},
                                     {"sma", t->sma, " m", t->sma / km, " km"},
                                     {"inc", t->inc, " rad", t->inc / deg, " deg"},
                                     {"raa", t->raa, " rad", t->raa / deg, " deg"},
                                     {"arp", t->arp, " rad", t->arp / deg, " deg"},
                                     {"tra", t->tra, " rad", t->tra / deg, " deg"}});
    Ref derived = units_table(self, {{"orp", t->orp, " s", t->orp / unit(kHour), " hour"},
                                     {"mnm", t->mnm, " rad/s", t->mnm / (unit(kRev) / unit(kDay)), " rev/day"},
                                     {"mea", t->mea, " rad", t->mea / deg, " deg"},
                                     {"eca", t->eca, " rad", t->eca / deg, " deg"},
                                     {"pge", t->pge, " m", t->pge / km, " km"},
                                     {"apg", t->apg, " m", t->apg / km, " km"}});
    Ref line1 = echoed_line(t->line1), line2 = echoed_line(t->line2);
    Ref orbital_title = as_property(self, "Orbital Elements:");
    Ref derived_title = as_property(self, "Derived Elements:");
    return Ref(PyUnicode_FromFormat("%U\n%U\n{fence}\n%S\n{fence}\n%S\n%S\n{fence}\n%S\n%S", line1.get(), line2.get(),
                                    form.get(), orbital_title.get(), orbital.get(), derived_title.get(),
                                    derived.get()));
}

// ---------------------------------------------------------------------------
// ELSET: construction

ELSETObject* as_elset(PyObject* self) { return reinterpret_cast<ELSETObject*>(self); }

// The twelve element arrays, in the order the copy fills them.
struct ElementField {
    const char* name;
    const char* entry;  // of its property
    cvrt::Slice ELSETObject::* view;
    double TLEObject::* value;
};
constexpr ElementField kElements[] = {
    {"ecc", "ELSET.ecc.__get__", &ELSETObject::ecc, &TLEObject::ecc},
    {"sma", "ELSET.sma.__get__", &ELSETObject::sma, &TLEObject::sma},
    {"inc", "ELSET.inc.__get__", &ELSETObject::inc, &TLEObject::inc},
    {"raa", "ELSET.raa.__get__", &ELSETObject::raa, &TLEObject::raa},
    {"arp", "ELSET.arp.__get__", &ELSETObject::arp, &TLEObject::arp},
    {"tra", "ELSET.tra.__get__", &ELSETObject::tra, &TLEObject::tra},
    {"mnm", "ELSET.mnm.__get__", &ELSETObject::mnm, &TLEObject::mnm},
    {"orp", "ELSET.orp.__get__", &ELSETObject::orp, &TLEObject::orp},
    {"eca", "ELSET.eca.__get__", &ELSETObject::eca, &TLEObject::eca},
    {"mea", "ELSET.mea.__get__", &ELSETObject::mea, &TLEObject::mea},
    {"pge", "ELSET.pge.__get__", &ELSETObject::pge, &TLEObject::pge},
    {"apg", "ELSET.apg.__get__", &ELSETObject::apg, &TLEObject::apg},
};

// An integer object (or one with __index__) as a C integer, with the texts of
// the package's conversions.
Ref integer_of(PyObject* value) {
    if (PyLong_Check(value)) return Ref::borrow(value);
    if (Py_TYPE(value)->tp_as_number && Py_TYPE(value)->tp_as_number->nb_index) return Ref(PyNumber_Index(value));
    cvrt::raise(PyExc_TypeError, "an integer is required");
}

int as_c_int(PyObject* value) {
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(integer_of(value), &overflow);
    if (v == -1 && PyErr_Occurred()) cvrt::raise_here();
    if (overflow || v < INT_MIN || v > INT_MAX) cvrt::raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(v);
}

int64_t as_int64(PyObject* value) {
    long long v = PyLong_AsLongLong(integer_of(value));
    if (v == -1 && PyErr_Occurred()) cvrt::raise_here();
    return v;
}

// The element sets sorted by epoch, stably. Epochs of the `Time` class itself
// order as their int64 stamps do, so those are sorted in C; any other epoch goes
// through sorted() and its own `<`.
Ref sorted_by_epoch(PyObject* given) {
    Py_ssize_t n = PyTuple_GET_SIZE(given);
    std::vector<std::pair<int64_t, Py_ssize_t>> keys;
    keys.reserve(static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        Ref epoch = cvrt::getattr(PyTuple_GET_ITEM(given, k), "epoch");
        if (!Py_IS_TYPE(epoch.get(), g_bound.time)) return cvrt::call_kw(g.sorted, {given}, {{"key", g.by_epoch}});
        keys.emplace_back(as_int64(cvrt::getattr(epoch, "int64")), k);
    }
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Ref list(PyList_New(n));
    for (Py_ssize_t k = 0; k < n; ++k)
        PyList_SET_ITEM(list.get(), k, Py_NewRef(PyTuple_GET_ITEM(given, keys[static_cast<size_t>(k)].second)));
    return list;
}

// The one satellite number of all element sets.
int common_satno(PyObject* tles) {
    Ref numbers(PySet_New(nullptr));
    Ref list = Ref::borrow(tles);
    // `satno` may be a subclass's property that changes the list (reached
    // through the collector): the element sets are read from a copy, and a list
    // that no longer holds them is refused rather than stored.
    Ref read(PySequence_Tuple(list));
    const Py_ssize_t n = PyTuple_GET_SIZE(read.get());
    for (Py_ssize_t k = 0; k < n; ++k) {
        Ref satno = cvrt::getattr(PyTuple_GET_ITEM(read.get(), k), "satno");
        cvrt::chk(PySet_Add(numbers, satno));
    }
    bool same = PyList_Check(list.get()) && PyList_GET_SIZE(list.get()) == n;
    for (Py_ssize_t k = 0; same && k < n; ++k) same = PyList_GET_ITEM(list.get(), k) == PyTuple_GET_ITEM(read.get(), k);
    if (!same) cvrt::raise(PyExc_ValueError, "the element sets changed while their satellite numbers were read");
    Py_ssize_t distinct = PySet_GET_SIZE(numbers.get());
    cvrt::assert_that(distinct == 1);
    // Element sets of several satellites are refused with assertions off too.
    if (distinct > 1) cvrt::raise(PyExc_ValueError, "the element sets belong to more than one satellite");
    Ref satno(PySet_Pop(numbers));  // KeyError when there is none
    return as_c_int(satno);
}

// The element sets are positional; satname is keyword-only.
constexpr cvrt::ArgSpec kELSETCinit{.funcname = "__cinit__",
                                    .params = {"satname"},
                                    .npos = 0,
                                    .nrequired = 0,
                                    .star_args = true,
                                    .qualname = "ELSET.__cinit__"};

void elset_cinit(PyObject* self, cvrt::Args& a) {
    PyObject* satname = a[0] ? a[0] : Py_None;
    cvrt::arg_type_test(satname, &PyUnicode_Type, true, "satname", true);
    ELSETObject* e = as_elset(self);

    Py_XSETREF(e->tles, sorted_by_epoch(a.varargs).release());
    cvrt::chk(PyObject_SetAttrString(self, "_satname", satname));
    e->satno = common_satno(e->tles);

    Py_ssize_t n = cvrt::as_ssize(cvrt::getattr(self, "size"));
    cvrt::NewArray stamps = cvrt::zeros({n}, cvrt::kInt64, cvrt::numpy_attr("int64"));
    for (const ElementField& f : kElements) {
        cvrt::NewArray values = cvrt::zeros({n});
        cvrt::release(e->*f.view);
        e->*f.view = values.view.take();
    }
    Ref tles = Ref::borrow(e->tles);
    for (Py_ssize_t k = 0; k < n; ++k) {
        // `size` may be a subclass's own: the list bounds every read.
        if (!PyList_Check(tles.get()) || k >= PyList_GET_SIZE(tles.get()))
            cvrt::raise(PyExc_IndexError, "list index out of range");
        Ref held = Ref::borrow(PyList_GET_ITEM(tles.get(), k));  // the epoch's int64 may run Python
        PyObject* item = held.get();
        if (!PyObject_TypeCheck(item, g_tle)) {
            PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(item)->tp_name, g_tle->tp_name);
            cvrt::raise_here();
        }
        auto* t = as_tle(item);
        stamps.view.at<int64_t>(k) = as_int64(cvrt::getattr(t->epoch, "int64"));
        for (const ElementField& f : kElements) cvrt::at<double>(e->*f.view, k) = t->*f.value;
    }
    Ref epoch = cvrt::call(reinterpret_cast<PyObject*>(g_bound.time), stamps.array.get());
    cvrt::type_test(epoch, g_bound.time);
    Py_XSETREF(e->epoch, epoch.release());
}

PyObject* elset_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* self = rep::base_new(g_base, type, args, kwds);
    if (!self) return nullptr;
    ELSETObject* e = as_elset(self);
    e->epoch = Py_NewRef(Py_None);
    e->tles = Py_NewRef(Py_None);
    for (const ElementField& f : kElements) e->*f.view = cvrt::empty_slice();
    return cvrt::finish_allocation<kELSETCinit, elset_cinit>(self, args, kwds);
}

int elset_traverse(PyObject* self, visitproc visit, void* arg) {
    if (int r = rep::base_traverse(g_base, self, visit, arg)) return r;
    Py_VISIT(as_elset(self)->epoch);
    Py_VISIT(as_elset(self)->tles);
    return 0;
}

int elset_clear(PyObject* self) {
    rep::base_clear(g_base, self);
    Py_XSETREF(as_elset(self)->epoch, Py_NewRef(Py_None));
    Py_XSETREF(as_elset(self)->tles, Py_NewRef(Py_None));
    return 0;
}

void elset_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    ELSETObject* e = as_elset(self);
    Py_CLEAR(e->epoch);
    Py_CLEAR(e->tles);
    for (const ElementField& f : kElements) cvrt::release(e->*f.view);
    rep::base_dealloc(g_base, self);
}

// ---------------------------------------------------------------------------
// ELSET: properties

PyObject* elset_epoch(PyObject* self, void*) { return Py_NewRef(as_elset(self)->epoch); }
PyObject* elset_satno(PyObject* self, void*) { return PyLong_FromLong(as_elset(self)->satno); }
PyObject* elset_satname(PyObject* self, void*) { return PyObject_GetAttrString(self, "_satname"); }

PyObject* elset_size(PyObject* self, void*) {
    Py_ssize_t n = PyObject_Length(as_elset(self)->tles);
    return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

// A new array object over the element's stored values (writable, shared).
template <size_t I>
PyObject* elset_element(PyObject* self, void*) {
    return cvrt::guard(kElements[I].entry, [&] {
        const cvrt::Slice& s = as_elset(self)->*kElements[I].view;
        if (!s.memview) cvrt::raise(PyExc_AttributeError, "Memoryview is not initialized");
        return cvrt::asarray(s);
    });
}

#define ELSET_ELEMENT(i, name) {name, elset_element<i>, nullptr, "ELSET." name ": ndarray[double]", nullptr}

PyGetSetDef elset_getset[] = {{"epoch", elset_epoch, nullptr, nullptr, nullptr},
                              {"satno", elset_satno, nullptr, "ELSET.satno: int | str", nullptr},
                              {"satname", elset_satname, nullptr, "ELSET.satname: str", nullptr},
                              {"size", elset_size, nullptr, "ELSET.size: int", nullptr},
                              ELSET_ELEMENT(0, "ecc"),
                              ELSET_ELEMENT(1, "sma"),
                              ELSET_ELEMENT(2, "inc"),
                              ELSET_ELEMENT(3, "raa"),
                              ELSET_ELEMENT(4, "arp"),
                              ELSET_ELEMENT(5, "tra"),
                              ELSET_ELEMENT(6, "mnm"),
                              ELSET_ELEMENT(7, "orp"),
                              ELSET_ELEMENT(8, "eca"),
                              ELSET_ELEMENT(9, "mea"),
                              ELSET_ELEMENT(10, "pge"),
                              ELSET_ELEMENT(11, "apg"),
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

#undef ELSET_ELEMENT

// ---------------------------------------------------------------------------
// ELSET: text

Ref elset_get_header(PyObject* self, cvrt::Args&) {
    Ref name(PyObject_Format(cvrt::getattr(self, "satname"), g.empty));
    Ref number(PyObject_Format(cvrt::getattr(self, "satno"), g.empty));
    return Ref(PyUnicode_FromFormat("ELSET %U (%U)", name.get(), number.get()));
}

Ref elset_get_body(PyObject* self, cvrt::Args&) {
    return Ref(PyUnicode_FromFormat("%zd elements", cvrt::length(as_elset(self)->tles)));
}

// ---------------------------------------------------------------------------
// ELSET: indexing

constexpr cvrt::Def kIntegral{.sig = "_getitem_integral(self, item: numbers.Integral) -> TLE",
                              .doc = "The stored TLE at position `item` (negative positions count from the end once)."};
constexpr cvrt::Def kIntegralSlice{
    .sig = "_getitem_integral_slice(self, slice item: slice) -> ELSET",
    .doc = "A new ELSET of the element sets in the positional slice `item` (sorted by epoch again)."};
constexpr cvrt::Def kSelection{
    .sig = "_getitem_selection(self, selection: ndarray[bool | int]) -> ELSET",
    .doc = "A new ELSET of the element sets that a boolean mask or an array of positions selects."};

// A new ELSET (never of a subclass, never named) of the element sets in `list`.
Ref elset_of(PyObject* list) {
    Ref tuple(PyList_AsTuple(list));
    return Ref(PyObject_Call(reinterpret_cast<PyObject*>(g_elset), tuple, nullptr));
}

Ref getitem_integral(PyObject* self, cvrt::Args& a) {
    PyObject* item = a[0];
    Ref size = cvrt::getattr(self, "size");
    Ref position = Ref::borrow(item);
    if (!cvrt::chk(PyObject_RichCompareBool(item, g.zero, Py_GE))) position = Ref(PyNumber_Add(size, item));
    Py_ssize_t p = PyNumber_AsSsize_t(position, PyExc_IndexError);
    if (p == -1) cvrt::chk_pending();
    Py_ssize_t n = cvrt::as_ssize(size);
    if (p < 0 || p >= n) cvrt::raise(PyExc_IndexError, "ELSET index out of range");
    PyObject* tles = as_elset(self)->tles;
    if (!PyList_Check(tles)) cvrt::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    if (p >= PyList_GET_SIZE(tles)) cvrt::raise(PyExc_IndexError, "list index out of range");  // a subclass's size
    PyObject* tle = PyList_GET_ITEM(tles, p);
    cvrt::type_test(tle, g_tle);
    return Ref::borrow(tle);
}

Ref getitem_integral_slice(PyObject* self, cvrt::Args& a) {
    PyObject* item = a[0];
    cvrt::arg_type_test(item, &PySlice_Type, false, "item", true);
    Ref selected(PyObject_GetItem(as_elset(self)->tles, item));
    if (!PyList_Check(selected.get())) cvrt::raise(PyExc_TypeError, "a slice of the element sets is no list");
    return elset_of(selected);
}

Ref getitem_selection(PyObject* self, cvrt::Args& a) {
    PyObject* selection = a[0];
    PyObject* tles = as_elset(self)->tles;
    Py_ssize_t n = PyObject_Length(tles);
    if (n < 0) cvrt::raise_here();
        // A one-dimensional object array of the element sets themselves, whatever
        // sequence behaviour their class may have.
    npy_intp shape = n;
    Ref objects(PyArray_SimpleNew(1, &shape, NPY_OBJECT));
    for (Py_ssize_t k = 0; k < n; ++k) {
        Ref tle(PySequence_GetItem(tles, k));
        cvrt::chk(PyArray_SETITEM(
            reinterpret_cast<PyArrayObject*>(objects.get()),
            static_cast<char*>(PyArray_GETPTR1(reinterpret_cast<PyArrayObject*>(objects.get()), k)), tle));
    }
    Ref picked(PyObject_GetItem(objects, selection));
    Ref list(PyObject_CallMethod(picked, "tolist", nullptr));
    if (!PyList_Check(list.get())) cvrt::raise(PyExc_TypeError, "a selection of the element sets is no list");
    return elset_of(list);
}

// ---------------------------------------------------------------------------
// ELSET: the time series (the runtime's subscript, iteration and pairs). Unlike
// an ephemeris' own fields, its size, epochs and cursor are read through the
// instance's attributes (a subclass's properties), the cursor `index` living in
// the instance dictionary, shared by every loop over the same collection; a
// single boolean key is refused, and a single integer array is a position. A
// window, empty or not, goes to `_getitem_selection` as a mask.

Ref size_attr(PyObject* self) { return cvrt::getattr(self, "size"); }
Ref epoch_attr(PyObject* self) { return cvrt::getattr(self, "epoch"); }
Ref time_of(PyObject* bound) { return cvrt::call(reinterpret_cast<PyObject*>(g_bound.time), bound); }

void rewind(PyObject* self) { cvrt::chk(PyObject_SetAttrString(self, "index", g.zero)); }

std::pair<Ref, Ref> cursor(PyObject* self) {
    Ref index = cvrt::getattr(self, "index");
    return {std::move(index), cvrt::getattr(self, "size")};
}

// The cursor is stored, then read back: the position is what it holds then, less one.
Ref advance(PyObject* self, PyObject* index) {
    Ref next(PyNumber_Add(index, g.one));
    cvrt::chk(PyObject_SetAttrString(self, "index", next));
    Ref now = cvrt::getattr(self, "index");
    return Ref(PyNumber_Subtract(now, g.one));
}

constexpr cvrt::Series kSeries{.getitem_entry = "ELSET.__getitem__",
                               .iter_entry = "ELSET.__iter__",
                               .next_entry = "ELSET.__next__",
                               .pairwise_name = "ELSET.pairwise",
                               .pairwise = &g_pairwise,
                               .quick_integral = false,
                               .size = size_attr,
                               .epoch = epoch_attr,
                               .time = time_of,
                               .single_boolean =
                                   "ELSET indices are integers, slices, epoch windows, boolean masks of one value per "
                                   "element set or arrays of positions, not a single %.200s",
                               .rewind = rewind,
                               .cursor = cursor,
                               .advance = advance};

namespace series = cvrt::series;

// pairwise(): consecutive pairs (previous, current), every element set fetched
// through self[i]; the count is read once, after the first element set.
constexpr cvrt::Def kPairwise{
    .sig = "pairwise(self) -> Iterator[tuple[TLE, TLE]]",
    .doc = "Consecutive pairs (previous, current) of the stored element sets, in epoch order."};

// ---------------------------------------------------------------------------
// Classes

constexpr const char* kTLEDoc = R"(TLE(line1: str, line2: str, strict_validation: bool = False)

One two-line element set: the satellite number, the epoch and six mean elements
read from the fixed columns of the two element lines, and six elements derived
from them with the Earth's gravitational parameter and equatorial radius.

Parameters
----------
line1, line2 : str
    The two element lines (69 columns each; no title line). A shorter line is
    padded with blanks, a longer one cut after column 69. ASCII text only.
strict_validation : bool
    Accepted for compatibility; no check depends on it. Checksums are not tested.

Notes
-----
Each field reads as the longest number at its start, as C's ``atof``/``atoi``
would in the C locale: a blank or malformed field gives 0. Two-digit years
00-56 are 2000-2056, 57-99 are 1957-1999. An eccentricity of 1 or more (or
not finite) raises ValueError.

Elements in SI units. From the lines: ``inc``, ``raa``, ``arp``, ``mea`` [rad],
``ecc``, ``mnm`` [rad/s]. Derived: ``sma`` [m], ``orp`` [s], ``eca``, ``tra``
[rad], ``pge`` and ``apg`` (perigee and apogee altitudes above the equatorial
radius) [m]. ``line1`` and ``line2`` give the lines as stored, ``satno`` the
satellite number (an int, or the text when it is none), ``epoch`` a ``Time``.
)";

constexpr const char* kELSETDoc = R"(ELSET(*tles: TLE, satname: str | None = None)

One satellite's two-line element sets in epoch order (equal epochs keep the
order given), with the epochs as one array ``Time`` and one float64 array per
element (``ecc``, ``sma``, ``inc``, ``raa``, ``arp``, ``tra``, ``mnm``, ``orp``,
``eca``, ``mea``, ``pge``, ``apg``; each read gives a new writable array over the
stored values). Element sets of more than one satellite are refused.

Indexing: an integer gives the stored ``TLE``; a slice with an integer part is
positional; a slice of other bounds is the epoch window [start, stop); anything
else is a boolean mask or an array of positions. Every selection is a new,
unnamed ``ELSET`` of the same ``TLE`` objects. Iterating moves one cursor,
``index``, shared by every loop over the collection; ``pairwise()`` yields
consecutive pairs. ``size`` is the count (``len()`` is not defined).
)";

constexpr const char* kGetitemDoc =
    "ELSET.__getitem__(self, item: Any) -> Ephemeris | State\n\n"
    "The stored TLE at an integer position; a new ELSET for a positional slice,\n"
    "an epoch window [start, stop), a boolean mask or an array of positions.";
constexpr const char* kIterDoc =
    "ELSET.__iter__(self) -> ELSET\n\nResets the cursor `index` to 0; the collection "
    "is its own iterator.";
constexpr const char* kNextDoc =
    "ELSET.__next__(self) -> TLE\n\nThe element set at the cursor `index`, which "
    "moves on by one.";

constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

PyType_Slot tle_slots[] = {{Py_tp_doc, const_cast<char*>(kTLEDoc)},
                           {Py_tp_new, reinterpret_cast<void*>(tle_new)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(tle_dealloc)},
                           {Py_tp_traverse, reinterpret_cast<void*>(tle_traverse)},
                           {Py_tp_clear, reinterpret_cast<void*>(tle_clear)},
                           {Py_tp_getset, tle_getset},
                           {0, nullptr}};
PyType_Spec tle_spec = {"corvanthium.propagators.analytical.sgp4.tle.TLE", sizeof(TLEObject), 0, kFlags, tle_slots};

PyType_Slot elset_slots[] = {{Py_tp_doc, const_cast<char*>(kELSETDoc)},
                             {Py_tp_new, reinterpret_cast<void*>(elset_new)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(elset_dealloc)},
                             {Py_tp_traverse, reinterpret_cast<void*>(elset_traverse)},
                             {Py_tp_clear, reinterpret_cast<void*>(elset_clear)},
                             {Py_tp_getset, elset_getset},
                             {Py_mp_subscript, reinterpret_cast<void*>(series::mp_subscript<kSeries>)},
                             {Py_sq_item, reinterpret_cast<void*>(series::sq_item)},
                             {Py_tp_iter, reinterpret_cast<void*>(series::tp_iter<kSeries>)},
                             {Py_tp_iternext, reinterpret_cast<void*>(series::tp_iternext<kSeries>)},
                             {0, nullptr}};
PyType_Spec elset_spec = {"corvanthium.propagators.analytical.sgp4.tle.ELSET", sizeof(ELSETObject), 0, kFlags,
                          elset_slots};

// ---------------------------------------------------------------------------
// Start-up

void constants(PyObject*) {
    g.format_kwnames = keep(Ref(Py_BuildValue("(s)", "format")));
    g.jd = keep(cvrt::py_str("jd"));
    g.gm = keep(Ref(PyUnicode_InternFromString("GM")));
    g.re = keep(Ref(PyUnicode_InternFromString("Re")));
    g.empty = keep(cvrt::py_str(""));
    g.zero = keep(cvrt::py_int(0));
    g.one = keep(cvrt::py_int(1));
}

void ready(PyObject* m) {
    g_base = cvrt::import_type(rep::kModule, "Representable", sizeof(rep::RepresentableObject));
    g_vtable.parse_line1 = parse_line1;
    g_vtable.parse_line2 = parse_line2;
    g_tle = cvrt::make_class(m, tle_spec, g_base);
    cvrt::publish_vtable(g_tle, &g_vtable);
    cvrt::refuse_pickling(m, g_tle, "TLE");
    g_elset = cvrt::make_class(m, elset_spec, g_base);
    cvrt::set_slot_doc(g_elset, "__getitem__", kGetitemDoc);
    cvrt::set_slot_doc(g_elset, "__iter__", kIterDoc);
    cvrt::set_slot_doc(g_elset, "__next__", kNextDoc);
    cvrt::refuse_pickling(m, g_elset, "ELSET");
}

void bind(PyObject*) {
    namespace bg = corvanthium::bind_groups;
    cvrt::import_numpy_types();
    bg::Bound& b = g_bound;
    bg::bind_time(b);
    bg::bind_bodies(b);
    bg::bind_ellipsoid(b);
    bg::bind_frames(b);
    bg::bind_variables(b);
    bg::bind_units(b);
    coe::bind_atan2_asymmetric();
    coe::bind_c_eca_from_mea();
}

void body(PyObject* m) {
    cvrt::import_globals(m, "numpy");
    cvrt::import_globals(m, "numbers");
    cvrt::import_globals(m, "typing", {"Any", "Iterator"});
    g.sorted = keep(cvrt::import_from("builtins", "sorted"));
    g.by_epoch = keep(cvrt::call(cvrt::import_from("operator", "attrgetter").get(), cvrt::py_str("epoch").get()));
    series::make_pairwise(kSeries);

    cvrt::def_method<kGetHeader, &g_tle, tle_get_header>(m);
    cvrt::def_method<kGetBody, &g_tle, tle_get_body>(m);
    cvrt::def_method<kIntegral, &g_elset, getitem_integral>(m);
    cvrt::def_method<kIntegralSlice, &g_elset, getitem_integral_slice>(m);
    cvrt::def_method<kSelection, &g_elset, getitem_selection>(m);
    cvrt::def_method<kGetHeader, &g_elset, elset_get_header>(m);
    cvrt::def_method<kGetBody, &g_elset, elset_get_body>(m);
    cvrt::def_method<kPairwise, &g_elset, series::pairwise<kSeries>>(m);
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.propagators.analytical.sgp4.tle",
    .doc =
        "Two-line element sets: TLE (one element set parsed from its two lines) and ELSET\n"
        "(one satellite's element sets in epoch order, indexed like an ephemeris).",
    .constants = constants,
    .ready = ready,
    .bind = bind,
    .body = body,
};

}  // namespace

CVRT_MODULE(tle, kSpec)
