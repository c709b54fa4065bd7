#include "prepared_query.h"

#include <algorithm>
#include <cmath>

#include "kernel_table.h"
#include "space.h"

namespace vantorel {

VantorelPreparedQuery VantorelSpace::prepare_query(const float* x) const {
  const size_t d = dim_, n = padded_dim_;
  VantorelPreparedQuery pq;

  // Ordered and without fused multiply-add (the build disables contraction),
  // so the squared norm is reproducible to the bit.
  float s = 0.0f;
  for (size_t i = 0; i < d; ++i) s = s + x[i] * x[i];
  pq.query_norm_sq = s;
  pq.query_norm = std::sqrt(s);
  const float inv = s > 1e-20f ? 1.0f / pq.query_norm : 0.0f;

  pq.rotated.assign(n, 0.0f);
  for (size_t i = 0; i < d; ++i) pq.rotated[i] = inv * x[i];
  simd->hadamard_rotate(pq.rotated.data(), rot_signs.data(), n);
  pq.levels_data = level_table.data();

  pq.projected = pq.rotated;
  simd->hadamard_rotate(pq.projected.data(), qjl_signs.data(), n);
  return pq;
}

}  // namespace vantorel
