#pragma once

#include <immintrin.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
// the low 3 bits are meaningful: a lane permute reads no others); `sign`
// carries the residual sign bit in bit 31 (other bits are junk: consumers
// look at bit 31 only, through blends).
struct Fields8 {
  __m256i index;
  __m256i sign;
};

// 4-bit layout: coordinates j .. j+7 are the 8 nibbles of the 4 bytes at
// code + j/2, i.e. nibble i of that little-endian 32-bit word.  One
// broadcast and two variable shifts put each nibble's bits where they are
// wanted, with no byte shuffles (which compete for one execution port).
inline Fields8 fields_4bit(const uint8_t* code, size_t j) {
  uint32_t word;
  std::memcpy(&word, code + j / 2, 4);
  const __m256i all = _mm256_set1_epi32(static_cast<int>(word));
  return {_mm256_srlv_epi32(all, _mm256_setr_epi32(1, 5, 9, 13, 17, 21, 25, 29)),
          _mm256_sllv_epi32(all, _mm256_setr_epi32(31, 27, 23, 19, 15, 11, 7, 3))};
}

// 8-bit layout: coordinate j + i is byte j + i.
inline Fields8 fields_8bit(const uint8_t* code, size_t j) {
  const __m256i bytes =
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(code + j)));
  return {_mm256_srli_epi32(bytes, 1), _mm256_slli_epi32(bytes, 31)};
}

// Levels from the 8-entry table of the 4-bit layout (held in a register).
inline __m256 levels_4bit(__m256 table, const Fields8& f) {
  return _mm256_permutevar8x32_ps(table, f.index);
}

// Levels from the 128-entry table of the 8-bit layout.
inline __m256 levels_8bit(const float* table, const Fields8& f) {
  return _mm256_i32gather_ps(table, f.index, 4);
}

// A mask whose xor negates the lanes whose residual sign bit is 0.
inline __m256 flip_where_sign_clear(const Fields8& f) {
  return _mm256_castsi256_ps(_mm256_andnot_si256(f.sign, _mm256_set1_epi32(INT32_MIN)));
}

}  // namespace vantorel
