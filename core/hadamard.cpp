#include "hadamard.h"

#include <immintrin.h>

#include <cmath>

namespace vantorel {

namespace {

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

// Optional final scaling, fused into the last pass over memory: (a + b) * c
// rounds exactly as the sum stored and scaled in a separate pass would.
struct Scaling {
  bool apply;
  __m256 factor;
  __m256 operator()(__m256 x) const { return apply ? _mm256_mul_ps(x, factor) : x; }
};

// Sign flip and half-widths 1 to 16 on one block of 32 values held in four
// registers (16 values in two when n is 16).
void first_stages(float* v, const float* signs, size_t n, Scaling scale) {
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

// Stages h and 2h in one pass over memory; the per-pair operations and their
// order are those of two separate stages.
void two_stages(float* v, size_t n, size_t h, Scaling scale) {
  for (size_t block = 0; block < n; block += 4 * h) {
    float* p = v + block;
    for (size_t j = 0; j < h; j += 8) {
      const __m256 a = _mm256_loadu_ps(p + j);
      const __m256 b = _mm256_loadu_ps(p + j + h);
      const __m256 c = _mm256_loadu_ps(p + j + 2 * h);
      const __m256 d = _mm256_loadu_ps(p + j + 3 * h);
      const __m256 ab_sum = _mm256_add_ps(a, b), ab_diff = _mm256_sub_ps(a, b);
      const __m256 cd_sum = _mm256_add_ps(c, d), cd_diff = _mm256_sub_ps(c, d);
      _mm256_storeu_ps(p + j, scale(_mm256_add_ps(ab_sum, cd_sum)));
      _mm256_storeu_ps(p + j + h, scale(_mm256_add_ps(ab_diff, cd_diff)));
      _mm256_storeu_ps(p + j + 2 * h, scale(_mm256_sub_ps(ab_sum, cd_sum)));
      _mm256_storeu_ps(p + j + 3 * h, scale(_mm256_sub_ps(ab_diff, cd_diff)));
    }
  }
}

void one_stage(float* v, size_t n, size_t h, Scaling scale) {
  for (size_t block = 0; block < n; block += 2 * h) {
    float* p = v + block;
    for (size_t j = 0; j < h; j += 8) {
      const __m256 a = _mm256_loadu_ps(p + j);
      const __m256 b = _mm256_loadu_ps(p + j + h);
      _mm256_storeu_ps(p + j, scale(_mm256_add_ps(a, b)));
      _mm256_storeu_ps(p + j + h, scale(_mm256_sub_ps(a, b)));
    }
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

void hadamard_rotate(float* v, const float* signs, size_t n) {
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
  size_t h = 32;
  for (; 2 * h < n; h *= 4) two_stages(v, n, h, {4 * h == n, factor});
  if (h < n) one_stage(v, n, h, {true, factor});
}

}  // namespace vantorel
