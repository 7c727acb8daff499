// The element kernels on eight lanes of AVX-512, with libmvec's AVX-512 functions.
// Only the kernels' table leaves this file; it is used where the processor and
// the operating system support AVX-512F.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#pragma GCC target("avx512f")

#include "corvanthium/state/coe_lanes.hpp"
#include "corvanthium/state/coe_mvec.hpp"

// Plain vectors of doubles (the intrinsics' own types carry may_alias, which a
// template argument cannot); the vector ABI passes them in the same registers.
typedef double V8 __attribute__((vector_size(64)));

extern "C" {
V8 _ZGVeN8v_sin(V8);
V8 _ZGVeN8v_cos(V8);
V8 _ZGVeN8v_acos(V8);
V8 _ZGVeN8vv_atan2(V8, V8);
}

namespace corvanthium::coe::lanes {
namespace {
// The masked form: the unmasked one trips GCC 12's uninitialised-value warning.
V8 sqrt8(V8 x) { return _mm512_mask_sqrt_pd(x, 0xff, x); }
using Avx512 = Mvec<8, V8, _ZGVeN8v_sin, _ZGVeN8v_cos, _ZGVeN8vv_atan2, _ZGVeN8v_acos, sqrt8>;
}  // namespace

constinit const Kernels kAvx512Kernels = make_kernels<Avx512, 2>("avx512");

}  // namespace corvanthium::coe::lanes
