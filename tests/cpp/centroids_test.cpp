// Centroid scoring, assignment and probing against plain references:
// scores agree with a double-precision |c|^2 - 2 x.c, and the nearest
// centroid and the probe order follow those scores with ties to the smaller
// index.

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
using vantorel::ProbeOrder;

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

// Centroid counts: under one panel, one, and past one (a partial last
// panel).  n spans several blocks of rows and ends inside a tile.
class NearestCentroids : public testing::TestWithParam<size_t> {};

TEST_P(NearestCentroids, FollowTheScoresWithTiesToTheSmallerIndexOnAnyThreadCount) {
  const size_t dim = 24, count = GetParam(), n = 500;
  auto centroids = random_normal(count * dim, 8);
  // Copies of one centroid in the same slot of the next panel (+16) and in
  // the last centroid (for 37, in a slot before the original's): rows on
  // them must report the original.
  const size_t original = count > 5 ? 5 : 0;
  const auto at = [&](size_t c) { return centroids.begin() + static_cast<std::ptrdiff_t>(c * dim); };
  for (size_t copy : {original + 16, count - 1})
    if (copy > original && copy < count) std::copy_n(at(original), dim, at(copy));
  const CentroidPanels panels(centroids.data(), count, dim);
  auto x = random_normal(n * dim, 9);
  for (size_t row : {size_t{0}, size_t{250}, n - 1}) std::copy_n(at(original), dim, x.begin() + row * dim);
  std::vector<float> scores(n * count);
  vantorel::centroid_scores(x.data(), n, panels, scores.data(), count);
  std::vector<uint32_t> one(n), two(n);
  vantorel::nearest_centroids(x.data(), n, panels, 1, one.data());
  vantorel::nearest_centroids(x.data(), n, panels, 2, two.data());
  EXPECT_EQ(one, two);
  EXPECT_EQ(one[0], original);
  EXPECT_EQ(one[n - 1], original);
  for (size_t i = 0; i < n; ++i) {
    const float* s = scores.data() + i * count;
    ASSERT_EQ(one[i], std::min_element(s, s + count) - s) << "row " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, NearestCentroids, testing::Values(1, 3, 16, 37));

struct ProbeCase {
  size_t count, probes;
  size_t copies = 0;  // centroids from count / 2 on made copies of centroid 0
};

// probe_centroids in both orders against expected(r), row r's whole order:
// sorted gives its first `probes`; nearest_first the same set, the nearest
// first.
template <class Expected>
void expect_probes(const std::vector<float>& x, size_t m, const CentroidPanels& panels,
                   size_t probes, const Expected& expected) {
  std::vector<uint32_t> sorted(m * probes), nearest_first(m * probes);
  vantorel::probe_centroids(x.data(), m, panels, probes, sorted.data(), ProbeOrder::sorted);
  vantorel::probe_centroids(x.data(), m, panels, probes, nearest_first.data(),
                            ProbeOrder::nearest_first);
  for (size_t r = 0; r < m; ++r) {
    std::vector<uint32_t> order = expected(r);
    order.resize(probes);
    const auto row = [&](const std::vector<uint32_t>& got) {
      return std::vector<uint32_t>(got.begin() + static_cast<std::ptrdiff_t>(r * probes),
                                   got.begin() + static_cast<std::ptrdiff_t>((r + 1) * probes));
    };
    ASSERT_EQ(row(sorted), order) << "row " << r;
    std::vector<uint32_t> set = row(nearest_first);
    ASSERT_EQ(set[0], order[0]) << "row " << r;
    std::sort(set.begin(), set.end());
    std::sort(order.begin(), order.end());
    ASSERT_EQ(set, order) << "row " << r;
  }
}

// Every centroid by score, ties to the smaller index (finite scores only).
std::vector<uint32_t> by_score(const float* s, size_t count) {
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [s](uint32_t a, uint32_t b) { return s[a] < s[b]; });
  return order;
}

