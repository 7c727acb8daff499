// The element kernels on eight lanes of AVX-512, with libmvec's AVX-512 functions.
// Only the kernels' table leaves this file; it is used where the processor and
// the operating system support AVX-512F.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#pragma GCC target("avx512f")

#include "corvanthium/state/coe_lanes.hpp"
#include "corvanthium/state/coe_mvec.hpp"

extern "C" {
__m512d _ZGVeN8v_sin(__m512d);
__m512d _ZGVeN8v_cos(__m512d);
__m512d _ZGVeN8v_acos(__m512d);
__m512d _ZGVeN8vv_atan2(__m512d, __m512d);
}

namespace corvanthium::coe::lanes {
namespace {
__m512d sqrt8(__m512d x) { return _mm512_sqrt_pd(x); }
using Avx512 = Mvec<8, __m512d, _ZGVeN8v_sin, _ZGVeN8v_cos, _ZGVeN8vv_atan2, _ZGVeN8v_acos, sqrt8>;
}  // namespace

constinit const Kernels kAvx512Kernels = make_kernels<Avx512, 2>("avx512");

}  // namespace corvanthium::coe::lanes
