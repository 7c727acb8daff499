// corvanthium.time.format: conversions of arrays of epochs among datetime64
// stamps, int64 nanosecond stamps, DTF calendar fields, two-part Julian dates in
// a time scale (UTC with leap seconds, through ERFA's array routines), JD, MJD and
// Julian / Besselian epoch years. Every conversion is also a C entry.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#define CVRT_NUMPY_C_API
#include "cvrt/cvrt.hpp"
#include "cvrt/numpy.hpp"
#include "cvrt/view_pickle.hpp"

#include "corvanthium/time/calendar.hpp"
#include "corvanthium/time/format.hpp"
#include "corvanthium/time/format_docs.hpp"

namespace {

using corvanthium::format::DTF;
using corvanthium::format::kDTF;
using corvanthium::format::kEpoch;
using corvanthium::format::kJd;
using corvanthium::format::kStamp;
using cvrt::Ref;
using cvrt::Slice;
using cvrt::View;
namespace docs = corvanthium::format::docs;

constexpr cvrt::TypeDesc kInt32{"int32_t", 'i', 4};
// ERFA's hours-minutes-seconds-fraction record of its calendar output.
constexpr cvrt::FieldDesc kHmsfFields[] = {{"h", 'i', 4, 0}, {"m", 'i', 4, 4}, {"s", 'i', 4, 8}, {"f", 'i', 4, 12}};
constexpr cvrt::TypeDesc kHmsf{"hmsf", 'T', 16, kHmsfFields, 4};
struct Hmsf {
    int32_t h, m, s, f;
};
static_assert(sizeof(Hmsf) == 16);

constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMinute = 60 * kNsPerSecond;
constexpr int64_t kNsPerHour = 3600 * kNsPerSecond;
constexpr int64_t kNsPerDay = 86400 * kNsPerSecond;

// Constants made at load.
PyObject* g_one = nullptr;         // axis of the row sum
PyObject* g_column = nullptr;      // (-1, 1): a vector reshaped into one column
PyObject* g_ndp = nullptr;         // decimal places of the second asked from ERFA: 9
PyObject* g_scale_utc = nullptr;   // what ERFA is handed for UTC ...
PyObject* g_scale_other = nullptr; // ... and for every other scale

// ERFA's array routines (pyerfa ufuncs), bound at load.
PyObject* g_dtf2d = nullptr;
PyObject* g_d2dtf = nullptr;

// ---------------------------------------------------------------------------
// Helpers

void result_test(PyObject* r) { cvrt::type_test(r, cvrt::numpy_types().ndarray); }

// Where a row count is read from the argument, None has none to give.
void refuse_none(PyObject* obj, const char* param) {
    if (obj == Py_None) {
        PyErr_Format(PyExc_ValueError, "%s must be an array, not None", param);
        cvrt::raise_here();
    }
}

// Columns 0 and 1 of every row are read: narrower arrays are refused up front.
// A view of None has no rows and no columns; a C caller's view without an owner
// is still tested.
void require_jd12_columns(const Slice& jd12) {
    if ((jd12.memview || jd12.shape[0] > 0) && jd12.shape[1] < 2) {
        PyErr_Format(PyExc_ValueError, "jd12 needs at least 2 columns, got %zd", jd12.shape[1]);
        cvrt::raise_here();
    }
}

void require_same_rows(const Slice& dtf, const Slice& jd12) {
    if (dtf.shape[0] != jd12.shape[0]) {
        PyErr_Format(PyExc_ValueError, "row counts differ: %zd DTF records, %zd jd12 rows", dtf.shape[0],
                     jd12.shape[0]);
        cvrt::raise_here();
    }
}

// The row count of a Python-level argument: the first element of its shape.
Py_ssize_t leading_dim(PyObject* obj) {
    Ref shape = cvrt::getattr(obj, "shape");
    Ref n(PySequence_GetItem(shape, 0));
    return cvrt::as_ssize(n);
}

// Stripped, upper-cased and ASCII-encoded; ERFA compares it with "UTC" up to the
// first NUL and looks no further. Its array routines take a 12-byte name, so they
// are handed one of two fixed names that select the same arithmetic.
PyObject* erfa_scale(PyObject* scale) {
    Ref strip = cvrt::getattr(reinterpret_cast<PyObject*>(&PyUnicode_Type), "strip");
    Ref stripped = cvrt::call(strip, scale);
    Ref upper(PyObject_CallMethod(stripped, "upper", nullptr));
    Ref ascii(PyUnicode_AsASCIIString(upper));
    const char* s = PyBytes_AS_STRING(ascii.get());
    return std::strcmp(s, "UTC") == 0 ? g_scale_utc : g_scale_other;
}

// A 1-D NumPy array over `n` elements of a view's memory, starting `offset` bytes
// in, `stride` bytes apart; it keeps the view object alive.
Ref array_over(const Slice& s, int typenum, Py_ssize_t offset, Py_ssize_t n, Py_ssize_t stride, bool writable = false) {
    npy_intp dims[1] = {n}, strides[1] = {stride};
    Ref a(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(typenum), 1, dims, strides, s.data + offset,
                               writable ? NPY_ARRAY_WRITEABLE : 0, nullptr));
    if (s.memview)
        cvrt::chk(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(a.get()),
                                        Py_NewRef(reinterpret_cast<PyObject*>(s.memview))));
    return a;
}