class ProbeCentroids : public testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeCentroids, AreTheNearestInOrderWithTiesToTheSmallerIndex) {
  const auto [count, probes, copies] = GetParam();
  const size_t dim = 16, m = 70;
  auto centroids = random_normal(count * dim, 12);
  // Copies make ties: centroid 2 again at the end, and 0 again at 1 and at
  // `copies` more, a run of equal scores that some rows cut through.
  std::copy_n(centroids.begin() + 2 * dim, dim, centroids.begin() + (count - 1) * dim);
  std::copy_n(centroids.begin(), dim, centroids.begin() + dim);
  for (size_t c = count / 2; c < count / 2 + copies; ++c)
    std::copy_n(centroids.begin(), dim, centroids.begin() + c * dim);
  const CentroidPanels panels(centroids.data(), count, dim);
  const auto x = random_normal(m * dim, 13);
  std::vector<float> scores(m * count);
  vantorel::centroid_scores(x.data(), m, panels, scores.data(), count);
  expect_probes(x, m, panels, probes,
                [&](size_t r) { return by_score(scores.data() + r * count, count); });
}

// Fewer centroids than a vector compare takes, ties at the cut, every
// centroid probed, and many probes among many centroids (from 128 centroids
// and four times the probes, chosen among those below a sampled threshold),
// some of them cut through a run of ties.
INSTANTIATE_TEST_SUITE_P(Counts, ProbeCentroids,
                         testing::Values(ProbeCase{5, 3}, ProbeCase{5, 5}, ProbeCase{50, 1},
                                         ProbeCase{50, 9}, ProbeCase{50, 50},
                                         ProbeCase{300, 64}, ProbeCase{120, 20, 40},
                                         ProbeCase{120, 50, 40}, ProbeCase{600, 40, 200}));

TEST(ProbeCentroidsSample, TakeEveryKeyWhenTheSampledThresholdHoldsTooFew) {
  // The row's sample (every 16th of 1,024 centroids) is the row itself, 64
  // ties below every other score: the threshold it gives holds 64 keys, too
  // few for 200 probes.
  const size_t count = 1024, dim = 16, probes = 200;
  const auto x = random_normal(dim, 15);
  auto centroids = random_normal(count * dim, 16);
  for (size_t c = 0; c < count; c += 16) std::copy_n(x.begin(), dim, centroids.begin() + c * dim);
  const CentroidPanels panels(centroids.data(), count, dim);
  std::vector<float> scores(count);
  vantorel::centroid_scores(x.data(), 1, panels, scores.data(), count);
  expect_probes(x, 1, panels, probes, [&](size_t) { return by_score(scores.data(), count); });
  // One probe, chosen without a threshold: the first of the 64 ties.
  expect_probes(x, 1, panels, 1, [&](size_t) { return by_score(scores.data(), count); });
}

class ProbeCentroidsOfHugeScores : public testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeCentroidsOfHugeScores, PutsTheUnorderableLastByIndex) {
  // Centroids too large to score come after every finite score, by index:
  // |c|^2 overflows to +inf (at 1, where the inner product is 0) or, with
  // an inner product overflowing too, the score is NaN (at 4 and 9).
  const size_t count = GetParam().count, probes = GetParam().probes;
  const size_t dim = 4;
  std::vector<float> centroids = random_normal(count * dim, 14);
  const float big = 3e38f;
  std::copy_n(std::vector<float>{big, -big, 0.0f, 0.0f}.begin(), dim, centroids.begin() + dim);
  for (size_t c : {4, 9}) std::fill_n(centroids.begin() + c * dim, dim, big);
  const CentroidPanels panels(centroids.data(), count, dim);
  const std::vector<float> x = {1.0f, 1.0f, 1.0f, 1.0f};
  std::vector<float> scores(count);
  vantorel::centroid_scores(x.data(), 1, panels, scores.data(), count);
  ASSERT_TRUE(std::isinf(scores[1]) && std::isnan(scores[4]) && std::isnan(scores[9]));
  std::vector<uint32_t> expected;
  for (uint32_t c = 0; c < count; ++c)
    if (std::isfinite(scores[c])) expected.push_back(c);
  ASSERT_EQ(expected.size(), count - 3);
  std::stable_sort(expected.begin(), expected.end(),
                   [&](uint32_t a, uint32_t b) { return scores[a] < scores[b]; });
  expected.insert(expected.end(), {1, 4, 9});
  expect_probes(x, 1, panels, probes, [&](size_t) { return expected; });
}

// Cut inside the unorderable; and 12 of 200, chosen below a threshold from a
// sample that holds a NaN score (centroid 9, every third being sampled).
INSTANTIATE_TEST_SUITE_P(Counts, ProbeCentroidsOfHugeScores,
                         testing::Values(ProbeCase{12, 11}, ProbeCase{40, 39}, ProbeCase{200, 12}));

}  // namespace
}  // namespace vantorel_test
