#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel {

struct KMeansOptions {
  size_t max_iterations = 10;
  // Rows a training run uses at most, per centroid, at a cost in
  // proportion.  A million synthetic embeddings in 2,000 lists, every
  // iteration on the whole sample: at 64 a list, a query's 8 nearest lists
  // held 9,541 rows and 90.1 % of its ten nearest neighbours; at 128, 8,459
  // and 90.4 %; at 256, 7,914 and 90.5 % for twice the training time of
  // 128.  With the first half of the iterations on half the sample, 128 a
  // list: 9,079 rows and 91.0 %, as good for the rows read, in 0.7 of the
  // time.
  size_t max_rows_per_centroid = 128;
  uint64_t seed = 0;
  int threads = 1;
};

// k centroids (k x dim, row-major) by Lloyd's iterations from k distinct
// rows, on a seeded sample of at most max_rows_per_centroid * k rows (the
// first half of the iterations on half of it).  An
// empty cluster is re-seeded with the sample row farthest from its centroid
// among the largest cluster's rows.  The result depends on the rows, k and
// the seed only, not on the thread count.  Requires n >= k >= 1.
std::vector<float> train_kmeans(const float* x, size_t n, size_t dim, size_t k,
                                const KMeansOptions& options);

}  // namespace vantorel
