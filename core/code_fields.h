#pragma once

#include <immintrin.h>

#include <cstdint>

namespace vantorel {

// Fields of 16 coordinates of a 4-bit-layout code (8 index bytes), one per
// 32-bit lane in coordinate order: lanes of `first` hold coordinates 0-7,
// lanes of `second` 8-15.  Bits 0-3 of a lane are the field (sign bit 0,
// level index bits 1-3); higher bits are junk that every consumer ignores:
// a lane permute reads only the low 3 bits of (field >> 1), and the sign is
// taken by shifting bit 0 to the top.
struct FieldLanes16 {
  __m256i first;
  __m256i second;
};

inline FieldLanes16 load_fields_4bit(const uint8_t* bytes) {
  const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes));
  // Each byte twice: even coordinate, then odd coordinate.
  const __m128i twice =
      _mm_shuffle_epi8(raw, _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7));
  const __m256i nibble_shift = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  return {_mm256_srlv_epi32(_mm256_cvtepu8_epi32(twice), nibble_shift),
          _mm256_srlv_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(twice, 8)), nibble_shift)};
}

// Fields of 8 coordinates of an 8-bit-layout code, one per 32-bit lane.
inline __m256i load_fields_8bit(const uint8_t* bytes) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
}

// Levels of 8 fields from the 8-entry table of the 4-bit layout.
inline __m256 levels_4bit(__m256 table, __m256i fields) {
  return _mm256_permutevar8x32_ps(table, _mm256_srli_epi32(fields, 1));
}

// Levels of 8 fields from the 128-entry table of the 8-bit layout.
inline __m256 levels_8bit(const float* table, __m256i fields) {
  return _mm256_i32gather_ps(table, _mm256_srli_epi32(fields, 1), 4);
}

// x with its sign flipped in the lanes whose residual sign bit is 1.
inline __m256 negate_where_sign_set(__m256 x, __m256i fields) {
  return _mm256_xor_ps(x, _mm256_castsi256_ps(_mm256_slli_epi32(fields, 31)));
}

inline int level_index_4bit(uint8_t byte, bool odd) { return (byte >> (odd ? 5 : 1)) & 7; }

}  // namespace vantorel
