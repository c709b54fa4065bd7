#pragma once

#include <cstddef>
#include <vector>

#include "prepared_query.h"
#include "space.h"

namespace vantorel {

// The centroids of a partitioned index whose codes are residuals (the code
// of x - c, c the centroid of x's list), with each centroid's rotation and
// second projection computed once, when the centroids are set.  A query
// then scans list l with the prepared query of q - c_l, which follows from
// the query's own two rotations in O(padded_dim): both are linear, so
// R(q - c) = Rq - Rc, where a rotation per list would cost a Hadamard
// transform for every probe.
class ResidualCenters {
 public:
  // The n centroids at `centers` (n x dim) must outlive this.
  ResidualCenters(const VantorelSpace& space, const float* centers, size_t n);

  size_t size() const { return count_; }
  const float* center(size_t l) const { return centers_ + l * dim_; }

  // The row x - c_l, in float32, into out (dim floats).
  void residual(const float* x, size_t l, float* out) const;

  // A query's rotation and second projection before any scaling to unit
  // norm, which the prepared query of each residual is taken from.
  struct RotatedQuery {
    const float* x = nullptr;  // the query itself (dim floats)
    std::vector<float> rotated, projected;
  };
  RotatedQuery rotate(const float* query) const;
  // The prepared query of q - c_l into `out` (its arrays reused): equal to
  // space.prepare_query(q - c_l) to float32 rounding (the squared norm is a
  // vectorised sum, the rotations a difference of rotations).  Without
  // `projected` its second projection is left out: the first pass reads
  // only the rotation.
  void prepare(const RotatedQuery& query, size_t l, VantorelPreparedQuery& out,
               bool projected = true) const;

 private:
  const VantorelSpace& space_;
  size_t dim_, padded_, count_;
  const float* centers_;
  std::vector<float> rotated_, projected_;  // count_ x padded_ each
};

}  // namespace vantorel
