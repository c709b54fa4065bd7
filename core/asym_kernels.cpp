#include "asym_kernels.h"

#include <immintrin.h>

#include <cmath>

#include "code_fields.h"
#include "code_format.h"
#include "prepared_query.h"
#include "simd_sum.h"
#include "space.h"

namespace vantorel {

namespace {

// |q|^2 + l^2 - 2 |q| l cos, clamped so that a negative estimate or a NaN
// (non-finite query or trailer) returns +0.0.
inline float finish(float cos_estimate, float l, const VantorelPreparedQuery& q) {
  const float a = cos_estimate * l;
  const float c = std::fma(l, l, q.query_norm_sq);
  const float result = std::fma(-a, 2.0f * q.query_norm, c);
  return result > 0.0f ? result : 0.0f;
}

inline float signed_term(float projected, bool sign_bit) {
  return sign_bit ? projected : -projected;
}

// Accumulators of one 16-coordinate step of the 4-bit layout.  The sign
// accumulators collect -(sign term): flipping lanes whose bit is 1 is one xor.
struct Sums4 {
  __m256 level_a = _mm256_setzero_ps(), level_b = _mm256_setzero_ps();
  __m256 negsign_a = _mm256_setzero_ps(), negsign_b = _mm256_setzero_ps();

  void add(const uint8_t* bytes, const float* rotated, const float* projected,
           __m256 table) {
    const FieldLanes16 f = load_fields_4bit(bytes);
    level_a = _mm256_fmadd_ps(_mm256_loadu_ps(rotated), levels_4bit(table, f.first), level_a);
    level_b = _mm256_fmadd_ps(_mm256_loadu_ps(rotated + 8), levels_4bit(table, f.second),
                              level_b);
    negsign_a = _mm256_add_ps(negsign_a,
                              negate_where_sign_set(_mm256_loadu_ps(projected), f.first));
    negsign_b = _mm256_add_ps(negsign_b,
                              negate_where_sign_set(_mm256_loadu_ps(projected + 8), f.second));
  }
};

}  // namespace

float asym_distance_4bit(const VantorelPreparedQuery& query, const uint8_t* code,
                         const VantorelSpace& space) {
  const size_t n = space.padded_dim_;
  const float* rotated = query.rotated.data();
  const float* projected = query.projected.data();
  const float* levels = query.levels_data;
  float level_dot = 0.0f, sign_dot = 0.0f;

  if (n < 16) {
    for (size_t k = 0; k < n / 2; ++k) {
      const uint8_t byte = code[k];
      level_dot = std::fma(rotated[2 * k], levels[level_index_4bit(byte, false)], level_dot);
      level_dot = std::fma(rotated[2 * k + 1], levels[level_index_4bit(byte, true)], level_dot);
      sign_dot += signed_term(projected[2 * k], byte & 0x01) +
                  signed_term(projected[2 * k + 1], byte & 0x10);
    }
  } else {
    // Two independent sets of accumulators keep the FMA latency hidden.
    const __m256 table = _mm256_loadu_ps(levels);
    Sums4 even, odd;
    size_t j = 0;
    for (; j + 32 <= n; j += 32) {
      even.add(code + j / 2, rotated + j, projected + j, table);
      odd.add(code + j / 2 + 8, rotated + j + 16, projected + j + 16, table);
    }
    if (j < n) even.add(code + j / 2, rotated + j, projected + j, table);
    level_dot = horizontal_sum(_mm256_add_ps(_mm256_add_ps(even.level_a, even.level_b),
                                             _mm256_add_ps(odd.level_a, odd.level_b)));
    sign_dot = -horizontal_sum(_mm256_add_ps(_mm256_add_ps(even.negsign_a, even.negsign_b),
                                             _mm256_add_ps(odd.negsign_a, odd.negsign_b)));
  }

  const CodeTrailer tr = load_trailer(code + space.index_bytes);
  const float t = (tr.residual_norm * space.qjl_scale) * sign_dot;
  return finish(std::fma(tr.scale, level_dot, t), tr.norm, query);
}

float asym_distance_8bit(const VantorelPreparedQuery& query, const uint8_t* code,
                         const VantorelSpace& space) {
  const size_t n = space.padded_dim_;
  const float* rotated = query.rotated.data();
  const float* projected = query.projected.data();
  const float* levels = query.levels_data;
  const CodeTrailer tr = load_trailer(code + n);
  float scaled_level_dot, sign_dot = 0.0f;

  if (n < 8) {
    scaled_level_dot = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      scaled_level_dot =
          std::fma(tr.scale * rotated[i], levels[code[i] >> 1], scaled_level_dot);
      sign_dot += signed_term(projected[i], code[i] & 1);
    }
  } else {
    __m256 level_a = _mm256_setzero_ps(), level_b = _mm256_setzero_ps();
    __m256 negsign_a = _mm256_setzero_ps(), negsign_b = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const __m256i fa = load_fields_8bit(code + i), fb = load_fields_8bit(code + i + 8);
      level_a = _mm256_fmadd_ps(_mm256_loadu_ps(rotated + i), levels_8bit(levels, fa), level_a);
      level_b = _mm256_fmadd_ps(_mm256_loadu_ps(rotated + i + 8), levels_8bit(levels, fb),
                                level_b);
      negsign_a = _mm256_add_ps(negsign_a, negate_where_sign_set(_mm256_loadu_ps(projected + i), fa));
      negsign_b = _mm256_add_ps(negsign_b,
                                negate_where_sign_set(_mm256_loadu_ps(projected + i + 8), fb));
    }
    if (i < n) {
      const __m256i fa = load_fields_8bit(code + i);
      level_a = _mm256_fmadd_ps(_mm256_loadu_ps(rotated + i), levels_8bit(levels, fa), level_a);
      negsign_a = _mm256_add_ps(negsign_a, negate_where_sign_set(_mm256_loadu_ps(projected + i), fa));
    }
    scaled_level_dot = tr.scale * horizontal_sum(_mm256_add_ps(level_a, level_b));
    sign_dot = -horizontal_sum(_mm256_add_ps(negsign_a, negsign_b));
  }

  const float cos_estimate =
      std::fma(sign_dot, tr.residual_norm * space.qjl_scale, scaled_level_dot);
  return finish(cos_estimate, tr.norm, query);
}

}  // namespace vantorel
