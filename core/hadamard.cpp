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

// Stages h and 2h in one pass over memory; the per-pair operations and their
// order are those of two separate stages.
void two_stages(float* v, size_t n, size_t h) {
  for (size_t block = 0; block < n; block += 4 * h) {
    float* p = v + block;
    for (size_t j = 0; j < h; j += 8) {
      const __m256 a = _mm256_loadu_ps(p + j);
      const __m256 b = _mm256_loadu_ps(p + j + h);
      const __m256 c = _mm256_loadu_ps(p + j + 2 * h);
      const __m256 d = _mm256_loadu_ps(p + j + 3 * h);
      const __m256 ab_sum = _mm256_add_ps(a, b), ab_diff = _mm256_sub_ps(a, b);
      const __m256 cd_sum = _mm256_add_ps(c, d), cd_diff = _mm256_sub_ps(c, d);
      _mm256_storeu_ps(p + j, _mm256_add_ps(ab_sum, cd_sum));
      _mm256_storeu_ps(p + j + h, _mm256_add_ps(ab_diff, cd_diff));
      _mm256_storeu_ps(p + j + 2 * h, _mm256_sub_ps(ab_sum, cd_sum));
      _mm256_storeu_ps(p + j + 3 * h, _mm256_sub_ps(ab_diff, cd_diff));
    }
  }
}

void one_stage(float* v, size_t n, size_t h) {
  for (size_t block = 0; block < n; block += 2 * h) {
    float* p = v + block;
    for (size_t j = 0; j < h; j += 8) {
      const __m256 a = _mm256_loadu_ps(p + j);
      const __m256 b = _mm256_loadu_ps(p + j + h);
      _mm256_storeu_ps(p + j, _mm256_add_ps(a, b));
      _mm256_storeu_ps(p + j + h, _mm256_sub_ps(a, b));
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
  for (size_t i = 0; i < n; i += 8) {
    const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(v + i), _mm256_loadu_ps(signs + i));
    _mm256_storeu_ps(v + i, butterflies_within_register(x));
  }
  size_t h = 8;
  for (; 2 * h < n; h *= 4) two_stages(v, n, h);
  if (h < n) one_stage(v, n, h);

  const __m256 scale = _mm256_set1_ps(c);
  for (size_t i = 0; i < n; i += 8) {
    _mm256_storeu_ps(v + i, _mm256_mul_ps(_mm256_loadu_ps(v + i), scale));
  }
}

}  // namespace vantorel
