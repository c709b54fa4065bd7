#include "sym_kernels.h"

#include <immintrin.h>

#include <cmath>

#include "code_fields.h"
#include "code_format.h"
#include "simd_sum.h"
#include "space.h"

namespace vantorel {

namespace {

// n_a^2 + n_b^2 - 2 dot n_a n_b, clamped: negative, -0.0 and NaN give +0.0.
inline float finish(float dot, float norm_a, float norm_b) {
  const float t = std::fma(norm_a, norm_a, norm_b * norm_b);
  const float d = std::fma(-(2.0f * dot), norm_a * norm_b, t);
  return d > 0.0f ? d : 0.0f;
}

}  // namespace

float sym_distance_4bit(const uint8_t* code_a, const uint8_t* code_b,
                        const VantorelSpace& space) {
  const size_t n = space.padded_dim_;
  const float* levels = space.level_table.data();
  const CodeTrailer ta = load_trailer(code_a + space.index_bytes);
  const CodeTrailer tb = load_trailer(code_b + space.index_bytes);
  const float scales = ta.scale * tb.scale;
  float dot;

  if (n < 16) {
    dot = 0.0f;
    for (size_t k = 0; k < n / 2; ++k) {
      const float pair =
          levels[level_index_4bit(code_a[k], false)] * levels[level_index_4bit(code_b[k], false)] +
          levels[level_index_4bit(code_a[k], true)] * levels[level_index_4bit(code_b[k], true)];
      dot = std::fma(scales, pair, dot);
    }
  } else {
    const __m256 table = _mm256_loadu_ps(levels);
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                     _mm256_setzero_ps()};
    for (size_t k = 0; k < n / 2; k += 8) {
      const FieldLanes16 fa = load_fields_4bit(code_a + k);
      const FieldLanes16 fb = load_fields_4bit(code_b + k);
      const size_t slot = (k / 8) % 2 * 2;
      acc[slot] = _mm256_fmadd_ps(levels_4bit(table, fa.first), levels_4bit(table, fb.first),
                                  acc[slot]);
      acc[slot + 1] = _mm256_fmadd_ps(levels_4bit(table, fa.second),
                                      levels_4bit(table, fb.second), acc[slot + 1]);
    }
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3]));
    dot = scales * horizontal_sum(sum);
  }
  return finish(dot, ta.norm, tb.norm);
}

float sym_distance_8bit(const uint8_t* code_a, const uint8_t* code_b,
                        const VantorelSpace& space) {
  const size_t n = space.padded_dim_;
  const float* levels = space.level_table.data();
  const CodeTrailer ta = load_trailer(code_a + n);
  const CodeTrailer tb = load_trailer(code_b + n);
  const float scales = ta.scale * tb.scale;
  float dot;

  if (n < 8) {
    dot = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      dot = std::fma(scales, levels[code_a[i] >> 1] * levels[code_b[i] >> 1], dot);
    }
  } else {
    __m256 acc_a = _mm256_setzero_ps(), acc_b = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      acc_a = _mm256_fmadd_ps(levels_8bit(levels, load_fields_8bit(code_a + i)),
                              levels_8bit(levels, load_fields_8bit(code_b + i)), acc_a);
      acc_b = _mm256_fmadd_ps(levels_8bit(levels, load_fields_8bit(code_a + i + 8)),
                              levels_8bit(levels, load_fields_8bit(code_b + i + 8)), acc_b);
    }
    if (i < n) {
      acc_a = _mm256_fmadd_ps(levels_8bit(levels, load_fields_8bit(code_a + i)),
                              levels_8bit(levels, load_fields_8bit(code_b + i)), acc_a);
    }
    dot = scales * horizontal_sum(_mm256_add_ps(acc_a, acc_b));
  }
  return finish(dot, ta.norm, tb.norm);
}

}  // namespace vantorel
