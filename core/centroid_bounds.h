#pragma once

#include <immintrin.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "centroids.h"

namespace vantorel {

// Lower bounds on the squared distances from a row to a set of centroids,
// from a few coordinates: the centroids' offsets from their mean mostly lie
// in a subspace of a few directions, and the squared distance between two
// vectors is that of their projections on an orthonormal set of directions
// plus that of what each leaves outside, which is at least the square of the
// difference of those two norms.  A row's and a centroid's coordinates are
// their projections and, one more, that norm: the bound is the squared
// distance between them (`dims()` coordinates a row, one more than the
// subspace's directions).  A probe that bounds every centroid this way
// (dims / dim of the cost of scoring it) needs to score exactly only those
// whose bound does not already rule them out; the probes it chooses are the
// ones full scoring chooses.
//
// Where centroids spread along a few directions this pays: in 2,000 lists
// of a million synthetic embeddings, 64 of 384 directions and the norm
// outside them leave one centroid in twenty within reach of a query's 8
// nearest (one in ten without that norm), and probing scores about a fifth
// of the half panels (see compact_order); a row being assigned to its
// nearest, a fourteenth.  Where queries sit far off the subspace (the real
// sentence embeddings, whose queries are one-line synopses) the bounds fall
// short, and probing goes back to scoring every centroid.
class CentroidBounds {
 public:
  // Bounds for `count` centroids of `dim` floats, or null where they cannot
  // pay: too few centroids (kMinPanels panels) or dims, or bounds that
  // cost kMostCost of scoring every centroid before they spare any (fewer
  // than 221 centroids at dim 384).
  static std::unique_ptr<CentroidBounds> build(const float* centroids, size_t count, size_t dim);

  size_t dims() const { return dims_; }
  size_t dim() const { return dim_; }

  // For `rows` rows of x: their coordinates (rows x dims(), row-major: the
  // subspace's, then the norm outside it) and the norms of their offsets
  // from the centroids' mean (`offsets`: room for those offsets, kept from
  // call to call).
  void project(const float* x, size_t rows, float* coords, float* offset_norms,
               std::vector<float>& offsets) const;
  // The centroids' coordinates, as panels in the centroids' order: their
  // scores against a row's coordinates c are |p|^2 - 2 c.p, the bound less
  // the row's |c|^2.
  const CentroidPanels& projected() const { return projected_; }

  // How much a bound, an exact score and the sums that compare them may be
  // off in float32 for a row of norm `norm`, whose offset from the mean has
  // norm `offset_norm`, and a centroid of a panel: twice the worst rounding
  // of sums of dim products of these sizes (taking the panel's largest
  // centroid), so that a centroid is ruled out only when it certainly
  // scores worse.  Lane i holds panel `panel + i`'s (panel: a multiple of
  // eight; lanes past the last panel hold an empty panel's).  Only the AVX2
  // engine computes them; the binding code that includes this header is
  // compiled for the baseline x86-64, which has no __m256 to return.
#ifdef __AVX2__
  __m256 slacks(float norm, float offset_norm, size_t panel) const {
    const __m256 a = _mm256_add_ps(_mm256_set1_ps(offset_norm), _mm256_loadu_ps(offset_norms_.data() + panel));
    const __m256 b = _mm256_add_ps(_mm256_set1_ps(norm), _mm256_loadu_ps(norms_.data() + panel));
    const __m256 bound = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(bound_rounding_), a), a);
    const __m256 score = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(score_rounding_), b), b);
    const __m256 floor = _mm256_mul_ps(_mm256_set1_ps(outside_floor_), a);
    return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(bound, score), floor),
                         _mm256_set1_ps(rounding_floor_));
  }
#endif

  // Fewest panels of centroids for which bounds are built.
  static constexpr size_t kMinPanels = 8;

  // Whether bounds paid for a block of rows that scored this share of its
  // (row, half panel) pairs exactly: what a row's bounds cost before any
  // exact score (its projection, the norm outside it and a bound per
  // centroid, counted in multiply-adds against scoring every centroid) and
  // what it scored come to at most kMostCost of scoring every centroid.
  // Below 1: the bounded probe's own bookkeeping costs more than its share
  // of multiply-adds tells.
  bool pays(double scored_share) const { return cost_share_ + scored_share <= kMostCost; }
  static constexpr double kMostCost = 0.75;

  // Whether probing should take the bounds: they paid in one of the last
  // kPatience blocks of rows that took them, or it is time to try them
  // again (every kRetryEvery-th block).  Queries far from every centroid's
  // subspace come one call after another: a call of one query would
  // otherwise pay for its bounds each time.  Kept across calls and threads;
  // it steers speed only (the probes are the same either way), so relaxed
  // counts do.
  bool worth_taking() const {
    if (paying()) return true;
    return skipped_.fetch_add(1, std::memory_order_relaxed) % kRetryEvery == kRetryEvery - 1;
  }
  // Whether the last kPatience blocks that took them did not all find them
  // not paying.
  bool paying() const { return misses_.load(std::memory_order_relaxed) < kPatience; }
  void record(bool paid) const {
    if (paid) {
      misses_.store(0, std::memory_order_relaxed);
    } else {
      misses_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  static constexpr uint32_t kPatience = 4, kRetryEvery = 64;

 private:
  CentroidBounds() = default;

  size_t dim_ = 0, dims_ = 0;  // dims_: the directions, and the norm outside them
  std::vector<float> mean_;
  std::vector<float> directions_;  // (dims_ - 1) x dim, orthonormal rows
  CentroidPanels basis_;           // the directions, as panels scored by inner product
  CentroidPanels projected_;  // the centroids' coordinates
  // Per panel, the largest norm of a centroid's offset from the mean, and
  // of a centroid; 0 past the last panel, to a multiple of eight.
  std::vector<float> offset_norms_, norms_;
  float score_rounding_ = 0.0f, bound_rounding_ = 0.0f, outside_floor_ = 0.0f,
        rounding_floor_ = 0.0f;
  double cost_share_ = 0.0;
  mutable std::atomic<uint32_t> misses_{0}, skipped_{0};
};

// An order of `count` centroids (of `dim` floats) in which runs of eight (a
// half panel) lie close together: halved again and again across their
// direction of widest spread.  Probing scores whole half panels, and the
// centroids a query's bounds leave then fill fewer of them.  The identity
// where no bounds would be built.
std::vector<uint32_t> compact_order(const float* centroids, size_t count, size_t dim);

}  // namespace vantorel
