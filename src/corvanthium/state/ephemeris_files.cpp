// Ephemeris files: the reader of SP ephemeris text files (the Special
// Perturbations format that Space-Track distributes) and the `load` / `save`
// pair, which has no file format yet.
#include "corvanthium/state/ephemeris_module.hpp"

#include <string_view>
#include <vector>

namespace corvanthium::ephemeris::impl {
namespace {

// Whitespace-separated tokens of one line.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> tokens;
    size_t i = 0, n = line.size();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < n) {
        while (i < n && space(line[i])) ++i;
        size_t start = i;
        while (i < n && !space(line[i])) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

// A token as float() reads it: the fast locale-independent parser, and for
// anything it does not take whole, float() itself (which also raises its own
// ValueError for text that is no number).
double number(std::string_view token) {
    std::string text(token);
    char* end = nullptr;
    double d = PyOS_string_to_double(text.c_str(), &end, nullptr);
    if (!PyErr_Occurred() && end == text.c_str() + text.size()) return d;
    PyErr_Clear();
    Ref s(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    Ref f(PyFloat_FromString(s));
    return PyFloat_AS_DOUBLE(f.get());
}

// The next line of the open file, as UTF-8.
std::string_view next_line(PyObject* file, Ref& holder, PyObject* path, Py_ssize_t number) {
    PyObject* line = PyIter_Next(file);
    if (!line) {
        cvrt::chk_pending();
        PyErr_Format(PyExc_ValueError, "SP ephemeris file '%S' ends before line %zd", path, number);
        cvrt::raise_here();
    }
    holder = Ref(line);
    Py_ssize_t size = 0;
    const char* text = cvrt::chk(PyUnicode_AsUTF8AndSize(line, &size));
    return {text, static_cast<size_t>(size)};
}

// A record line keeps its tokens but the last four, of which at least four
// (token 0 and three numbers) must remain.
std::vector<std::string_view> record_tokens(std::string_view line, PyObject* path, Py_ssize_t number) {
    std::vector<std::string_view> tokens = split(line);
    if (tokens.size() < 8) {
        PyErr_Format(PyExc_ValueError,
                     "SP ephemeris file '%S', line %zd: a record line needs at least 8 columns, got %zd", path,
                     number, static_cast<Py_ssize_t>(tokens.size()));
        cvrt::raise_here();
    }
    tokens.resize(tokens.size() - 4);
    return tokens;
}

// Reads the records of the open file into r, v [m, m/s] and the epoch texts.
Ref read_records(PyObject* file, PyObject* path) {
    // Lines of the whole file, header and trailer included.
    Py_ssize_t lines = 0;
    Ref it(PyObject_GetIter(file));
    while (PyObject* line = PyIter_Next(it)) {
        Py_DECREF(line);
        ++lines;
    }
    cvrt::chk_pending();
    const Py_ssize_t n = lines / 2 - 1;
    Ref shape(Py_BuildValue("(nn)", n, (Py_ssize_t)3));
    Ref dtype = numpy_attr("double");
    Ref zeros = numpy_attr("zeros");
    Ref r_array = cvrt::call_kw(zeros, {}, {{"shape", shape}, {"dtype", dtype}});
    Ref v_array = cvrt::call_kw(zeros, {}, {{"shape", shape}, {"dtype", dtype}});
    View r(r_array, cvrt::kDouble, 2), v(v_array, cvrt::kDouble, 2);
    if (r.shape(0) != n || v.shape(0) != n || r.shape(1) != 3 || v.shape(1) != 3)
        cvrt::raise(PyExc_ValueError, "numpy.zeros gave another shape than asked");

    Ref zero = cvrt::py_int(0);
    cvrt::call_method(file, "seek", zero.get());
    Ref holder;
    next_line(it, holder, path, 1);  // header
    Ref epochs(PyList_New(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_ssize_t at = 2 * k + 2;
        std::vector<std::string_view> p = record_tokens(next_line(it, holder, path, at), path, at);
        Ref p_line = holder;  // keeps the position tokens' text alive
        std::vector<std::string_view> q = record_tokens(next_line(it, holder, path, at + 1), path, at + 1);
        std::string stamp = "20";
        stamp.append(q[0]);
        PyList_SET_ITEM(epochs.get(), k, cvrt::py_str(stamp.c_str()).release());
        for (int j = 0; j < 3; ++j) {
            r.at<double>(k, j) = number(p[static_cast<size_t>(j) + 1]) * 1000.0;
            v.at<double>(k, j) = number(q[static_cast<size_t>(j) + 1]) * 1000.0;
        }
    }
    Ref to_datetime = cvrt::getattr(cvrt::module_global(cvrt::this_module(), "pandas"), "to_datetime");
    Ref format = cvrt::py_str("%Y%j%H%M%S.%f");
    Ref stamps = cvrt::call_kw(to_datetime, {epochs.get()}, {{"format", format}});
    Ref epoch = make_time(stamps);
    PyObject* teme = reinterpret_cast<PyObject*>(*g_bound.teme_var);
    PyObject* argv[] = {epoch, r_array, v_array, teme};
    Ref kw(PyTuple_Pack(1, g_names.frame));
    return Ref(PyObject_Vectorcall(reinterpret_cast<PyObject*>(g_classes.state_vector), argv, 3, kw));
}

constexpr cvrt::ArgSpec kRead{.funcname = "read_sp_ephemeris_file", .params = {"filepath"}};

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

constexpr cvrt::ArgSpec kLoad{.funcname = "load", .params = {"path"}};

Ref load(cvrt::Args&) {
    PyErr_SetNone(PyExc_NotImplementedError);
    cvrt::raise_here();
}

constexpr cvrt::ArgSpec kSave{.funcname = "save", .params = {"ephmeris", "path"}};

Ref save(cvrt::Args& a) {
    cvrt::arg_type_test(a[0], g_classes.ephemeris, false, "ephmeris", false);
    PyErr_SetNone(PyExc_NotImplementedError);
    cvrt::raise_here();
}

}  // namespace

void body_files(PyObject* m) {
    cvrt::def_function(m, {.name = "load", .impl = cvrt::wrap<kLoad, load>,
                           .doc = "load(path: Path | str) -> Ephemeris\n\nNot available yet: raises "
                                  "NotImplementedError.",
                           .annotations = {{"path", "Path | str"}, {"return", "Ephemeris"}}});
    cvrt::def_function(m, {.name = "save", .impl = cvrt::wrap<kSave, save>,
                           .doc = "save(Ephemeris ephmeris: Ephemeris, path: Path | str) -> None\n\nNot available "
                                  "yet: tests its argument, then raises NotImplementedError.",
                           .annotations = {{"ephmeris", "Ephemeris"}, {"path", "Path | str"}, {"return", "None"}}});
    cvrt::def_function(
        m, {.name = "read_sp_ephemeris_file", .impl = cvrt::wrap<kRead, read_sp_ephemeris_file>,
            .doc = "read_sp_ephemeris_file(filepath: Path | str) -> StateVectorEphemeris\n\n"
                   "Read a Space-Track SP ephemeris file and convert it to a :class:`StateVectorEphemeris`.\n\n"
                   "The first line is a header; then each record is a position line (token 0 ignored,\n"
                   "x, y, z [km]) and a velocity line (epoch YYDDDHHMMSS.fff of the years 2000-2099,\n"
                   "vx, vy, vz [km/s]); the last four tokens of each line are not read. The number of\n"
                   "records is (lines // 2) - 1, lines counting the whole file. The result is in TEME,\n"
                   "in m and m/s, without masses.\n\n"
                   "Raises\n------\nFileNotFoundError\n    If the path names no regular file.\n"
                   "ValueError\n    If the file structure is inconsistent with the expected SP ephemeris "
                   "format\n    (a record line of fewer than eight columns, a token that is no number, an\n"
                   "    epoch that does not parse).",
            .annotations = {{"filepath", "Path | str"}, {"return", "StateVectorEphemeris"}}});
}

}  // namespace corvanthium::ephemeris::impl
