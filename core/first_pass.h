#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coarse_plane.h"
#include "prepared_query.h"
#include "space.h"

namespace vantorel {

// The first pass of a search ranks codes by a one-bit estimate of their
// cosine with the query: for every group of four scanned coordinates a
// 16-entry table of sum_t (+-rotated[4g + t]), the sign + where the code's
// top bit of coordinate 4g + t is set, quantised with one step and a
// per-group offset; a code's sum of its entries, scaled, estimates the
// cosine as a one-bit code of a randomly rotated vector does:
//   cos ~ (padded_dim / coords) * sum_j rotated[j] sign_j / sqrt(2 padded_dim / pi),
// sqrt(2 / (pi padded_dim)) being the mean |coordinate| of a rotated unit
// vector.  It only chooses candidates; the values a search returns come from
// the exact kernels.
//
// Entries are at most kMaxTableEntry, so the four entries of two rows (two
// nibble pairs) add up in a byte without overflow, and 16-bit sums take
// kRowsPerFlush rows before they move into 32-bit ones.  Six bits an entry
// leave the rounding of the tables (a 63rd of the widest group's range)
// far below the error of the one-bit estimate they serve: recall@10 moved
// by at most 0.001 where entries of seven bits were measured before.
constexpr unsigned kMaxTableEntry = 63;
constexpr size_t kRowsPerFlush = 256;

struct FirstPassQuery {
  std::vector<uint8_t> tables;  // 16 bytes per group of four coordinates
  float step = 0.0f;            // cosine of one unit of a sum
  float offset = 0.0f;          // cosine of a sum of zero
  float query_norm = 0.0f;
  float query_norm_sq = 0.0f;
  // Weight of a code's norm^2 in its score: 1 ranks by squared distance, 0
  // by the inner product (|q|^2 - 2 <q, x>, smallest first).
  float norm_sq_weight = 1.0f;
};

FirstPassQuery build_first_pass_query(const VantorelPreparedQuery& query,
                                      const VantorelSpace& space);
// The same into `out`, its table buffer reused: what a scan that builds a
// table for each list it visits takes, so that it allocates none.
void build_first_pass_query(const VantorelPreparedQuery& query, const VantorelSpace& space,
                            FirstPassQuery& out);

// Table sums of the codes of `num_blocks` consecutive blocks (at most
// kFirstPassBlocks) for up to kFirstPassGroup queries:
// sums[(b * num_queries + q) * kBlockCodes + c], in code order.  Integer
// sums, the same at every level; callers take them from kernel_table.h.
constexpr size_t kFirstPassGroup = 4;
constexpr size_t kFirstPassBlocks = 4;
void first_pass_sums_avx2(const FirstPassQuery* const* queries, size_t num_queries,
                          const uint8_t* blocks, size_t num_blocks,
                          const CoarseGeometry& geometry, uint32_t* sums);
void first_pass_sums_avx512(const FirstPassQuery* const* queries, size_t num_queries,
                            const uint8_t* blocks, size_t num_blocks,
                            const CoarseGeometry& geometry, uint32_t* sums);

// The approximate squared distances the sums of one block stand for, for
// `num_queries` queries (at most kFirstPassGroup; their sums
// sums[q * kBlockCodes + c], as first_pass_sums writes one block's), from
// each code's norm: |q|^2 + w norm^2 - 2 |q| norm (offset + step x sum), w
// the query's norm_sq_weight, for the first `count` codes of the block
// (norms are bfloat16, see coarse_plane.h), less norms_sq[c] where given
// (null: nothing), into scores[q * kBlockCodes + c].  With weight 1, codes of
// x - c scored for the query q - c and their rows' |x|^2 subtracted rank by
// |q - x|^2 - |x|^2 = |q|^2 - 2 <q, x>: by the inner product.
// passing[q] gets the mask of the codes whose score is at most bounds[q]
// (bit c for code c).  A block's norms are widened once for all its queries.
void first_pass_scores(const FirstPassQuery* const* queries, size_t num_queries,
                       const uint32_t* sums, const uint16_t* norms, const float* norms_sq,
                       size_t count, const float* bounds, float* scores, uint32_t* passing);

}  // namespace vantorel
