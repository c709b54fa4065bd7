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

// Per pair the estimate is
//   cos = sum_i rotated[i] * (scale * level[i])
//       + sum_i projected[i] * (+-residual_norm * qjl_scale),
// the sign + where the residual sign bit is 1.  Folding the code's two
// constants into the looked-up weights makes the weights a property of the
// code alone, so a tile of queries decodes each code once and spends two
// fused multiply-adds per query and 8 coordinates.  Every pair runs the same
// operation sequence whatever the tile shape, so tiles and the single-pair
// kernel agree to the bit.

// |q|^2 + l^2 - 2 |q| l cos, clamped so that a negative estimate or a NaN
// (non-finite query or trailer) returns +0.0.
inline float finish(float cos_estimate, float l, const VantorelPreparedQuery& q) {
  const float a = cos_estimate * l;
  const float c = std::fma(l, l, q.query_norm_sq);
  const float result = std::fma(-a, 2.0f * q.query_norm, c);
  return result > 0.0f ? result : 0.0f;
}

// What a tile needs of one code besides its index bytes.
struct CodeConstants {
  CodeTrailer trailer;
  float residual_weight;  // residual_norm * qjl_scale
};

inline CodeConstants code_constants(const uint8_t* code, const VantorelSpace& space) {
  const CodeTrailer trailer = load_trailer(code + space.index_bytes);
  return {trailer, trailer.residual_norm * space.qjl_scale};
}

// Sign weight of 8 coordinates: +w where the residual sign bit is 1, -w where 0.
inline __m256 sign_weights(__m256 minus_w, __m256i fields) {
  return negate_where_sign_set(minus_w, fields);
}

// Byte-by-byte form for padded_dim 4 and 8, which fill no 16-coordinate step.
float short_distance_4bit(const VantorelPreparedQuery& query, const uint8_t* code,
                          const VantorelSpace& space) {
  const CodeConstants k = code_constants(code, space);
  const float* levels = query.levels_data;
  float level_dot = 0.0f, sign_dot = 0.0f;
  for (size_t i = 0; i < space.index_bytes; ++i) {
    const uint8_t byte = code[i];
    for (const bool odd : {false, true}) {
      const size_t j = 2 * i + odd;
      const float weight = (byte & (odd ? 0x10 : 0x01)) ? k.residual_weight : -k.residual_weight;
      level_dot = std::fma(query.rotated[j], k.trailer.scale * levels[level_index_4bit(byte, odd)],
                           level_dot);
      sign_dot = std::fma(query.projected[j], weight, sign_dot);
    }
  }
  return finish(level_dot + sign_dot, k.trailer.norm, query);
}

float short_distance_8bit(const VantorelPreparedQuery& query, const uint8_t* code,
                          const VantorelSpace& space) {
  const CodeConstants k = code_constants(code, space);
  const float* levels = query.levels_data;
  float level_dot = 0.0f, sign_dot = 0.0f;
  for (size_t j = 0; j < space.padded_dim_; ++j) {
    const float weight = (code[j] & 1) ? k.residual_weight : -k.residual_weight;
    level_dot = std::fma(query.rotated[j], k.trailer.scale * levels[code[j] >> 1], level_dot);
    sign_dot = std::fma(query.projected[j], weight, sign_dot);
  }
  return finish(level_dot + sign_dot, k.trailer.norm, query);
}

// Accumulators of a Q x C tile: one level and one sign sum per pair.
template <int Q, int C>
struct TileSums {
  __m256 level[Q][C];
  __m256 sign[Q][C];

  TileSums() {
    for (int q = 0; q < Q; ++q)
      for (int c = 0; c < C; ++c) level[q][c] = sign[q][c] = _mm256_setzero_ps();
  }

  // Adds 8 coordinates starting at j for code c, whose weights are given.
  void add(const VantorelPreparedQuery* const* queries, int c, size_t j, __m256 level_weights,
           __m256 sign_weights) {
    for (int q = 0; q < Q; ++q) {
      level[q][c] =
          _mm256_fmadd_ps(_mm256_loadu_ps(queries[q]->rotated.data() + j), level_weights, level[q][c]);
      sign[q][c] =
          _mm256_fmadd_ps(_mm256_loadu_ps(queries[q]->projected.data() + j), sign_weights, sign[q][c]);
    }
  }

  void finish_into(const VantorelPreparedQuery* const* queries, const CodeConstants* k,
                   float* out, size_t out_stride) const {
    for (int q = 0; q < Q; ++q)
      for (int c = 0; c < C; ++c)
        out[q * out_stride + c] = finish(horizontal_sum(_mm256_add_ps(level[q][c], sign[q][c])),
                                         k[c].trailer.norm, *queries[q]);
  }
};

template <int Q, int C>
void tile_4bit(const VantorelPreparedQuery* const* queries, const uint8_t* const* codes,
               const VantorelSpace& space, float* out, size_t out_stride) {
  const __m256 table = _mm256_loadu_ps(queries[0]->levels_data);
  CodeConstants k[C];
  __m256 scaled_table[C], minus_w[C];
  for (int c = 0; c < C; ++c) {
    k[c] = code_constants(codes[c], space);
    scaled_table[c] = _mm256_mul_ps(_mm256_set1_ps(k[c].trailer.scale), table);
    minus_w[c] = _mm256_set1_ps(-k[c].residual_weight);
  }
  TileSums<Q, C> sums;
  for (size_t j = 0; j < space.padded_dim_; j += 16) {
    for (int c = 0; c < C; ++c) {
      const FieldLanes16 f = load_fields_4bit(codes[c] + j / 2);
      sums.add(queries, c, j, levels_4bit(scaled_table[c], f.first),
               sign_weights(minus_w[c], f.first));
      sums.add(queries, c, j + 8, levels_4bit(scaled_table[c], f.second),
               sign_weights(minus_w[c], f.second));
    }
  }
  sums.finish_into(queries, k, out, out_stride);
}

