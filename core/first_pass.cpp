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

void build_first_pass_query(const VantorelPreparedQuery& query, const VantorelSpace& space,
                            FirstPassQuery& fp) {
  const CoarseGeometry g(space);
  const size_t groups = 2 * g.rows;
  // The scanned coordinates, zero past the last one.  They fill the groups
  // exactly but at a padded dim of 4, which fills only half a row: read in
  // place, or from a copy padded with zeros.
  float padded_copy[8] = {};
  const float* q = query.rotated.data();
  if (g.coords < 4 * groups) {
    std::copy_n(q, g.coords, padded_copy);
    q = padded_copy;
  }
  auto width = [q](size_t i) {
    const float* p = q + 4 * i;
    return std::fabs(p[0]) + std::fabs(p[1]) + std::fabs(p[2]) + std::fabs(p[3]);
  };
  // An entry lies in [-w, w] with w the group's sum of |q|: one step for all
  // tables, from the widest.
  float widest = 0.0f;
  double offset = 0.0;
  for (size_t i = 0; i < groups; ++i) {
    const float w = width(i);
    widest = std::max(widest, w);
    offset -= w;
  }
  const float step = widest > 0.0f ? 2.0f * widest / static_cast<float>(kMaxTableEntry) : 1.0f;
  const __m256 inverse = _mm256_set1_ps(1.0f / step);
  const __m256i most = _mm256_set1_epi32(kMaxTableEntry), zero = _mm256_setzero_si256();
  const GroupSigns signs;

  fp.tables.resize(16 * groups);
  for (size_t i = 0; i < groups; ++i) {
    __m256 low, high;
    group_entries(q + 4 * i, signs, low, high);
    // (entry + width) / step, rounded to nearest; clamped against rounding.
    const __m256 shift = _mm256_set1_ps(width(i));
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
  fp.norm_sq_weight = 1.0f;
}

FirstPassQuery build_first_pass_query(const VantorelPreparedQuery& query,
                                      const VantorelSpace& space) {
  FirstPassQuery fp;
  build_first_pass_query(query, space, fp);
  return fp;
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
