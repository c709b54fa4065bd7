/*
 * Computes distances between prepared queries and packed 4-bit or 8-bit codes with AVX2, eight
 * coordinates a step. The public functions pick a decoder for the layout and pass it, with the
 * register operations of Avx2Lanes, to the shared templates tile and block_distances. A decoder
 * reads its code's constants once, when built, then turns eight fields at a time into scaled
 * levels and sign masks. Spaces too short for a vector step take a scalar loop instead, and the
 * AVX-512 kernels hand their short dims and odd last code to the block functions here.
 */
#include <immintrin.h>

#include "asym_block.h"
#include "asym_kernels.h"
#include "simd_sum.h"

namespace vantorel {

namespace {

// One code a register: 8 lanes, as the estimate's sums are defined.
struct Avx2Lanes {
  using V = __m256;
  static constexpr size_t kCodes = 1;
  static constexpr size_t kOneQueryTile = 4;
  static V zero() { return _mm256_setzero_ps(); }
  static V query(const float* p) { return _mm256_loadu_ps(p); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_ps(a, b); }
  // The index picks a code within the register; with one code there is nothing to pick.
  static float sum(V v, size_t) { return horizontal_sum(v); }
};

// 4-bit layout: the 8 levels fit a register and are scaled once per code.
struct Decoder4 {
  Decoder4() = default;
  Decoder4(const uint8_t* c, size_t, const VantorelSpace& space, const float* levels)
      : code(c), k{code_constants(c, space)} {
    scaled_levels = _mm256_mul_ps(_mm256_set1_ps(k[0].trailer.scale), _mm256_loadu_ps(levels));
  }
  void at(size_t j, __m256& level_w, __m256& sign_flip) const {
    const Fields8 f = fields_4bit(code, j);
    level_w = levels_4bit(scaled_levels, f);
    sign_flip = _mm256_castsi256_ps(f.flip);
  }

  const uint8_t* code = nullptr;
  CodeConstants k[1]{};
  __m256 scaled_levels{};
};

// 8-bit layout: 128 levels, gathered and then scaled.
struct Decoder8 {
  Decoder8() = default;
  Decoder8(const uint8_t* c, size_t, const VantorelSpace& space, const float* table)
      : code(c), k{code_constants(c, space)}, levels(table) {
    scale = _mm256_set1_ps(k[0].trailer.scale);
  }
  void at(size_t j, __m256& level_w, __m256& sign_flip) const {
    const Fields8 f = fields_8bit(code, j);
    // Scaling after the lookup costs one multiply a step, where scaling the table up front would
    // cost 128 products per code.
    level_w = _mm256_mul_ps(scale, levels_8bit(levels, f));
    sign_flip = _mm256_castsi256_ps(f.flip);
  }

  const uint8_t* code = nullptr;
  CodeConstants k[1]{};
  // Borrowed from the query, so it must outlive the decoder; Decoder4 copies its levels into a
  // register instead.
  const float* levels = nullptr;
  __m256 scale{};
};

// Padded dim 4 fills no 8-coordinate step: one coordinate at a time, in
// either layout, with the same two sums as the vector path.
float short_distance(const VantorelPreparedQuery& query, const uint8_t* code,
                     const VantorelSpace& space) {
  const CodeConstants k = code_constants(code, space);
  float level_dot = 0.0f, sign_dot = 0.0f;
  for (size_t j = 0; j < space.padded_dim_; ++j) {
    const unsigned field = field_at(code, j, space.is_4bit);
    // The low bit of a field is the sign and the rest the level index: field 5 reads level 2 and
    // adds projected[j], field 4 reads level 2 and subtracts it.
    const float level = query.levels_data[field >> 1];
    level_dot = std::fma(query.rotated[j], k.trailer.scale * level, level_dot);
    sign_dot += (field & 1) ? query.projected[j] : -query.projected[j];
  }
  return finish(std::fma(sign_dot, k.residual_weight, level_dot), k.trailer.norm, query);
}

template <class Decoder>
float one(const VantorelPreparedQuery& query, const uint8_t* code, const VantorelSpace& space) {
  // Tested before a decoder is built, since Decoder4 loads eight levels at once.
  if (space.padded_dim_ < kVectorStep) return short_distance(query, code, space);
  const VantorelPreparedQuery* q = &query;
  const Decoder d(code, 0, space, query.levels_data);
  float result;
  tile<Avx2Lanes, Decoder, 1, 1>(&q, &d, space, &result, 0);
  return result;
}

template <class Decoder>
void many(const VantorelPreparedQuery* queries, size_t num_queries, const uint8_t* codes,
          size_t num_codes, float* out, size_t out_stride, const VantorelSpace& space) {
  if (space.padded_dim_ >= kVectorStep)
    return block_distances<Avx2Lanes, Decoder>(queries, num_queries, codes, num_codes, out,
                                               out_stride, space);
  // Query q owns the row starting at q * out_stride: with a stride of 10, query 2 and code 3 write
  // out[23]. A stride below num_codes would make rows overlap.
  for (size_t q = 0; q < num_queries; ++q)
    for (size_t c = 0; c < num_codes; ++c)
      out[q * out_stride + c] =
          short_distance(queries[q], codes + c * space.code_size_bytes_, space);
}

}  // namespace

// The space must really be 4-bit: only the short path looks at is_4bit, the vector path decodes as
// Decoder4 regardless.
float asym_distance_4bit(const VantorelPreparedQuery& query, const uint8_t* code,
                         const VantorelSpace& space) {
  return one<Decoder4>(query, code, space);
}

float asym_distance_8bit(const VantorelPreparedQuery& query, const uint8_t* code,
                         const VantorelSpace& space) {
  return one<Decoder8>(query, code, space);
}

// May be called for the tail of a row: of 7 codes the AVX-512 kernel scores 6 and passes the last
// one with out + 6 and the same out_stride.
void asym_distances_4bit_avx2(const VantorelPreparedQuery* queries, size_t num_queries,
                              const uint8_t* codes, size_t num_codes, float* out,
                              size_t out_stride, const VantorelSpace& space) {
  many<Decoder4>(queries, num_queries, codes, num_codes, out, out_stride, space);
}

void asym_distances_8bit_avx2(const VantorelPreparedQuery* queries, size_t num_queries,
                              const uint8_t* codes, size_t num_codes, float* out,
                              size_t out_stride, const VantorelSpace& space) {
  many<Decoder8>(queries, num_queries, codes, num_codes, out, out_stride, space);
}

}  // namespace vantorel
