#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel {

struct KMeansOptions {
  size_t max_iterations = 10;
  // Rows a training run uses at most, per centroid: more rows only refine
  // centroids that partition well already, at a cost in proportion.
  size_t max_rows_per_centroid = 64;
  uint64_t seed = 0;
  int threads = 1;
};

// k centroids (k x dim, row-major) by Lloyd's iterations, seeded by
// k-means++, on a seeded sample of at most max_rows_per_centroid * k rows.  An
// empty cluster is re-seeded with the sample row farthest from its centroid
// among the largest cluster's rows.  The result depends on the rows, k and
// the seed only, not on the thread count.  Requires n >= k >= 1.
std::vector<float> train_kmeans(const float* x, size_t n, size_t dim, size_t k,
                                const KMeansOptions& options);

}  // namespace vantorel
