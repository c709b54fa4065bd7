// Query preparation: the same bits as the scalar definition (ordered squared
// norm without fused multiply-add, two rotations), and value semantics.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "prepared_query.h"
#include "reference.h"
#include "residual_centers.h"
#include "space.h"
#include "test_support.h"

namespace vantorel_test {
namespace {

using vantorel::VantorelPreparedQuery;
using vantorel::VantorelSpace;

// Each input comes with a name that the caller puts in its trace, so a failure tells which vector
// broke. With d = 0 every vector is empty, and the guards keep d - 1 from wrapping round.
std::vector<std::pair<std::string, std::vector<float>>> queries(size_t d) {
  std::vector<float> one_hot(d, 0.0f);
  if (d > 0) one_hot[d - 1] = 1.0f;
  std::vector<float> tiny(d, 0.0f);
  if (d > 0) tiny[0] = 5e-11f;  // squared norm 2.5e-21: direction dropped
  std::vector<float> huge = random_normal(d, 3);
  // Squares reach about 1e34 and their sum over 1024 coordinates about 1e37, still below the float
  // limit of 3.4e38: large, but with a finite norm.
  for (float& v : huge) v *= 1e17f;
  // The last entry adds about 1e38 per coordinate, so its squared norm becomes infinite only from
  // four coordinates on; at dims 1 and 3 it stays finite and the direction is kept.
  return {{"normal", random_normal(d, 1)},
          {"normal-2", random_normal(d, 2)},
          {"huge", huge},
          {"one-hot", one_hot},
          {"constant", std::vector<float>(d, -0.25f)},
          {"zeros", std::vector<float>(d, 0.0f)},
          {"tiny", tiny},
          {"overflowing", std::vector<float>(d, 1e19f)}};
}

class PrepareQuery : public testing::TestWithParam<size_t> {};

TEST_P(PrepareQuery, SameBitsAsTheScalarDefinition) {
  const VantorelSpace& space = shared_space(GetParam(), 4, 9, 10);
  const size_t n = space.padded_dim();
  for (const auto& [name, x] : queries(space.dim())) {
    SCOPED_TRACE(name);
    const VantorelPreparedQuery q = space.prepare_query(x.data());
    const ReferenceQuery expected = reference_prepare_query(space, x.data());
    // Compared as bits, since float equality would let -0.0 pass for 0.0 and could never match a
    // NaN.
    EXPECT_EQ(float_bits(q.query_norm_sq), float_bits(expected.query_norm_sq));
    EXPECT_EQ(float_bits(q.query_norm), float_bits(expected.query_norm));
    // The sizes are asserted first because the comparisons below read n floats from each array.
    ASSERT_EQ(q.rotated.size(), n);
    ASSERT_EQ(q.projected.size(), n);
    EXPECT_EQ(first_bit_difference(q.rotated.data(), expected.rotated.data(), n), "");
    EXPECT_EQ(first_bit_difference(q.projected.data(), expected.projected.data(), n), "");
    ASSERT_NE(q.levels_data, nullptr);
    for (int k = 0; k < space.num_levels; ++k) EXPECT_EQ(q.levels_data[k], space.levels[k]);
  }
}

// The rotation's butterflies need a power of two, so 3, 5, 100 and 1000 exercise zero padding; 0
// covers the query without coordinates.
INSTANTIATE_TEST_SUITE_P(PreparedQuery, PrepareQuery,
                         testing::Values(0, 1, 3, 4, 5, 100, 128, 1000, 1024),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return concat("dim", info.param);
                         });

TEST(PreparedQuery, DroppedDirectionsLeaveZeroArraysButKeepTheNorm) {
  const VantorelSpace& space = shared_space(5, 4);
  const std::vector<float> tiny = {0.0f, 5e-11f, 0.0f, 0.0f, 0.0f};
  const std::vector<float> overflowing(5, 1e19f);
  const VantorelPreparedQuery small = space.prepare_query(tiny.data());
  // The other coordinates are zero, so the ordered sum is exactly this one float product and
  // equality can be exact.
  EXPECT_EQ(small.query_norm_sq, 5e-11f * 5e-11f);
  EXPECT_EQ(small.query_norm, std::sqrt(5e-11f * 5e-11f));
  const VantorelPreparedQuery large = space.prepare_query(overflowing.data());
  // Five squares of about 1e38 pass the float limit; the inverse of an infinite norm is 0, which
  // zeroes the direction.
  EXPECT_EQ(large.query_norm_sq, std::numeric_limits<float>::infinity());
  EXPECT_EQ(large.query_norm, std::numeric_limits<float>::infinity());
  // Float equality accepts zeros of either sign here, which sign flips may leave behind.
  for (const VantorelPreparedQuery* q : {&small, &large}) {
    for (size_t i = 0; i < space.padded_dim(); ++i) {
      EXPECT_EQ(q->rotated[i], 0.0f) << i;
      EXPECT_EQ(q->projected[i], 0.0f) << i;
    }
  }
}

TEST(PreparedQuery, NaNCoordinateSpreadsOverBothArrays) {
  const VantorelSpace& space = shared_space(100, 4);
  std::vector<float> x = random_normal(100, 4);
  x[17] = std::numeric_limits<float>::quiet_NaN();
  const VantorelPreparedQuery q = space.prepare_query(x.data());
  EXPECT_TRUE(std::isnan(q.query_norm_sq));
  // The NaN norm fails the reference's threshold test, so the factor is 0, yet 0 times NaN is
  // still NaN at coordinate 17. The butterflies then mix every input into every output, padding
  // included.
  for (size_t i = 0; i < space.padded_dim(); ++i) {
    EXPECT_TRUE(std::isnan(q.rotated[i])) << i;
    EXPECT_TRUE(std::isnan(q.projected[i])) << i;
  }
}

TEST(PreparedQuery, CopyGivesTheSameDistancesAndMoveEmptiesTheSource) {
  const VantorelSpace& space = shared_space(128, 4);
  const std::vector<float> x = random_normal(128, 11);
  std::vector<uint8_t> code(space.code_size_bytes());
  space.encode(random_normal(128, 12).data(), code.data());

  VantorelPreparedQuery original = space.prepare_query(x.data());
  const float distance = space.asym_kernel(original, code.data(), space);

  const VantorelPreparedQuery copy = original;
  EXPECT_EQ(float_bits(space.asym_kernel(copy, code.data(), space)), float_bits(distance));
  // Separate buffers show that the copy does not merely point into its source.
  EXPECT_NE(copy.rotated.data(), original.rotated.data());

  const VantorelPreparedQuery moved = std::move(original);
  EXPECT_EQ(float_bits(space.asym_kernel(moved, code.data(), space)), float_bits(distance));
  // Reading the source after the move is deliberate: a vector that was move-constructed from is
  // guaranteed to be empty.
  EXPECT_TRUE(original.rotated.empty());
  EXPECT_TRUE(original.projected.empty());
}

// A residual's prepared query, derived from the query's rotations less the
// centroid's, is what preparing q - c directly gives, to float32 rounding
// (relative to |q|: the difference of two rotations), padded dims and a
// residual of no direction included.
TEST_P(PrepareQuery, ResidualsFollowFromTheRotationsOfQueryAndCenter) {
  const VantorelSpace& space = shared_space(GetParam(), 4, 9, 10);
  const size_t d = space.dim(), n = space.padded_dim();
  if (d == 0) GTEST_SKIP() << "no coordinates";
  std::vector<float> centers = random_normal(3 * d, 21);
  const std::vector<float> q = random_normal(d, 22);
  std::copy(q.begin(), q.end(), centers.begin() + 2 * d);  // q - c = 0
  const vantorel::ResidualCenters residuals(space, centers.data(), 3);
  const auto rotations = residuals.rotate(q.data());
  // Reused for all three centers, so each call must replace what the last one left, including the
  // projected array emptied at the end of the previous round.
  VantorelPreparedQuery derived;
  for (size_t l = 0; l < 3; ++l) {
    SCOPED_TRACE(l);
    std::vector<float> difference(d);
    residuals.residual(q.data(), l, difference.data());
    // One float subtraction per coordinate leaves no room for another rounding, hence exact
    // equality.
    for (size_t j = 0; j < d; ++j) ASSERT_EQ(difference[j], q[j] - centers[l * d + j]);
    const VantorelPreparedQuery direct = space.prepare_query(difference.data());
    residuals.prepare(rotations, l, derived);
    const float tolerance = 1e-5f * (1.0f + direct.query_norm_sq);
    EXPECT_NEAR(derived.query_norm_sq, direct.query_norm_sq, tolerance);
    // The unit rotation's error is that of |q| and |c| over |q - c|.
    const float scale = direct.query_norm > 0.0f ? 1e-5f * (2.0f + 4.0f * std::sqrt(float(d))) /
                                                       direct.query_norm
                                                 : 0.0f;
    // For the third center the residual is zero and so is the scale, which demands exact zeros.
    // For d = 100 and a residual norm near 14, it is 1e-5 * 42 / 14, about 3e-5.
    for (size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(derived.rotated[i], direct.rotated[i], scale) << i;
      EXPECT_NEAR(derived.projected[i], direct.projected[i], scale) << i;
    }
    // The same object still holds a filled projected array, so this also checks that leaving the
    // projection out clears the old one.
    residuals.prepare(rotations, l, derived, /*projected=*/false);
    EXPECT_TRUE(derived.projected.empty());
  }
}

}  // namespace
}  // namespace vantorel_test
