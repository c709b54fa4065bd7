#include "first_pass.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantorel {

namespace {

// The sign each of the four coordinates of a group takes in entries 0..7
// (bit t of the entry's index set: +1): coordinate 3 is -1 throughout, and
// entries 8..15 repeat these with coordinate 3 at +1.
struct GroupSigns {
  __m256 s0 = _mm256_setr_ps(-1, 1, -1, 1, -1, 1, -1, 1);
  __m256 s1 = _mm256_setr_ps(-1, -1, 1, 1, -1, -1, 1, 1);
  __m256 s2 = _mm256_setr_ps(-1, -1, -1, -1, 1, 1, 1, 1);
};

// Entries 0..7 and 8..15 of group g's table, before quantisation.
inline void group_entries(const float* q, const GroupSigns& s, __m256& low, __m256& high) {
  const __m256 three = _mm256_fmadd_ps(
      _mm256_set1_ps(q[2]), s.s2,
      _mm256_fmadd_ps(_mm256_set1_ps(q[1]), s.s1, _mm256_mul_ps(_mm256_set1_ps(q[0]), s.s0)));
  low = _mm256_sub_ps(three, _mm256_set1_ps(q[3]));
  high = _mm256_add_ps(three, _mm256_set1_ps(q[3]));
}

// 16 int32 lanes (each 0..kMaxTableEntry) to 16 bytes in order.
inline __m128i narrow(__m256i low, __m256i high) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

}  // namespace

FirstPassQuery build_first_pass_query(const VantorelPreparedQuery& query,
                                      const VantorelSpace& space) {
  const CoarseGeometry g(space);
  const size_t groups = 2 * g.rows;
  // The scanned coordinates, zero past the last one (a padded dim of 4 fills
  // only half a row).
  std::vector<float> q(4 * groups, 0.0f);
  std::copy(query.rotated.begin(), query.rotated.begin() + static_cast<std::ptrdiff_t>(g.coords),
            q.begin());
  // An entry lies in [-w, w] with w the group's sum of |q|: one step for all
  // tables, from the widest.
  std::vector<float> width(groups);
  float widest = 0.0f;
  double offset = 0.0;
  for (size_t i = 0; i < groups; ++i) {
    const float* p = q.data() + 4 * i;
    width[i] = std::fabs(p[0]) + std::fabs(p[1]) + std::fabs(p[2]) + std::fabs(p[3]);
    widest = std::max(widest, width[i]);
    offset -= width[i];
  }
  const float step = widest > 0.0f ? 2.0f * widest / static_cast<float>(kMaxTableEntry) : 1.0f;
  const __m256 inverse = _mm256_set1_ps(1.0f / step);
  const __m256i most = _mm256_set1_epi32(kMaxTableEntry), zero = _mm256_setzero_si256();
  const GroupSigns signs;

  FirstPassQuery fp;
  fp.tables.resize(16 * groups);
  for (size_t i = 0; i < groups; ++i) {
    __m256 low, high;
    group_entries(q.data() + 4 * i, signs, low, high);
    // (entry + width) / step, rounded to nearest; clamped against rounding.
    const __m256 shift = _mm256_set1_ps(width[i]);
    auto units = [&](__m256 e) {
      const __m256i u = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_add_ps(e, shift), inverse));
      return _mm256_max_epi32(zero, _mm256_min_epi32(u, most));
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(fp.tables.data() + 16 * i),
                     narrow(units(low), units(high)));
  }
  // Sums over the scanned coordinates scaled to all of them, over the mean
  // |coordinate| of a rotated unit vector times padded_dim.
  const double padded = static_cast<double>(space.padded_dim_);
  const double scale = padded / static_cast<double>(g.coords) /
                       std::sqrt(2.0 * padded / std::numbers::pi);
  fp.step = static_cast<float>(step * scale);
  fp.offset = static_cast<float>(offset * scale);
  fp.query_norm = query.query_norm;
  fp.query_norm_sq = query.query_norm_sq;
  return fp;
}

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

void first_pass_sums(const FirstPassQuery* const* queries, size_t num_queries,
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

void first_pass_scores(const FirstPassQuery* const* queries, size_t num_queries,
                       const uint32_t* sums, const uint16_t* norms, const float* norms_sq,
                       size_t count, const float* bounds, float* scores, uint32_t* passing) {
  // The norm arrays end with the last code: a partial block reads copies.
  uint16_t norm_copy[kBlockCodes];
  float norm_sq_copy[kBlockCodes] = {};
  if (count < kBlockCodes) {
    std::fill(std::copy(norms, norms + count, norm_copy), norm_copy + kBlockCodes, uint16_t{0});
    norms = norm_copy;
    if (norms_sq != nullptr) std::copy(norms_sq, norms_sq + count, norm_sq_copy);
  }
  if (norms_sq == nullptr || count < kBlockCodes) norms_sq = norm_sq_copy;
  // The block's norms as floats, then each query's constants once for all
  // of them.
  __m256 norm[kBlockCodes / 8];
#pragma GCC unroll 4
  for (size_t v = 0; v < kBlockCodes / 8; ++v)
    norm[v] = _mm256_castsi256_ps(_mm256_slli_epi32(
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(norms + 8 * v))), 16));
  __m256 row_sq[kBlockCodes / 8];
#pragma GCC unroll 4
  for (size_t v = 0; v < kBlockCodes / 8; ++v) row_sq[v] = _mm256_loadu_ps(norms_sq + 8 * v);
  for (size_t q = 0; q < num_queries; ++q) {
    const FirstPassQuery& query = *queries[q];
    const __m256 step = _mm256_set1_ps(query.step), offset = _mm256_set1_ps(query.offset);
    const __m256 base = _mm256_set1_ps(query.query_norm_sq);
    const __m256 norm_sq_weight = _mm256_set1_ps(query.norm_sq_weight);
    const __m256 twice_norm = _mm256_set1_ps(-2.0f * query.query_norm);
    const __m256 limit = _mm256_set1_ps(bounds[q]);
    uint32_t mask = 0;
#pragma GCC unroll 4
    for (size_t v = 0; v < kBlockCodes / 8; ++v) {
      const __m256 sum = _mm256_cvtepi32_ps(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + q * kBlockCodes + 8 * v)));
      const __m256 cos = _mm256_fmadd_ps(sum, step, offset);
      const __m256 weight = _mm256_mul_ps(norm[v], twice_norm);
      const __m256 score = _mm256_fmadd_ps(
          weight, cos,
          _mm256_fmadd_ps(_mm256_mul_ps(norm[v], norm_sq_weight), norm[v],
                          _mm256_sub_ps(base, row_sq[v])));
      _mm256_storeu_ps(scores + q * kBlockCodes + 8 * v, score);
      mask |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(score, limit, _CMP_LE_OQ)))
              << (8 * v);
    }
    passing[q] = mask;
  }
  if (count < kBlockCodes)
    for (size_t q = 0; q < num_queries; ++q) passing[q] &= (1u << count) - 1;
}

}  // namespace vantorel
