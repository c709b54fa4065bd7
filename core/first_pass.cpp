#include "first_pass.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace vantorel {

namespace {

// Value of each nibble's level, and the sign (+1, -1 or 0 where the nibble
// does not carry it) its residual term takes.
struct NibbleMeaning {
  float level[16];
  float sign[16];
  bool valid[16];
};

NibbleMeaning nibble_meaning(const VantorelSpace& space) {
  NibbleMeaning m{};
  const size_t levels = static_cast<size_t>(space.num_levels);
  for (size_t v = 0; v < 16; ++v) {
    if (space.is_4bit) {
      m.valid[v] = (v >> 1) < levels;
      m.level[v] = m.valid[v] ? space.levels[v >> 1] : 0.0f;
      m.sign[v] = (v & 1) ? 1.0f : -1.0f;
    } else {
      // Fields of this nibble: [v << low_bits, (v + 1) << low_bits); their
      // level indices drop the sign bit.
      const unsigned low_bits = static_cast<unsigned>(space.bits_per_coord_ - 4);
      const size_t first = (v << low_bits) >> 1, count = (size_t{1} << low_bits) >> 1;
      double sum = 0.0;
      for (size_t i = first; i < first + count; ++i) sum += space.levels[i];
      m.valid[v] = true;
      m.level[v] = static_cast<float>(sum / static_cast<double>(count));
      m.sign[v] = 0.0f;
    }
  }
  return m;
}

}  // namespace

FirstPassQuery build_first_pass_query(const VantorelPreparedQuery& query,
                                      const VantorelSpace& space, float sign_weight) {
  const size_t d = 2 * BlockGeometry(space).scan_rows;
  const NibbleMeaning m = nibble_meaning(space);
  std::vector<float> low(d);
  float widest = 0.0f;
  auto entry = [&](size_t j, size_t v) {
    return query.rotated[j] * m.level[v] + sign_weight * m.sign[v] * query.projected[j];
  };
  for (size_t j = 0; j < d; ++j) {
    float lo = INFINITY, hi = -INFINITY;
    for (size_t v = 0; v < 16; ++v) {
      if (!m.valid[v]) continue;
      lo = std::min(lo, entry(j, v));
      hi = std::max(hi, entry(j, v));
    }
    low[j] = lo;
    widest = std::max(widest, hi - lo);
  }

  FirstPassQuery fp;
  const float step = widest > 0.0f ? widest / static_cast<float>(kMaxTableEntry) : 1.0f;
  fp.tables.assign(d * 16, 0);
  double offset = 0.0;
  for (size_t j = 0; j < d; ++j) {
    offset += low[j];
    for (size_t v = 0; v < 16; ++v) {
      if (!m.valid[v]) continue;
      const float units = std::nearbyint((entry(j, v) - low[j]) / step);
      fp.tables[j * 16 + v] =
          static_cast<uint8_t>(std::clamp(units, 0.0f, static_cast<float>(kMaxTableEntry)));
    }
  }
  // The scanned coordinates carry their share of the whole sum on average;
  // scaled up to all of them, the estimate weighs against the code's norm as
  // the full sum would.
  const float whole = static_cast<float>(space.padded_dim_) / static_cast<float>(d);
  fp.step = step * whole;
  fp.offset = static_cast<float>(offset) * whole;
  fp.query_norm = query.query_norm;
  fp.query_norm_sq = query.query_norm_sq;
  return fp;
}

namespace {

// 16-bit sums of the even bytes (codes 0..15) and odd bytes (16..31) of the
// per-row byte sums are kept as `all` (every byte added as a 16-bit lane,
// which wraps) and `odd` (the odd bytes alone); even = all - 256 x odd,
// exact while each of the two stays below 2^16.  flush adds both to the
// 32-bit totals of the block's codes.
inline void flush(__m256i all, __m256i odd, uint32_t* totals) {
  const __m256i even = _mm256_sub_epi16(all, _mm256_slli_epi16(odd, 8));
  const __m256i parts[4] = {
      _mm256_cvtepu16_epi32(_mm256_castsi256_si128(even)),
      _mm256_cvtepu16_epi32(_mm256_extracti128_si256(even, 1)),
      _mm256_cvtepu16_epi32(_mm256_castsi256_si128(odd)),
      _mm256_cvtepu16_epi32(_mm256_extracti128_si256(odd, 1))};
  for (int i = 0; i < 4; ++i) {
    __m256i* t = reinterpret_cast<__m256i*>(totals + 8 * i);
    _mm256_storeu_si256(t, _mm256_add_epi32(_mm256_loadu_si256(t), parts[i]));
  }
}

inline __m256i table_at(const uint8_t* tables, size_t j) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tables + 16 * j)));
}

