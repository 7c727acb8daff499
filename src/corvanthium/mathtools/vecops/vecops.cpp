// corvanthium.mathtools.vecops.vecops: 3-vector and 3x3-matrix kernels published
// as C entries for other modules. No Python-visible function.
#include "cvrt/cvrt.hpp"

#include "corvanthium/mathtools/vecops/vecops.hpp"

namespace {

using corvanthium::vecops::norm;
using corvanthium::vecops::normalize;
using cvrt::Slice;

// Three values are read from every row: narrower rows are refused before any read.
void require_three_columns(const Slice& v) {
    // An input without rows passes whatever its width, since nothing is read from it. Shape (5, 2)
    // is refused; (5, 7) is accepted and its last four columns are ignored.
    if (v.shape[0] > 0 && v.shape[1] < 3) {
        PyErr_Format(PyExc_ValueError, "expected rows of at least 3 columns, got %zd", v.shape[1]);
        cvrt::raise_here();
    }
}

// Each row is gathered into a local array first, because `norm` needs three adjacent doubles and
// the slice may be strided. A row (3, 4, 12) gives 13. On failure the caller receives an empty
// slice.
Slice norm_array(Slice v) {
    return cvrt::guard("norm_array", cvrt::empty_slice(), [&] {
        require_three_columns(v);
        Py_ssize_t n = v.shape[0];
        cvrt::View out = cvrt::zeros({n}).view;
        for (Py_ssize_t i = 0; i < n; ++i) {
            double row[3] = {cvrt::load<double>(v, i, 0), cvrt::load<double>(v, i, 1), cvrt::load<double>(v, i, 2)};
            out.at<double>(i) = norm(row);
        }
        // The view gives up its hold on the new array to the returned slice.
        return out.take();
    });
}

Slice normalize_array(Slice v) {
    return cvrt::guard("normalize_array", cvrt::empty_slice(), [&] {
        require_three_columns(v);
        Py_ssize_t n = v.shape[0];
        cvrt::View out = cvrt::zeros({n, 3}).view;
        for (Py_ssize_t i = 0; i < n; ++i) {
            double row[3] = {cvrt::load<double>(v, i, 0), cvrt::load<double>(v, i, 1), cvrt::load<double>(v, i, 2)};
            // Works in place on the local copy, so the caller's data is untouched. A row (3, 0, 4)
            // becomes about (0.6, 0, 0.8); a zero row yields NaN without stopping the others.
            normalize(row, row);
            out.at<double>(i, 0) = row[0];
            out.at<double>(i, 1) = row[1];
            out.at<double>(i, 2) = row[2];
        }
        return out.take();
    });
}

// The matrix kernels need outputs that do not overlap their inputs; each sum
// starts from +0.0 and is stored after every term.
void mat_transpose(double (*src)[3], double (*dst)[3]) {
    // With `dst` equal to `src`, writing [0][1] would destroy the value that [1][0] needs later,
    // leaving a symmetric matrix.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) dst[i][j] = src[j][i];
}

void mat_x_mat(double (*a)[3], double (*b)[3], double (*c)[3]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Cleared before the inputs are read, so if `c` were `a` or `b`, elements still needed
            // would be lost.
            c[i][j] = 0.0;
            for (int k = 0; k < 3; ++k) c[i][j] = c[i][j] + a[i][k] * b[k][j];
        }
}

void mat_x_vec(double (*m)[3], double* x, double* y) {
    for (int i = 0; i < 3; ++i) {
        // The same holds here: with `y` equal to `x`, x[0] would be zero before its first use.
        y[i] = 0.0;
        for (int j = 0; j < 3; ++j) y[i] = y[i] + m[i][j] * x[j];
    }
}

// Each pointer is paired with the signature text of its own type; the two array kernels share one
// because their types are identical.
void publish(PyObject* m) {
    namespace v = corvanthium::vecops;
    cvrt::publish_function(m, "norm_array", &norm_array, v::kArrayKernelSig);
    cvrt::publish_function(m, "normalize_array", &normalize_array, v::kArrayKernelSig);
    cvrt::publish_function(m, "mat_transpose", &mat_transpose, v::kMatTransposeSig);
    cvrt::publish_function(m, "mat_x_mat", &mat_x_mat, v::kMatXMatSig);
    cvrt::publish_function(m, "mat_x_vec", &mat_x_vec, v::kMatXVecSig);
}

void body(PyObject* m) { cvrt::import_globals(m, "numpy"); }

const cvrt::ModuleSpec kSpec{.path = "corvanthium.mathtools.vecops.vecops",
                             .doc = "3-vector and 3x3-matrix kernels published as C entries.",
                             .publish = publish,
                             .body = body};

}  // namespace

CVRT_MODULE(vecops, kSpec)
