// corvanthium.time.time: the `Time` class of scalar or array epochs. Its instance
// layout (time.hpp) is what other modules check when they load; its behaviour is
// written in Python (_time_impl.py) and installed on the class at load.
//
// Construction, indexing by position, offsets in seconds, differences between
// Times and the `int64`, `jd`, `mjd` and `size` properties are compiled: Time
// objects are made once per element set, per ephemeris row and per grid. The
// compiled code takes the common forms (ISO texts, datetime64, int64, Julian
// dates, another Time, arrays or lists of them; Python numbers and float64
// arrays as offsets) and hands everything else, and every value it would refuse,
// to the general code in _time_impl.py, which also words the errors.
#include <cmath>
#include <cstdint>
#include <limits>

#define CVRT_NUMPY_C_API
#include "cvrt/cvrt.hpp"
#include "cvrt/numpy.hpp"
#include <numpy/arrayscalars.h>

#include "corvanthium/time/calendar.hpp"
#include "corvanthium/time/time.hpp"

namespace {

using corvanthium::calendar::days_from_civil;
using corvanthium::calendar::days_in_month;
using corvanthium::calendar::floor_div;
using corvanthium::time::TimeObject;
using cvrt::Ref;

constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerDay = 86400 * kNsPerSecond;
constexpr double kUnixEpochJd = 2440587.5;
constexpr double kUnixEpochMjd = 40587.0;
constexpr const char* kRangeText = "1677-09-21T00:12:43.145224193 to 2262-04-11T23:47:16.854775807";

PyTypeObject* g_time_type = nullptr;
PyObject* g_general = nullptr;  // _time_impl._ns_from_value(value, format)
PyObject* g_text = nullptr;     // _time_impl._ns_from_text(text): one text of any other layout
PyObject* g_select = nullptr;   // _time_impl.TimeMethods._select(t, key): indexing
PyObject* g_format_name = nullptr;
PyObject* g_add = nullptr;      // _time_impl.TimeMethods._add, _sub, _rsub: the general arithmetic
PyObject* g_sub = nullptr;
PyObject* g_rsub = nullptr;

// ---------------------------------------------------------------------------
// Kernels (no interpreter calls)

bool in_range(__int128 ns) { return ns > kNaT && ns <= std::numeric_limits<int64_t>::max(); }

enum class Parsed { Ok, Other, OutOfRange };

bool blank(uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// An ISO 8601 text "YYYY[-MM[-DD[(T| )hh[:mm[:ss[.fff...]]][Z]]]]" between blanks,
// in UTC. Fractions beyond the nanosecond are rounded to it (half up). `Other`
// for any other text, which the general reader reads (the other ISO 8601 forms:
// zone offsets, the basic format, fractions of minutes, ...) or refuses (other
// layouts, impossible dates) with its message.
template <class Char>
Parsed parse_iso(const Char* s, Py_ssize_t n, int64_t& out) {
    Py_ssize_t i = 0, e = n;
    while (i < e && blank(s[i])) ++i;
    while (e > i && blank(s[e - 1])) --e;
    auto number = [&](int digits, int& v) {
        if (e - i < digits) return false;
        v = 0;
        for (int k = 0; k < digits; ++k, ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + static_cast<int>(s[i] - '0');
        }
        return true;
    };
    auto next_is = [&](char c) { return i < e && s[i] == static_cast<Char>(c); };
    int year, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int64_t frac = 0;
    if (!number(4, year)) return Parsed::Other;
    if (next_is('-')) {
        ++i;
        if (!number(2, month)) return Parsed::Other;
        if (next_is('-')) {
            ++i;
            if (!number(2, day)) return Parsed::Other;
            if (next_is('T') || next_is(' ')) {
                ++i;
                if (!number(2, hour)) return Parsed::Other;
                if (next_is(':')) {
                    ++i;
                    if (!number(2, minute)) return Parsed::Other;
                    if (next_is(':')) {
                        ++i;
                        if (!number(2, second)) return Parsed::Other;
                        if (next_is('.')) {
                            ++i;
                            int digits = 0;
                            for (; i < e && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
                                if (digits < 9)
                                    frac = frac * 10 + static_cast<int>(s[i] - '0');
                                else if (digits == 9 && s[i] >= '5')
                                    frac += 1;  // rounds half up
                            }
                            if (digits == 0) return Parsed::Other;
                            for (int k = digits; k < 9; ++k) frac *= 10;
                        }
                    }
                }
                if (next_is('Z')) ++i;
            }
        }
    }
    if (i != e) return Parsed::Other;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return Parsed::Other;
    const __int128 ns = __int128{days_from_civil(year, month, day)} * kNsPerDay +
                        (int64_t{hour} * 3600 + minute * 60 + second) * kNsPerSecond + frac;
    if (!in_range(ns)) return Parsed::OutOfRange;
    out = static_cast<int64_t>(ns);
    return Parsed::Ok;
}

// A datetime64 unit as a rational number of nanoseconds; Years and Months (no
// fixed length) and the generic unit have none.
struct NsPerCount {
    __int128 mul = 0;
    int64_t div = 1;
};

bool ns_per_count(const PyArray_DatetimeMetaData& meta, NsPerCount& u) {
    int64_t ns = 0, below = 1;
    switch (meta.base) {
        case NPY_FR_W: ns = 7 * kNsPerDay; break;
        case NPY_FR_D: ns = kNsPerDay; break;
        case NPY_FR_h: ns = 3600 * kNsPerSecond; break;
        case NPY_FR_m: ns = 60 * kNsPerSecond; break;
        case NPY_FR_s: ns = kNsPerSecond; break;
        case NPY_FR_ms: ns = 1000000; break;
        case NPY_FR_us: ns = 1000; break;
        case NPY_FR_ns: ns = 1; break;
        case NPY_FR_ps:
            ns = 1;
            below = 1000;
            break;
        case NPY_FR_fs:
            ns = 1;
            below = 1000000;
            break;
        case NPY_FR_as:
            ns = 1;
            below = 1000000000;
            break;
        default: return false;
    }
    u.mul = __int128{ns} * meta.num;
    u.div = below;
    return u.mul > 0;
}

// Nanoseconds of a count of units, rounded half up below the nanosecond; false
// for NaT and instants outside the range.
bool ns_of_count(int64_t count, const NsPerCount& u, int64_t& out) {
    if (count == kNaT) return false;
    __int128 ns = __int128{count} * u.mul;
    if (u.div > 1) ns = floor_div<__int128>(ns + u.div / 2, u.div);
    if (!in_range(ns)) return false;
    out = static_cast<int64_t>(ns);
    return true;
}

// Nanoseconds of a day count since `origin` days before 1970 (a Julian or
// modified Julian date), rounded half to even; false beyond the range.
bool ns_of_days(double days, double origin, int64_t& out) {
    const double d = days - origin;
    if (!std::isfinite(d)) return false;
    const double whole = std::floor(d);
    if (std::fabs(whole) > 110000.0) return false;
    const __int128 ns = __int128{static_cast<int64_t>(whole)} * kNsPerDay +
                        static_cast<int64_t>(std::nearbyint((d - whole) * static_cast<double>(kNsPerDay)));
    if (!in_range(ns)) return false;
    out = static_cast<int64_t>(ns);
    return true;
}

double days_of_ns(int64_t ns, double origin) {
    const auto [days, rest] = corvanthium::calendar::split_days(ns, kNsPerDay);
    return (static_cast<double>(days) + origin) + static_cast<double>(rest) / static_cast<double>(kNsPerDay);
}

// ---------------------------------------------------------------------------
// Construction

// A new int64 array of 0 or 1 dimensions.
PyArrayObject* new_ns(bool scalar, npy_intp n) {
    return reinterpret_cast<PyArrayObject*>(
        cvrt::chk(PyArray_SimpleNew(scalar ? 0 : 1, scalar ? nullptr : &n, NPY_INT64)));
}

Ref scalar_ns(int64_t v) {
    PyArrayObject* a = new_ns(true, 1);
    *static_cast<int64_t*>(PyArray_DATA(a)) = v;
    return Ref(reinterpret_cast<PyObject*>(a));
}

// int64 nanoseconds as an array of 0 or 1 dimensions (more are flattened).
Ref as_ns(Ref ns) {
    Ref a(PyArray_FromAny(ns, PyArray_DescrFromType(NPY_INT64), 0, 0, NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_ALIGNED,
                          nullptr));
    if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(a.get())) > 1)
        a = Ref(PyArray_Ravel(reinterpret_cast<PyArrayObject*>(a.get()), NPY_CORDER));
    return a;
}

