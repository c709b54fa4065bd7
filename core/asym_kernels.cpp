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
//       + (residual_norm * qjl_scale) * sum_i (+-projected[i]),
// the sign + where the residual sign bit is 1.  The scaled levels and the
// sign flips are properties of the code alone, so a tile of queries decodes
// each code once and spends one fused multiply-add and one addition per
// query and 8 coordinates.  Every pair runs the same operation sequence
// whatever the tile shape, so tiles and the single-pair kernel agree to the
// bit.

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

// Padded dim 4 fills no 8-coordinate step: one coordinate at a time, in
// either layout, with the same two sums as the vector path.
float short_distance(const VantorelPreparedQuery& query, const uint8_t* code,
                     const VantorelSpace& space) {
  const CodeConstants k = code_constants(code, space);
  float level_dot = 0.0f, sign_dot = 0.0f;
  for (size_t j = 0; j < space.padded_dim_; ++j) {
    const unsigned field = field_at(code, j, space.is_4bit);
    const float level = query.levels_data[field >> 1];
    level_dot = std::fma(query.rotated[j], k.trailer.scale * level, level_dot);
    sign_dot += (field & 1) ? query.projected[j] : -query.projected[j];
  }
  return finish(std::fma(sign_dot, k.residual_weight, level_dot), k.trailer.norm, query);
}

// A code made ready for a scan: its constants, and for any 8 coordinates
// the scaled levels and a mask that flips the sign of projected entries
// whose residual sign bit is 0.  4-bit layout: the 8 levels fit a register
// and are scaled once per code.
struct Decoder4 {
  Decoder4() = default;
  Decoder4(const uint8_t* c, const VantorelSpace& space, const float* levels)
      : code(c), k(code_constants(c, space)) {
    scaled_levels = _mm256_mul_ps(_mm256_set1_ps(k.trailer.scale), _mm256_loadu_ps(levels));
  }
  void at(size_t j, __m256& level_w, __m256& sign_flip) const {
    const Fields8 f = fields_4bit(code, j);
    level_w = levels_4bit(scaled_levels, f);
    sign_flip = flip_where_sign_clear(f);
  }

  const uint8_t* code = nullptr;
  CodeConstants k{};
  __m256 scaled_levels{};
};

// 8-bit layout: 128 levels, gathered and then scaled.
struct Decoder8 {
  Decoder8() = default;
  Decoder8(const uint8_t* c, const VantorelSpace& space, const float* table)
      : code(c), k(code_constants(c, space)), levels(table) {
    scale = _mm256_set1_ps(k.trailer.scale);
  }
  void at(size_t j, __m256& level_w, __m256& sign_flip) const {
    const Fields8 f = fields_8bit(code, j);
    level_w = _mm256_mul_ps(scale, levels_8bit(levels, f));
    sign_flip = flip_where_sign_clear(f);
  }

  const uint8_t* code = nullptr;
  CodeConstants k{};
  const float* levels = nullptr;
  __m256 scale{};
};

// Q queries against C codes: one level sum (fused multiply-adds) and one
// sign sum (plain additions of +-projected, which run beside the FMAs on
// processors with separate add units) per pair.  Every pair adds its terms
// in coordinate order whatever the tile shape, so all shapes agree to the
// bit.
template <class Decoder, int Q, int C>
void tile(const VantorelPreparedQuery* const* queries, const uint8_t* const* codes,
          const VantorelSpace& space, float* out, size_t out_stride) {
  Decoder decoders[C];
  for (int c = 0; c < C; ++c) decoders[c] = Decoder(codes[c], space, queries[0]->levels_data);
  __m256 level[Q][C], sign[Q][C];
  for (int q = 0; q < Q; ++q)
    for (int c = 0; c < C; ++c) level[q][c] = sign[q][c] = _mm256_setzero_ps();

  for (size_t j = 0; j < space.padded_dim_; j += kVectorStep) {
    for (int c = 0; c < C; ++c) {
      __m256 level_w, sign_flip;
      decoders[c].at(j, level_w, sign_flip);
      for (int q = 0; q < Q; ++q) {
        level[q][c] =
            _mm256_fmadd_ps(_mm256_loadu_ps(queries[q]->rotated.data() + j), level_w, level[q][c]);
        sign[q][c] = _mm256_add_ps(
            sign[q][c], _mm256_xor_ps(_mm256_loadu_ps(queries[q]->projected.data() + j), sign_flip));
      }
    }
  }

  for (int q = 0; q < Q; ++q)
    for (int c = 0; c < C; ++c)
      out[q * out_stride + c] =
          finish(std::fma(horizontal_sum(sign[q][c]), decoders[c].k.residual_weight,
                          horizontal_sum(level[q][c])),
                 decoders[c].k.trailer.norm, *queries[q]);
}

// A layout's kernels: the vector tiles, and the short form for padded dim 4.
template <class Decoder>
struct Family {
  static float one(const VantorelPreparedQuery& query, const uint8_t* code,
                   const VantorelSpace& space) {
    if (space.padded_dim_ < kVectorStep) return short_distance(query, code, space);
    const VantorelPreparedQuery* q = &query;
    float result;
    tile<Decoder, 1, 1>(&q, &code, space, &result, 0);
    return result;
  }

  // Groups of four queries share each decoded code; leftover queries take
  // four codes at a time so that their FMA chains still overlap.
  static void many(const VantorelPreparedQuery* queries, size_t num_queries,
                   const uint8_t* codes, size_t num_codes, float* out, size_t out_stride,
                   const VantorelSpace& space) {
    const size_t stride = space.code_size_bytes_;
    if (space.padded_dim_ < kVectorStep) {
      for (size_t q = 0; q < num_queries; ++q)
        for (size_t c = 0; c < num_codes; ++c)
          out[q * out_stride + c] = short_distance(queries[q], codes + c * stride, space);
      return;
    }
    size_t q = 0;
    for (; q + 4 <= num_queries; q += 4) {
      const VantorelPreparedQuery* group[4] = {&queries[q], &queries[q + 1], &queries[q + 2],
                                               &queries[q + 3]};
      for (size_t c = 0; c < num_codes; ++c) {
        const uint8_t* code = codes + c * stride;
        tile<Decoder, 4, 1>(group, &code, space, out + q * out_stride + c, out_stride);
      }
    }
    for (; q < num_queries; ++q) {
      const VantorelPreparedQuery* query = &queries[q];
      size_t c = 0;
      for (; c + 4 <= num_codes; c += 4) {
        const uint8_t* four[4] = {codes + c * stride, codes + (c + 1) * stride,
                                  codes + (c + 2) * stride, codes + (c + 3) * stride};
        tile<Decoder, 1, 4>(&query, four, space, out + q * out_stride + c, out_stride);
      }
      for (; c < num_codes; ++c) {
        const uint8_t* code = codes + c * stride;
        tile<Decoder, 1, 1>(&query, &code, space, out + q * out_stride + c, out_stride);
      }
    }
  }
};

using Family4 = Family<Decoder4>;
using Family8 = Family<Decoder8>;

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