// Calls an ERFA ufunc once over whole arrays. The routines report bad input
// through their status; the floating-point flags that NaN input raises on the way
// are not errors of their own.
Ref call_erfa(PyObject* ufunc, std::initializer_list<PyObject*> args, PyObject* out = nullptr) {
    Ref errstate = cvrt::call_kw(cvrt::numpy_attr("errstate"), {}, {{"all", cvrt::py_str("ignore").get()}});
    Ref entered(PyObject_CallMethod(errstate, "__enter__", nullptr));
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    Py_ssize_t i = 0;
    for (PyObject* a : args) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(a));
    Ref kwargs;
    if (out) {
        kwargs = Ref(PyDict_New());
        cvrt::chk(PyDict_SetItemString(kwargs, "out", out));
    }
    PyObject* result = PyObject_Call(ufunc, tuple, kwargs.get());
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* exited = PyObject_CallMethod(errstate, "__exit__", "OOO", Py_None, Py_None, Py_None);
    if (!exited) {
        Py_XDECREF(result);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        cvrt::raise_here();
    }
    Py_DECREF(exited);
    PyErr_Restore(type, value, tb);
    return Ref(result);
}

// Output `i` of an ERFA call, read for `n` rows: checked before it is read.
View erfa_output(PyObject* out, Py_ssize_t i, const cvrt::TypeDesc& type, Py_ssize_t n,
                 std::source_location loc = std::source_location::current()) {
    View v(cvrt::chk(PyTuple_GetItem(out, i), loc), type, 1, true, loc);
    if (v.shape(0) < n) {
        PyErr_Format(PyExc_ValueError, "ERFA gave %zd rows for %zd dates", v.shape(0), n);
        cvrt::raise_here(loc);
    }
    return v;
}

// ---------------------------------------------------------------------------
// Calendar arithmetic (proleptic Gregorian, days since 1970-01-01).

using corvanthium::calendar::days_from_civil;
using corvanthium::calendar::floor_div;
using corvanthium::calendar::split_days;

// Works in T so that the day counts of coarse datetime64 units cannot overflow.
template <class T>
void civil_from_days(T z, T& y, int& m, int& d) {
    z += 719468;
    T era = floor_div<T>(z, 146097);
    T doe = z - era * 146097;
    T yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    T doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    T mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

// Fields of `days` since 1970 and `ns` (0 <= ns < one day) into a record; the
// year is kept modulo 65536.
void fill_record(DTF& r, __int128 days, int64_t ns) {
    int m, d;
    uint16_t year;
    if (days > -(int64_t{1} << 60) && days < (int64_t{1} << 60)) {
        int64_t y;
        civil_from_days<int64_t>(static_cast<int64_t>(days), y, m, d);
        year = static_cast<uint16_t>(y);
    } else {
        __int128 y;
        civil_from_days<__int128>(days, y, m, d);
        year = static_cast<uint16_t>(y);
    }
    r.year = year;
    r.month = static_cast<uint8_t>(m);
    r.day = static_cast<uint8_t>(d);
    r.hour = static_cast<uint8_t>(ns / kNsPerHour);
    r.minute = static_cast<uint8_t>(ns / kNsPerMinute % 60);
    r.second = static_cast<double>(ns % kNsPerMinute) * 1e-9;
}

// A datetime64 unit: its kind and, for units below a day, its size.
struct DatetimeUnit {
    enum Kind { Years, Months, Days, SubDay } kind;
    int64_t days_per_count = 1;   // Days: 7 for weeks
    __int128 per_day = 0;         // SubDay: units per day
    int64_t ns_per_unit = 0;      // SubDay, units of a nanosecond or more
    int64_t units_per_ns = 0;     // SubDay, units below a nanosecond (rounded toward the past)
    int64_t count = 1;            // the unit's multiplier, e.g. 5 in datetime64[5m]
};

DatetimeUnit parse_unit(PyObject* dtype) {
    Ref data = cvrt::call(cvrt::numpy_attr("datetime_data"), dtype);
    // What numpy.datetime_data gives is read as (unit text, count): anything
    // else is refused before it is read.
    if (!PyTuple_Check(data.get()) || PyTuple_GET_SIZE(data.get()) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(data.get(), 0))) {
        PyErr_Format(PyExc_TypeError, "numpy.datetime_data gave %R, expected a (unit, count) tuple", data.get());
        cvrt::raise_here();
    }
    const char* u = PyUnicode_AsUTF8(PyTuple_GET_ITEM(data.get(), 0));
    if (!u) cvrt::raise_here();
    DatetimeUnit unit;
    unit.count = static_cast<int64_t>(cvrt::as_ssize(PyTuple_GET_ITEM(data.get(), 1)));
    struct Sub {
        const char* name;
        int64_t ns;
        int64_t below;
    };
    static const Sub subs[] = {{"h", kNsPerHour, 0}, {"m", kNsPerMinute, 0}, {"s", kNsPerSecond, 0},
                               {"ms", 1000000, 0},   {"us", 1000, 0},        {"ns", 1, 0},
                               {"ps", 0, 1000},      {"fs", 0, 1000000},     {"as", 0, 1000000000},
                               {"generic", 1, 0}};  // generic arrays hold only NaT
    if (!std::strcmp(u, "Y"))
        unit.kind = DatetimeUnit::Years;
    else if (!std::strcmp(u, "M"))
        unit.kind = DatetimeUnit::Months;
    else if (!std::strcmp(u, "W")) {
        unit.kind = DatetimeUnit::Days;
        unit.days_per_count = 7;
    } else if (!std::strcmp(u, "D"))
        unit.kind = DatetimeUnit::Days;
    else {
        unit.kind = DatetimeUnit::SubDay;
        const Sub* found = nullptr;
        for (const Sub& s : subs)
            if (!std::strcmp(u, s.name)) found = &s;
        if (!found) {
            PyErr_Format(PyExc_ValueError, "unsupported datetime64 unit '%s'", u);
            cvrt::raise_here();
        }
        unit.ns_per_unit = found->ns;
        unit.units_per_ns = found->below;
        unit.per_day = found->ns ? __int128{kNsPerDay / found->ns} : __int128{kNsPerDay} * found->below;
    }
    return unit;
}