[[noreturn]] void raise_out_of_range(PyObject* text) {
    PyErr_Format(PyExc_OverflowError, "%R is outside the range of epochs, %s", text, kRangeText);
    cvrt::raise_here();
}

// A text in the ISO layout this module reads: true with its nanoseconds; false
// for any other text, which the general reader reads or refuses.
bool read_text(PyObject* text, int64_t& ns) {
    if (!PyUnicode_IS_ASCII(text)) return false;
    switch (parse_iso(static_cast<const Py_UCS1*>(PyUnicode_DATA(text)), PyUnicode_GET_LENGTH(text), ns)) {
        case Parsed::Ok: return true;
        case Parsed::OutOfRange: raise_out_of_range(text);
        case Parsed::Other: break;
    }
    return false;
}

// One text of any layout (an element of a list or array).
int64_t general_text_ns(PyObject* text) {
    Ref ns = as_ns(cvrt::call(g_text, text));
    if (PyArray_SIZE(reinterpret_cast<PyArrayObject*>(ns.get())) != 1)
        cvrt::raise(PyExc_SystemError, "the general epoch reader gave no single epoch");
    return *static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(ns.get())));
}

Ref from_text_list(PyObject* seq) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t k = 0; k < n; ++k)
        if (!PyUnicode_Check(items[k])) return Ref();
    Ref out(reinterpret_cast<PyObject*>(new_ns(false, n)));
    auto* dst = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    for (Py_ssize_t k = 0; k < n; ++k) {
        // A list may change while the general reader runs Python code.
        if (k >= PySequence_Fast_GET_SIZE(seq)) cvrt::raise(PyExc_RuntimeError, "list of epochs changed size");
        PyObject* item = PySequence_Fast_ITEMS(seq)[k];
        if (!PyUnicode_Check(item)) cvrt::raise(PyExc_RuntimeError, "list of epochs changed during reading");
        if (!read_text(item, dst[k])) dst[k] = general_text_ns(Ref::borrow(item));
    }
    return out;
}

