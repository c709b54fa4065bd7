#include "avx512_intrinsics.h"

#include <cmath>

#include "hadamard.h"
#include "hadamard_passes.h"

namespace vantorel {

namespace {

// __m512 as the passes of hadamard_passes.h take it.
struct Lanes {
  using V = __m512;
  static constexpr size_t kLanes = 16;
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V x) { _mm512_storeu_ps(p, x); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
};
using Scale = Scaling<Lanes>;

// The AVX2 rotation's passes over 16 lanes instead of 8: each value meets
// the same partners in the same order and is scaled by the same factor, so
// the two agree to the bit.

// Half-widths 1, 2, 4 and 8 inside one 16-lane register: the lower lane of
// each pair gets a + b, the upper lane a - b.
inline __m512 butterflies_within_register(__m512 x) {
  __m512 swapped = _mm512_shuffle_ps(x, x, 0xB1);  // lanes 1,0,3,2,...
  x = _mm512_mask_blend_ps(0xAAAA, _mm512_add_ps(x, swapped), _mm512_sub_ps(swapped, x));
  swapped = _mm512_shuffle_ps(x, x, 0x4E);  // lanes 2,3,0,1,...
  x = _mm512_mask_blend_ps(0xCCCC, _mm512_add_ps(x, swapped), _mm512_sub_ps(swapped, x));
  swapped = _mm512_shuffle_f32x4(x, x, 0xB1);  // quarters 1,0,3,2
  x = _mm512_mask_blend_ps(0xF0F0, _mm512_add_ps(x, swapped), _mm512_sub_ps(swapped, x));
  swapped = _mm512_shuffle_f32x4(x, x, 0x4E);  // halves exchanged
  return _mm512_mask_blend_ps(0xFF00, _mm512_add_ps(x, swapped), _mm512_sub_ps(swapped, x));
}

inline __m512 signed_butterflies(const float* v, const float* signs) {
  return butterflies_within_register(_mm512_mul_ps(_mm512_loadu_ps(v), _mm512_loadu_ps(signs)));
}

// Sign flip and half-widths 1 to 16 on blocks of 32 values (16 when n is 16).
void first_stages(float* v, const float* signs, size_t n, Scale scale) {
  if (n == 16) {
    _mm512_storeu_ps(v, scale(signed_butterflies(v, signs)));
    return;
  }
  for (size_t i = 0; i < n; i += 32) {
    const __m512 low = signed_butterflies(v + i, signs + i);
    const __m512 high = signed_butterflies(v + i + 16, signs + i + 16);
    _mm512_storeu_ps(v + i, scale(_mm512_add_ps(low, high)));
    _mm512_storeu_ps(v + i + 16, scale(_mm512_sub_ps(low, high)));
  }
}

}  // namespace

void hadamard_rotate_avx512(float* v, const float* signs, size_t n) {
  // Below 16 values no register is full: the AVX2 rotation is already one pass.
  if (n < 16) {
    hadamard_rotate_avx2(v, signs, n);
    return;
  }
  const __m512 factor = _mm512_set1_ps(1.0f / std::sqrt(static_cast<float>(n)));
  first_stages(v, signs, n, {n <= 32, factor});
  later_stages<Lanes>(v, n, factor);
}

}  // namespace vantorel
