#include <immintrin.h>

#include <algorithm>

#include "first_pass.h"

namespace vantorel {

namespace {

// 16-bit sums of the even bytes (codes 0..15) and odd bytes (16..31) of the
// byte sums of row pairs are kept as `all` (every byte added as a 16-bit lane,
// which wraps) and `odd` (the odd bytes alone); even = all - 256 x odd,
// exact while each of the two stays below 2^16.  flush adds both to the
// 32-bit totals of the block's codes, or with `first` stores them there:
// a block's sums need no zeroing first (zeroing them, a string store of a
// few hundred bytes for every block and group, took an eighth of the table
// sums).
inline void flush(__m256i all, __m256i odd, uint32_t* totals, bool first) {
  const __m256i even = _mm256_sub_epi16(all, _mm256_slli_epi16(odd, 8));
  const __m256i parts[4] = {
      _mm256_cvtepu16_epi32(_mm256_castsi256_si128(even)),
      _mm256_cvtepu16_epi32(_mm256_extracti128_si256(even, 1)),
      _mm256_cvtepu16_epi32(_mm256_castsi256_si128(odd)),
      _mm256_cvtepu16_epi32(_mm256_extracti128_si256(odd, 1))};
  for (int i = 0; i < 4; ++i) {
    __m256i* t = reinterpret_cast<__m256i*>(totals + 8 * i);
    _mm256_storeu_si256(t, first ? parts[i] : _mm256_add_epi32(_mm256_loadu_si256(t), parts[i]));
  }
}

inline __m256i table_at(const uint8_t* tables, size_t j) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 16 * j)));
}

// Adds the table entries of S consecutive rows from row r of B blocks to
// the 16-bit sums of Q queries.  The S rows' 2 S entries of a code add up in
// its byte first (at most 4 kMaxTableEntry for S = 2), so that two rows take
// one widening into the 16-bit sums where each took one: the widening (a
// shift and two additions) is half the work of a row.
template <size_t Q, size_t B, size_t S>
inline void add_rows(const uint8_t* const* tables, const uint8_t* blocks, size_t block_bytes,
                     size_t r, __m256i* all, __m256i* odd) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i lo[S][B], hi[S][B];
#pragma GCC unroll 8
  for (size_t s = 0; s < S; ++s) {
#pragma GCC unroll 8
    for (size_t b = 0; b < B; ++b) {
      const __m256i row = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(blocks + b * block_bytes + (r + s) * kRowBytes));
      lo[s][b] = _mm256_and_si256(row, nibble);
      hi[s][b] = _mm256_and_si256(_mm256_srli_epi16(row, 4), nibble);
    }
  }
#pragma GCC unroll 8
  for (size_t q = 0; q < Q; ++q) {
    __m256i even_table[S], odd_table[S];
#pragma GCC unroll 8
    for (size_t s = 0; s < S; ++s) {
      even_table[s] = table_at(tables[q], 2 * (r + s));
      odd_table[s] = table_at(tables[q], 2 * (r + s) + 1);
    }
#pragma GCC unroll 8
    for (size_t b = 0; b < B; ++b) {
      __m256i bytes = _mm256_setzero_si256();
#pragma GCC unroll 8
      for (size_t s = 0; s < S; ++s)
        bytes = _mm256_add_epi8(bytes, _mm256_add_epi8(_mm256_shuffle_epi8(even_table[s], lo[s][b]),
                                                       _mm256_shuffle_epi8(odd_table[s], hi[s][b])));
      all[b * Q + q] = _mm256_add_epi16(all[b * Q + q], bytes);
      odd[b * Q + q] = _mm256_add_epi16(odd[b * Q + q], _mm256_srli_epi16(bytes, 8));
    }
  }
}

// Q queries against B consecutive blocks: each table load serves B blocks and
// each row load Q queries.  sums[(b * Q + q) * kBlockCodes + c].  The
// accumulators are plain arrays of registers indexed by constants, which
// keeps them out of memory: a sum that round-trips through the stack every
// row costs several times the lookups.
template <size_t Q, size_t B>
void block_sums(const FirstPassQuery* const* queries, const uint8_t* blocks, size_t block_bytes,
                size_t rows, uint32_t* sums) {
  const uint8_t* tables[Q];
  for (size_t q = 0; q < Q; ++q) tables[q] = queries[q]->tables.data();
  // The first flush stores every sum; a plane of no rows (a space of dim 0)
  // has none.
  if (rows == 0) std::fill(sums, sums + B * Q * kBlockCodes, 0u);
  // A byte holds two rows' four entries; a 16-bit sum a flush's rows.
  static_assert(4 * kMaxTableEntry <= 0xFF && 2 * kMaxTableEntry * kRowsPerFlush <= 0xFFFF);
  static_assert(kRowsPerFlush % 2 == 0);  // pairs never straddle a flush
  for (size_t r0 = 0; r0 < rows; r0 += kRowsPerFlush) {
    const size_t r1 = std::min(rows, r0 + kRowsPerFlush);
    __m256i all[B * Q], odd[B * Q];
#pragma GCC unroll 8
    for (size_t i = 0; i < B * Q; ++i) all[i] = odd[i] = _mm256_setzero_si256();
    size_t r = r0;
    for (; r + 2 <= r1; r += 2) add_rows<Q, B, 2>(tables, blocks, block_bytes, r, all, odd);
    if (r < r1) add_rows<Q, B, 1>(tables, blocks, block_bytes, r, all, odd);
    for (size_t i = 0; i < B * Q; ++i) flush(all[i], odd[i], sums + i * kBlockCodes, r0 == 0);
  }
}

}  // namespace

void first_pass_sums_avx2(const FirstPassQuery* const* queries, size_t num_queries,
                     const uint8_t* blocks, size_t num_blocks, const CoarseGeometry& geometry,
                     uint32_t* sums) {
  const size_t bytes = geometry.block_bytes, rows = geometry.rows;
  size_t b = 0;
  if (num_queries == 1) {
    // One query has no other query to share a row load with: it shares each
    // table load between several blocks instead.
    for (; b + 2 <= num_blocks; b += 2)
      block_sums<1, 2>(queries, blocks + b * bytes, bytes, rows, sums + b * kBlockCodes);
  }
  for (; b < num_blocks; ++b) {
    const uint8_t* block = blocks + b * bytes;
    uint32_t* out = sums + b * num_queries * kBlockCodes;
    switch (num_queries) {
      case 1: block_sums<1, 1>(queries, block, bytes, rows, out); break;
      case 2: block_sums<2, 1>(queries, block, bytes, rows, out); break;
      case 3: block_sums<3, 1>(queries, block, bytes, rows, out); break;
      default: block_sums<4, 1>(queries, block, bytes, rows, out); break;
    }
  }
}

}  // namespace vantorel