// Arrays of texts (native UCS4), datetime64 of fixed-length units, int64 and, for
// Julian dates, float64. Anything else goes to the general reader.
Ref from_array(PyArrayObject* a, bool jd, double origin) {
    PyArray_Descr* descr = PyArray_DESCR(a);
    const int type = descr->type_num;
    if (!PyArray_ISNOTSWAPPED(a)) return Ref();
    const bool scalar = PyArray_NDIM(a) == 0;
    if (jd != (type == NPY_DOUBLE)) return Ref();
    NsPerCount unit;
    if (type == NPY_DATETIME) {
        auto* dt_meta = reinterpret_cast<PyArray_DatetimeDTypeMetaData*>(PyDataType_C_METADATA(descr));
        if (!dt_meta || !ns_per_count(dt_meta->meta, unit)) return Ref();
    } else if (type == NPY_INT64 || (type == NPY_LONGLONG && sizeof(npy_longlong) == 8)) {
        unit.mul = 1;
    } else if (type != NPY_UNICODE && type != NPY_DOUBLE) {
        return Ref();
    }
    Py_INCREF(descr);  // stolen below
    Ref in(PyArray_FromArray(a, descr, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
    auto* src = reinterpret_cast<PyArrayObject*>(in.get());
    const npy_intp n = PyArray_SIZE(src);
    Ref out(reinterpret_cast<PyObject*>(new_ns(scalar, n)));
    auto* dst = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    const char* data = PyArray_BYTES(src);
    if (type == NPY_UNICODE) {
        const npy_intp width = PyArray_ITEMSIZE(src) / 4;
        for (npy_intp k = 0; k < n; ++k) {
            const auto* chars = reinterpret_cast<const Py_UCS4*>(data + k * width * 4);
            npy_intp len = width;
            while (len > 0 && chars[len - 1] == 0) --len;
            bool ascii = true;
            for (npy_intp c = 0; c < len && ascii; ++c) ascii = chars[c] < 128;
            if (ascii) {
                switch (parse_iso(chars, len, dst[k])) {
                    case Parsed::Ok: continue;
                    case Parsed::OutOfRange:
                        raise_out_of_range(Ref(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, len)));
                    case Parsed::Other: break;
                }
            }
            Ref text(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, len));
            dst[k] = general_text_ns(text);
            // The general reader runs Python, which may resize the caller's array.
            if (PyArray_BYTES(src) != data || PyArray_SIZE(src) != n || PyArray_ITEMSIZE(src) != width * 4)
                cvrt::raise(PyExc_RuntimeError, "array of epochs changed during reading");
        }
        return out;
    }
    if (type == NPY_DOUBLE) {
        const auto* days = reinterpret_cast<const double*>(data);
        for (npy_intp k = 0; k < n; ++k)
            if (!ns_of_days(days[k], origin, dst[k])) return Ref();
        return out;
    }
    const auto* counts = reinterpret_cast<const int64_t*>(data);
    for (npy_intp k = 0; k < n; ++k)
        if (!ns_of_count(counts[k], unit, dst[k])) return Ref();
    return out;
}

