// Ephemeris files: the reader of SP ephemeris text files (the Special
// Perturbations format that Space-Track distributes) and the `load` / `save`
// pair, which has no file format yet.
#include "corvanthium/state/ephemeris_module.hpp"
#include "corvanthium/time/calendar.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace corvanthium::ephemeris::impl {
namespace {

// Byte length of the blank that starts at line[i] (0 when none): every code
// point str.split() splits at, read from the UTF-8 text.
size_t blank_at(std::string_view line, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(line[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) ? 1 : 0;
    if (c == 0xc2 && i + 1 < line.size()) return (b(i + 1) == 0x85 || b(i + 1) == 0xa0) ? 2 : 0;
    if ((c == 0xe1 || c == 0xe2 || c == 0xe3) && i + 2 < line.size()) {
        const unsigned cp = (c & 0x0fu) << 12 | (b(i + 1) & 0x3fu) << 6 | (b(i + 2) & 0x3fu);
        const bool blank = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
                           cp == 0x202f || cp == 0x205f || cp == 0x3000;
        return blank ? 3 : 0;
    }
    return 0;
}

// Tokens of one line split as str.split() splits it, into `tokens` (reused
// between lines).
void split(std::string_view line, std::vector<std::string_view>& tokens) {
    tokens.clear();
    size_t i = 0, n = line.size();
    while (i < n) {
        for (size_t w; i < n && (w = blank_at(line, i)) > 0;) i += w;
        size_t start = i;
        while (i < n && blank_at(line, i) == 0) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
}

// A token as float() reads it: the fast locale-independent parser, and for
// anything it does not take whole, float() itself (which also raises its own
// ValueError for text that is no number).
double number(std::string_view token) {
    char buffer[64];
    if (token.size() < sizeof buffer) {
        std::memcpy(buffer, token.data(), token.size());
        buffer[token.size()] = '\0';
        char* end = nullptr;
        double d = PyOS_string_to_double(buffer, &end, nullptr);
        if (!PyErr_Occurred() && end == buffer + token.size()) return d;
        PyErr_Clear();
    }
    Ref s(PyUnicode_FromStringAndSize(token.data(), static_cast<Py_ssize_t>(token.size())));
    Ref f(PyFloat_FromString(s));
    return PyFloat_AS_DOUBLE(f.get());
}

// The lines of a text as iterating the file gives them (newlines are already
// translated to "\n" by the text reader; a last line may lack its newline).
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}

    Py_ssize_t count() const {
        Py_ssize_t n = static_cast<Py_ssize_t>(std::count(text_.begin(), text_.end(), '\n'));
        return (!text_.empty() && text_.back() != '\n') ? n + 1 : n;
    }

    std::string_view next() {
        size_t end = text_.find('\n', pos_);
        end = end == std::string_view::npos ? text_.size() : end + 1;
        std::string_view line = text_.substr(pos_, end - pos_);
        pos_ = end;
        return line;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// The instant [ns since 1970] of an epoch text YYDDDHHMMSS.f (one to six
// fraction digits) in the years 2000-2099, when it has exactly that plain form
// with fields in range; false otherwise, and pandas then reads the texts.
bool epoch_ns(std::string_view text, int64_t& ns) {
    if (text.size() < 13 || text.size() > 18 || text[11] != '.') return false;
    int64_t digits[11];
    for (int i = 0; i < 11; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        digits[i] = text[i] - '0';
    }
    int64_t fraction = 0, scale = 1000000000;
    for (size_t i = 12; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        scale /= 10;
        fraction += (text[i] - '0') * scale;
    }
    const int64_t year = 2000 + digits[0] * 10 + digits[1];
    const int64_t day = digits[2] * 100 + digits[3] * 10 + digits[4];
    const int64_t hour = digits[5] * 10 + digits[6], minute = digits[7] * 10 + digits[8];
    const int64_t second = digits[9] * 10 + digits[10];
    const int64_t year_days = calendar::is_leap(year) ? 366 : 365;
    if (day < 1 || day > year_days || hour > 23 || minute > 59 || second > 59) return false;
    const int64_t days = calendar::days_from_civil(year, 1, 1) + day - 1;
    ns = (((days * 24 + hour) * 60 + minute) * 60 + second) * 1000000000 + fraction;
    return true;
}

// A record line keeps its tokens but the last four, of which at least four
// (token 0 and three numbers) must remain.
void record_tokens(std::string_view line, std::vector<std::string_view>& tokens, PyObject* path, Py_ssize_t number) {
    split(line, tokens);
    if (tokens.size() < 8) {
        PyErr_Format(PyExc_ValueError,
                     "SP ephemeris file '%S', line %zd: a record line needs at least 8 columns, got %zd", path, number,
                     static_cast<Py_ssize_t>(tokens.size()));
        cvrt::raise_here();
    }
    tokens.resize(tokens.size() - 4);
}

// Reads the records of the open file into r, v [m, m/s] and the epochs. The
// text is read once: its lines are counted, then the records parsed from it.
Ref read_records(PyObject* file, PyObject* path) {
    Ref text = cvrt::call_method(file, "read");
    if (!PyUnicode_Check(text.get())) cvrt::raise(PyExc_TypeError, "the file did not read as text");
    Py_ssize_t size = 0;
    const char* utf8 = cvrt::chk(PyUnicode_AsUTF8AndSize(text, &size));
    Lines lines(std::string_view(utf8, static_cast<size_t>(size)));
    // Lines of the whole file, header and trailer included.
    const Py_ssize_t n = lines.count() / 2 - 1;
    Ref shape(Py_BuildValue("(nn)", n, (Py_ssize_t)3));
    Ref dtype = numpy_attr("double");
    Ref zeros = numpy_attr("zeros");
    Ref r_array = cvrt::call_kw(zeros, {}, {{"shape", shape}, {"dtype", dtype}});
    Ref v_array = cvrt::call_kw(zeros, {}, {{"shape", shape}, {"dtype", dtype}});
    View r(r_array, cvrt::kDouble, 2), v(v_array, cvrt::kDouble, 2);
    if (r.shape(0) != n || v.shape(0) != n || r.shape(1) != 3 || v.shape(1) != 3)
        cvrt::raise(PyExc_ValueError, "numpy.zeros gave another shape than asked");

    lines.next();  // header
    // Each epoch as text (for pandas) and, while all are of the plain form, as
    // nanoseconds; each list is made once complete (pandas runs Python while it lives).
    std::vector<Ref> epochs, instants;
    bool fast = true;
    std::vector<std::string_view> p, q;
    std::string stamp;
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_ssize_t at = 2 * k + 2;
        record_tokens(lines.next(), p, path, at);
        record_tokens(lines.next(), q, path, at + 1);
        stamp.assign("20");
        stamp.append(q[0]);
        int64_t ns = 0;
        if (fast && epoch_ns(q[0], ns)) {
            instants.push_back(Ref(PyLong_FromLongLong(ns)));
        } else {
            fast = false;
        }
        epochs.push_back(Ref(PyUnicode_FromStringAndSize(stamp.data(), static_cast<Py_ssize_t>(stamp.size()))));
        for (int j = 0; j < 3; ++j) {
            r.at<double>(k, j) = number(p[static_cast<size_t>(j) + 1]) * 1000.0;
            v.at<double>(k, j) = number(q[static_cast<size_t>(j) + 1]) * 1000.0;
        }
    }
    // Epochs of the plain form are read here; any other text goes, with all
    // the others, to pandas, which reads (or refuses) it with the same format.
    Ref stamps;
    if (fast) {
        Ref ints = cvrt::call(numpy_attr("array"), cvrt::list_of(instants).get());
        Ref kind = cvrt::py_str("datetime64[ns]");
        stamps = cvrt::call_method(ints, "astype", kind.get());
    } else {
        Ref to_datetime = cvrt::getattr(cvrt::module_global(cvrt::this_module(), "pandas"), "to_datetime");
        Ref format = cvrt::py_str("%Y%j%H%M%S.%f");
        stamps = cvrt::call_kw(to_datetime, {cvrt::list_of(epochs).get()}, {{"format", format}});
    }
    Ref epoch = make_time(stamps);
    PyObject* teme = reinterpret_cast<PyObject*>(*g_bound.teme_var);
    PyObject* argv[] = {epoch, r_array, v_array, teme};
    Ref kw(PyTuple_Pack(1, g_names.frame));
    return Ref(PyObject_Vectorcall(reinterpret_cast<PyObject*>(g_classes.state_vector), argv, 3, kw));
}

constexpr cvrt::Def kRead{
    .sig = "read_sp_ephemeris_file(filepath: Path | str) -> StateVectorEphemeris",
    .doc = R"(Read a Space-Track SP ephemeris file and convert it to a :class:`StateVectorEphemeris`.

The first line is a header; then each record is a position line (token 0 ignored,
x, y, z [km]) and a velocity line (epoch YYDDDHHMMSS.fff of the years 2000-2099,
vx, vy, vz [km/s]); the last four tokens of each line are not read. The number of
records is (lines // 2) - 1, lines counting the whole file. The result is in TEME,
in m and m/s, without masses.

Raises
------
FileNotFoundError
    If the path names no regular file.
ValueError
    If the file structure is inconsistent with the expected SP ephemeris format
    (a record line of fewer than eight columns, a token that is no number, an
    epoch that does not parse).)"};

Ref read_sp_ephemeris_file(cvrt::Args& a) {
    Ref path = cvrt::call(cvrt::module_global(cvrt::this_module(), "Path").get(), a[0]);
    Ref is_file = cvrt::call_method(path, "is_file");
    if (!cvrt::truth(is_file)) {
        PyErr_Format(PyExc_FileNotFoundError, "File '%S' not found.", path.get());
        cvrt::raise_here();
    }
    Ref file = cvrt::call_method(path, "open");
    Ref result;
    try {
        result = read_records(file, path);
    } catch (cvrt::Error&) {
        // Closed on every path, keeping the error of the read.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* closed = PyObject_CallMethod(file, "close", nullptr);
        Py_XDECREF(closed);
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        throw;
    }
    cvrt::call_method(file, "close");
    return result;
}

constexpr cvrt::Def kLoad{.sig = "load(path: Path | str) -> Ephemeris",
                          .doc = "Not available yet: raises NotImplementedError."};

Ref load(cvrt::Args&) {
    PyErr_SetNone(PyExc_NotImplementedError);
    cvrt::raise_here();
}

constexpr cvrt::Def kSave{.sig = "save(Ephemeris ephmeris: Ephemeris, path: Path | str) -> None",
                          .doc = "Not available yet: tests its argument, then raises NotImplementedError."};

Ref save(cvrt::Args& a) {
    cvrt::arg_type_test(a[0], g_classes.ephemeris, false, "ephmeris", false);
    PyErr_SetNone(PyExc_NotImplementedError);
    cvrt::raise_here();
}

}  // namespace

void body_files(PyObject* m) {
    cvrt::def_function<kLoad, load>(m);
    cvrt::def_function<kSave, save>(m);
    cvrt::def_function<kRead, read_sp_ephemeris_file>(m);
}

}  // namespace corvanthium::ephemeris::impl
