#include "sym_kernels.h"

#include <immintrin.h>

#include <cmath>
#include <vector>

#include "code_fields.h"
#include "code_format.h"
#include "simd_sum.h"
#include "space.h"

namespace vantorel {

namespace {

// The level sum of a pair is accumulated 8 coordinates at a time into two
// accumulators that alternate between consecutive groups of 8.  The block
// form looks the levels of the first codes up once into plain arrays and
// reuses them for every second code; the products, and so the sums, are the
// same as when both codes are decoded on the fly.

// n_a^2 + n_b^2 - 2 dot n_a n_b, clamped: negative, -0.0 and NaN give +0.0.
inline float finish(float dot, float norm_a, float norm_b) {
  const float t = std::fma(norm_a, norm_a, norm_b * norm_b);
  const float d = std::fma(-(2.0f * dot), norm_a * norm_b, t);
  return d > 0.0f ? d : 0.0f;
}

inline float finish_sum(__m256 acc0, __m256 acc1, const uint8_t* a, const uint8_t* b,
                        const VantorelSpace& space) {
  const CodeTrailer ta = load_trailer(a + space.index_bytes);
  const CodeTrailer tb = load_trailer(b + space.index_bytes);
  return finish((ta.scale * tb.scale) * horizontal_sum(_mm256_add_ps(acc0, acc1)), ta.norm,
                tb.norm);
}

// Byte-wise forms for padded dims below one vector step.
float short_distance_4bit(const uint8_t* a, const uint8_t* b, const VantorelSpace& space) {
  const float* levels = space.level_table.data();
  const CodeTrailer ta = load_trailer(a + space.index_bytes);
  const CodeTrailer tb = load_trailer(b + space.index_bytes);
  const float scales = ta.scale * tb.scale;
  float dot = 0.0f;
  for (size_t k = 0; k < space.index_bytes; ++k) {
    const float pair =
        levels[level_index_4bit(a[k], false)] * levels[level_index_4bit(b[k], false)] +
        levels[level_index_4bit(a[k], true)] * levels[level_index_4bit(b[k], true)];
    dot = std::fma(scales, pair, dot);
  }
  return finish(dot, ta.norm, tb.norm);
}

float short_distance_8bit(const uint8_t* a, const uint8_t* b, const VantorelSpace& space) {
  const float* levels = space.level_table.data();
  const CodeTrailer ta = load_trailer(a + space.padded_dim_);
  const CodeTrailer tb = load_trailer(b + space.padded_dim_);
  const float scales = ta.scale * tb.scale;
  float dot = 0.0f;
  for (size_t i = 0; i < space.padded_dim_; ++i) {
    dot = std::fma(scales, levels[a[i] >> 1] * levels[b[i] >> 1], dot);
  }
  return finish(dot, ta.norm, tb.norm);
}

// Levels of 8 coordinates starting at j, per layout.
struct Levels4 {
  static constexpr size_t kMinVectorDim = 16;
  explicit Levels4(const VantorelSpace& space)
      : table(_mm256_loadu_ps(space.level_table.data())) {}
  // Coordinates j .. j+15 of one code.
  void sixteen(const uint8_t* code, size_t j, __m256& first, __m256& second) const {
    const FieldLanes16 f = load_fields_4bit(code + j / 2);
    first = levels_4bit(table, f.first);
    second = levels_4bit(table, f.second);
  }
  __m256 table;
};

struct Levels8 {
  static constexpr size_t kMinVectorDim = 8;
  explicit Levels8(const VantorelSpace& space) : table(space.level_table.data()) {}
  void sixteen(const uint8_t* code, size_t j, __m256& first, __m256& second) const {
    first = levels_8bit(table, load_fields_8bit(code + j));
    second = levels_8bit(table, load_fields_8bit(code + j + 8));
  }
  __m256 eight(const uint8_t* code, size_t j) const {
    return levels_8bit(table, load_fields_8bit(code + j));
  }
  const float* table;
};

// One pair, both codes decoded on the fly.
template <class Levels>
float vector_pair(const uint8_t* a, const uint8_t* b, const VantorelSpace& space) {
  const Levels levels(space);
  const size_t n = space.padded_dim_;
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    __m256 a0, a1, b0, b1;
    levels.sixteen(a, j, a0, a1);
    levels.sixteen(b, j, b0, b1);
    acc0 = _mm256_fmadd_ps(a0, b0, acc0);
    acc1 = _mm256_fmadd_ps(a1, b1, acc1);
  }
  if constexpr (Levels::kMinVectorDim == 8) {
    if (j < n) acc0 = _mm256_fmadd_ps(levels.eight(a, j), levels.eight(b, j), acc0);
  }
  return finish_sum(acc0, acc1, a, b, space);
}

// Groups of up to four first codes, decoded once into `decoded`, against
// every second code.
template <class Levels>
void vector_block(const uint8_t* codes_a, size_t num_a, const uint8_t* codes_b, size_t num_b,
                  float* out, size_t out_stride, const VantorelSpace& space) {
  constexpr size_t kGroup = 4;
  const Levels levels(space);
  const size_t n = space.padded_dim_, stride = space.code_size_bytes_;
  std::vector<float> decoded(kGroup * n);
  for (size_t a0 = 0; a0 < num_a; a0 += kGroup) {
    const size_t group = num_a - a0 < kGroup ? num_a - a0 : kGroup;
    for (size_t g = 0; g < group; ++g) {
      const uint8_t* a = codes_a + (a0 + g) * stride;
      float* row = decoded.data() + g * n;
      size_t j = 0;
      for (; j + 16 <= n; j += 16) {
        __m256 first, second;
        levels.sixteen(a, j, first, second);
        _mm256_storeu_ps(row + j, first);
        _mm256_storeu_ps(row + j + 8, second);
      }
      if constexpr (Levels::kMinVectorDim == 8) {
        if (j < n) _mm256_storeu_ps(row + j, levels.eight(a, j));
      }
    }
    for (size_t bi = 0; bi < num_b; ++bi) {
      const uint8_t* b = codes_b + bi * stride;
      __m256 acc0[kGroup], acc1[kGroup];
      for (size_t g = 0; g < kGroup; ++g) acc0[g] = acc1[g] = _mm256_setzero_ps();
      size_t j = 0;
      for (; j + 16 <= n; j += 16) {
        __m256 b0, b1;
        levels.sixteen(b, j, b0, b1);
        for (size_t g = 0; g < group; ++g) {
          const float* row = decoded.data() + g * n;
          acc0[g] = _mm256_fmadd_ps(_mm256_loadu_ps(row + j), b0, acc0[g]);
          acc1[g] = _mm256_fmadd_ps(_mm256_loadu_ps(row + j + 8), b1, acc1[g]);
        }
      }
      if constexpr (Levels::kMinVectorDim == 8) {
        if (j < n) {
          const __m256 b0 = levels.eight(b, j);
          for (size_t g = 0; g < group; ++g) {
            acc0[g] = _mm256_fmadd_ps(_mm256_loadu_ps(decoded.data() + g * n + j), b0, acc0[g]);
          }
        }
      }
      for (size_t g = 0; g < group; ++g) {
        out[(a0 + g) * out_stride + bi] =
            finish_sum(acc0[g], acc1[g], codes_a + (a0 + g) * stride, b, space);
      }
    }
  }
}

template <class Levels, float (*Short)(const uint8_t*, const uint8_t*, const VantorelSpace&)>
void block(const uint8_t* codes_a, size_t num_a, const uint8_t* codes_b, size_t num_b,
           float* out, size_t out_stride, const VantorelSpace& space) {
  if (space.padded_dim_ >= Levels::kMinVectorDim) {
    vector_block<Levels>(codes_a, num_a, codes_b, num_b, out, out_stride, space);
    return;
  }
  const size_t stride = space.code_size_bytes_;
  for (size_t a = 0; a < num_a; ++a)
    for (size_t b = 0; b < num_b; ++b)
      out[a * out_stride + b] = Short(codes_a + a * stride, codes_b + b * stride, space);
}

}  // namespace