bool is_format(PyObject* format, const char* name) {
    return PyUnicode_Check(format) && PyUnicode_CompareWithASCIIString(format, name) == 0;
}

// The int64 nanoseconds of a Time (0-d or 1-d), or TypeError for a damaged one.
PyArrayObject* ns_of(PyObject* self) {
    PyObject* ns = reinterpret_cast<TimeObject*>(self)->ns;
    auto* a = reinterpret_cast<PyArrayObject*>(ns);
    if (!ns || !PyArray_Check(ns) || PyArray_DESCR(a)->kind != 'i' || PyArray_ITEMSIZE(a) != 8 ||
        !PyArray_ISNOTSWAPPED(a) || !PyArray_ISALIGNED(a) || PyArray_NDIM(a) > 1)
        cvrt::raise(PyExc_TypeError, "Time holds no int64 nanoseconds of 0 or 1 dimensions");
    return a;
}

// The same, held: an allocation may run Python (a finalizer, another thread)
// that sets `_ns` anew while the array is read.
Ref held_ns(PyObject* self) { return Ref::borrow(reinterpret_cast<PyObject*>(ns_of(self))); }
PyArrayObject* as_array(const Ref& a) { return reinterpret_cast<PyArrayObject*>(a.get()); }

// The compiled forms, or an empty Ref for the general reader.
Ref fast_ns(PyObject* value, PyObject* format) {
    if (format != Py_None) {
        const bool jd = is_format(format, "jd");
        if (!jd && !is_format(format, "mjd")) return Ref();
        const double origin = jd ? kUnixEpochJd : kUnixEpochMjd;
        if (PyFloat_Check(value)) {
            int64_t ns;
            if (!ns_of_days(PyFloat_AS_DOUBLE(value), origin, ns)) return Ref();
            return scalar_ns(ns);
        }
        if (PyArray_Check(value)) return from_array(reinterpret_cast<PyArrayObject*>(value), true, origin);
        return Ref();
    }
    if (PyUnicode_CheckExact(value)) {
        int64_t ns;
        return read_text(value, ns) ? scalar_ns(ns) : Ref();
    }
    if (PyObject_TypeCheck(value, g_time_type)) return Ref(PyArray_NewCopy(as_array(held_ns(value)), NPY_CORDER));
    if (PyArray_IsScalar(value, Datetime)) {
        auto* dt = reinterpret_cast<PyDatetimeScalarObject*>(value);
        NsPerCount unit;
        int64_t ns;
        if (!ns_per_count(dt->obmeta, unit) || !ns_of_count(dt->obval, unit, ns)) return Ref();
        return scalar_ns(ns);
    }
    if (Py_IS_TYPE(value, &PyLongArrType_Type) && sizeof(npy_long) == 8) {
        const int64_t ns = PyArrayScalar_VAL(value, Long);
        return ns == kNaT ? Ref() : scalar_ns(ns);
    }
    if (PyArray_Check(value)) return from_array(reinterpret_cast<PyArrayObject*>(value), false, 0.0);
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) return from_text_list(value);
    return Ref();
}

