// The scalar codebook: the published Lloyd-Max quantizers of the standard
// normal distribution, and the exact float32 values the documented double
// iteration leads to for every bit width the code format uses.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "codebook.h"
#include "reference.h"
#include "test_support.h"

namespace vantorel_test {
namespace {

using vantorel::build_codebook;

// Positive halves of the optimum quantizers as Max (1960) prints them, four
// significant digits; the negative halves mirror them.
struct PublishedQuantizer {
  int b;
  std::vector<double> positive_levels;
  std::vector<double> positive_boundaries;
};

// One unit of the fourth significant digit: the precision of the table.
double printed_precision(double value) { return value < 1.0 ? 1e-4 : 1e-3; }

class PublishedLloydMax : public testing::TestWithParam<PublishedQuantizer> {};

TEST_P(PublishedLloydMax, LevelsAndBoundariesMatchTheTable) {
  const PublishedQuantizer& table = GetParam();
  const auto [boundaries, levels] = build_codebook(table.b);
  const size_t h = table.positive_levels.size();
  ASSERT_EQ(levels.size(), 2 * h);
  ASSERT_EQ(boundaries.size(), 2 * h - 1);
  for (size_t i = 0; i < h; ++i) {
    const double expected = table.positive_levels[i];
    EXPECT_NEAR(levels[h + i], expected, printed_precision(expected)) << "level " << h + i;
    EXPECT_NEAR(levels[h - 1 - i], -expected, printed_precision(expected)) << "level " << h - 1 - i;
  }
  EXPECT_EQ(boundaries[h - 1], 0.0f);
  for (size_t i = 0; i + 1 < h; ++i) {
    const double expected = table.positive_boundaries[i];
    EXPECT_NEAR(boundaries[h + i], expected, printed_precision(expected)) << "boundary " << h + i;
    EXPECT_NEAR(boundaries[h - 2 - i], -expected, printed_precision(expected))
        << "boundary " << h - 2 - i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codebook, PublishedLloydMax,
    testing::Values(
        PublishedQuantizer{1, {0.7979}, {}},
        PublishedQuantizer{2, {0.4528, 1.510}, {0.9816}},
        PublishedQuantizer{3, {0.2451, 0.7560, 1.344, 2.152}, {0.5006, 1.050, 1.748}},
        PublishedQuantizer{4,
                           {0.1284, 0.3881, 0.6568, 0.9424, 1.256, 1.618, 2.069, 2.733},
                           {0.2582, 0.5224, 0.7996, 1.099, 1.437, 1.844, 2.401}}),
    [](const testing::TestParamInfo<PublishedQuantizer>& info) {
      return concat(2 << (info.param.b - 1), "levels");
    });

TEST(Codebook, TwoLevelsAreTheHalfNormalMeanRoundedOnce) {
  const float mean = static_cast<float>(std::sqrt(2.0 / std::numbers::pi));
  const auto [boundaries, levels] = build_codebook(1);
  ASSERT_EQ(levels.size(), 2u);
  ASSERT_EQ(boundaries.size(), 1u);
  EXPECT_EQ(float_bits(levels[1]), float_bits(mean));
  EXPECT_EQ(float_bits(levels[0]), float_bits(-mean));
  EXPECT_EQ(boundaries[0], 0.0f);
}

class CodebookShape : public testing::TestWithParam<int> {};

// Sizes, order and symmetry for every b from 1 to 7, and every value equal
// to the rounding of the documented double iteration: levels are the final
// levels rounded once, positive boundaries the rounded double midpoints of
// the unrounded levels (not the midpoints of the float32 levels).
TEST_P(CodebookShape, MatchesTheRoundedDoubleIteration) {
  const int b = GetParam();
  const size_t h = size_t{1} << (b - 1);
  const auto [boundaries, levels] = build_codebook(b);
  ASSERT_EQ(levels.size(), 2 * h);
  ASSERT_EQ(boundaries.size(), 2 * h - 1);

  for (size_t i = 1; i < levels.size(); ++i) EXPECT_LT(levels[i - 1], levels[i]) << "level " << i;
  for (size_t i = 1; i < boundaries.size(); ++i)
    EXPECT_LT(boundaries[i - 1], boundaries[i]) << "boundary " << i;
  EXPECT_EQ(boundaries[h - 1], 0.0f);
  for (size_t k = 0; k < h; ++k)
    EXPECT_EQ(float_bits(levels[h + k]), float_bits(-levels[h - 1 - k])) << "level pair " << k;
  for (size_t k = 1; k < h; ++k)
    EXPECT_EQ(float_bits(boundaries[h - 1 + k]), float_bits(-boundaries[h - 1 - k]))
        << "boundary pair " << k;

  const std::vector<double> c = reference_positive_levels(b);
  for (size_t i = 0; i < h; ++i)
    EXPECT_EQ(float_bits(levels[h + i]), float_bits(static_cast<float>(c[i]))) << "level " << h + i;
  for (size_t i = 0; i + 1 < h; ++i) {
    const float midpoint = static_cast<float>((c[i] + c[i + 1]) * 0.5);
    EXPECT_EQ(float_bits(boundaries[h + i]), float_bits(midpoint)) << "boundary " << h + i;
  }
}

TEST_P(CodebookShape, IsDeterministic) {
  const auto [boundaries, levels] = build_codebook(GetParam());
  const auto [boundaries_again, levels_again] = build_codebook(GetParam());
  ASSERT_EQ(boundaries_again.size(), boundaries.size());
  ASSERT_EQ(levels_again.size(), levels.size());
  EXPECT_EQ(first_bit_difference(boundaries_again.data(), boundaries.data(), boundaries.size()), "");
  EXPECT_EQ(first_bit_difference(levels_again.data(), levels.data(), levels.size()), "");
}

INSTANTIATE_TEST_SUITE_P(Codebook, CodebookShape, testing::Range(1, 8),
                         [](const testing::TestParamInfo<int>& info) {
                           return concat("b", info.param);
                         });

TEST(Codebook, SingleLevelIsALengthError) {
  try {
    build_codebook(0);
    FAIL() << "build_codebook(0) returned";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
  }
}

}  // namespace
}  // namespace vantorel_test
