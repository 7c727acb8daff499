// The element kernels on four lanes of AVX2, with libmvec's AVX2 functions.
// Only the kernels' table leaves this file; it is used where the processor has
// AVX2 and FMA (libmvec's AVX2 functions use both).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#pragma GCC target("avx2,fma")

#include "corvanthium/state/coe_lanes.hpp"
#include "corvanthium/state/coe_mvec.hpp"

// Plain vectors of doubles (the intrinsics' own types carry may_alias, which a
// template argument cannot); the vector ABI passes them in the same registers.
typedef double V4 __attribute__((vector_size(32)));

extern "C" {
V4 _ZGVdN4v_sin(V4);
V4 _ZGVdN4v_cos(V4);
V4 _ZGVdN4v_acos(V4);
V4 _ZGVdN4vv_atan2(V4, V4);
}

namespace corvanthium::coe::lanes {
namespace {
V4 sqrt4(V4 x) { return _mm256_sqrt_pd(x); }
using Avx2 = Mvec<4, V4, _ZGVdN4v_sin, _ZGVdN4v_cos, _ZGVdN4vv_atan2, _ZGVdN4v_acos, sqrt4>;
}  // namespace

constinit const Kernels kAvx2Kernels = make_kernels<Avx2, 4>("avx2");

}  // namespace corvanthium::coe::lanes
