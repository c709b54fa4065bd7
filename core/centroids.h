#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "column.h"

namespace vantorel {

class CentroidBounds;

// A set of centroids laid out for scoring many rows against all of them:
// panels of kPanelCentroids centroids, dimension-major inside a panel, so
// that one 256-bit load holds coordinate j of eight centroids and a row's
// coordinate j is broadcast against them.  Each (row, centroid) product is
// summed over the coordinates in order in one lane, so a distance does not
// depend on which tile, block or thread computed it.
constexpr size_t kPanelCentroids = 16;

class CentroidPanels {
 public:
  CentroidPanels() = default;
  // `count` centroids of `dim` floats, row-major.  With by_inner_product
  // their scores rank them by the largest inner product with a row instead
  // of the smallest distance (the |c|^2 term is left out).
  CentroidPanels(const float* centroids, size_t count, size_t dim, bool by_inner_product = false);

  size_t count() const { return count_; }
  size_t dim() const { return dim_; }
  size_t num_panels() const { return (count_ + kPanelCentroids - 1) / kPanelCentroids; }
  const float* panel(size_t p) const { return panels_.data() + p * dim_ * kPanelCentroids; }
  // |c|^2 per centroid (0 by inner product), +inf in the slots past the
  // last so they never win.
  const float* norms() const { return norms_.data(); }

 private:
  size_t count_ = 0, dim_ = 0;
  LargeVector<float> panels_;
  std::vector<float> norms_;
};

// For `rows` rows of `dim` floats (x, row-major), |c|^2 - 2 x.c for every
// centroid c: the squared distance less the row's own |x|^2, which orders
// the centroids of one row as the squared distance does (by inner product:
// -2 x.c).
// out[r * out_stride + c] for c < count.
void centroid_scores(const float* x, size_t rows, const CentroidPanels& panels, float* out,
                     size_t out_stride);

// The nearest centroid of each of n rows (ties to the smaller index), on
// `threads` threads.  With `bounds` (of these centroids, by distance) the
// same centroid is found scoring the few the bounds leave (see
// probe_centroids): rows near a centroid, as rows being partitioned are,
// rule out most of the others.
void nearest_centroids(const float* x, size_t n, const CentroidPanels& panels, int threads,
                       uint32_t* out, const CentroidBounds* bounds = nullptr);

// How probe_centroids orders a row's probes: all of them nearest first, or
// only the nearest first and the rest in no particular order (a search
// needs the set and which is nearest, and sorting a hundred probes costs
// more than choosing them).
enum class ProbeOrder { sorted, nearest_first };

// The `probes` nearest centroids of each of m rows, by score with ties to the
// smaller index, scores that overflow to inf or NaN last, by index:
// out[r * probes + i], ordered as `order` says.  probes <= count.  The p
// nearest are the same set whatever `probes` was, so the first p of a row's
// sorted probes are its p probes.  With `bounds` (of these centroids, by
// distance) the same probes are found scoring fewer centroids where the
// bounds rule the others out.
void probe_centroids(const float* x, size_t m, const CentroidPanels& panels, size_t probes,
                     uint32_t* out, ProbeOrder order, const CentroidBounds* bounds = nullptr);
// Whether probe_centroids takes bounds for this many probes: a row's first
// round scores a panel a probe, which must leave most panels to rule out.
bool bounds_may_pay(const CentroidPanels& panels, size_t probes);

}  // namespace vantorel
