// Bounds on centroid distances: they never exceed the true squared distance,
// they rule most centroids out where centroids spread along a few
// directions, and probing with them chooses exactly the probes that scoring
// every centroid chooses, ties and overflowing rows included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "centroid_bounds.h"
#include "centroids.h"
#include "test_support.h"

namespace vantorel_test {
namespace {

using vantorel::CentroidBounds;
using vantorel::CentroidPanels;
using vantorel::ProbeOrder;

// `count` centroids of `dim` floats spread mostly along 12 directions (with
// falling scales) around an offset mean, plus a little noise in every
// direction, as trained centroids of embeddings are; and rows drawn near
// them.  Centroid 3 is copied to the last centroid and to 40, so rows near
// it meet exact ties.
struct LowRankSet {
  LowRankSet(size_t count, size_t dim, size_t rows, float row_noise = 0.1f)
      : count(count), dim(dim), rows(rows) {
    const size_t directions = 12;
    const auto basis = random_normal(directions * dim, 21);
    const auto weights = random_normal(count * directions, 22);
    const auto noise = random_normal(count * dim, 23);
    const auto mean = random_normal(dim, 24);
    centroids.assign(count * dim, 0.0f);
    for (size_t c = 0; c < count; ++c)
      for (size_t j = 0; j < dim; ++j) {
        float v = 0.5f * mean[j] + 0.02f * noise[c * dim + j];
        for (size_t a = 0; a < directions; ++a)
          v += weights[c * directions + a] * basis[a * dim + j] / static_cast<float>(1 + a);
        centroids[c * dim + j] = v;
      }
    for (size_t copy : {count - 1, size_t{40}})
      std::copy_n(centroids.begin() + 3 * dim, dim, centroids.begin() + copy * dim);
    // Each row: a centroid plus noise (by default about a tenth of the
    // spread in each direction); row 0 is centroid 3 itself, row 1 lies far
    // from them all.
    const auto jitter = random_normal(rows * dim, 25);
    x.resize(rows * dim);
    for (size_t r = 0; r < rows; ++r) {
      const size_t c = (r * 7919) % count;
      for (size_t j = 0; j < dim; ++j)
        x[r * dim + j] = centroids[c * dim + j] + row_noise * jitter[r * dim + j];
    }
    std::copy_n(centroids.begin() + 3 * dim, dim, x.begin());
    if (rows > 1)
      for (size_t j = 0; j < dim; ++j) x[dim + j] = 20.0f * jitter[dim + j];
  }

