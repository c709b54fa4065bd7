#pragma once

#include <immintrin.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "table_lookup.h"

namespace vantorel {

// Coordinates a vector step of the kernels covers.  Padded dims below it
// (only 4) take the kernels' one-coordinate-at-a-time forms.
constexpr size_t kVectorStep = 8;

// The field (2 x level index + residual sign bit) of coordinate j, one at a
// time: in the 4-bit layout even coordinates sit in the low nibble.
inline unsigned field_at(const uint8_t* code, size_t j, bool is_4bit) {
  return is_4bit ? (code[j / 2] >> (4 * (j % 2))) & 0x0F : code[j];
}

// The fields of 8 consecutive coordinates of a code, one per 32-bit lane.
// `index` carries the level index in its low bits (in the 4-bit layout only
// the low 3 bits are meaningful: a lane permute reads no others); `flip` is
// a mask whose xor negates the lanes whose residual sign bit is 0 (the sign
// bit alone where that bit is 0, nothing elsewhere).
struct Fields8 {
  __m256i index;
  __m256i flip;
};

// 4-bit layout: coordinates j .. j+7 are the 8 nibbles of the 4 bytes at
// code + j/2, i.e. nibble i of that little-endian 32-bit word.  One
// broadcast and one variable shift put each level index in its lane, with no
// byte shuffles; the sign bits are tested in place with a lane mask and a
// compare, which leave the shift unit (a single port on some processors,
// and the bottleneck of a one-query scan) to the indices.
// Lane i's sign bit in that word, and the shift that brings its level index
// down to bit 0 (wider kernels decode several codes' words with these too).
alignas(32) constexpr int32_t kNibbleSignBit[8] = {1 << 0,  1 << 4,  1 << 8,  1 << 12,
                                                   1 << 16, 1 << 20, 1 << 24, 1 << 28};
alignas(32) constexpr int32_t kNibbleIndexShift[8] = {1, 5, 9, 13, 17, 21, 25, 29};

inline __m256i lanes_of(const int32_t (&values)[8]) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(values));
}

// The 32-bit word of coordinates j .. j+7 in the 4-bit layout.  Always
// inlined, for the reason horizontal_sum is (simd_sum.h).
[[gnu::always_inline]] inline uint32_t nibble_word(const uint8_t* code, size_t j) {
  uint32_t word;
  std::memcpy(&word, code + j / 2, 4);
  return word;
}

inline Fields8 fields_4bit(const uint8_t* code, size_t j) {
  const __m256i all = _mm256_set1_epi32(static_cast<int>(nibble_word(code, j)));
  const __m256i sign_bits = _mm256_and_si256(all, lanes_of(kNibbleSignBit));
  const __m256i clear = _mm256_cmpeq_epi32(sign_bits, _mm256_setzero_si256());
  return {_mm256_srlv_epi32(all, lanes_of(kNibbleIndexShift)),
          _mm256_and_si256(clear, _mm256_set1_epi32(INT32_MIN))};
}

// 8-bit layout: coordinate j + i is byte j + i.
inline Fields8 fields_8bit(const uint8_t* code, size_t j) {
  const __m256i bytes =
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(code + j)));
  return {_mm256_srli_epi32(bytes, 1),
          _mm256_andnot_si256(_mm256_slli_epi32(bytes, 31), _mm256_set1_epi32(INT32_MIN))};
}

// Levels from the 8-entry table of the 4-bit layout (held in a register).
inline __m256 levels_4bit(__m256 table, const Fields8& f) {
  return _mm256_permutevar8x32_ps(table, f.index);
}

// Levels from the 128-entry table of the 8-bit layout.
inline __m256 levels_8bit(const float* table, const Fields8& f) {
  return table_lookup<128>(table, f.index);
}

}  // namespace vantorel