void record_from_count(DTF& r, int64_t v, const DatetimeUnit& u) {
    if (u.kind == DatetimeUnit::SubDay && u.count == 1 && u.ns_per_unit == 1) {  // datetime64[ns]
        const auto [days, ns] = split_days(v, kNsPerDay);
        fill_record(r, days, ns);
        return;
    }
    __int128 total = __int128{v} * u.count;
    switch (u.kind) {
        case DatetimeUnit::Years: r = DTF{static_cast<uint16_t>(total + 1970), 1, 1, 0, 0, 0.0}; return;
        case DatetimeUnit::Months: {
            __int128 y = floor_div<__int128>(total, 12);
            r = DTF{static_cast<uint16_t>(y + 1970), static_cast<uint8_t>(total - y * 12 + 1), 1, 0, 0, 0.0};
            return;
        }
        case DatetimeUnit::Days: fill_record(r, total * u.days_per_count, 0); return;
        case DatetimeUnit::SubDay: {
            __int128 days = floor_div<__int128>(total, u.per_day);
            __int128 rem = total - days * u.per_day;
            int64_t ns = static_cast<int64_t>(u.ns_per_unit ? rem * u.ns_per_unit : rem / u.units_per_ns);
            fill_record(r, days, ns);
            return;
        }
    }
}

// Nanoseconds since 1970 of a record, fields beyond their ranges adding linearly.
// Instants outside the int64 range and seconds that are not finite have no
// stamp: they give NaT.
int64_t stamp_from_record(const DTF& r) {
    double second = r.second;
    if (!(std::fabs(second) < 0x1p62)) return kNaT;
    int64_t w = static_cast<int64_t>(second);  // toward zero
    int64_t f = static_cast<int64_t>(std::round((second - static_cast<double>(w)) * 1e9));
    int64_t months = int64_t{r.month} - 1;
    int64_t year = int64_t{r.year} + floor_div<int64_t>(months, 12);
    int month = static_cast<int>(months - floor_div<int64_t>(months, 12) * 12) + 1;
    int64_t d = days_from_civil(year, month, 1) + r.day - 1;
    __int128 t = __int128{d} * 86400 + int64_t{r.hour} * 3600 + int64_t{r.minute} * 60 + w;
    __int128 ns = t * kNsPerSecond + f;
    if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) return kNaT;
    return static_cast<int64_t>(ns);
}

// ---------------------------------------------------------------------------
// Stamps and calendar fields

PyObject* int64_from_datetime64(PyObject* datetime64, int) {
    return cvrt::guard("int64_from_datetime64", [&]() -> PyObject* {
        Ref r = cvrt::call(cvrt::getattr(datetime64, "astype"), cvrt::numpy_attr("int64").get());
        result_test(r);
        return r.release();
    });
}

PyObject* datetime64_from_int64(PyObject* int64, int) {
    return cvrt::guard("datetime64_from_int64", [&]() -> PyObject* {
        View v(int64, kStamp, 1, true);
        Ref r = cvrt::call(cvrt::getattr(int64, "astype"), cvrt::py_str("datetime64[ns]").get());
        result_test(r);
        return r.release();
    });
}

