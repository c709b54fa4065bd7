#include "avx512_intrinsics.h"

#include "asym_block.h"
#include "asym_kernels.h"
#include "simd_sum.h"

namespace vantorel {

namespace {

// Two codes a register: code c in lanes 0-7 and code c + 1 in lanes 8-15,
// each in the order AVX2 gives its 8 lanes, against a query broadcast to
// both halves.  Every lane runs AVX2's operations on AVX2's operands, and
// each code's half is reduced by AVX2's horizontal_sum, so the distances
// are AVX2's to the bit with half the instructions per code.
struct Avx512Lanes {
  using V = __m512;
  static constexpr size_t kCodes = 2;
  // Four decoders (eight codes): as many independent sums as AVX2's four.
  static constexpr size_t kOneQueryTile = 4;
  static V zero() { return _mm512_setzero_ps(); }
  static V query(const float* p) { return _mm512_broadcast_f32x8(_mm256_loadu_ps(p)); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V xor_(V a, V b) { return _mm512_xor_ps(a, b); }
  static float sum(V v, size_t i) {
    return horizontal_sum(i == 0 ? _mm512_castps512_ps256(v) : _mm512_extractf32x8_ps(v, 1));
  }
};

// The lanes of the second code of a pair.
constexpr __mmask16 kSecondCode = 0xFF00;

inline __m512 pair_of(float first, float second) {
  return _mm512_mask_mov_ps(_mm512_set1_ps(first), kSecondCode, _mm512_set1_ps(second));
}

inline __m512i broadcast_lanes(const int32_t (&values)[8]) {
  return _mm512_broadcast_i32x8(_mm256_load_si256(reinterpret_cast<const __m256i*>(values)));
}

// 4-bit layout, as fields_4bit and levels_4bit decode it for one code: the
// pair's two words, one per half, shifted and tested lane by lane; each
// code's 8 scaled levels sit in its half of one register, which a 16-lane
// permute reads with the code's half added to the 3-bit level index.
struct PairDecoder4 {
  PairDecoder4() = default;
  PairDecoder4(const uint8_t* first, size_t stride, const VantorelSpace& space,
               const float* levels)
      : code{first, first + stride},
        k{code_constants(first, space), code_constants(first + stride, space)} {
    scaled_levels = _mm512_mul_ps(pair_of(k[0].trailer.scale, k[1].trailer.scale),
                                  _mm512_broadcast_f32x8(_mm256_loadu_ps(levels)));
  }
  void at(size_t j, __m512& level_w, __m512& sign_flip) const {
    const __m512i all =
        _mm512_mask_set1_epi32(_mm512_set1_epi32(static_cast<int>(nibble_word(code[0], j))),
                               kSecondCode, static_cast<int>(nibble_word(code[1], j)));
    const __m512i shifted = _mm512_srlv_epi32(all, broadcast_lanes(kNibbleIndexShift));
    // (shifted & 7) | half, half 8 in the second code's lanes.
    constexpr int kLowBitsOrHalf = 0xEA;
    const __m512i index = _mm512_ternarylogic_epi32(
        shifted, _mm512_set1_epi32(7), _mm512_maskz_set1_epi32(kSecondCode, 8), kLowBitsOrHalf);
    level_w = _mm512_permutexvar_ps(index, scaled_levels);
    const __mmask16 clear = _mm512_testn_epi32_mask(all, broadcast_lanes(kNibbleSignBit));
    sign_flip = _mm512_castsi512_ps(_mm512_maskz_set1_epi32(clear, INT32_MIN));
  }

  const uint8_t* code[2]{};
  CodeConstants k[2]{};
  __m512 scaled_levels{};
};

// table[index] in 16 lanes, for the 128 levels of the 8-bit layout: four
// two-register permutes over 32-level slices, then blends on index bits 5
// and 6.  A 16-lane gather is slower than AVX2's two 8-lane ones on some
// processors; the permutes are not, and they copy the same levels.
inline __m512 levels_128(const float* table, __m512i index) {
  __m512 slice[4];
  for (int s = 0; s < 4; ++s)
    slice[s] = _mm512_permutex2var_ps(_mm512_loadu_ps(table + 32 * s), index,
                                      _mm512_loadu_ps(table + 32 * s + 16));
  const __mmask16 bit5 = _mm512_test_epi32_mask(index, _mm512_set1_epi32(32));
  const __mmask16 bit6 = _mm512_test_epi32_mask(index, _mm512_set1_epi32(64));
  return _mm512_mask_blend_ps(bit6, _mm512_mask_blend_ps(bit5, slice[0], slice[1]),
                              _mm512_mask_blend_ps(bit5, slice[2], slice[3]));
}

// 8-bit layout, as fields_8bit and levels_8bit decode it for one code: the
// pair's 16 bytes widened at once and their levels looked up together.
struct PairDecoder8 {
  PairDecoder8() = default;
  PairDecoder8(const uint8_t* first, size_t stride, const VantorelSpace& space,
               const float* table)
      : code{first, first + stride},
        k{code_constants(first, space), code_constants(first + stride, space)},
        levels(table) {
    scale = pair_of(k[0].trailer.scale, k[1].trailer.scale);
  }
  void at(size_t j, __m512& level_w, __m512& sign_flip) const {
    const __m128i both =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(code[0] + j)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(code[1] + j)));
    const __m512i bytes = _mm512_cvtepu8_epi32(both);
    level_w = _mm512_mul_ps(scale, levels_128(levels, _mm512_srli_epi32(bytes, 1)));
    sign_flip = _mm512_castsi512_ps(
        _mm512_andnot_si512(_mm512_slli_epi32(bytes, 31), _mm512_set1_epi32(INT32_MIN)));
  }

  const uint8_t* code[2]{};
  CodeConstants k[2]{};
  const float* levels = nullptr;
  __m512 scale{};
};

// Pairs of codes here; the short padded dim and an odd last code are AVX2's.
template <class Decoder>
void many(const VantorelPreparedQuery* queries, size_t num_queries, const uint8_t* codes,
          size_t num_codes, float* out, size_t out_stride, const VantorelSpace& space,
          AsymBlockKernel avx2) {
  if (space.padded_dim_ < kVectorStep)
    return avx2(queries, num_queries, codes, num_codes, out, out_stride, space);
  const size_t paired = num_codes - num_codes % Avx512Lanes::kCodes;
  block_distances<Avx512Lanes, Decoder>(queries, num_queries, codes, paired, out, out_stride,
                                        space);
  if (paired < num_codes)
    avx2(queries, num_queries, codes + paired * space.code_size_bytes_, num_codes - paired,
         out + paired, out_stride, space);
}

}  // namespace

void asym_distances_4bit_avx512(const VantorelPreparedQuery* queries, size_t num_queries,
                                const uint8_t* codes, size_t num_codes, float* out,
                                size_t out_stride, const VantorelSpace& space) {
  many<PairDecoder4>(queries, num_queries, codes, num_codes, out, out_stride, space,
                     asym_distances_4bit_avx2);
}

void asym_distances_8bit_avx512(const VantorelPreparedQuery* queries, size_t num_queries,
                                const uint8_t* codes, size_t num_codes, float* out,
                                size_t out_stride, const VantorelSpace& space) {
  many<PairDecoder8>(queries, num_queries, codes, num_codes, out, out_stride, space,
                     asym_distances_8bit_avx2);
}

}  // namespace vantorel
