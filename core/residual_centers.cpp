#include "residual_centers.h"

#include <algorithm>
#include <cmath>

#include "kernel_table.h"

namespace vantorel {

namespace {

// v zero-padded to n, rotated with `first`, and that rotated once more with
// `second`: the two rotations prepare_query applies to a unit query.
void rotate_twice(const float* v, size_t dim, size_t n, const VantorelSpace& space, float* rotated,
                  float* projected) {
  std::fill(rotated, rotated + n, 0.0f);
  std::copy_n(v, dim, rotated);
  space.simd->hadamard_rotate(rotated, space.rot_signs.data(), n);
  std::copy_n(rotated, n, projected);
  space.simd->hadamard_rotate(projected, space.qjl_signs.data(), n);
}

}  // namespace

ResidualCenters::ResidualCenters(const VantorelSpace& space, const float* centers, size_t n)
    : space_(space),
      dim_(space.dim_),
      padded_(space.padded_dim_),
      count_(n),
      centers_(centers),
      rotated_(n * space.padded_dim_),
      projected_(n * space.padded_dim_) {
  for (size_t l = 0; l < n; ++l)
    rotate_twice(center(l), dim_, padded_, space_, rotated_.data() + l * padded_,
                 projected_.data() + l * padded_);
}

void ResidualCenters::residual(const float* x, size_t l, float* out) const {
  const float* c = center(l);
  for (size_t j = 0; j < dim_; ++j) out[j] = x[j] - c[j];
}

ResidualCenters::RotatedQuery ResidualCenters::rotate(const float* query) const {
  RotatedQuery q;
  q.x = query;
  q.rotated.resize(padded_);
  q.projected.resize(padded_);
  rotate_twice(query, dim_, padded_, space_, q.rotated.data(), q.projected.data());
  return q;
}

void ResidualCenters::prepare(const RotatedQuery& query, size_t l, VantorelPreparedQuery& out,
                              bool projected) const {
  // As prepare_query: a residual of squared norm at most 1e-20 has no
  // direction, and scores as the zero vector.
  const float s = space_.simd->l2_squared_f32(query.x, center(l), dim_);
  out.query_norm_sq = s;
  out.query_norm = std::sqrt(s);
  const float inv = s > 1e-20f ? 1.0f / out.query_norm : 0.0f;
  const float* rc = rotated_.data() + l * padded_;
  out.rotated.resize(padded_);
  for (size_t j = 0; j < padded_; ++j) out.rotated[j] = inv * (query.rotated[j] - rc[j]);
  out.projected.resize(projected ? padded_ : 0);
  const float* pc = projected_.data() + l * padded_;
  for (size_t j = 0; j < out.projected.size(); ++j)
    out.projected[j] = inv * (query.projected[j] - pc[j]);
  out.levels_data = space_.level_table.data();
}

}  // namespace vantorel