Slice c_dtf_from_datetime64(PyObject* datetime64) {
    return cvrt::guard("c_dtf_from_datetime64", cvrt::empty_slice(), [&]() -> Slice {
        Ref astype = cvrt::getattr(datetime64, "astype");  // None fails here, as NumPy's casts would
        cvrt::type_test(datetime64, cvrt::numpy_types().ndarray);
        Ref native = Ref::borrow(datetime64);
        auto* x = reinterpret_cast<PyArrayObject*>(datetime64);
        // The casts go through the array's own `astype`, which a subclass may
        // override: what it returns is read only as an ndarray of the input's shape.
        auto cast = [&](PyObject* method, PyObject* to) {
            native = cvrt::call(method, to);
            cvrt::type_test(native, cvrt::numpy_types().ndarray);
            auto* y = reinterpret_cast<PyArrayObject*>(native.get());
            if (PyArray_NDIM(y) != PyArray_NDIM(x) ||
                !PyArray_CompareLists(PyArray_DIMS(y), PyArray_DIMS(x), PyArray_NDIM(x))) {
                cvrt::raise(PyExc_ValueError, "astype returned an array of another shape than the input's");
            }
            x = y;
        };
        char kind = PyArray_DESCR(x)->kind;
        if (kind == 'U' || kind == 'S' || kind == 'O') {
            // Date texts and date objects: NumPy parses them in the finest unit they need.
            cast(astype, cvrt::py_str("datetime64").get());
        }
        Ref dtype = cvrt::getattr(native, "dtype");
        // Plain numbers carry no unit: each field would read them in another one.
        if (PyArray_DESCR(x)->type_num != NPY_DATETIME) {
            PyErr_Format(PyExc_TypeError, "expected a datetime64 array, got dtype %R", dtype.get());
            cvrt::raise_here();
        }
        if (PyArray_NDIM(x) != 1) {
            PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1,
                         PyArray_NDIM(x));
            cvrt::raise_here();
        }
        if (!PyArray_ISNOTSWAPPED(x)) {
            Ref swapped(PyObject_CallMethod(dtype, "newbyteorder", "s", "="));
            cast(cvrt::getattr(native, "astype"), swapped.get());
            if (PyArray_DESCR(x)->type_num != NPY_DATETIME || !PyArray_ISNOTSWAPPED(x)) {
                Ref got = cvrt::getattr(native, "dtype");
                PyErr_Format(PyExc_TypeError, "astype to %R returned dtype %R", swapped.get(), got.get());
                cvrt::raise_here();
            }
            dtype = cvrt::getattr(native, "dtype");  // its unit is the one read below
        }
        DatetimeUnit unit = parse_unit(dtype);
        const Py_ssize_t n = PyArray_DIM(x, 0);
        View out = cvrt::zeros({n}, kDTF, cvrt::module_global(cvrt::this_module(), "DTF_dtype")).view;
        // Read after numpy.zeros (the module's global), which may run Python that
        // resizes the caller's array in place.
        if (PyArray_NDIM(x) != 1 || PyArray_DIM(x, 0) != n)
            cvrt::raise(PyExc_ValueError, "the datetime64 array changed size while its records were made");
        const Py_ssize_t stride = PyArray_STRIDE(x, 0);
        const char* src = PyArray_BYTES(x);
        for (Py_ssize_t i = 0; i < n; ++i) {
            DTF r;
            record_from_count(r, cvrt::load<int64_t>(src, stride, i), unit);
            out.at<DTF>(i) = r;
        }
        return out.take();
    });
}

Slice c_int64_from_dtf(Slice dtf) {
    return cvrt::guard("c_int64_from_dtf", cvrt::empty_slice(), [&]() -> Slice {
        Py_ssize_t n = dtf.shape[0];
        View out = cvrt::zeros({n}, kStamp, cvrt::numpy_attr("int64")).view;
        for (Py_ssize_t i = 0; i < n; ++i) out.at<int64_t>(i) = stamp_from_record(cvrt::load<DTF>(dtf, i));
        return out.take();
    });
}

// ---------------------------------------------------------------------------
// Calendar fields <-> two-part Julian dates, through ERFA

