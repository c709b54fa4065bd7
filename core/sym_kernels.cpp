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

// Padded dim 4 fills no 8-coordinate step: one coordinate at a time, in
// either layout.
float short_distance(const uint8_t* a, const uint8_t* b, const VantorelSpace& space) {
  const float* levels = space.level_table.data();
  const CodeTrailer ta = load_trailer(a + space.index_bytes);
  const CodeTrailer tb = load_trailer(b + space.index_bytes);
  const float scales = ta.scale * tb.scale;
  float dot = 0.0f;
  for (size_t j = 0; j < space.padded_dim_; ++j) {
    const float level_a = levels[field_at(a, j, space.is_4bit) >> 1];
    const float level_b = levels[field_at(b, j, space.is_4bit) >> 1];
    dot = std::fma(scales, level_a * level_b, dot);
  }
  return finish(dot, ta.norm, tb.norm);
}

// Levels of 8 coordinates starting at j, per layout.
struct Levels4 {
  explicit Levels4(const VantorelSpace& space)
      : table(_mm256_loadu_ps(space.level_table.data())) {}
  __m256 eight(const uint8_t* code, size_t j) const { return levels_4bit(table, fields_4bit(code, j)); }
  __m256 table;
};

struct Levels8 {
  explicit Levels8(const VantorelSpace& space) : table(space.level_table.data()) {}
  __m256 eight(const uint8_t* code, size_t j) const { return levels_8bit(table, fields_8bit(code, j)); }
  const float* table;
};

// One pair, both codes decoded on the fly.
template <class Levels>
float vector_pair(const uint8_t* a, const uint8_t* b, const VantorelSpace& space) {
  const Levels levels(space);
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (size_t j = 0; j < space.padded_dim_; j += kVectorStep) {
    __m256& sum = acc[(j / 8) % 2];
    sum = _mm256_fmadd_ps(levels.eight(a, j), levels.eight(b, j), sum);
  }
  return finish_sum(acc[0], acc[1], a, b, space);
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
      for (size_t j = 0; j < n; j += kVectorStep) {
        _mm256_storeu_ps(decoded.data() + g * n + j, levels.eight(codes_a + (a0 + g) * stride, j));
      }
    }
    for (size_t bi = 0; bi < num_b; ++bi) {
      const uint8_t* b = codes_b + bi * stride;
      __m256 acc[kGroup][2];
      for (size_t g = 0; g < kGroup; ++g) acc[g][0] = acc[g][1] = _mm256_setzero_ps();
      for (size_t j = 0; j < n; j += kVectorStep) {
        const __m256 level_b = levels.eight(b, j);
        for (size_t g = 0; g < group; ++g) {
          __m256& sum = acc[g][(j / 8) % 2];
          sum = _mm256_fmadd_ps(_mm256_loadu_ps(decoded.data() + g * n + j), level_b, sum);
        }
      }
      for (size_t g = 0; g < group; ++g) {
        out[(a0 + g) * out_stride + bi] =
            finish_sum(acc[g][0], acc[g][1], codes_a + (a0 + g) * stride, b, space);
      }
    }
  }
}

template <class Levels>
void block(const uint8_t* codes_a, size_t num_a, const uint8_t* codes_b, size_t num_b,
           float* out, size_t out_stride, const VantorelSpace& space) {
  if (space.padded_dim_ >= kVectorStep) {
    vector_block<Levels>(codes_a, num_a, codes_b, num_b, out, out_stride, space);
    return;
  }
  const size_t stride = space.code_size_bytes_;
  for (size_t a = 0; a < num_a; ++a)
    for (size_t b = 0; b < num_b; ++b)
      out[a * out_stride + b] = short_distance(codes_a + a * stride, codes_b + b * stride, space);
}

}  // namespace

float sym_distance_4bit(const uint8_t* code_a, const uint8_t* code_b,
                        const VantorelSpace& space) {
  return space.padded_dim_ < kVectorStep ? short_distance(code_a, code_b, space)
                                                    : vector_pair<Levels4>(code_a, code_b, space);
}

float sym_distance_8bit(const uint8_t* code_a, const uint8_t* code_b,
                        const VantorelSpace& space) {
  return space.padded_dim_ < kVectorStep ? short_distance(code_a, code_b, space)
                                                    : vector_pair<Levels8>(code_a, code_b, space);
}

void sym_distances_4bit(const uint8_t* codes_a, size_t num_a, const uint8_t* codes_b,
                        size_t num_b, float* out, size_t out_stride, const VantorelSpace& space) {
  block<Levels4>(codes_a, num_a, codes_b, num_b, out, out_stride, space);
}

void sym_distances_8bit(const uint8_t* codes_a, size_t num_a, const uint8_t* codes_b,
                        size_t num_b, float* out, size_t out_stride, const VantorelSpace& space) {
  block<Levels8>(codes_a, num_a, codes_b, num_b, out, out_stride, space);
}

}  // namespace vantorel
