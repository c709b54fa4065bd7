// Centroid scoring, assignment, probing and k-means training against plain
// references: scores agree with a double-precision |c|^2 - 2 x.c, the
// nearest centroid and the probe order follow those scores with ties to the
// smaller index, and training is seeded, thread-count independent, finds
// separated clusters and leaves no cluster empty when the data allow.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "centroids.h"
#include "test_support.h"

namespace vantorel_test {
namespace {

using vantorel::CentroidPanels;

double reference_score(const float* x, const float* c, size_t dim) {
  double norm = 0.0, dot = 0.0;
  for (size_t j = 0; j < dim; ++j) {
    norm += double{c[j]} * c[j];
    dot += double{x[j]} * c[j];
  }
  return norm - 2.0 * dot;
}

// (dim, centroids): dims below, at and past a vector step, and centroid
// counts around a panel of 16.
class CentroidScores : public testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(CentroidScores, AgreeWithADoubleReferenceForEveryRowTail) {
  const auto [dim, count] = GetParam();
  const auto centroids = random_normal(count * dim, 3);
  const CentroidPanels panels(centroids.data(), count, dim);
  // 13 rows: two full tiles of six and one row left, in one block.
  const size_t rows = 13;
  const auto x = random_normal(rows * dim, 4);
  std::vector<float> out(rows * count, NAN);
  vantorel::centroid_scores(x.data(), rows, panels, out.data(), count);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < count; ++c) {
      const double want = reference_score(x.data() + r * dim, centroids.data() + c * dim, dim);
      ASSERT_NEAR(out[r * count + c], want, 1e-4 * (dim + std::fabs(want))) << r << " " << c;
    }
  }
  // Each row's scores do not depend on the rows scored with it.
  std::vector<float> alone(count);
  vantorel::centroid_scores(x.data() + 12 * dim, 1, panels, alone.data(), count);
  EXPECT_TRUE(std::equal(alone.begin(), alone.end(), out.begin() + 12 * count));
}

INSTANTIATE_TEST_SUITE_P(Shapes, CentroidScores,
                         testing::Combine(testing::Values(1, 7, 8, 100, 384),
                                          testing::Values(1, 15, 16, 17, 40)));

TEST(NearestCentroids, FollowTheScoresWithTiesToTheSmallerIndexOnAnyThreadCount) {
  const size_t dim = 24, count = 37, n = 500;
  auto centroids = random_normal(count * dim, 8);
  // Centroid 30 repeats centroid 5: rows nearest to it must report 5.
  std::copy_n(centroids.begin() + 5 * dim, dim, centroids.begin() + 30 * dim);
  const CentroidPanels panels(centroids.data(), count, dim);
  auto x = random_normal(n * dim, 9);
  std::copy_n(centroids.begin() + 5 * dim, dim, x.begin());  // row 0 sits on centroid 5
  std::vector<float> scores(n * count);
  vantorel::centroid_scores(x.data(), n, panels, scores.data(), count);
  std::vector<uint32_t> one(n), two(n);
  vantorel::nearest_centroids(x.data(), n, panels, 1, one.data());
  vantorel::nearest_centroids(x.data(), n, panels, 2, two.data());
  EXPECT_EQ(one, two);
  EXPECT_EQ(one[0], 5u);
  for (size_t i = 0; i < n; ++i) {
    const float* s = scores.data() + i * count;
    ASSERT_EQ(one[i], std::min_element(s, s + count) - s) << "row " << i;
    ASSERT_NE(one[i], 30u);
  }
}

TEST(ProbeCentroids, AreTheNearestInOrderWithTiesToTheSmallerIndex) {
  const size_t dim = 16, count = 50, m = 70, probes = 9;
  auto centroids = random_normal(count * dim, 12);
  std::copy_n(centroids.begin() + 2 * dim, dim, centroids.begin() + 41 * dim);
  const CentroidPanels panels(centroids.data(), count, dim);
  const auto x = random_normal(m * dim, 13);
  std::vector<uint32_t> got(m * probes);
  vantorel::probe_centroids(x.data(), m, panels, probes, got.data());
  std::vector<float> scores(m * count);
  vantorel::centroid_scores(x.data(), m, panels, scores.data(), count);
  for (size_t r = 0; r < m; ++r) {
    const float* s = scores.data() + r * count;
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [s](uint32_t a, uint32_t b) { return s[a] < s[b]; });
    ASSERT_TRUE(std::equal(order.begin(), order.begin() + probes, got.begin() + r * probes))
        << "row " << r;
  }
}

// Four tight blobs around far-apart centres, 300 rows each.
std::vector<float> blobs(size_t dim, std::vector<float>& centres) {
  centres = random_normal(4 * dim, 20);
  for (float& v : centres) v *= 50.0f;
  std::vector<float> x = random_normal(1200 * dim, 21);
  for (size_t i = 0; i < 1200; ++i)
    for (size_t j = 0; j < dim; ++j) x[i * dim + j] += centres[(i % 4) * dim + j];
  return x;
}

TEST(KMeans, FindsSeparatedClustersTheSameWayOnAnyThreadCount) {
  const size_t dim = 10;
  std::vector<float> centres;
  const std::vector<float> x = blobs(dim, centres);
  vantorel::KMeansOptions options;
  options.seed = 7;
  const auto one = vantorel::train_kmeans(x.data(), 1200, dim, 4, options);
  options.threads = 2;
  EXPECT_EQ(vantorel::train_kmeans(x.data(), 1200, dim, 4, options), one);
  for (size_t b = 0; b < 4; ++b) {
    double nearest = INFINITY;
    for (size_t c = 0; c < 4; ++c) {
      double d = 0.0;
      for (size_t j = 0; j < dim; ++j) d += std::pow(one[c * dim + j] - centres[b * dim + j], 2);
      nearest = std::min(nearest, d);
    }
    EXPECT_LT(nearest, 1.0) << "blob " << b;  // its mean, within the noise
  }
  options.seed = 8;
  EXPECT_NE(vantorel::train_kmeans(x.data(), 1200, dim, 4, options), one);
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