int c_jd12_from_dtf(Slice dtf, Slice jd12, PyObject* scale) {
    return cvrt::guard("c_jd12_from_dtf", -1, [&]() -> int {
        PyObject* erfa_name = erfa_scale(scale);
        require_jd12_columns(jd12);
        require_same_rows(dtf, jd12);
        Py_ssize_t n = jd12.shape[0], step = dtf.strides[0];
        if (n == 0) return 0;
        Ref year = array_over(dtf, NPY_UINT16, offsetof(DTF, year), n, step);
        Ref month = array_over(dtf, NPY_UINT8, offsetof(DTF, month), n, step);
        Ref day = array_over(dtf, NPY_UINT8, offsetof(DTF, day), n, step);
        Ref hour = array_over(dtf, NPY_UINT8, offsetof(DTF, hour), n, step);
        Ref minute = array_over(dtf, NPY_UINT8, offsetof(DTF, minute), n, step);
        Ref second = array_over(dtf, NPY_DOUBLE, offsetof(DTF, second), n, step);
        // ERFA writes both columns in place, every row; the status says which rows count.
        Ref jd1 = array_over(jd12, NPY_DOUBLE, 0, n, jd12.strides[0], true);
        Ref jd2 = array_over(jd12, NPY_DOUBLE, jd12.strides[1], n, jd12.strides[0], true);
        Ref targets(PyTuple_Pack(3, jd1.get(), jd2.get(), Py_None));
        Ref out = call_erfa(g_dtf2d, {erfa_name, year, month, day, hour, minute, second}, targets);
        View status = erfa_output(out, 2, kInt32, n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Warnings (dubious year, time past the end of the day) refuse the row too.
            if (status.load<int32_t>(i) != 0) {
                PyErr_Format(PyExc_ValueError, "error in iauDtf2d for entries: scale=%R, ...", scale);
                cvrt::raise_here();
            }
        }
        return 0;
    });
}

[[noreturn]] void raise_d2dtf(PyObject* scale, double jd1, double jd2) {
    Ref a = cvrt::py_float(jd1), b = cvrt::py_float(jd2);
    PyErr_Format(PyExc_ValueError, "error in iauD2dtf for entries: scale=%R, jd1=%R, jd2=%R", scale, a.get(), b.get());
    cvrt::raise_here();
}

int c_dtf_from_jd12(Slice jd12, Slice dtf, PyObject* scale) {
    return cvrt::guard("c_dtf_from_jd12", -1, [&]() -> int {
        PyObject* erfa_name = erfa_scale(scale);
        require_jd12_columns(jd12);
        require_same_rows(dtf, jd12);
        Py_ssize_t n = jd12.shape[0];
        // ERFA takes NaN for a date and answers with meaningless fields: the first
        // non-finite row, and all after it, never reach it.
        Py_ssize_t finite = 0;
        while (finite < n && std::isfinite(cvrt::load<double>(jd12, finite, 0)) &&
               std::isfinite(cvrt::load<double>(jd12, finite, 1)))
            ++finite;
        if (finite > 0) {
            Ref jd1 = array_over(jd12, NPY_DOUBLE, 0, finite, jd12.strides[0]);
            Ref jd2 = array_over(jd12, NPY_DOUBLE, jd12.strides[1], finite, jd12.strides[0]);
            Ref out = call_erfa(g_d2dtf, {erfa_name, g_ndp, jd1, jd2});
            View year = erfa_output(out, 0, kInt32, finite);
            View month = erfa_output(out, 1, kInt32, finite);
            View day = erfa_output(out, 2, kInt32, finite);
            View hmsf = erfa_output(out, 3, kHmsf, finite);
            View status = erfa_output(out, 4, kInt32, finite);
            for (Py_ssize_t i = 0; i < finite; ++i) {
                if (status.load<int32_t>(i) != 0)
                    raise_d2dtf(scale, cvrt::load<double>(jd12, i, 0), cvrt::load<double>(jd12, i, 1));
                const Hmsf t = hmsf.load<Hmsf>(i);
                DTF& r = cvrt::at<DTF>(dtf, i);
                r.year = static_cast<uint16_t>(static_cast<uint32_t>(year.load<int32_t>(i)));
                r.month = static_cast<uint8_t>(month.load<int32_t>(i));
                r.day = static_cast<uint8_t>(day.load<int32_t>(i));
                r.hour = static_cast<uint8_t>(t.h);
                r.minute = static_cast<uint8_t>(t.m);
                r.second = static_cast<double>(t.s) + static_cast<double>(t.f) * 1e-9;
            }
        }
        if (finite < n) raise_d2dtf(scale, cvrt::load<double>(jd12, finite, 0), cvrt::load<double>(jd12, finite, 1));
        return 0;
    });
}

// ---------------------------------------------------------------------------
// JD, MJD and epoch years

constexpr double kMjd0 = 2400000.5;  // JD of MJD 0

PyObject* jd_from_jd12(PyObject* jd12, int) {
    return cvrt::guard("jd_from_jd12", [&]() -> PyObject* {
        View v(jd12, kJd, 2, true);
        Ref r = cvrt::call_kw(cvrt::getattr(jd12, "sum"), {}, {{"axis", g_one}});
        result_test(r);
        return r.release();
    });
}