// Q queries against B consecutive blocks: each table load serves B blocks and
// each row load Q queries.  sums[(b * Q + q) * kBlockCodes + c].  The
// accumulators are plain arrays of registers indexed by constants, which
// keeps them out of memory: a sum that round-trips through the stack every
// row costs several times the lookups.
template <size_t Q, size_t B>
void block_sums(const FirstPassQuery* const* queries, const uint8_t* blocks, size_t block_bytes,
                size_t rows, uint32_t* sums) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const uint8_t* tables[Q];
  for (size_t q = 0; q < Q; ++q) tables[q] = queries[q]->tables.data();
  std::fill(sums, sums + B * Q * kBlockCodes, 0u);
  for (size_t r0 = 0; r0 < rows; r0 += kRowsPerFlush) {
    const size_t r1 = std::min(rows, r0 + kRowsPerFlush);
    __m256i all[B * Q], odd[B * Q];
#pragma GCC unroll 8
    for (size_t i = 0; i < B * Q; ++i) all[i] = odd[i] = _mm256_setzero_si256();
    for (size_t r = r0; r < r1; ++r) {
      __m256i lo[B], hi[B];
#pragma GCC unroll 8
      for (size_t b = 0; b < B; ++b) {
        const __m256i row = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(blocks + b * block_bytes + r * kRowBytes));
        lo[b] = _mm256_and_si256(row, nibble);
        hi[b] = _mm256_and_si256(_mm256_srli_epi16(row, 4), nibble);
      }
#pragma GCC unroll 8
      for (size_t q = 0; q < Q; ++q) {
        const __m256i even_table = table_at(tables[q], 2 * r);
        const __m256i odd_table = table_at(tables[q], 2 * r + 1);
#pragma GCC unroll 8
        for (size_t b = 0; b < B; ++b) {
          const __m256i pair = _mm256_add_epi8(_mm256_shuffle_epi8(even_table, lo[b]),
                                               _mm256_shuffle_epi8(odd_table, hi[b]));
          all[b * Q + q] = _mm256_add_epi16(all[b * Q + q], pair);
          odd[b * Q + q] = _mm256_add_epi16(odd[b * Q + q], _mm256_srli_epi16(pair, 8));
        }
      }
    }
    for (size_t i = 0; i < B * Q; ++i) flush(all[i], odd[i], sums + i * kBlockCodes);
  }
}

}  // namespace

void first_pass_sums(const FirstPassQuery* const* queries, size_t num_queries,
                     const uint8_t* blocks, size_t num_blocks, const BlockGeometry& geometry,
                     uint32_t* sums) {
  const size_t bytes = geometry.block_bytes, rows = geometry.scan_rows;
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

uint32_t first_pass_scores(const FirstPassQuery& query, const uint32_t* sums, const float* norms,
                           const float* scales, size_t count, float bound, float* scores) {
  // The trailer arrays end with the last code: a partial block reads copies.
  float norm_copy[kBlockCodes], scale_copy[kBlockCodes];
  if (count < kBlockCodes) {
    std::fill(std::copy(norms, norms + count, norm_copy), norm_copy + kBlockCodes, 0.0f);
    std::fill(std::copy(scales, scales + count, scale_copy), scale_copy + kBlockCodes, 0.0f);
    norms = norm_copy;
    scales = scale_copy;
  }
  const __m256 step = _mm256_set1_ps(query.step), offset = _mm256_set1_ps(query.offset);
  const __m256 base = _mm256_set1_ps(query.query_norm_sq);
  const __m256 twice_norm = _mm256_set1_ps(-2.0f * query.query_norm);
  const __m256 limit = _mm256_set1_ps(bound);
  uint32_t passing = 0;
  for (size_t c = 0; c < kBlockCodes; c += 8) {
    const __m256 sum = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + c)));
    const __m256 cos = _mm256_fmadd_ps(sum, step, offset);
    const __m256 norm = _mm256_loadu_ps(norms + c);
    const __m256 weight = _mm256_mul_ps(_mm256_mul_ps(norm, _mm256_loadu_ps(scales + c)), twice_norm);
    const __m256 score = _mm256_fmadd_ps(weight, cos, _mm256_fmadd_ps(norm, norm, base));
    _mm256_storeu_ps(scores + c, score);
    passing |= static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(score, limit, _CMP_LE_OQ)))
               << c;
  }
  return count < kBlockCodes ? passing & ((1u << count) - 1) : passing;
}

}  // namespace vantorel