float sym_distance_4bit(const uint8_t* code_a, const uint8_t* code_b,
                        const VantorelSpace& space) {
  return space.padded_dim_ < Levels4::kMinVectorDim ? short_distance_4bit(code_a, code_b, space)
                                                    : vector_pair<Levels4>(code_a, code_b, space);
}

float sym_distance_8bit(const uint8_t* code_a, const uint8_t* code_b,
                        const VantorelSpace& space) {
  return space.padded_dim_ < Levels8::kMinVectorDim ? short_distance_8bit(code_a, code_b, space)
                                                    : vector_pair<Levels8>(code_a, code_b, space);
}

void sym_distances_4bit(const uint8_t* codes_a, size_t num_a, const uint8_t* codes_b,
                        size_t num_b, float* out, size_t out_stride, const VantorelSpace& space) {
  block<Levels4, short_distance_4bit>(codes_a, num_a, codes_b, num_b, out, out_stride, space);
}

void sym_distances_8bit(const uint8_t* codes_a, size_t num_a, const uint8_t* codes_b,
                        size_t num_b, float* out, size_t out_stride, const VantorelSpace& space) {
  block<Levels8, short_distance_8bit>(codes_a, num_a, codes_b, num_b, out, out_stride, space);
}

}  // namespace vantorel