PyObject* jd12_from_jd(PyObject* jd, int) {
    return cvrt::guard("jd12_from_jd", [&]() -> PyObject* {
        refuse_none(jd, "jd");
        View v(jd, kJd, 1, true);
        Ref hstack = cvrt::numpy_attr("hstack");
        Ref shape(Py_BuildValue("(nO)", v.shape(0), g_one));
        Ref first = cvrt::call_kw(cvrt::numpy_attr("full"), {},
                                  {{"shape", shape},
                                   {"fill_value", cvrt::py_float(kMjd0).get()},
                                   {"dtype", cvrt::numpy_attr("double").get()}});
        Ref diff(PyNumber_Subtract(jd, cvrt::py_float(kMjd0)));
        Ref second(
            PyObject_CallMethod(diff, "reshape", "OO", PyTuple_GET_ITEM(g_column, 0), PyTuple_GET_ITEM(g_column, 1)));
        Ref pair(PyList_New(2));
        PyList_SET_ITEM(pair.get(), 0, first.release());
        PyList_SET_ITEM(pair.get(), 1, second.release());
        Ref r = cvrt::call(hstack, pair.get());
        result_test(r);
        return r.release();
    });
}

// One NumPy operation with the array on the left and 2400000.5 on the right.
template <PyObject* (*Op)(PyObject*, PyObject*)>
PyObject* shift_by_mjd0(const char* qualname, PyObject* dates) {
    return cvrt::guard(qualname, [&]() -> PyObject* {
        View v(dates, kJd, 1, true);
        Ref r(Op(dates, cvrt::py_float(kMjd0)));
        result_test(r);
        return r.release();
    });
}

PyObject* mjd_from_jd(PyObject* jd, int) { return shift_by_mjd0<PyNumber_Subtract>("mjd_from_jd", jd); }
PyObject* jd_from_mjd(PyObject* mjd, int) { return shift_by_mjd0<PyNumber_Add>("jd_from_mjd", mjd); }

// The SOFA order of operations, one rounding per step (no contraction).
double epb(double jd1, double jd2) { return ((jd2 + 36524.68648) + (jd1 - 2451545.0)) / 365.242198781 + 1900.0; }
double epb2mjd(double epb) { return (epb - 1900.0) * 365.242198781 + 15019.81352; }
double epj(double jd1, double jd2) { return ((jd1 - 2451545.0) + jd2) / 365.25 + 2000.0; }
double epj2mjd(double epj) { return (epj - 2000.0) * 365.25 + 51544.5; }

template <double (*F)(double, double)>
PyObject* epoch_from_jd12(const char* qualname, PyObject* jd12) {
    return cvrt::guard(qualname, [&]() -> PyObject* {
        refuse_none(jd12, "jd12");
        View in(jd12, kJd, 2, true);
        require_jd12_columns(in.slice());
        Py_ssize_t n = in.shape(0);
        cvrt::NewArray r = cvrt::zeros({n}, kEpoch);
        for (Py_ssize_t i = 0; i < n; ++i) r.view.at<double>(i) = F(in.load<double>(i, 0), in.load<double>(i, 1));
        result_test(r.array);
        return r.array.release();
    });
}

template <double (*F)(double)>
PyObject* jd12_from_epoch(const char* qualname, const char* param, PyObject* epoch) {
    return cvrt::guard(qualname, [&]() -> PyObject* {
        refuse_none(epoch, param);
        View in(epoch, kEpoch, 1, true);
        Py_ssize_t n = in.shape(0);
        cvrt::NewArray r = cvrt::zeros({n, 2}, kJd);
        for (Py_ssize_t i = 0; i < n; ++i) {
            r.view.at<double>(i, 0) = kMjd0;
            r.view.at<double>(i, 1) = F(in.load<double>(i));
        }
        result_test(r.array);
        return r.array.release();
    });
}

PyObject* byear_from_jd12(PyObject* jd12, int) { return epoch_from_jd12<epb>("byear_from_jd12", jd12); }
PyObject* jyear_from_jd12(PyObject* jd12, int) { return epoch_from_jd12<epj>("jyear_from_jd12", jd12); }
PyObject* jd12_from_byear(PyObject* byear, int) { return jd12_from_epoch<epb2mjd>("jd12_from_byear", "byear", byear); }
PyObject* jd12_from_jyear(PyObject* jyear, int) { return jd12_from_epoch<epj2mjd>("jd12_from_jyear", "jyear", jyear); }

// ---------------------------------------------------------------------------
// Python-visible functions

// The ten array conversions: one argument, an ndarray or None, viewed as the C
// entry views it (as `T` in `Ndim` dimensions; with Ndim 0, not at all) so that
// layout errors arise before the entry is called.
template <const cvrt::Def& D, PyObject* (*Entry)(PyObject*, int), const cvrt::TypeDesc* T, int Ndim>
Ref py_array_conversion(cvrt::Args& a) {
    cvrt::arg_type_test(a[0], cvrt::numpy_types().ndarray, true, cvrt::shape_of<D>.names[0], false);
    View v = Ndim ? View(a[0], *T, Ndim, true) : View();
    return Ref(Entry(a[0], 1));
}

