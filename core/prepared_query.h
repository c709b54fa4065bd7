#pragma once

#include <cstddef>
#include <vector>

namespace vantorel {

// A query made ready for the asymmetric kernels: everything about it that
// does not depend on the code, computed once.  A plain value: copying copies
// the arrays, moving hands them over and leaves the source's arrays empty.
class VantorelPreparedQuery {
 public:
  // Unit query, zero-padded and rotated with rot_signs.
  std::vector<float> rotated;
  // `rotated` rotated once more with qjl_signs; pairs with the residual sign bits.
  std::vector<float> projected;
  float query_norm_sq = 0.0f;
  float query_norm = 0.0f;
  // Not owned: the preparing space's level table, whose first num_levels
  // entries are its codebook levels.  Valid only while that space exists.
  const float* levels_data = nullptr;
};

// Bytes of float data one prepared query holds for a space of this padded
// dim, for callers that budget how many to keep at once.
inline size_t prepared_query_bytes(size_t padded_dim) { return 2 * padded_dim * sizeof(float); }

}  // namespace vantorel
