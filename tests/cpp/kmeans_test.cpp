// k-means training: seeded, independent of the thread count, ending at the
// means of its clusters, seeding with rows so that dense regions get their
// share of lists, and leaving no cluster empty when the data allow.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "centroids.h"
#include "kmeans.h"
#include "test_support.h"

namespace vantorel_test {
namespace {

// Four tight blobs around far-apart centres, 300 rows each.
std::vector<float> blobs(size_t dim, std::vector<float>& centres) {
  centres = random_normal(4 * dim, 20);
  for (float& v : centres) v *= 50.0f;
  std::vector<float> x = random_normal(1200 * dim, 21);
  for (size_t i = 0; i < 1200; ++i)
    for (size_t j = 0; j < dim; ++j) x[i * dim + j] += centres[(i % 4) * dim + j];
  return x;
}

// The nearest of k centroids of each row, ties to the smaller index.
std::vector<size_t> nearest_of(const std::vector<float>& x, size_t n, size_t dim,
                               const std::vector<float>& centroids, size_t k) {
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    double best = INFINITY;
    for (size_t c = 0; c < k; ++c) {
      double d = 0.0;
      for (size_t j = 0; j < dim; ++j) d += std::pow(double{x[i * dim + j]} - centroids[c * dim + j], 2);
      if (d < best) best = d, out[i] = c;
    }
  }
  return out;
}

// The mean of the rows each of k centroids is nearest to (`nearest`), as
// float; every centroid must have a row.
template <class Index>
std::vector<float> means_of(const std::vector<float>& x, size_t n, size_t dim,
                            const std::vector<Index>& nearest, size_t k) {
  std::vector<double> sums(k * dim, 0.0);
  std::vector<size_t> counts(k, 0);
  for (size_t i = 0; i < n; ++i) {
    ++counts[nearest[i]];
    for (size_t j = 0; j < dim; ++j) sums[nearest[i] * dim + j] += x[i * dim + j];
  }
  std::vector<float> means(k * dim);
  for (size_t c = 0; c < k; ++c) {
    EXPECT_GT(counts[c], 0u) << "centroid " << c;
    for (size_t j = 0; j < dim; ++j)
      means[c * dim + j] = static_cast<float>(sums[c * dim + j] / static_cast<double>(counts[c]));
  }
  return means;
}

TEST(KMeans, EndsAtTheMeansOfItsClustersTheSameWayOnAnyThreadCount) {
  const size_t dim = 10, n = 1200, k = 4;
  std::vector<float> centres;
  const std::vector<float> x = blobs(dim, centres);
  vantorel::KMeansOptions options;
  options.seed = 7;
  options.max_iterations = 50;  // enough to settle: the check below needs a fixed point
  options.max_rows_per_centroid = n / k;  // every row
  const auto one = vantorel::train_kmeans(x.data(), n, dim, k, options);
  options.threads = 2;
  EXPECT_EQ(vantorel::train_kmeans(x.data(), n, dim, k, options), one);
  // Settled, each centroid is the mean of the rows nearest to it.
  const std::vector<float> means = means_of(x, n, dim, nearest_of(x, n, dim, one, k), k);
  for (size_t i = 0; i < k * dim; ++i)
    EXPECT_NEAR(one[i], means[i], 1e-3) << "centroid " << i / dim;
  options.seed = 8;
  EXPECT_NE(vantorel::train_kmeans(x.data(), n, dim, k, options), one);
}

TEST(KMeans, SeedsFollowTheDataSoALargeClusterSplitsIntoEvenLists) {
  // One blob of 1,600 rows and forty of 10, all as tight and far apart, and
  // 20 centroids: seeds drawn as rows land in the large blob four times in
  // five, and it splits into lists of about a hundred.  Seeds spread over
  // the data (each drawn in proportion to its squared distance from those so
  // far) take a new blob almost every draw and leave the large one a single
  // list of 1,600: a query there would read a third of the rows.
  const size_t dim = 8, blobs = 41, large = 1600, small = 10, k = 20;
  const size_t n = large + (blobs - 1) * small;
  const std::vector<float> centres = random_normal(blobs * dim, 70);
  std::vector<float> x = random_normal(n * dim, 71);
  for (size_t i = 0; i < n; ++i) {
    const size_t b = i < large ? 0 : 1 + (i - large) / small;
    for (size_t j = 0; j < dim; ++j) x[i * dim + j] += 100.0f * centres[b * dim + j];
  }
  vantorel::KMeansOptions options;
  options.seed = 5;
  const auto one = vantorel::train_kmeans(x.data(), n, dim, k, options);
  options.threads = 2;
  EXPECT_EQ(vantorel::train_kmeans(x.data(), n, dim, k, options), one);
  std::vector<size_t> sizes(k, 0);
  for (size_t c : nearest_of(x, n, dim, one, k)) ++sizes[c];
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), large / 4);
}

