#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "blocked_codes.h"
#include "prepared_query.h"
#include "space.h"

namespace vantorel {

// The first pass of a search ranks codes by an integer approximation of the
// level term of the estimate: for every coordinate j a 16-entry table of
// rotated[j] x (level of the nibble), quantised with one step and a
// per-coordinate offset, summed over the coordinates of a code.  It only
// chooses candidates; the values a search returns come from the exact
// kernels.
//
// Entries are at most kMaxTableEntry, so the two entries of a nibble pair add
// up in a byte without overflow, and 16-bit sums take kRowsPerFlush rows
// before they move into 32-bit ones.
constexpr unsigned kMaxTableEntry = 127;
constexpr size_t kRowsPerFlush = 256;

// 4-bit layout: a nibble is a whole field (level index and residual sign
// bit), and `sign_weight` adds sign_weight x (+-projected[j]) to each entry,
// an estimate of the residual term for a typical code.  8-bit layout: a
// nibble is the top four bits of a field, a group of consecutive levels; its
// entry uses their mean and the sign, held in the bits below, is not seen.
struct FirstPassQuery {
  std::vector<uint8_t> tables;  // 16 bytes per coordinate
  float step = 0.0f;            // value of one unit of a sum
  float offset = 0.0f;          // value of a sum of zero
  float query_norm = 0.0f;
  float query_norm_sq = 0.0f;
};

FirstPassQuery build_first_pass_query(const VantorelPreparedQuery& query,
                                      const VantorelSpace& space, float sign_weight);

// Table sums of the codes of `num_blocks` consecutive blocks (at most
// kFirstPassBlocks) for up to kFirstPassGroup queries:
// sums[(b * num_queries + q) * kBlockCodes + c], in code order.
constexpr size_t kFirstPassGroup = 4;
constexpr size_t kFirstPassBlocks = 4;
void first_pass_sums(const FirstPassQuery* const* queries, size_t num_queries,
                     const uint8_t* blocks, size_t num_blocks, const BlockGeometry& geometry,
                     uint32_t* sums);

// The approximate squared distances those sums stand for, from each code's
// trailer: |q|^2 + norm^2 - 2 |q| norm scale (offset + step x sum), for the
// first `count` codes of the block.  Returns the mask of those codes whose
// score is at most `bound` (bit c for code c).
uint32_t first_pass_scores(const FirstPassQuery& query, const uint32_t* sums, const float* norms,
                           const float* scales, size_t count, float bound, float* scores);

}  // namespace vantorel