// A `Time` of the class itself holds an int64 array and nothing else until an
// attribute is set: it cannot be part of a reference cycle, so the cyclic
// collector is spared it (programs keep many epochs, e.g. one per element set,
// and every full collection would visit each). Whatever could give it a
// reference back (an attribute, its `__dict__`, a new `_ns`) tracks it again
// first; instances of subclasses are always tracked.
void track(PyObject* self) {
    if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
}

PyObject* make_time(PyTypeObject* cls, Ref ns) {
    PyObject* self = cvrt::chk(cls->tp_alloc(cls, 0));
    reinterpret_cast<TimeObject*>(self)->ns = ns.release();
    if (cls == g_time_type) PyObject_GC_UnTrack(self);
    return self;
}

// The common calls (value), (value, format) and (value, format=...) without the
// general argument parser.
bool quick_args(PyObject* args, PyObject* kwargs, PyObject*& value, PyObject*& format) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1 || n > 2) return false;
    value = PyTuple_GET_ITEM(args, 0);
    if (n == 2) format = PyTuple_GET_ITEM(args, 1);
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return true;
    if (n != 1 || PyDict_GET_SIZE(kwargs) != 1) return false;
    PyObject* f = PyDict_GetItemWithError(kwargs, g_format_name);
    if (!f) {
        cvrt::chk_pending();
        return false;
    }
    format = f;
    return true;
}

// Time(value, format=None)
PyObject* time_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return cvrt::guard("Time.__new__", [&]() -> PyObject* {
        PyObject* value;
        PyObject* format = Py_None;
        if (!quick_args(args, kwargs, value, format)) {
            static const char* kw[] = {"value", "format", nullptr};
            format = Py_None;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:Time.__new__", const_cast<char**>(kw), &value, &format))
                cvrt::raise_here();
        }
        // Held: the readers may run Python that changes the call's keyword dict.
        Ref held_value = Ref::borrow(value), held_format = Ref::borrow(format);
        Ref ns = fast_ns(value, format);
        if (!ns) ns = as_ns(cvrt::call(g_general, value, format));
        return make_time(cls, ns);
    });
}

// Time._from_ns(ns): the Time of int64 nanoseconds, taken as they are (no copy).
PyObject* time_from_ns(PyObject* cls, PyObject* ns) {
    return cvrt::guard("Time._from_ns", [&]() -> PyObject* {
        if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), g_time_type))
            cvrt::raise(PyExc_TypeError, "Time._from_ns needs a Time class");
        return make_time(reinterpret_cast<PyTypeObject*>(cls), as_ns(Ref::borrow(ns)));
    });
}

// t[i] for an integer i in 0..N-1 here; every other key (and the errors) in
// _time_impl's _select.
PyObject* time_subscript(PyObject* self, PyObject* key) {
    return cvrt::guard("Time.__getitem__", [&]() -> PyObject* {
        if (PyLong_CheckExact(key) || PyArray_IsScalar(key, Integer)) {
            Ref index(PyNumber_Index(key));
            int overflow = 0;
            const long long i = PyLong_AsLongLongAndOverflow(index, &overflow);
            if (i == -1 && !overflow) cvrt::chk_pending();
            PyArrayObject* ns = ns_of(self);
            if (!overflow && i >= 0 && i < PyArray_SIZE(ns)) {
                const npy_intp stride = PyArray_NDIM(ns) ? PyArray_STRIDE(ns, 0) : 0;
                return make_time(Py_TYPE(self), scalar_ns(cvrt::load<int64_t>(PyArray_BYTES(ns), stride, i)));
            }
        }
        return cvrt::call(g_select, self, key).release();
    });
}