TEST(KMeans, AnIterationTakesTheMeansOfTheNearestSeedsWithBoundsOnAnyThreadCount) {
  // 256 centroids of 64 floats: enough for each iteration to assign its rows
  // with bounds, which must find every row's nearest centroid exactly as
  // scoring all of them does.  One iteration from the seeds gives the means
  // of the rows nearest each (summed in another order than training's).
  const size_t dim = 64, k = 256, per_blob = 16, n = k * per_blob;
  const auto centres = random_normal(k * dim, 90);
  std::vector<float> x = random_normal(n * dim, 91);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < dim; ++j) x[i * dim + j] = 0.3f * x[i * dim + j] + centres[(i % k) * dim + j];
  vantorel::KMeansOptions options;
  options.seed = 11;
  options.max_iterations = 0;
  const auto seeds = vantorel::train_kmeans(x.data(), n, dim, k, options);
  std::vector<uint32_t> nearest(n);
  vantorel::nearest_centroids(x.data(), n, vantorel::CentroidPanels(seeds.data(), k, dim), 1,
                              nearest.data());
  // A seed is a row, nearest to itself: every seed has rows.
  const std::vector<float> means = means_of(x, n, dim, nearest, k);
  options.max_iterations = 1;
  for (int threads : {1, 2}) {
    options.threads = threads;
    const auto one = vantorel::train_kmeans(x.data(), n, dim, k, options);
    for (size_t i = 0; i < k * dim; ++i)
      ASSERT_NEAR(one[i], means[i], 1e-5) << threads << " threads, centroid " << i / dim;
  }
}

TEST(KMeans, WithoutIterationsGivesDistinctRowsOfTheSample) {
  const size_t dim = 4, n = 500, k = 40;
  const std::vector<float> x = random_normal(n * dim, 60);
  vantorel::KMeansOptions options;
  options.max_iterations = 0;
  options.max_rows_per_centroid = 5;  // a sample of 200 of the 500 rows
  const auto seeds = vantorel::train_kmeans(x.data(), n, dim, k, options);
  std::set<std::vector<float>> distinct;
  for (size_t c = 0; c < k; ++c) {
    const std::vector<float> seed(seeds.begin() + static_cast<std::ptrdiff_t>(c * dim),
                                  seeds.begin() + static_cast<std::ptrdiff_t>((c + 1) * dim));
    bool is_row = false;
    for (size_t i = 0; i < n && !is_row; ++i)
      is_row = std::equal(seed.begin(), seed.end(), x.begin() + static_cast<std::ptrdiff_t>(i * dim));
    EXPECT_TRUE(is_row) << "seed " << c;
    distinct.insert(seed);
  }
  EXPECT_EQ(distinct.size(), k);
}

TEST(KMeans, SamplesLargeInputsAndReseedsEmptyClusters) {
  const size_t dim = 4;
  // Three distinct points repeated, six clusters asked: at most three can
  // be non-empty, and those three are the points themselves.
  std::vector<float> x;
  for (size_t i = 0; i < 900; ++i)
    for (size_t j = 0; j < dim; ++j) x.push_back(static_cast<float>((i % 3) * 10 + j));
  vantorel::KMeansOptions options;
  options.max_rows_per_centroid = 8;  // a sample of 48 of the 900 rows
  const auto centroids = vantorel::train_kmeans(x.data(), 900, dim, 6, options);
  for (size_t point = 0; point < 3; ++point) {
    bool found = false;
    for (size_t c = 0; c < 6; ++c) {
      bool same = true;
      for (size_t j = 0; j < dim; ++j)
        same = same && centroids[c * dim + j] == static_cast<float>(point * 10 + j);
      found = found || same;
    }
    EXPECT_TRUE(found) << "point " << point;
  }
  for (float v : centroids) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace vantorel_test