template <int Q, int C>
void tile_8bit(const VantorelPreparedQuery* const* queries, const uint8_t* const* codes,
               const VantorelSpace& space, float* out, size_t out_stride) {
  const float* levels = queries[0]->levels_data;
  CodeConstants k[C];
  __m256 scale[C], minus_w[C];
  for (int c = 0; c < C; ++c) {
    k[c] = code_constants(codes[c], space);
    scale[c] = _mm256_set1_ps(k[c].trailer.scale);
    minus_w[c] = _mm256_set1_ps(-k[c].residual_weight);
  }
  TileSums<Q, C> sums;
  for (size_t j = 0; j < space.padded_dim_; j += 8) {
    for (int c = 0; c < C; ++c) {
      const __m256i f = load_fields_8bit(codes[c] + j);
      sums.add(queries, c, j, _mm256_mul_ps(scale[c], levels_8bit(levels, f)),
               sign_weights(minus_w[c], f));
    }
  }
  sums.finish_into(queries, k, out, out_stride);
}

using ShortKernel = float (*)(const VantorelPreparedQuery&, const uint8_t*, const VantorelSpace&);

// A layout's kernels: the vector tiles, and the byte-wise form for padded
// dims below one vector step.
template <template <int, int> class Tile, ShortKernel Short, size_t kMinVectorDim>
struct Family {
  static float one(const VantorelPreparedQuery& query, const uint8_t* code,
                   const VantorelSpace& space) {
    if (space.padded_dim_ < kMinVectorDim) return Short(query, code, space);
    const VantorelPreparedQuery* q = &query;
    float result;
    Tile<1, 1>::run(&q, &code, space, &result, 0);
    return result;
  }

  // Groups of four queries share each code; leftover queries take four codes
  // at a time so their FMA chains still overlap.
  static void many(const VantorelPreparedQuery* queries, size_t num_queries,
                   const uint8_t* codes, size_t num_codes, float* out, size_t out_stride,
                   const VantorelSpace& space) {
    const size_t stride = space.code_size_bytes_;
    if (space.padded_dim_ < kMinVectorDim) {
      for (size_t q = 0; q < num_queries; ++q)
        for (size_t c = 0; c < num_codes; ++c)
          out[q * out_stride + c] = Short(queries[q], codes + c * stride, space);
      return;
    }
    size_t q = 0;
    for (; q + 4 <= num_queries; q += 4) {
      const VantorelPreparedQuery* group[4] = {&queries[q], &queries[q + 1], &queries[q + 2],
                                               &queries[q + 3]};
      for (size_t c = 0; c < num_codes; ++c) {
        const uint8_t* code = codes + c * stride;
        Tile<4, 1>::run(group, &code, space, out + q * out_stride + c, out_stride);
      }
    }
    for (; q < num_queries; ++q) {
      const VantorelPreparedQuery* query = &queries[q];
      size_t c = 0;
      for (; c + 4 <= num_codes; c += 4) {
        const uint8_t* four[4] = {codes + c * stride, codes + (c + 1) * stride,
                                  codes + (c + 2) * stride, codes + (c + 3) * stride};
        Tile<1, 4>::run(&query, four, space, out + q * out_stride + c, out_stride);
      }
      for (; c < num_codes; ++c) {
        const uint8_t* code = codes + c * stride;
        Tile<1, 1>::run(&query, &code, space, out + q * out_stride + c, out_stride);
      }
    }
  }
};

template <int Q, int C>
struct Tile4 {
  static void run(const VantorelPreparedQuery* const* queries, const uint8_t* const* codes,
                  const VantorelSpace& space, float* out, size_t out_stride) {
    tile_4bit<Q, C>(queries, codes, space, out, out_stride);
  }
};

template <int Q, int C>
struct Tile8 {
  static void run(const VantorelPreparedQuery* const* queries, const uint8_t* const* codes,
                  const VantorelSpace& space, float* out, size_t out_stride) {
    tile_8bit<Q, C>(queries, codes, space, out, out_stride);
  }
};

using Family4 = Family<Tile4, short_distance_4bit, 16>;
using Family8 = Family<Tile8, short_distance_8bit, 8>;

}  // namespace

float asym_distance_4bit(const VantorelPreparedQuery& query, const uint8_t* code,
                         const VantorelSpace& space) {
  return Family4::one(query, code, space);
}

float asym_distance_8bit(const VantorelPreparedQuery& query, const uint8_t* code,
                         const VantorelSpace& space) {
  return Family8::one(query, code, space);
}

void asym_distances_4bit(const VantorelPreparedQuery* queries, size_t num_queries,
                         const uint8_t* codes, size_t num_codes, float* out,
                         size_t out_stride, const VantorelSpace& space) {
  Family4::many(queries, num_queries, codes, num_codes, out, out_stride, space);
}

void asym_distances_8bit(const VantorelPreparedQuery* queries, size_t num_queries,
                         const uint8_t* codes, size_t num_codes, float* out,
                         size_t out_stride, const VantorelSpace& space) {
  Family8::many(queries, num_queries, codes, num_codes, out, out_stride, space);
}

}  // namespace vantorel
