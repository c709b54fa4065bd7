#pragma once

#include <immintrin.h>

namespace vantorel {

// table[index] in each of 8 lanes, for a table of Entries floats (a power of
// two, at least 8; index below Entries).  Up to 32 entries: lane permutes
// over 8-float slices, then a tree of blends on the higher index bits, which
// beats a gather (microcoded, and several times slower on some AVX2
// processors).  The tree doubles with every doubling of the table, though,
// and from 64 entries on a gather is the faster of the two (measured in the
// 7- and 8-bit encoder, about 14% more vectors per second).
template <int Entries>
inline __m256 table_lookup(const float* table, __m256i index) {
  if constexpr (Entries >= 64) {
    return _mm256_i32gather_ps(table, index, 4);
  } else if constexpr (Entries == 8) {
    return _mm256_permutevar8x32_ps(_mm256_loadu_ps(table), index);
  } else {
    constexpr int kHalf = Entries / 2;
    constexpr int kSelectBit = __builtin_ctz(kHalf);
    const __m256 low = table_lookup<kHalf>(table, index);
    const __m256 high = table_lookup<kHalf>(table + kHalf, index);
    const __m256i select = _mm256_slli_epi32(index, 31 - kSelectBit);
    return _mm256_blendv_ps(low, high, _mm256_castsi256_ps(select));
  }
}

}  // namespace vantorel
