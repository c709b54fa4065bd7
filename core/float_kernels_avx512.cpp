#include "avx512_intrinsics.h"

#include "float_kernels.h"
#include "simd_sum.h"

namespace vantorel {

namespace {

// The sixteen partial sums in one register: lanes 0..7 are the AVX2
// kernel's first accumulator and lanes 8..15 its second, so each lane adds
// the same products in the same order and the results agree to the bit.
template <bool kDifference>
float sum_of_products(const float* a, const float* b, size_t n) {
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512 x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(b + i);
    if constexpr (kDifference) x = y = _mm512_sub_ps(x, y);
    acc = _mm512_fmadd_ps(x, y, acc);
  }
  __m256 low = _mm512_castps512_ps256(acc);
  if (i + 8 <= n) {
    __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
    if constexpr (kDifference) x = y = _mm256_sub_ps(x, y);
    low = _mm256_fmadd_ps(x, y, low);
    i += 8;
  }
  float s = horizontal_sum(_mm256_add_ps(low, _mm512_extractf32x8_ps(acc, 1)));
  for (; i < n; ++i) {
    const float x = kDifference ? a[i] - b[i] : a[i];
    const float y = kDifference ? x : b[i];
    s += x * y;
  }
  return s;
}

}  // namespace

float l2_squared_f32_avx512(const float* a, const float* b, size_t n) {
  return sum_of_products<true>(a, b, n);
}

float dot_f32_avx512(const float* a, const float* b, size_t n) {
  return sum_of_products<false>(a, b, n);
}

}  // namespace vantorel
