#include "centroids.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "float_kernels.h"
#include "parallel_blocks.h"
#include "splitmix.h"

namespace vantorel {

CentroidPanels::CentroidPanels(const float* centroids, size_t count, size_t dim,
                               bool by_inner_product)
    : count_(count), dim_(dim) {
  panels_.assign(num_panels() * dim * kPanelCentroids, 0.0f);
  norms_.assign(num_panels() * kPanelCentroids, INFINITY);
  for (size_t c = 0; c < count; ++c) {
    const float* v = centroids + c * dim;
    float* slot = panels_.data() + (c / kPanelCentroids) * dim * kPanelCentroids + c % kPanelCentroids;
    float norm = 0.0f;
    for (size_t j = 0; j < dim; ++j) {
      slot[j * kPanelCentroids] = v[j];
      norm = std::fma(v[j], v[j], norm);
    }
    norms_[c] = by_inner_product ? 0.0f : norm;
  }
}

namespace {

// Rows a tile scores against one panel: 6 rows x 16 centroids keep twelve
// accumulators and the panel's two vectors in registers.
constexpr size_t kTileRows = 6;
// Rows that share one pass over the panels: their floats stay in the level-2
// cache while each panel is read once for all of them.
constexpr size_t kBlockRows = 96;
// Rows nearest_centroids scores at a time per thread.
constexpr size_t kNearestRows = 64;

template <size_t R>
void tile(const float* x, size_t dim, const float* panel, const float* norms, float* out,
          size_t out_stride, size_t valid) {
  __m256 acc[R][2];
  for (size_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  for (size_t j = 0; j < dim; ++j) {
    const __m256 c0 = _mm256_loadu_ps(panel + j * kPanelCentroids);
    const __m256 c1 = _mm256_loadu_ps(panel + j * kPanelCentroids + 8);
#pragma GCC unroll 6
    for (size_t r = 0; r < R; ++r) {
      const __m256 b = _mm256_broadcast_ss(x + r * dim + j);
      acc[r][0] = _mm256_fmadd_ps(b, c0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(b, c1, acc[r][1]);
    }
  }
  const __m256 minus_two = _mm256_set1_ps(-2.0f);
  const __m256 n0 = _mm256_loadu_ps(norms), n1 = _mm256_loadu_ps(norms + 8);
  for (size_t r = 0; r < R; ++r) {
    float scores[kPanelCentroids];
    _mm256_storeu_ps(scores, _mm256_fmadd_ps(acc[r][0], minus_two, n0));
    _mm256_storeu_ps(scores + 8, _mm256_fmadd_ps(acc[r][1], minus_two, n1));
    std::copy(scores, scores + valid, out + r * out_stride);
  }
}

void tile_rows(size_t rows, const float* x, size_t dim, const float* panel, const float* norms,
               float* out, size_t out_stride, size_t valid) {
  switch (rows) {
    case 1: tile<1>(x, dim, panel, norms, out, out_stride, valid); break;
    case 2: tile<2>(x, dim, panel, norms, out, out_stride, valid); break;
    case 3: tile<3>(x, dim, panel, norms, out, out_stride, valid); break;
    case 4: tile<4>(x, dim, panel, norms, out, out_stride, valid); break;
    case 5: tile<5>(x, dim, panel, norms, out, out_stride, valid); break;
    default: tile<6>(x, dim, panel, norms, out, out_stride, valid); break;
  }
}

}  // namespace

void centroid_scores(const float* x, size_t rows, const CentroidPanels& panels, float* out,
                     size_t out_stride) {
  const size_t dim = panels.dim();
  for (size_t b0 = 0; b0 < rows; b0 += kBlockRows) {
    const size_t b1 = std::min(rows, b0 + kBlockRows);
    for (size_t p = 0; p < panels.num_panels(); ++p) {
      const size_t first = p * kPanelCentroids;
      const size_t valid = std::min(kPanelCentroids, panels.count() - first);
      for (size_t r = b0; r < b1; r += kTileRows)
        tile_rows(std::min(kTileRows, b1 - r), x + r * dim, dim, panels.panel(p),
                  panels.norms() + first, out + r * out_stride + first, out_stride, valid);
    }
  }
}

void nearest_centroids(const float* x, size_t n, const CentroidPanels& panels, int threads,
                       uint32_t* out) {
  const size_t k = panels.count(), dim = panels.dim();
  run_in_blocks(n, threads, [&](size_t, size_t i0, size_t i1) {
    std::vector<float> scores(kNearestRows * k);
    for (size_t r0 = i0; r0 < i1; r0 += kNearestRows) {
      const size_t rows = std::min(kNearestRows, i1 - r0);
      centroid_scores(x + r0 * dim, rows, panels, scores.data(), k);
      for (size_t r = 0; r < rows; ++r) {
        const float* s = scores.data() + r * k;
        out[r0 + r] = static_cast<uint32_t>(std::min_element(s, s + k) - s);
      }
    }
  });
}

void probe_centroids(const float* x, size_t m, const CentroidPanels& panels, size_t probes,
                     uint32_t* out) {
  const size_t k = panels.count(), dim = panels.dim();
  std::vector<float> scores(kNearestRows * k);
  std::vector<uint32_t> order(k);
  for (size_t r0 = 0; r0 < m; r0 += kNearestRows) {
    const size_t rows = std::min(kNearestRows, m - r0);
    centroid_scores(x + r0 * dim, rows, panels, scores.data(), k);
    for (size_t r = 0; r < rows; ++r) {
      const float* s = scores.data() + r * k;
      std::iota(order.begin(), order.end(), 0u);
      const auto nearer = [s](uint32_t a, uint32_t b) { return s[a] < s[b] || (s[a] == s[b] && a < b); };
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(probes),
                        order.end(), nearer);
      std::copy_n(order.begin(), probes, out + (r0 + r) * probes);
    }
  }
}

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

std::vector<float> seed_centroids(const float* x, size_t s, size_t dim, size_t k, uint64_t seed,
                                  int threads) {
  const std::vector<size_t> pool = sample_rows(s, std::min(s, kSeedingRowsPerCentroid * k), seed);
  const size_t p = pool.size();
  SplitMix64 stream(seed ^ 0x5eedc0ffee5eedULL);
  std::vector<float> centroids(k * dim);
  std::vector<float> nearest(p, INFINITY);
  size_t chosen = pool[stream.below(p)];
  for (size_t c = 0; c < k; ++c) {
    float* centroid = centroids.data() + c * dim;
    std::copy_n(x + chosen * dim, dim, centroid);
    if (c + 1 == k) break;
    run_in_blocks(p, threads, [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i)
        nearest[i] = std::min(nearest[i], l2_squared_f32_avx2(x + pool[i] * dim, centroid, dim));
    });
    const double total = std::accumulate(nearest.begin(), nearest.end(), 0.0);
    // Every pool row already a centroid (duplicates): any row will do.
    if (!(total > 0.0)) {
      chosen = pool[stream.below(p)];
      continue;
    }
    double target = static_cast<double>(stream.next() >> 11) * 0x1p-53 * total;
    size_t i = 0;
    for (; i + 1 < p; ++i) {
      target -= nearest[i];
      if (target < 0.0) break;
    }
    chosen = pool[i];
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
