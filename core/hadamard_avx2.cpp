#include "hadamard.h"
#include "hadamard_passes.h"

#include <immintrin.h>

#include <cmath>

namespace vantorel {

namespace {

// __m256 as the passes of hadamard_passes.h take it.
struct Lanes {
  using V = __m256;
  static constexpr size_t kLanes = 8;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V x) { _mm256_storeu_ps(p, x); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
};
using Scale = Scaling<Lanes>;

// Half-widths 1, 2 and 4 inside one 8-lane register: the lower lane of each
// pair gets a + b, the upper lane a - b.
inline __m256 butterflies_within_register(__m256 x) {
  __m256 swapped = _mm256_permute_ps(x, 0xB1);  // lanes 1,0,3,2,...
  x = _mm256_blend_ps(_mm256_add_ps(x, swapped), _mm256_sub_ps(swapped, x), 0xAA);
  swapped = _mm256_permute_ps(x, 0x4E);  // lanes 2,3,0,1,...
  x = _mm256_blend_ps(_mm256_add_ps(x, swapped), _mm256_sub_ps(swapped, x), 0xCC);
  swapped = _mm256_permute2f128_ps(x, x, 0x01);  // halves exchanged
  return _mm256_blend_ps(_mm256_add_ps(x, swapped), _mm256_sub_ps(swapped, x), 0xF0);
}

inline __m256 signed_butterflies(const float* v, const float* signs) {
  return butterflies_within_register(_mm256_mul_ps(_mm256_loadu_ps(v), _mm256_loadu_ps(signs)));
}

// Sign flip and half-widths 1 to 16 on one block of 32 values held in four
// registers (16 values in two when n is 16).
void first_stages(float* v, const float* signs, size_t n, Scale scale) {
  const size_t block = n < 32 ? 16 : 32;
  for (size_t i = 0; i < n; i += block) {
    __m256 r0 = signed_butterflies(v + i, signs + i);
    __m256 r1 = signed_butterflies(v + i + 8, signs + i + 8);
    const __m256 s01 = _mm256_add_ps(r0, r1), d01 = _mm256_sub_ps(r0, r1);
    if (block == 16) {
      _mm256_storeu_ps(v + i, scale(s01));
      _mm256_storeu_ps(v + i + 8, scale(d01));
      continue;
    }
    __m256 r2 = signed_butterflies(v + i + 16, signs + i + 16);
    __m256 r3 = signed_butterflies(v + i + 24, signs + i + 24);
    const __m256 s23 = _mm256_add_ps(r2, r3), d23 = _mm256_sub_ps(r2, r3);
    _mm256_storeu_ps(v + i, scale(_mm256_add_ps(s01, s23)));
    _mm256_storeu_ps(v + i + 8, scale(_mm256_add_ps(d01, d23)));
    _mm256_storeu_ps(v + i + 16, scale(_mm256_sub_ps(s01, s23)));
    _mm256_storeu_ps(v + i + 24, scale(_mm256_sub_ps(d01, d23)));
  }
}

// n == 4 has no full register; it is two stages of two pairs.
void rotate4(float* v, const float* signs, float c) {
  const float a0 = v[0] * signs[0], a1 = v[1] * signs[1];
  const float a2 = v[2] * signs[2], a3 = v[3] * signs[3];
  const float b0 = a0 + a1, b1 = a0 - a1, b2 = a2 + a3, b3 = a2 - a3;
  v[0] = (b0 + b2) * c;
  v[1] = (b1 + b3) * c;
  v[2] = (b0 - b2) * c;
  v[3] = (b1 - b3) * c;
}

}  // namespace

void hadamard_rotate_avx2(float* v, const float* signs, size_t n) {
  // A true square root and a true division: for odd powers of two the
  // rounded root is divided, not estimated.
  const float c = 1.0f / std::sqrt(static_cast<float>(n));
  if (n < 8) {
    rotate4(v, signs, c);
    return;
  }
  const __m256 factor = _mm256_set1_ps(c);
  if (n == 8) {
    _mm256_storeu_ps(v, _mm256_mul_ps(signed_butterflies(v, signs), factor));
    return;
  }
  // Half-widths up to 16 in registers, then the rest two stages per pass;
  // the scaling rides on whichever pass is last.
  first_stages(v, signs, n, {n <= 32, factor});
  later_stages<Lanes>(v, n, factor);
}

}  // namespace vantorel
