#include "kmeans.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "centroids.h"
#include "float_kernels.h"
#include "parallel_blocks.h"
#include "splitmix.h"

namespace vantorel {

namespace {

// A seeded sample of `count` distinct rows of n, in ascending order (a
// partial Fisher-Yates shuffle of the row numbers).
std::vector<size_t> sample_rows(size_t n, size_t count, uint64_t seed) {
  std::vector<size_t> rows(n);
  std::iota(rows.begin(), rows.end(), size_t{0});
  SplitMix64 stream(seed);
  for (size_t i = 0; i < count; ++i) std::swap(rows[i], rows[i + stream.below(n - i)]);
  rows.resize(count);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The first k centroids, by k-means++ seeding (each next one a row drawn
// with probability in proportion to its squared distance from the nearest
// centroid so far) over a seeded pool of at most kSeedingRowsPerCentroid * k
// of the sample's rows: spread over the data, which plain random rows are not.
constexpr size_t kSeedingRowsPerCentroid = 8;
// Updating every pool row's distance after each new centroid reads the whole
// pool from memory k times over, which took longer than all the iterations
// that follow.  Instead the distances are brought up to date for up to this
// many new centroids at once, by the scoring kernel, and in between a row is
// drawn by its stale distance (never below its true one) and kept with
// probability true / stale: still exactly the k-means++ draw, at the cost of
// a few redraws.
constexpr size_t kPendingCentroids = 64;
// Redraws allowed before the distances are brought up to date anyway (also
// when every row left is a copy of a pending centroid).
constexpr size_t kMaxRedraws = 16;

std::vector<float> seed_centroids(const float* x, size_t s, size_t dim, size_t k, uint64_t seed,
                                  int threads) {
  const std::vector<size_t> rows = sample_rows(s, std::min(s, kSeedingRowsPerCentroid * k), seed);
  const size_t p = rows.size();
  std::vector<float> pool(p * dim), norms(p, 0.0f);
  for (size_t i = 0; i < p; ++i) {
    const float* row = x + rows[i] * dim;
    std::copy_n(row, dim, pool.begin() + static_cast<std::ptrdiff_t>(i * dim));
    for (size_t j = 0; j < dim; ++j) norms[i] = std::fma(row[j], row[j], norms[i]);
  }
  SplitMix64 stream(seed ^ 0x5eedc0ffee5eedULL);
  const auto uniform = [&stream] { return static_cast<double>(stream.next() >> 11) * 0x1p-53; };
  std::vector<float> centroids(k * dim);
  std::vector<float> stale(p, INFINITY);
  std::vector<double> cumulative(p);
  // Centroids [0, counted) are in `stale`; the rest are pending.
  size_t counted = 0;
  CentroidPanels pending;
  const auto bring_up_to_date = [&](size_t c) {
    run_in_blocks(p, threads, [&](size_t, size_t i0, size_t i1) {
      lower_distances(pool.data() + i0 * dim, norms.data() + i0, i1 - i0, pending, stale.data() + i0);
    });
    double sum = 0.0;
    for (size_t i = 0; i < p; ++i) cumulative[i] = sum += stale[i];
    counted = c;
  };
  size_t chosen = stream.below(p);
  for (size_t c = 0; c < k; ++c) {
    std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(chosen * dim), dim,
                centroids.begin() + static_cast<std::ptrdiff_t>(c * dim));
    if (c + 1 == k) break;
    pending = CentroidPanels(centroids.data() + counted * dim, c + 1 - counted, dim);
    // Early on, one centroid removes much of the rows' total distance: wait
    // for fewer of them, as many as are counted already.
    if (pending.count() >= std::clamp(counted, size_t{1}, kPendingCentroids)) bring_up_to_date(c + 1);
    for (size_t redraws = 0;; ++redraws) {
      if (redraws == kMaxRedraws && counted <= c) bring_up_to_date(c + 1);
      const double total = cumulative.back();
      // Every pool row already a centroid (duplicates): any row will do.
      if (!(total > 0.0)) {
        chosen = stream.below(p);
        break;
      }
      const double target = uniform() * total;
      const size_t i = std::min<size_t>(
          p - 1, static_cast<size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), target) -
                                     cumulative.begin()));
      float now = stale[i];
      if (counted <= c) lower_distances(pool.data() + i * dim, norms.data() + i, 1, pending, &now);
      if (uniform() * stale[i] < now) {
        chosen = i;
        break;
      }
    }
  }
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
      const float d = l2_squared_f32_avx2(x + i * dim, centroids.data() + largest * dim, dim);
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
  std::vector<float> sample;
  const float* x = data;
  if (s < n) {
    sample.resize(s * dim);
    const std::vector<size_t> rows = sample_rows(n, s, options.seed);
    for (size_t i = 0; i < s; ++i)
      std::copy_n(data + rows[i] * dim, dim, sample.begin() + static_cast<std::ptrdiff_t>(i * dim));
    x = sample.data();
  }
  std::vector<float> centroids = seed_centroids(x, s, dim, k, options.seed, options.threads);

  std::vector<uint32_t> assign(s, UINT32_MAX), previous;
  std::vector<size_t> counts(k);
  std::vector<double> sums(k * dim);
  for (size_t iteration = 0; iteration < options.max_iterations; ++iteration) {
    previous = assign;
    nearest_centroids(x, s, CentroidPanels(centroids.data(), k, dim), options.threads,
                      assign.data());
    if (assign == previous) break;
    std::fill(counts.begin(), counts.end(), size_t{0});
    for (uint32_t a : assign) ++counts[a];
    // Each thread sums its own coordinates over every row in row order, so
    // a sum does not depend on the thread count.
    std::fill(sums.begin(), sums.end(), 0.0);
    run_in_blocks(dim, options.threads, [&](size_t, size_t j0, size_t j1) {
      for (size_t i = 0; i < s; ++i) {
        double* sum = sums.data() + assign[i] * dim;
        const float* row = x + i * dim;
        for (size_t j = j0; j < j1; ++j) sum[j] += row[j];
      }
    });
    for (size_t c = 0; c < k; ++c) {
      if (counts[c] == 0) continue;
      for (size_t j = 0; j < dim; ++j)
        centroids[c * dim + j] = static_cast<float>(sums[c * dim + j] / static_cast<double>(counts[c]));
    }
    reseed_empty(x, s, dim, k, assign, counts, centroids);
  }
  return centroids;
}

}  // namespace vantorel