// ---------------------------------------------------------------------------
// Arithmetic: epochs plus or minus seconds, and seconds between epochs, for the
// common operands (Python numbers, float64 arrays, Times). Other operands, and
// every result the compiled code would refuse, go to _time_impl's _add, _sub
// and _rsub, which word the errors.

// Operands of 0 or 1 dimensions: a size-1 array applies to all of the other.
struct Operand {
    const char* data;
    npy_intp n, stride;
    bool scalar;
    template <class T>
    T load(npy_intp k) const {
        return cvrt::load<T>(data, n == 1 ? 0 : stride, k);
    }
};

Operand operand(PyArrayObject* a) {
    const bool scalar = PyArray_NDIM(a) == 0;
    return {PyArray_BYTES(a), scalar ? 1 : PyArray_DIM(a, 0), scalar ? 0 : PyArray_STRIDE(a, 0), scalar};
}

// The length of the result (-1 when the shapes do not combine), or 0 dimensions.
npy_intp combined(const Operand& a, const Operand& b, bool& scalar) {
    scalar = a.scalar && b.scalar;
    if (a.n == b.n) return a.n;
    if (a.n == 1) return b.n;
    return b.n == 1 ? a.n : -1;
}

bool ns_of_seconds(double sec, int64_t& out) {
    if (!std::isfinite(sec)) return false;
    const double ns = std::nearbyint(sec * 1e9);
    if (!(std::fabs(ns) < 0x1p63)) return false;
    out = static_cast<int64_t>(ns);
    return true;
}

// self + sign * offsets (seconds): a Python float or int, or a float64 array.
Ref moved(PyObject* self, PyObject* offsets, int sign) {
    double one;
    Operand off{reinterpret_cast<const char*>(&one), 1, 0, true};
    Ref arr;
    if (PyFloat_Check(offsets) || (PyLong_CheckExact(offsets))) {
        one = PyFloat_AsDouble(offsets);
        if (one == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return Ref();
        }
    } else if (PyArray_Check(offsets) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(offsets)) == NPY_DOUBLE &&
               PyArray_NDIM(reinterpret_cast<PyArrayObject*>(offsets)) <= 1 &&
               PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(offsets)) &&
               PyArray_ISALIGNED(reinterpret_cast<PyArrayObject*>(offsets))) {
        off = operand(reinterpret_cast<PyArrayObject*>(offsets));
    } else {
        return Ref();
    }
    const Ref ns_held = held_ns(self);
    const Operand ns = operand(as_array(ns_held));
    bool scalar;
    const npy_intp n = combined(ns, off, scalar);
    if (n < 0) return Ref();
    Ref out(reinterpret_cast<PyObject*>(new_ns(scalar, n)));
    auto* dst = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    for (npy_intp k = 0; k < n; ++k) {
        int64_t d;
        if (!ns_of_seconds(off.load<double>(k), d)) return Ref();
        if (sign < 0) d = -d;
        if (__builtin_add_overflow(ns.load<int64_t>(k), d, &dst[k]) || dst[k] == kNaT) return Ref();
    }
    return Ref(make_time(Py_TYPE(self), out));
}

// Seconds a - b of two Times: exact integer difference unless it leaves int64.
Ref seconds_between(PyObject* a, PyObject* b) {
    const Ref a_held = held_ns(a), b_held = held_ns(b);
    const Operand x = operand(as_array(a_held)), y = operand(as_array(b_held));
    bool scalar;
    const npy_intp n = combined(x, y, scalar);
    if (n < 0) return Ref();
    auto seconds = [&](npy_intp k) {
        const int64_t p = x.load<int64_t>(k), q = y.load<int64_t>(k);
        int64_t d;
        if (__builtin_sub_overflow(p, q, &d)) return (static_cast<double>(p) - static_cast<double>(q)) / 1e9;
        return static_cast<double>(d) / 1e9;
    };
    if (scalar) {
        Ref out(PyArrayScalar_New(Double));
        PyArrayScalar_ASSIGN(out.get(), Double, seconds(0));
        return out;
    }
    Ref out(PyArray_SimpleNew(1, const_cast<npy_intp*>(&n), NPY_DOUBLE));
    auto* dst = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    for (npy_intp k = 0; k < n; ++k) dst[k] = seconds(k);
    return out;
}

