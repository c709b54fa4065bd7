#include "asym_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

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
  Decoder4(const uint8_t* c, const VantorelSpace& space, const float* levels)
      : code(c), k(code_constants(c, space)) {
    scaled_levels = _mm256_mul_ps(_mm256_set1_ps(k.trailer.scale), _mm256_loadu_ps(levels));
  }
  void at(size_t j, __m256& level_w, __m256& sign_flip) const {
    const Fields8 f = fields_4bit(code, j);
    level_w = levels_4bit(scaled_levels, f);
    sign_flip = _mm256_castsi256_ps(f.flip);
  }

  const uint8_t* code = nullptr;
  CodeConstants k{};
  __m256 scaled_levels{};
};

// 8-bit layout: 128 levels, gathered and then scaled.
struct Decoder8 {
  Decoder8(const uint8_t* c, const VantorelSpace& space, const float* table)
      : code(c), k(code_constants(c, space)), levels(table) {
    scale = _mm256_set1_ps(k.trailer.scale);
  }
  void at(size_t j, __m256& level_w, __m256& sign_flip) const {
    const Fields8 f = fields_8bit(code, j);
    level_w = _mm256_mul_ps(scale, levels_8bit(levels, f));
    sign_flip = _mm256_castsi256_ps(f.flip);
  }

  const uint8_t* code = nullptr;
  CodeConstants k{};
  const float* levels = nullptr;
  __m256 scale{};
};

// A code whose scaled levels and sign masks were decoded into memory
// beforehand, 8 of each per vector step, so that a block of codes decoded
// once serves every query group of a scan.  It hands the tile exactly the
// values the decoder it was filled from would have produced.
struct Predecoded {
  static constexpr size_t kFloatsPerCoordinate = 2;

  void at(size_t j, __m256& level_w, __m256& sign_flip) const {
    level_w = _mm256_loadu_ps(data + kFloatsPerCoordinate * j);
    sign_flip = _mm256_loadu_ps(data + kFloatsPerCoordinate * j + kVectorStep);
  }

  template <class Decoder>
  static Predecoded fill(const Decoder& decoder, size_t padded_dim, float* data) {
    for (size_t j = 0; j < padded_dim; j += kVectorStep) {
      __m256 level_w, sign_flip;
      decoder.at(j, level_w, sign_flip);
      _mm256_storeu_ps(data + kFloatsPerCoordinate * j, level_w);
      _mm256_storeu_ps(data + kFloatsPerCoordinate * j + kVectorStep, sign_flip);
    }
    return {data, decoder.k};
  }

  const float* data = nullptr;
  CodeConstants k{};
};

// Q queries against C codes: one level sum (fused multiply-adds) and one
// sign sum (plain additions of +-projected, which run beside the FMAs on
// processors with separate add units) per pair.  Every pair adds its terms
// in coordinate order whatever the tile shape, so all shapes agree to the
// bit.
template <class Decoder, int Q, int C>
void tile(const VantorelPreparedQuery* const* queries, const Decoder* decoders,
          const VantorelSpace& space, float* out, size_t out_stride) {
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

// Decoded codes a scan keeps at once: small enough to stay in the level-2
// cache beside a query group while every group of a chunk visits them.
constexpr size_t kPredecodedBlockBytes = 96 * 1024;

// A layout's kernels: the vector tiles, and the short form for padded dim 4.
template <class Decoder>
struct Family {
  // The levels come from the query's pointer; every query of a scan was
  // prepared by the same space, so the first query's serves all.
  static Decoder decoder(const uint8_t* code, const VantorelSpace& space,
                         const VantorelPreparedQuery& query) {
    return Decoder(code, space, query.levels_data);
  }

  static float one(const VantorelPreparedQuery& query, const uint8_t* code,
                   const VantorelSpace& space) {
    if (space.padded_dim_ < kVectorStep) return short_distance(query, code, space);
    const VantorelPreparedQuery* q = &query;
    const Decoder d = decoder(code, space, query);
    float result;
    tile<Decoder, 1, 1>(&q, &d, space, &result, 0);
    return result;
  }

  // Groups of four queries share each decoded code.  With several groups
  // the codes are taken a block at a time and decoded into memory once for
  // all of them, which spares the 8-bit layout one gather per group and code.
  // Leftover queries take four codes at a time so that their FMA chains still
  // overlap.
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
    const size_t grouped = num_queries - num_queries % 4;
    if (grouped == 4) {
      // One group: decoding into memory would buy nothing.
      const VantorelPreparedQuery* group[4] = {&queries[0], &queries[1], &queries[2],
                                               &queries[3]};
      for (size_t c = 0; c < num_codes; ++c) {
        const Decoder d = decoder(codes + c * stride, space, queries[0]);
        tile<Decoder, 4, 1>(group, &d, space, out + c, out_stride);
      }
    } else if (grouped > 4) {
      const size_t floats_per_code = Predecoded::kFloatsPerCoordinate * space.padded_dim_;
      const size_t block =
          std::max<size_t>(1, kPredecodedBlockBytes / (floats_per_code * sizeof(float)));
      std::vector<float> decoded(std::min(block, num_codes) * floats_per_code);
      std::vector<Predecoded> ready(std::min(block, num_codes));
      for (size_t c0 = 0; c0 < num_codes; c0 += block) {
        const size_t count = std::min(block, num_codes - c0);
        for (size_t c = 0; c < count; ++c)
          ready[c] = Predecoded::fill(decoder(codes + (c0 + c) * stride, space, queries[0]),
                                      space.padded_dim_, decoded.data() + c * floats_per_code);
        for (size_t q = 0; q < grouped; q += 4) {
          const VantorelPreparedQuery* group[4] = {&queries[q], &queries[q + 1],
                                                   &queries[q + 2], &queries[q + 3]};
          for (size_t c = 0; c < count; ++c)
            tile<Predecoded, 4, 1>(group, &ready[c], space, out + q * out_stride + c0 + c,
                                   out_stride);
        }
      }
    }
    for (size_t q = grouped; q < num_queries; ++q) {
      const VantorelPreparedQuery* query = &queries[q];
      size_t c = 0;
      for (; c + 4 <= num_codes; c += 4) {
        const Decoder four[4] = {decoder(codes + c * stride, space, *query),
                                 decoder(codes + (c + 1) * stride, space, *query),
                                 decoder(codes + (c + 2) * stride, space, *query),
                                 decoder(codes + (c + 3) * stride, space, *query)};
        tile<Decoder, 1, 4>(&query, four, space, out + q * out_stride + c, out_stride);
      }
      for (; c < num_codes; ++c) {
        const Decoder d = decoder(codes + c * stride, space, *query);
        tile<Decoder, 1, 1>(&query, &d, space, out + q * out_stride + c, out_stride);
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
