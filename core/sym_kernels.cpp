#include "sym_kernels.h"

#include <immintrin.h>

#include <algorithm>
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
// form looks the levels of both sides up once into plain arrays and reuses
// them for many pairs; the products, and so the sums, are the same as when
// both codes are decoded on the fly.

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

// Decoded levels a block scan keeps at once: a chunk of first codes, which
// is read once per block of second codes, and a block of second codes, which
// every group of four first codes reads.  Together they stay in the level-2
// cache.
constexpr size_t kFirstChunkBytes = 256 * 1024;
constexpr size_t kSecondBlockBytes = 128 * 1024;
constexpr size_t kGroup = 4;

// Levels of `count` codes, decoded one after another into `decoded`.
template <class Levels>
void decode(const Levels& levels, const uint8_t* codes, size_t count, size_t stride, size_t n,
            float* decoded) {
  for (size_t c = 0; c < count; ++c)
    for (size_t j = 0; j < n; j += kVectorStep)
      _mm256_storeu_ps(decoded + c * n + j, levels.eight(codes + c * stride, j));
}

// The level sums of G decoded first codes (n levels each, one after
// another) with one decoded second code, in the accumulator order of
// vector_pair.  G is fixed at compile time so that the accumulators live in
// registers.
template <size_t G>
inline void group_dot(const float* a_levels, const float* b_levels, size_t n,
                      __m256 (&acc)[kGroup][2]) {
  for (size_t g = 0; g < G; ++g) acc[g][0] = acc[g][1] = _mm256_setzero_ps();
  if (n == kVectorStep) {
    const __m256 level_b = _mm256_loadu_ps(b_levels);
    for (size_t g = 0; g < G; ++g)
      acc[g][0] = _mm256_fmadd_ps(_mm256_loadu_ps(a_levels + g * n), level_b, acc[g][0]);
    return;
  }
  // Padded dims are powers of two, so from 16 on the steps come in pairs.
  for (size_t j = 0; j < n; j += 2 * kVectorStep) {
    const __m256 even_b = _mm256_loadu_ps(b_levels + j);
    const __m256 odd_b = _mm256_loadu_ps(b_levels + j + kVectorStep);
    for (size_t g = 0; g < G; ++g) {
      const float* a = a_levels + g * n + j;
      acc[g][0] = _mm256_fmadd_ps(_mm256_loadu_ps(a), even_b, acc[g][0]);
      acc[g][1] = _mm256_fmadd_ps(_mm256_loadu_ps(a + kVectorStep), odd_b, acc[g][1]);
    }
  }
}

// A chunk of first codes and a block of second codes are decoded once into
// memory; then every group of up to four first codes of the chunk meets
// every second code of the block.  Each code is decoded once per chunk or
// block rather than once per pair or group (a gather in the 8-bit layout).
template <class Levels>
void vector_block(const uint8_t* codes_a, size_t num_a, const uint8_t* codes_b, size_t num_b,
                  float* out, size_t out_stride, const VantorelSpace& space) {
  const Levels levels(space);
  const size_t n = space.padded_dim_, stride = space.code_size_bytes_;
  const size_t bytes_per_code = n * sizeof(float);
  const size_t chunk_a = std::min(std::max<size_t>(1, kFirstChunkBytes / bytes_per_code), num_a);
  const size_t block_b = std::min(std::max<size_t>(1, kSecondBlockBytes / bytes_per_code), num_b);
  std::vector<float> decoded_a(chunk_a * n), decoded_b(block_b * n);
  for (size_t a0 = 0; a0 < num_a; a0 += chunk_a) {
    const size_t count_a = std::min(chunk_a, num_a - a0);
    decode(levels, codes_a + a0 * stride, count_a, stride, n, decoded_a.data());
    for (size_t b0 = 0; b0 < num_b; b0 += block_b) {
      const size_t count_b = std::min(block_b, num_b - b0);
      decode(levels, codes_b + b0 * stride, count_b, stride, n, decoded_b.data());
      for (size_t g0 = 0; g0 < count_a; g0 += kGroup) {
        const size_t group = std::min(kGroup, count_a - g0);
        const float* a_levels = decoded_a.data() + g0 * n;
        for (size_t bi = 0; bi < count_b; ++bi) {
          const float* b_levels = decoded_b.data() + bi * n;
          __m256 acc[kGroup][2];
          switch (group) {
            case 4: group_dot<4>(a_levels, b_levels, n, acc); break;
            case 3: group_dot<3>(a_levels, b_levels, n, acc); break;
            case 2: group_dot<2>(a_levels, b_levels, n, acc); break;
            default: group_dot<1>(a_levels, b_levels, n, acc); break;
          }
          for (size_t g = 0; g < group; ++g) {
            const size_t a = a0 + g0 + g, b = b0 + bi;
            out[a * out_stride + b] =
                finish_sum(acc[g][0], acc[g][1], codes_a + a * stride, codes_b + b * stride, space);
          }
        }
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
