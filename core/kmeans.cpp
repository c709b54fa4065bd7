#include "kmeans.h"

#include <algorithm>
#include <memory>
#include <numeric>

#include "centroid_bounds.h"
#include "centroids.h"
#include "kernel_table.h"
#include "parallel_blocks.h"
#include "splitmix.h"

namespace vantorel {

namespace {

// A seeded sample of `count` distinct rows of n, in random order (a partial
// Fisher-Yates shuffle of the row numbers): its first rows are a sample too.
std::vector<size_t> sample_rows(size_t n, size_t count, uint64_t seed) {
  std::vector<size_t> rows(n);
  std::iota(rows.begin(), rows.end(), size_t{0});
  SplitMix64 stream(seed);
  for (size_t i = 0; i < count; ++i) std::swap(rows[i], rows[i + stream.below(n - i)]);
  rows.resize(count);
  return rows;
}

// The first k centroids: k distinct rows of the sample, drawn with another
// stream than the sample's.  Rows drawn at random fall where the data are
// dense, so dense regions start with their share of centroids and the lists
// come out even.  k-means++ seeds were measured against them: they favour
// rows far from those drawn so far, crowd the wide, sparse clusters and
// leave dense ones to a few large lists that ten iterations do not split.
// A million synthetic rows in 2,000 lists, trained on 256 rows a list: a
// query's 8 nearest lists held 9,352 rows and 90.9 % of its ten nearest
// neighbours after k-means++ seeds, 7,914 and 90.5 % after these; its 12
// nearest, 13,983 and 93.7 % against 11,773 and 93.6 %.
std::vector<float> seed_centroids(const float* x, size_t s, size_t dim, size_t k, uint64_t seed) {
  const std::vector<size_t> rows = sample_rows(s, k, seed ^ 0x5eedc0ffee5eedULL);
  std::vector<float> centroids(k * dim);
  for (size_t c = 0; c < k; ++c)
    std::copy_n(x + rows[c] * dim, dim, centroids.begin() + static_cast<std::ptrdiff_t>(c * dim));
  return centroids;
}

// Replaces the centroid of every empty cluster with the row farthest from
// its centroid among the largest cluster's, which leaves that cluster.
void reseed_empty(const float* x, size_t n, size_t dim, size_t k, std::vector<uint32_t>& assign,
                  std::vector<size_t>& counts, std::vector<float>& centroids) {
  for (size_t e = 0; e < k; ++e) {
    if (counts[e] != 0) continue;
    const size_t largest = static_cast<size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    if (counts[largest] < 2) return;  // fewer distinct places than clusters
    size_t farthest = n;
    float widest = -1.0f;
    for (size_t i = 0; i < n; ++i) {
      if (assign[i] != largest) continue;
      const float d = kernels().l2_squared_f32(x + i * dim, centroids.data() + largest * dim, dim);
      if (d > widest) widest = d, farthest = i;
    }
    std::copy_n(x + farthest * dim, dim, centroids.begin() + static_cast<std::ptrdiff_t>(e * dim));
    assign[farthest] = static_cast<uint32_t>(e);
    --counts[largest];
    counts[e] = 1;
  }
}

}  // namespace

std::vector<float> train_kmeans(const float* data, size_t n, size_t dim, size_t k,
                                const KMeansOptions& options) {
  const size_t s = std::min(n, options.max_rows_per_centroid * k);
  std::vector<float> sample(s * dim);
  const std::vector<size_t> rows = sample_rows(n, s, options.seed);
  for (size_t i = 0; i < s; ++i)
    std::copy_n(data + rows[i] * dim, dim, sample.begin() + static_cast<std::ptrdiff_t>(i * dim));
  const float* x = sample.data();
  // The first half of the iterations take the first half of the sample (at
  // least k rows), the rest all of it: while the centroids still move far,
  // half the rows place them about as well at half the cost, and the last
  // iterations settle them on every row.
  const size_t early = std::max(k, s / 2);
  std::vector<float> centroids = seed_centroids(x, early, dim, k, options.seed);

  std::vector<uint32_t> assign(s, UINT32_MAX), previous;
  std::vector<size_t> counts(k);
  std::vector<double> sums(k * dim);
  std::vector<size_t> first(k + 1), next(k), by_cluster(s);
  // Bounds for each iteration's centroids cost a few of its rows; once they
  // stop paying, the centroids have not moved enough for the next ones to.
  bool bounded = true;
  for (size_t iteration = 0; iteration < options.max_iterations; ++iteration) {
    const size_t m = iteration < options.max_iterations / 2 ? early : s;
    previous = assign;
    const std::unique_ptr<CentroidBounds> bounds =
        bounded ? CentroidBounds::build(centroids.data(), k, dim) : nullptr;
    nearest_centroids(x, m, CentroidPanels(centroids.data(), k, dim), options.threads,
                      assign.data(), bounds.get());
    bounded = bounds != nullptr && bounds->paying();
    if (m == s && assign == previous) break;
    std::fill(counts.begin(), counts.end(), size_t{0});
    for (size_t i = 0; i < m; ++i) ++counts[assign[i]];
    // The rows of each cluster in row order (a stable counting sort), so
    // that one thread sums a cluster's rows one after another into a sum
    // that stays in cache, in the same order whatever the thread count.
    // Summed by coordinate ranges instead, each thread read every row and
    // added it into sums scattered over all clusters (a tenth of MiniLM's
    // training).
    first[0] = 0;
    for (size_t c = 0; c < k; ++c) first[c + 1] = first[c] + counts[c];
    std::copy(first.begin(), first.end() - 1, next.begin());
    for (size_t i = 0; i < m; ++i) by_cluster[next[assign[i]]++] = i;
    std::fill(sums.begin(), sums.end(), 0.0);
    run_in_blocks(k, options.threads, [&](size_t, size_t c0, size_t c1) {
      for (size_t c = c0; c < c1; ++c) {
        double* sum = sums.data() + c * dim;
        for (size_t t = first[c]; t < first[c + 1]; ++t) {
          const float* row = x + by_cluster[t] * dim;
          for (size_t j = 0; j < dim; ++j) sum[j] += row[j];
        }
      }
    });
    for (size_t c = 0; c < k; ++c) {
      if (counts[c] == 0) continue;
      for (size_t j = 0; j < dim; ++j)
        centroids[c * dim + j] = static_cast<float>(sums[c * dim + j] / static_cast<double>(counts[c]));
    }
    reseed_empty(x, m, dim, k, assign, counts, centroids);
  }
  return centroids;
}

}  // namespace vantorel
