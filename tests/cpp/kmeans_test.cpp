// k-means training: seeded, independent of the thread count, finding
// separated clusters, seeding one centroid in each far-apart blob, and
// leaving no cluster empty when the data allow.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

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

TEST(KMeans, SeedingPutsOneCentroidInEachFarApartBlobOnAnyThreadCount) {
  // 200 blobs of 10 rows, far apart next to their spread, and 200 centroids
  // seeded with no iteration after: a k-means++ draw takes a row of a blob
  // holding no centroid yet almost surely (plain random rows would leave a
  // third of the blobs empty).  Enough centroids that the distances are
  // brought up to date in batches of the largest size.
  const size_t dim = 8, blobs = 200, per_blob = 10, n = blobs * per_blob;
  auto x = random_normal(n * dim, 30);
  const auto centres = random_normal(blobs * dim, 31);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < dim; ++j) x[i * dim + j] += 1000.0f * centres[(i % blobs) * dim + j];
  vantorel::KMeansOptions options;
  options.max_iterations = 0;
  options.seed = 3;
  const auto one = vantorel::train_kmeans(x.data(), n, dim, blobs, options);
  options.threads = 2;
  EXPECT_EQ(vantorel::train_kmeans(x.data(), n, dim, blobs, options), one);
  std::vector<size_t> held(blobs, 0);
  for (size_t c = 0; c < blobs; ++c) {
    size_t nearest = 0;
    double best = INFINITY;
    for (size_t b = 0; b < blobs; ++b) {
      double d = 0.0;
      for (size_t j = 0; j < dim; ++j) d += std::pow(one[c * dim + j] - 1000.0 * centres[b * dim + j], 2);
      if (d < best) best = d, nearest = b;
    }
    ++held[nearest];
  }
  EXPECT_EQ(std::count(held.begin(), held.end(), size_t{1}), static_cast<std::ptrdiff_t>(blobs));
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