  size_t count, dim, rows;
  std::vector<float> centroids, x;
};

std::vector<uint32_t> probes_of(const std::vector<float>& x, size_t m, const CentroidPanels& panels,
                                size_t probes, ProbeOrder order, const CentroidBounds* bounds) {
  std::vector<uint32_t> out(m * probes);
  vantorel::probe_centroids(x.data(), m, panels, probes, out.data(), order, bounds);
  return out;
}

// (centroids, dim): one block of rows and several, at the smallest count
// that gets bounds, a partial last panel, and 384-d rows.
class BoundedProbes : public testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(BoundedProbes, AreTheProbesOfEveryScoreInBothOrders) {
  const auto [count, dim] = GetParam();
  const LowRankSet set(count, dim, 150);
  const CentroidPanels panels(set.centroids.data(), count, dim);
  for (size_t probes : {size_t{1}, size_t{2}, size_t{5}, panels.num_panels() / 4}) {
    for (ProbeOrder order : {ProbeOrder::sorted, ProbeOrder::nearest_first}) {
      // Bounds of their own, which no earlier call has found not to pay.
      const auto bounds = CentroidBounds::build(set.centroids.data(), count, dim);
      ASSERT_NE(bounds, nullptr);
      ASSERT_TRUE(bounds->worth_taking());
      const auto want = probes_of(set.x, set.rows, panels, probes, order, nullptr);
      const auto got = probes_of(set.x, set.rows, panels, probes, order, bounds.get());
      ASSERT_EQ(got, want) << "probes " << probes;
    }
  }
}

TEST_P(BoundedProbes, GiveEachRowItsNearestCentroidOnAnyThreadCount) {
  // The assignment of rows to lists takes the bounds too, a block of rows
  // per thread at a time; the copies of centroid 3 tie.  Bounds found not
  // to pay leave most blocks to full scoring, and are retried in a few.
  const auto [count, dim] = GetParam();
  const LowRankSet set(count, dim, 400);
  const CentroidPanels panels(set.centroids.data(), count, dim);
  std::vector<uint32_t> want(set.rows);
  vantorel::nearest_centroids(set.x.data(), set.rows, panels, 1, want.data());
  for (bool paying : {true, false}) {
    for (int threads : {1, 2}) {
      const auto bounds = CentroidBounds::build(set.centroids.data(), count, dim);
      ASSERT_NE(bounds, nullptr);
      if (!paying) {
        for (uint32_t i = 0; i < CentroidBounds::kPatience; ++i) bounds->record(false);
        // The second block of rows retries them.
        for (uint32_t i = 0; i + 2 < CentroidBounds::kRetryEvery; ++i)
          ASSERT_FALSE(bounds->worth_taking());
      }
      std::vector<uint32_t> got(set.rows);
      vantorel::nearest_centroids(set.x.data(), set.rows, panels, threads, got.data(), bounds.get());
      EXPECT_EQ(got, want) << threads << " threads, paying " << paying;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BoundedProbes,
                         testing::Values(std::make_tuple(size_t{128}, size_t{48}),
                                         std::make_tuple(size_t{301}, size_t{64}),
                                         std::make_tuple(size_t{1000}, size_t{384})));

TEST(BoundedProbes, AreTheProbesOfEveryScoreWhenBoundsAreTightAndScoresTie) {
  // Centroids at distinct integer points of an 8-d subspace of 64-d (the
  // bounds' 8 directions span it), rows at its integer and half-integer
  // points: every score is exact, the bounds equal the distances but for
  // rounding, and rows meet ties at the cut between panels of the first
  // round and the second.  Only a slack that covers the rounding, and a cut
  // that keeps its ties, give every score's probes.  Half of the rows also
  // stand off the subspace by a whole number along a direction of its own:
  // the norm outside the directions then carries part of every distance,
  // exactly, and ties at the cut through it.
  const size_t count = 256, dim = 64, rows = 128, lattice = 8;
  std::mt19937_64 rng(40);
  std::vector<float> centroids(count * dim, 0.0f);
  std::set<std::vector<int>> taken;
  for (size_t c = 0; c < count;) {
    std::vector<int> point(lattice);
    for (int& v : point) v = static_cast<int>(rng() % 5) - 2;
    if (!taken.insert(point).second) continue;
    for (size_t j = 0; j < lattice; ++j) centroids[c * dim + j] = static_cast<float>(point[j]);
    ++c;
  }
  std::vector<float> x(rows * dim, 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t j = 0; j < lattice; ++j)
      x[r * dim + j] = 0.5f * static_cast<float>(static_cast<int>(rng() % 11) - 5);
    if (r % 2 == 1) x[r * dim + lattice + r % 7] = static_cast<float>(static_cast<int>(rng() % 5) - 2);
  }
  const CentroidPanels panels(centroids.data(), count, dim);
  for (size_t probes : {size_t{1}, size_t{2}, size_t{4}}) {
    for (ProbeOrder order : {ProbeOrder::sorted, ProbeOrder::nearest_first}) {
      const auto bounds = CentroidBounds::build(centroids.data(), count, dim);
      ASSERT_NE(bounds, nullptr);
      EXPECT_EQ(probes_of(x, rows, panels, probes, order, bounds.get()),
                probes_of(x, rows, panels, probes, order, nullptr))
          << "probes " << probes;
    }
  }
}

TEST(BoundedProbes, AreTheProbesOfEveryScoreWhereSquaresFallBelowTheNormalRange) {
  // Centroids and rows scaled down until their squares are subnormal: every
  // sum of squares, the norms outside the directions included, loses digits
  // that no relative slack covers.
  const size_t count = 1000, dim = 384;
  LowRankSet set(count, dim, 150);
  for (float& v : set.centroids) v = std::ldexp(v, -66);
  for (float& v : set.x) v = std::ldexp(v, -66);
  const CentroidPanels panels(set.centroids.data(), count, dim);
  for (size_t probes : {size_t{1}, size_t{8}}) {
    const auto bounds = CentroidBounds::build(set.centroids.data(), count, dim);
    ASSERT_NE(bounds, nullptr);
    EXPECT_EQ(probes_of(set.x, set.rows, panels, probes, ProbeOrder::sorted, bounds.get()),
              probes_of(set.x, set.rows, panels, probes, ProbeOrder::sorted, nullptr))
        << "probes " << probes;
  }
}

TEST(BoundedProbes, OfRowsTooLargeToBoundAreTheProbesOfEveryScore) {
  // Rows whose coordinates overflow: the first makes every bound +inf or
  // NaN, the second every exact score; mixed with ordinary rows in a block.
  const size_t count = 256, dim = 64;
  LowRankSet set(count, dim, 20);
  std::fill_n(set.x.begin() + 5 * dim, dim, 3e38f);
  std::fill_n(set.x.begin() + 9 * dim, dim / 2, -2e38f);
  const CentroidPanels panels(set.centroids.data(), count, dim);
  for (size_t probes : {size_t{1}, size_t{4}}) {
    const auto bounds = CentroidBounds::build(set.centroids.data(), count, dim);
    ASSERT_NE(bounds, nullptr);
    const auto want = probes_of(set.x, set.rows, panels, probes, ProbeOrder::sorted, nullptr);
    const auto got =
        probes_of(set.x, set.rows, panels, probes, ProbeOrder::sorted, bounds.get());
    EXPECT_EQ(got, want) << "probes " << probes;
  }
}

// The share of (row, centroid) pairs whose bound exceeds the row's 8th
// least distance (they cannot be among its 8 probes), checking on the way
// that no bound exceeds its distance.
double ruled_out_share(const std::vector<float>& centroids, size_t count, size_t dim,
                       const std::vector<float>& rows_x, size_t rows) {
  const size_t probes = 8;
  const auto bounds = CentroidBounds::build(centroids.data(), count, dim);
  EXPECT_NE(bounds, nullptr);
  if (bounds == nullptr) return 0.0;
  const size_t dims = bounds->dims();
  std::vector<float> coords(rows * dims), offset_norms(rows);
  std::vector<float> offsets;
  bounds->project(rows_x.data(), rows, coords.data(), offset_norms.data(), offsets);
  std::vector<float> partial(rows * count);
  vantorel::centroid_scores(coords.data(), rows, bounds->projected(), partial.data(), count);
  size_t ruled_out = 0;
  for (size_t r = 0; r < rows; ++r) {
    const float* x = rows_x.data() + r * dim;
    const float coords_sq = std::inner_product(coords.begin() + r * dims,
                                               coords.begin() + (r + 1) * dims,
                                               coords.begin() + r * dims, 0.0f);
    std::vector<double> distance(count);
    for (size_t c = 0; c < count; ++c) {
      double d = 0.0;
      for (size_t j = 0; j < dim; ++j) {
        const double diff = double{x[j]} - centroids[c * dim + j];
        d += diff * diff;
      }
      distance[c] = d;
      const double bound = double{coords_sq} + partial[r * count + c];
      EXPECT_LE(bound, d + 1e-3 * (1.0 + d)) << "row " << r << " centroid " << c;
    }
    std::vector<double> sorted = distance;
    std::nth_element(sorted.begin(), sorted.begin() + probes - 1, sorted.end());
    const double reach = sorted[probes - 1];
    for (size_t c = 0; c < count; ++c)
      ruled_out += double{coords_sq} + partial[r * count + c] > reach ? 1 : 0;
  }
  return static_cast<double>(ruled_out) / static_cast<double>(rows * count);
}

TEST(CentroidBounds, NeverExceedTheDistanceAndRuleMostCentroidsOutOnALowRankSet) {
  // Twelve directions hold almost all of the spread: the bounds of 64
  // directions leave few centroids within reach of a row's 8 nearest.
  const LowRankSet set(1000, 384, 64);
  EXPECT_GT(ruled_out_share(set.centroids, set.count, set.dim, set.x, set.rows), 0.8);
}

TEST(CentroidBounds, NeverExceedTheDistanceAndRuleCentroidsOutByTheNormOutsideTheDirections) {
  // Rows far off the centroids' subspace (noise five times as strong in
  // every direction): their projections come close to more centroids', but
  // each row's norm outside the directions is far from every centroid's,
  // which raises every bound by the square of that difference.  Under 2 %
  // of the pairs are left within reach (5 % by the projections alone).
  const LowRankSet set(1000, 384, 64, /*row_noise=*/0.5f);
  EXPECT_GT(ruled_out_share(set.centroids, set.count, set.dim, set.x, set.rows), 0.98);
}

TEST(CentroidBounds, PayOnALowRankSetAndAreRetriedRarelyWhereTheyDoNot) {
  // Five blocks of rows near low-rank centroids: every block's bounds pay,
  // so they are still taken.
  const size_t count = 1000, dim = 384;
  const LowRankSet set(count, dim, 320);
  const CentroidPanels panels(set.centroids.data(), count, dim);
  const auto bounds = CentroidBounds::build(set.centroids.data(), count, dim);
  ASSERT_NE(bounds, nullptr);
  for (uint32_t i = 0; i < CentroidBounds::kPatience; ++i)
    probes_of(set.x, set.rows, panels, 8, ProbeOrder::nearest_first, bounds.get());
  EXPECT_TRUE(bounds->worth_taking());
  // Blocks where they do not pay: after kPatience of them they are taken
  // once in kRetryEvery blocks, until a block where they pay again.
  for (uint32_t i = 0; i < CentroidBounds::kPatience; ++i) bounds->record(false);
  size_t taken = 0;
  for (uint32_t i = 0; i < 2 * CentroidBounds::kRetryEvery; ++i) taken += bounds->worth_taking() ? 1 : 0;
  EXPECT_EQ(taken, 2u);
  bounds->record(true);
  EXPECT_TRUE(bounds->worth_taking());
}

TEST(CentroidBounds, AreNotBuiltWhereTheyCannotPay) {
  const auto few = random_normal(127 * 64, 30);
  EXPECT_EQ(CentroidBounds::build(few.data(), 127, 64), nullptr);  // under 8 panels
  const auto narrow = random_normal(512 * 40, 31);
  EXPECT_EQ(CentroidBounds::build(narrow.data(), 512, 40), nullptr);  // under 8 directions
  // At dim 384 a row's 64 directions cost 128 / count of scoring every
  // centroid, its bounds 65 / 384 more: 0.81 at 200 centroids, over the
  // most that can pay, and 0.67 at 256.
  const auto wide = random_normal(256 * 384, 32);
  EXPECT_EQ(CentroidBounds::build(wide.data(), 200, 384), nullptr);
  EXPECT_NE(CentroidBounds::build(wide.data(), 256, 384), nullptr);
}

TEST(CompactOrder, IsAPermutationWhoseHalfPanelsHoldNearCentroids) {
  const size_t count = 500, dim = 64;
  const LowRankSet set(count, dim, 1);
  const auto order = vantorel::compact_order(set.centroids.data(), count, dim);
  std::vector<uint32_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint32_t> all(count);
  std::iota(all.begin(), all.end(), 0u);
  ASSERT_EQ(sorted, all);
  const auto distance = [&](uint32_t a, uint32_t b) {
    double d = 0.0;
    for (size_t j = 0; j < dim; ++j) {
      const double diff = double{set.centroids[a * dim + j]} - set.centroids[b * dim + j];
      d += diff * diff;
    }
    return d;
  };
  double within = 0.0, between = 0.0;
  size_t pairs = 0;
  for (size_t h = 0; h + 8 <= count; h += 8)
    for (size_t i = h; i < h + 8; ++i)
      for (size_t j = i + 1; j < h + 8; ++j) {
        within += distance(order[i], order[j]);
        between += distance(order[i], order[(j * 131) % count]);
        ++pairs;
      }
  EXPECT_LT(within, 0.25 * between) << "over " << pairs << " pairs";
  // Too few centroids to bound: numbered as they came.
  const auto small = vantorel::compact_order(set.centroids.data(), 100, dim);
  std::vector<uint32_t> identity(100);
  std::iota(identity.begin(), identity.end(), 0u);
  EXPECT_EQ(small, identity);
}

}  // namespace
}  // namespace vantorel_test