template <const cvrt::Def& D, PyObject* (*Entry)(PyObject*, int), const cvrt::TypeDesc* T = nullptr, int Ndim = 0>
void def_conversion(PyObject* m) {
    cvrt::def_function<D, py_array_conversion<D, Entry, T, Ndim>>(m);
}

// Their lines show C types, and the functions no annotations.
constexpr auto kNoAnnotations = cvrt::Annotate::Nothing;
constexpr cvrt::Def kInt64FromDatetime64{.sig = "int64_from_datetime64(ndarray datetime64) -> ndarray",
                                         .doc = docs::kInt64FromDatetime64,
                                         .annotate = kNoAnnotations};
constexpr cvrt::Def kDatetime64FromInt64{.sig = "datetime64_from_int64(ndarray int64) -> ndarray",
                                         .doc = docs::kDatetime64FromInt64,
                                         .annotate = kNoAnnotations};
constexpr cvrt::Def kJdFromJd12{
    .sig = "jd_from_jd12(ndarray jd12) -> ndarray", .doc = docs::kJdFromJd12, .annotate = kNoAnnotations};
constexpr cvrt::Def kJd12FromJd{
    .sig = "jd12_from_jd(ndarray jd) -> ndarray", .doc = docs::kJd12FromJd, .annotate = kNoAnnotations};
constexpr cvrt::Def kMjdFromJd{
    .sig = "mjd_from_jd(ndarray jd) -> ndarray", .doc = docs::kMjdFromJd, .annotate = kNoAnnotations};
constexpr cvrt::Def kJdFromMjd{
    .sig = "jd_from_mjd(ndarray mjd) -> ndarray", .doc = docs::kJdFromMjd, .annotate = kNoAnnotations};
constexpr cvrt::Def kByearFromJd12{
    .sig = "byear_from_jd12(ndarray jd12) -> ndarray", .doc = docs::kByearFromJd12, .annotate = kNoAnnotations};
constexpr cvrt::Def kJd12FromByear{
    .sig = "jd12_from_byear(ndarray byear) -> ndarray", .doc = docs::kJd12FromByear, .annotate = kNoAnnotations};
constexpr cvrt::Def kJyearFromJd12{
    .sig = "jyear_from_jd12(ndarray jd12) -> ndarray", .doc = docs::kJyearFromJd12, .annotate = kNoAnnotations};
constexpr cvrt::Def kJd12FromJyear{
    .sig = "jd12_from_jyear(ndarray jyear) -> ndarray", .doc = docs::kJd12FromJyear, .annotate = kNoAnnotations};

constexpr cvrt::Def kDtfFromDatetime64{.sig = "dtf_from_datetime64(datetime64: ndarray[npy_datetime]) -> ndarray[DTF]",
                                       .doc = docs::kDtfFromDatetime64};

Ref py_dtf_from_datetime64(cvrt::Args& a) {
    cvrt::type_test(a[0], cvrt::numpy_types().ndarray);
    View records = cvrt::chk(View(c_dtf_from_datetime64(a[0])));
    return cvrt::asarray(records);
}

constexpr cvrt::Def kInt64FromDtf{.sig = "int64_from_dtf(dtf: ndarray[DTF]) -> ndarray[int64_t]",
                                  .doc = docs::kInt64FromDtf};

Ref py_int64_from_dtf(cvrt::Args& a) {
    View dtf(a[0], kDTF, 1);
    View stamps = cvrt::chk(View(c_int64_from_dtf(dtf.slice())));
    return cvrt::asarray(stamps);
}

// The (array, scale) arguments of the two scaled conversions, tested in order:
// scale type, then the array's row count (the first element of its shape).
Py_ssize_t scaled_rows(cvrt::Args& a, const char* param) {
    cvrt::arg_type_test(a[1], &PyUnicode_Type, false, "scale", true);
    refuse_none(a[0], param);
    return leading_dim(a[0]);
}

constexpr cvrt::Def kJd12FromDtf{.sig = "jd12_from_dtf(dtf: ndarray[DTF], str scale: str) -> ndarray[jd_t]",
                                 .doc = docs::kJd12FromDtf};

Ref py_jd12_from_dtf(cvrt::Args& a) {
    Py_ssize_t n = scaled_rows(a, "dtf");
    View jd12 = cvrt::zeros({n, 2}, kJd).view;
    View dtf(a[0], kDTF, 1);
    if (c_jd12_from_dtf(dtf.slice(), jd12.slice(), a[1]) < 0) cvrt::raise_here();
    return cvrt::asarray(jd12);
}

constexpr cvrt::Def kDtfFromJd12{.sig = "dtf_from_jd12(jd12: ndarray[jd_t], str scale: str) -> ndarray[DTF]",
                                 .doc = docs::kDtfFromJd12};

