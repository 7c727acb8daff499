// Declarations of corvanthium.mathtools.vecops.vecops: the inline 3-vector kernels
// that importers compile in, and the C entries the module publishes.
#pragma once

#include <cmath>

#include "cvrt/view.hpp"

namespace corvanthium::vecops {

inline constexpr const char* kModule = "corvanthium.mathtools.vecops.vecops";

// Euclidean length, summed as (x*x + y*y) + z*z without rescaling.
inline double norm(const double v[3]) { return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]); }

// `out` = `v` times the reciprocal of its norm; `out` may be `v` itself. A zero
// vector gives NaN components.
inline void normalize(const double v[3], double out[3]) {
    double r = 1.0 / norm(v);
    double x = v[0], y = v[1], z = v[2];
    out[0] = x * r;
    out[1] = y * r;
    out[2] = z * r;
}

// C entries published in __pyx_capi__, in this order.
using array_kernel_t = cvrt::Slice(cvrt::Slice);
using mat_transpose_t = void(double (*)[3], double (*)[3]);
using mat_x_mat_t = void(double (*)[3], double (*)[3], double (*)[3]);
using mat_x_vec_t = void(double (*)[3], double*, double*);

inline constexpr const char* kArrayKernelSig = "__Pyx_memviewslice (__Pyx_memviewslice)";
inline constexpr const char* kMatTransposeSig = "void (double (*)[3], double (*)[3])";
inline constexpr const char* kMatXMatSig = "void (double (*)[3], double (*)[3], double (*)[3])";
inline constexpr const char* kMatXVecSig = "void (double (*)[3], double *, double *)";

}  // namespace corvanthium::vecops