bool is_time(PyObject* o) { return PyObject_TypeCheck(o, g_time_type); }

PyObject* time_add(PyObject* a, PyObject* b) {
    return cvrt::guard("Time.__add__", [&]() -> PyObject* {
        PyObject* self = is_time(a) ? a : b;
        PyObject* other = self == a ? b : a;
        Ref out = moved(self, other, 1);
        return out ? out.release() : cvrt::call(g_add, self, other).release();
    });
}

PyObject* time_subtract(PyObject* a, PyObject* b) {
    return cvrt::guard("Time.__sub__", [&]() -> PyObject* {
        if (!is_time(a)) return cvrt::call(g_rsub, b, a).release();
        Ref out = is_time(b) ? seconds_between(a, b) : moved(a, b, -1);
        return out ? out.release() : cvrt::call(g_sub, a, b).release();
    });
}

// ---------------------------------------------------------------------------
// Properties

PyObject* get_int64(PyObject* self, void*) {
    return cvrt::guard("Time.int64.__get__", [&]() -> PyObject* {
        const Ref held = held_ns(self);
        PyArrayObject* ns = as_array(held);
        if (PyArray_NDIM(ns) == 0) return cvrt::chk(PyArray_Scalar(PyArray_DATA(ns), PyArray_DESCR(ns), nullptr));
        return cvrt::chk(PyArray_NewCopy(ns, NPY_CORDER));
    });
}

PyObject* days(PyObject* self, double origin) {
    const Ref held = held_ns(self);
    PyArrayObject* ns = as_array(held);
    if (PyArray_NDIM(ns) == 0) {
        const double d = days_of_ns(*static_cast<const int64_t*>(PyArray_DATA(ns)), origin);
        PyObject* out = cvrt::chk(PyArrayScalar_New(Double));
        PyArrayScalar_ASSIGN(out, Double, d);
        return out;
    }
    npy_intp n = PyArray_DIM(ns, 0);
    Ref out(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
    auto* dst = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    const char* src = PyArray_BYTES(ns);
    const npy_intp stride = PyArray_STRIDE(ns, 0);
    for (npy_intp k = 0; k < n; ++k) dst[k] = days_of_ns(cvrt::load<int64_t>(src, stride, k), origin);
    return out.release();
}

PyObject* get_jd(PyObject* self, void*) {
    return cvrt::guard("Time.jd.__get__", [&]() -> PyObject* { return days(self, kUnixEpochJd); });
}

PyObject* get_mjd(PyObject* self, void*) {
    return cvrt::guard("Time.mjd.__get__", [&]() -> PyObject* { return days(self, kUnixEpochMjd); });
}

PyObject* get_size(PyObject* self, void*) {
    return cvrt::guard("Time.size.__get__",
                       [&]() -> PyObject* { return PyLong_FromSsize_t(PyArray_SIZE(ns_of(self))); });
}

// ---------------------------------------------------------------------------
// The class

int time_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* t = reinterpret_cast<TimeObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(t->ns);
    Py_VISIT(t->dict);
    return 0;
}

int time_clear(PyObject* self) {
    auto* t = reinterpret_cast<TimeObject*>(self);
    Py_CLEAR(t->ns);
    Py_CLEAR(t->dict);
    return 0;
}

int time_setattro(PyObject* self, PyObject* name, PyObject* value) {
    track(self);
    return PyObject_GenericSetAttr(self, name, value);
}

PyObject* get_dict(PyObject* self, void* closure) {
    track(self);
    return PyObject_GenericGetDict(self, closure);
}

int set_dict(PyObject* self, PyObject* value, void* closure) {
    track(self);
    return PyObject_GenericSetDict(self, value, closure);
}

// `_ns`, as a plain object attribute would behave.
PyObject* get_ns(PyObject* self, void*) {
    PyObject* ns = reinterpret_cast<TimeObject*>(self)->ns;
    if (!ns) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '_ns'", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return Py_NewRef(ns);
}