Ref py_dtf_from_jd12(cvrt::Args& a) {
    Py_ssize_t n = scaled_rows(a, "jd12");
    View dtf = cvrt::zeros({n}, kDTF, cvrt::module_global(cvrt::this_module(), "DTF_dtype")).view;
    View jd12(a[0], kJd, 2);
    if (c_dtf_from_jd12(jd12.slice(), dtf.slice(), a[1]) < 0) cvrt::raise_here();
    return cvrt::asarray(dtf);
}

// ---------------------------------------------------------------------------
// Start-up

void constants(PyObject*) {
    g_one = cvrt::py_int(1).release();
    g_column = Ref(Py_BuildValue("(ii)", -1, 1)).release();
    g_ndp = cvrt::py_int(9).release();
    g_scale_utc = Ref(PyBytes_FromString("UTC")).release();
    g_scale_other = Ref(PyBytes_FromString("TT")).release();
}

void publish(PyObject* m) {
    namespace f = corvanthium::format;
    using cvrt::publish_function;
    publish_function(m, "byear_from_jd12", &byear_from_jd12, f::kArrayConversionSig);
    publish_function(m, "datetime64_from_int64", &datetime64_from_int64, f::kArrayConversionSig);
    publish_function(m, "int64_from_datetime64", &int64_from_datetime64, f::kArrayConversionSig);
    publish_function(m, "jd12_from_byear", &jd12_from_byear, f::kArrayConversionSig);
    publish_function(m, "jd12_from_jd", &jd12_from_jd, f::kArrayConversionSig);
    publish_function(m, "jd12_from_jyear", &jd12_from_jyear, f::kArrayConversionSig);
    publish_function(m, "jd_from_jd12", &jd_from_jd12, f::kArrayConversionSig);
    publish_function(m, "jd_from_mjd", &jd_from_mjd, f::kArrayConversionSig);
    publish_function(m, "jyear_from_jd12", &jyear_from_jd12, f::kArrayConversionSig);
    publish_function(m, "mjd_from_jd", &mjd_from_jd, f::kArrayConversionSig);
    publish_function(m, "c_dtf_from_datetime64", &c_dtf_from_datetime64, f::kDtfFromDatetime64Sig);
    publish_function(m, "c_int64_from_dtf", &c_int64_from_dtf, f::kInt64FromDtfSig);
    publish_function(m, "c_dtf_from_jd12", &c_dtf_from_jd12, f::kScaledKernelSig);
    publish_function(m, "c_jd12_from_dtf", &c_jd12_from_dtf, f::kScaledKernelSig);
}

// NumPy's classes, and ERFA's calendar routines (the C functions this module calls).
void bind(PyObject*) {
    cvrt::import_numpy_types();
    Ref ufuncs = cvrt::import("erfa.ufunc");
    g_dtf2d = cvrt::getattr(ufuncs, "dtf2d").release();
    g_d2dtf = cvrt::getattr(ufuncs, "d2dtf").release();
}

void body(PyObject* m) {
    cvrt::add_view_unpickler(m);
    cvrt::import_globals(m, "numpy");
    cvrt::import_globals(m, "corvanthium.datamodel", {"DTF_dtype"});
    def_conversion<kInt64FromDatetime64, int64_from_datetime64>(m);
    def_conversion<kDatetime64FromInt64, datetime64_from_int64, &kStamp, 1>(m);
    cvrt::def_function<kDtfFromDatetime64, py_dtf_from_datetime64>(m);
    cvrt::def_function<kInt64FromDtf, py_int64_from_dtf>(m);
    cvrt::def_function<kJd12FromDtf, py_jd12_from_dtf>(m);
    cvrt::def_function<kDtfFromJd12, py_dtf_from_jd12>(m);
    def_conversion<kJdFromJd12, jd_from_jd12, &kJd, 2>(m);
    def_conversion<kJd12FromJd, jd12_from_jd, &kJd, 1>(m);
    def_conversion<kMjdFromJd, mjd_from_jd, &kJd, 1>(m);
    def_conversion<kJdFromMjd, jd_from_mjd, &kJd, 1>(m);
    def_conversion<kByearFromJd12, byear_from_jd12, &kJd, 2>(m);
    def_conversion<kJd12FromByear, jd12_from_byear, &kEpoch, 1>(m);
    def_conversion<kJyearFromJd12, jyear_from_jd12, &kJd, 2>(m);
    def_conversion<kJd12FromJyear, jd12_from_jyear, &kEpoch, 1>(m);
}

const cvrt::ModuleSpec kSpec{
    .path = corvanthium::format::kModule,
    .doc =
        "Conversions of arrays of epochs among datetime64, int64 nanoseconds, calendar fields, two-part Julian "
        "dates in a time scale, JD, MJD and Julian / Besselian epoch years.",
    .constants = constants,
    .publish = publish,
    .bind = bind,
    .body = body,
};

}  // namespace

CVRT_MODULE(format, kSpec)
