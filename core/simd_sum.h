#pragma once

#include <immintrin.h>

namespace vantorel {

// Sum of the 8 lanes: high half onto low, upper pair onto lower, lane 1 onto 0.
// Always inlined: AVX-512 kernels use it too, and a copy emitted there,
// compiled with their level's flags, could otherwise be the one the linker
// keeps for AVX2 code.
[[gnu::always_inline]] inline float horizontal_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Least of the 8 lanes, reduced in the same steps as horizontal_sum.
inline float horizontal_min(__m256 v) {
  __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_min_ps(m, _mm_movehl_ps(m, m));
  m = _mm_min_ss(m, _mm_movehdup_ps(m));
  return _mm_cvtss_f32(m);
}

// Sum of squares of n floats in eight interleaved partial sums.
inline float sum_of_squares(const float* x, size_t n) {
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    acc = _mm256_fmadd_ps(v, v, acc);
  }
  float s = horizontal_sum(acc);
  for (; i < n; ++i) s += x[i] * x[i];
  return s;
}

}  // namespace vantorel
