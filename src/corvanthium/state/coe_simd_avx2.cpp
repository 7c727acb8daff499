// The element kernels on four lanes of AVX2, with libmvec's AVX2 functions.
// Only the kernels' table leaves this file; it is used where the processor has
// AVX2 and FMA (libmvec's AVX2 functions use both).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#pragma GCC target("avx2,fma")

#include "corvanthium/state/coe_lanes.hpp"
#include "corvanthium/state/coe_mvec.hpp"

extern "C" {
__m256d _ZGVdN4v_sin(__m256d);
__m256d _ZGVdN4v_cos(__m256d);
__m256d _ZGVdN4v_acos(__m256d);
__m256d _ZGVdN4vv_atan2(__m256d, __m256d);
}

namespace corvanthium::coe::lanes {
namespace {
__m256d sqrt4(__m256d x) { return _mm256_sqrt_pd(x); }
using Avx2 = Mvec<4, __m256d, _ZGVdN4v_sin, _ZGVdN4v_cos, _ZGVdN4vv_atan2, _ZGVdN4v_acos, sqrt4>;
}  // namespace

constinit const Kernels kAvx2Kernels = make_kernels<Avx2, 4>("avx2");

}  // namespace corvanthium::coe::lanes