int set_ns(PyObject* self, PyObject* value, void*) {
    auto* t = reinterpret_cast<TimeObject*>(self);
    if (!value && !t->ns) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '_ns'", Py_TYPE(self)->tp_name);
        return -1;
    }
    track(self);
    Py_XSETREF(t->ns, Py_XNewRef(value));
    return 0;
}

PyMemberDef time_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(TimeObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(TimeObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// Classes made from a spec get no `__dict__` attribute of their own.
PyGetSetDef time_getset[] = {
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"_ns", get_ns, set_ns, nullptr, nullptr},
    {"int64", get_int64, nullptr, "Nanoseconds since 1970 without leap seconds: np.int64 or an int64 array.", nullptr},
    {"jd", get_jd, nullptr, "UTC Julian date(s) as float64 (about 20 microseconds resolution).", nullptr},
    {"mjd", get_mjd, nullptr, "UTC modified Julian date(s) as float64.", nullptr},
    {"size", get_size, nullptr, "Number of epochs (1 for a scalar).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef time_methods[] = {{"_from_ns", reinterpret_cast<PyCFunction>(time_from_ns), METH_O | METH_CLASS,
                               "Time._from_ns(ns): the Time of int64 nanoseconds since 1970 (0-d or 1-d)."},
                              {nullptr, nullptr, 0, nullptr}};

PyType_Slot time_slots[] = {{Py_tp_new, reinterpret_cast<void*>(time_new)},
                            {Py_tp_methods, time_methods},
                            {Py_mp_subscript, reinterpret_cast<void*>(time_subscript)},
                            {Py_nb_add, reinterpret_cast<void*>(time_add)},
                            {Py_nb_subtract, reinterpret_cast<void*>(time_subtract)},
                            {Py_tp_dealloc, reinterpret_cast<void*>(&cvrt::gc_dealloc<time_clear>)},
                            {Py_tp_getset, time_getset},
                            {Py_tp_traverse, reinterpret_cast<void*>(time_traverse)},
                            {Py_tp_clear, reinterpret_cast<void*>(time_clear)},
                            {Py_tp_members, time_members},
                            {Py_tp_setattro, reinterpret_cast<void*>(time_setattro)},
                            {0, nullptr}};

PyType_Spec time_spec = {"corvanthium.time.time.Time", sizeof(TimeObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, time_slots};

void ready(PyObject* m) { g_time_type = cvrt::make_class(m, time_spec); }

// Installs the behaviour: every attribute of _time_impl.TimeMethods is set on the
// class (through setattr, so special methods fill their slots).
void body(PyObject* m) {
    Ref time_type(PyObject_GetAttrString(m, "Time"));
    cvrt::install_from("corvanthium.time._time_impl", time_type);
    Ref impl = cvrt::import("corvanthium.time._time_impl");
    g_general = cvrt::getattr(impl, "_ns_from_value").release();
    g_text = cvrt::getattr(impl, "_ns_from_text").release();
    Ref methods = cvrt::getattr(impl, "TimeMethods");
    g_select = cvrt::getattr(methods, "_select").release();
    g_add = cvrt::getattr(methods, "_add").release();
    g_sub = cvrt::getattr(methods, "_sub").release();
    g_rsub = cvrt::getattr(methods, "_rsub").release();
    g_format_name = cvrt::chk(PyUnicode_InternFromString("format"));
}

const cvrt::ModuleSpec kSpec{
    .path = "corvanthium.time.time",
    .doc =
        "Epochs in UTC, stored as int64 nanoseconds since 1970 without leap seconds.\n\n"
        "Models scalar and array epochs, their construction from date-like values and\n"
        "Julian dates, indexing, offsets in seconds and ordering. Leaves out leap seconds\n"
        "in intervals, time scales other than UTC (TAI, TT, UT1) and epochs outside the\n"
        "datetime64[ns] range (years 1678 to 2262).",
    .ready = ready,
    .body = body,
};

}  // namespace

CVRT_MODULE(time, kSpec)
