// corvanthium.mathtools.matrix.matrix: the matrix exponential as a truncated
// Taylor series (no scaling and squaring): accurate only for small norms.
#include <cmath>

#define CVRT_NUMPY_C_API
#include "cvrt/cvrt.hpp"
#include "cvrt/numpy.hpp"

namespace {

using cvrt::Ref;
using cvrt::View;

// A new rows x cols float64 matrix of zeros, as a writable view.
View zeros(Py_ssize_t rows, Py_ssize_t cols, std::source_location loc = std::source_location::current()) {
    return cvrt::zeros({rows, cols}, cvrt::kDouble, nullptr, loc).view;
}

// Largest absolute element; NaN never counts.
double max_abs(const View& a) {
    double m = 0.0;
    for (Py_ssize_t i = 0; i < a.shape(0); ++i)
        for (Py_ssize_t j = 0; j < a.shape(1); ++j) {
            double v = std::fabs(a.load<double>(i, j));
            if (v > m) m = v;
        }
    return m;
}

bool has_nan(const View& a) {
    for (Py_ssize_t i = 0; i < a.shape(0); ++i)
        for (Py_ssize_t j = 0; j < a.shape(1); ++j)
            if (std::isnan(a.load<double>(i, j))) return true;
    return false;
}

// The internal operations signal failure with an empty view and the exception set.
View scalar_mul(double x, const View& a) {
    return cvrt::guard("scalar_mul", View(), [&] {
        View r = zeros(a.shape(0), a.shape(1));
        for (Py_ssize_t i = 0; i < a.shape(0); ++i)
            for (Py_ssize_t j = 0; j < a.shape(1); ++j) r.at<double>(i, j) = x * a.load<double>(i, j);
        return r;
    });
}

View matrix_add(const View& a, const View& b) {
    return cvrt::guard("matrix_add", View(), [&] {
        View r = zeros(a.shape(0), a.shape(1));
        for (Py_ssize_t i = 0; i < a.shape(0); ++i)
            for (Py_ssize_t j = 0; j < a.shape(1); ++j)
                r.at<double>(i, j) = a.load<double>(i, j) + b.load<double>(i, j);
        return r;
    });
}

View matrix_mul(const View& a, const View& b) {
    return cvrt::guard("matrix_mul", View(), [&] {
        View r = zeros(a.shape(0), b.shape(1));
        for (Py_ssize_t i = 0; i < a.shape(0); ++i)
            for (Py_ssize_t j = 0; j < b.shape(1); ++j) {
                double& acc = r.at<double>(i, j);
                for (Py_ssize_t k = 0; k < a.shape(1); ++k) acc = acc + a.load<double>(i, k) * b.load<double>(k, j);
            }
        return r;
    });
}

// The series I + A + A^2/2! + ..., each term formed from the previous one; it ends
// when the new term is below 1e-10 of the partial sum (largest elements) or after
// twenty added terms. A term holding NaN never ends it early, so NaN input cannot
// pass for a converged identity.
View c_exp(const View& a) {
    return cvrt::guard("c_exp", View(), [&] {
        Py_ssize_t n = a.shape(0);
        View res = cvrt::eye(n).view;
        View term = cvrt::eye(n).view;
        for (long long i = 1;; ++i) {
            View scaled = cvrt::chk(scalar_mul(1.0 / static_cast<double>(i), a));
            term = cvrt::chk(matrix_mul(term, scaled));
            double ratio = max_abs(term) / max_abs(res);
            if ((ratio < 1e-10 && !has_nan(term)) || i > 20) return res;
            res = cvrt::chk(matrix_add(res, term));
        }
    });
}

constexpr cvrt::Def kExp{.sig = "exp(a: ndarray[double]) -> ndarray[double]"};

Ref exp(cvrt::Args& arg) {
    View a(arg[0], cvrt::kDouble, 2);
    // The operations size results from the first operand: refuse non-square
    // input before any element is read.
    if (a.shape(0) != a.shape(1)) {
        PyErr_Format(PyExc_ValueError, "exp() needs a square matrix, got shape (%zd, %zd)", a.shape(0), a.shape(1));
        cvrt::raise_here();
    }
    View r = cvrt::chk(c_exp(a));
    return cvrt::asarray(r);
}

void bind(PyObject*) { cvrt::import_numpy_types(); }

void body(PyObject* m) {
    cvrt::set_global(m, "numpy", cvrt::import("numpy"));
    cvrt::def_function<kExp, exp>(m);
}

const cvrt::ModuleSpec kSpec{.path = "corvanthium.mathtools.matrix.matrix",
                             .doc = "Matrix exponential by truncated Taylor series.",
                             .bind = bind,
                             .body = body};

}  // namespace

CVRT_MODULE(matrix, kSpec)
