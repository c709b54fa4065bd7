#include <algorithm>

#include "avx512_intrinsics.h"
#include "first_pass.h"

namespace vantorel {

namespace {

// The AVX2 table sums (first_pass_sums_avx2.cpp) with two blocks a register:
// block b's row in the low 256 bits and block b + 1's in the high ones, so
// that one byte shuffle looks up 64 codes.  The sums are integers, added
// under the same bounds, and equal the AVX2 ones.

// Flushes a block pair's 16-bit sums: the low halves to block b's 32-bit
// totals, the high halves to block b + 1's, `next` uint32s further on.
inline void flush(__m512i all, __m512i odd, uint32_t* totals, size_t next, bool first) {
  const __m512i even = _mm512_sub_epi16(all, _mm512_slli_epi16(odd, 8));
  for (int half = 0; half < 2; ++half) {
    uint32_t* t = totals + half * next;
    const __m512i parts[2] = {
        _mm512_cvtepu16_epi32(half ? _mm512_extracti64x4_epi64(even, 1) : _mm512_castsi512_si256(even)),
        _mm512_cvtepu16_epi32(half ? _mm512_extracti64x4_epi64(odd, 1) : _mm512_castsi512_si256(odd))};
    for (int i = 0; i < 2; ++i) {
      void* at = t + 16 * i;
      _mm512_storeu_si512(at, first ? parts[i] : _mm512_add_epi32(_mm512_loadu_si512(at), parts[i]));
    }
  }
}

inline __m512i table_at(const uint8_t* tables, size_t j) {
  return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 16 * j)));
}

// Row r of blocks b and b + 1, one register.
inline __m512i row_pair(const uint8_t* block, size_t block_bytes, size_t r) {
  const uint8_t* p = block + r * kRowBytes;
  return _mm512_inserti64x4(
      _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + block_bytes)), 1);
}

// S rows from row r of P block pairs into the 16-bit sums of Q queries.
template <size_t Q, size_t P, size_t S>
inline void add_rows(const uint8_t* const* tables, const uint8_t* blocks, size_t block_bytes,
                     size_t r, __m512i* all, __m512i* odd) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  __m512i lo[S][P], hi[S][P];
#pragma GCC unroll 8
  for (size_t s = 0; s < S; ++s) {
#pragma GCC unroll 8
    for (size_t p = 0; p < P; ++p) {
      const __m512i row = row_pair(blocks + 2 * p * block_bytes, block_bytes, r + s);
      lo[s][p] = _mm512_and_si512(row, nibble);
      hi[s][p] = _mm512_and_si512(_mm512_srli_epi16(row, 4), nibble);
    }
  }
#pragma GCC unroll 8
  for (size_t q = 0; q < Q; ++q) {
    __m512i even_table[S], odd_table[S];
#pragma GCC unroll 8
    for (size_t s = 0; s < S; ++s) {
      even_table[s] = table_at(tables[q], 2 * (r + s));
      odd_table[s] = table_at(tables[q], 2 * (r + s) + 1);
    }
#pragma GCC unroll 8
    for (size_t p = 0; p < P; ++p) {
      __m512i bytes = _mm512_setzero_si512();
#pragma GCC unroll 8
      for (size_t s = 0; s < S; ++s)
        bytes = _mm512_add_epi8(bytes, _mm512_add_epi8(_mm512_shuffle_epi8(even_table[s], lo[s][p]),
                                                       _mm512_shuffle_epi8(odd_table[s], hi[s][p])));
      all[p * Q + q] = _mm512_add_epi16(all[p * Q + q], bytes);
      odd[p * Q + q] = _mm512_add_epi16(odd[p * Q + q], _mm512_srli_epi16(bytes, 8));
    }
  }
}

// Q queries against P consecutive block pairs; sums laid out as the AVX2
// kernel's for 2 P blocks.
template <size_t Q, size_t P>
void pair_sums(const FirstPassQuery* const* queries, const uint8_t* blocks, size_t block_bytes,
               size_t rows, uint32_t* sums) {
  const uint8_t* tables[Q];
  for (size_t q = 0; q < Q; ++q) tables[q] = queries[q]->tables.data();
  if (rows == 0) std::fill(sums, sums + 2 * P * Q * kBlockCodes, 0u);
  for (size_t r0 = 0; r0 < rows; r0 += kRowsPerFlush) {
    const size_t r1 = std::min(rows, r0 + kRowsPerFlush);
    __m512i all[P * Q], odd[P * Q];
#pragma GCC unroll 8
    for (size_t i = 0; i < P * Q; ++i) all[i] = odd[i] = _mm512_setzero_si512();
    size_t r = r0;
    for (; r + 2 <= r1; r += 2) add_rows<Q, P, 2>(tables, blocks, block_bytes, r, all, odd);
    if (r < r1) add_rows<Q, P, 1>(tables, blocks, block_bytes, r, all, odd);
    for (size_t p = 0; p < P; ++p)
      for (size_t q = 0; q < Q; ++q)
        flush(all[p * Q + q], odd[p * Q + q], sums + (2 * p * Q + q) * kBlockCodes,
              Q * kBlockCodes, r0 == 0);
  }
}

}  // namespace

void first_pass_sums_avx512(const FirstPassQuery* const* queries, size_t num_queries,
                            const uint8_t* blocks, size_t num_blocks,
                            const CoarseGeometry& geometry, uint32_t* sums) {
  const size_t bytes = geometry.block_bytes, rows = geometry.rows;
  size_t b = 0;
  // One query shares each table load between two pairs, as the AVX2 kernel
  // shares it between two blocks.
  if (num_queries == 1)
    for (; b + 4 <= num_blocks; b += 4)
      pair_sums<1, 2>(queries, blocks + b * bytes, bytes, rows, sums + b * kBlockCodes);
  for (; b + 2 <= num_blocks; b += 2) {
    const uint8_t* pair = blocks + b * bytes;
    uint32_t* out = sums + b * num_queries * kBlockCodes;
    switch (num_queries) {
      case 1: pair_sums<1, 1>(queries, pair, bytes, rows, out); break;
      case 2: pair_sums<2, 1>(queries, pair, bytes, rows, out); break;
      case 3: pair_sums<3, 1>(queries, pair, bytes, rows, out); break;
      default: pair_sums<4, 1>(queries, pair, bytes, rows, out); break;
    }
  }
  // A last block without a partner.
  if (b < num_blocks)
    first_pass_sums_avx2(queries, num_queries, blocks + b * bytes, num_blocks - b, geometry,
                         sums + b * num_queries * kBlockCodes);
}

}  // namespace vantorel
