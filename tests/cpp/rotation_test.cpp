// The randomised Hadamard rotation: worked examples, orthogonality, and the
// same bits as the plain definition for every padded size.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "reference.h"
#include "test_support.h"

namespace vantorel_test {
namespace {

// The rotation of the level under test.
void rotate_at(vantorel::SimdLevel level, float* v, const float* signs, size_t n) {
  // Works in place: v supplies the n input floats and receives the n results, while signs is only
  // read. Each caller here passes a power of two for n.
  vantorel::kernels_at(level).hadamard_rotate(v, signs, n);
}

std::string level_label(vantorel::SimdLevel level) { return vantorel::simd_level_name(level); }

// The three vectors of an example have equal length, since the test passes only the input's size.
// At length 4 the scale 1/sqrt(4) = 0.5 is exact in binary, so the results can be compared bit for
// bit.
struct RotationExample {
  std::vector<float> signs;
  std::vector<float> input;
  std::vector<float> expected;
};

class RotationExamples
    : public testing::TestWithParam<std::tuple<RotationExample, vantorel::SimdLevel>> {};

TEST_P(RotationExamples, GiveTheWorkedResult) {
  const auto& [example, level] = GetParam();
  // The rotation overwrites its input and the parameter is const, so it runs on a copy.
  std::vector<float> v = example.input;
  rotate_at(level, v.data(), example.signs.data(), v.size());
  EXPECT_EQ(first_bit_difference(v.data(), example.expected.data(), v.size()), "");
}

// The last example by hand: the signs turn {1, 2, 3, 4} into {1, -2, 3, -4}, sums and differences
// at distance 1 give {-1, 3, -1, 7}, those at distance 2 give {-2, 10, 0, -4}, and halving gives
// {-1, 5, 0, -2}.
INSTANTIATE_TEST_SUITE_P(
    Rotation, RotationExamples,
    testing::Combine(
        testing::Values(
            RotationExample{{1, 1, 1, 1}, {1, 0, 0, 0}, {0.5f, 0.5f, 0.5f, 0.5f}},
            RotationExample{{1, 1, 1, 1}, {0, 1, 0, 0}, {0.5f, -0.5f, 0.5f, -0.5f}},
            RotationExample{{1, 1, 1, 1}, {0, 0, 1, 0}, {0.5f, 0.5f, -0.5f, -0.5f}},
            RotationExample{{-1, 1, 1, 1}, {1, 0, 0, 0}, {-0.5f, -0.5f, -0.5f, -0.5f}},
            RotationExample{{1, -1, 1, -1}, {1, 2, 3, 4}, {-1, 5, 0, -2}}),
        testing::ValuesIn(levels())));

// Every padded size from 4 to 4096 at every level: 8- and 16-lane vector steps, the one-pair
// stages h = 1, 2, 4 and the 8-pair stages all take part somewhere.
class RotationSize : public testing::TestWithParam<std::tuple<size_t, vantorel::SimdLevel>> {};

TEST_P(RotationSize, SameBitsAsThePlainDefinition) {
  const auto [n, level] = GetParam();
  for (uint64_t trial = 0; trial < 4; ++trial) {
    const std::vector<float> signs = reference_signs(n * 31 + trial, n);
    const std::vector<float> data = random_normal(n, n + 1000 * trial);
    // One float past an aligned start, so aligned loads would fault here.
    std::vector<float> buffer(n + 1);
    std::copy(data.begin(), data.end(), buffer.begin() + 1);
    rotate_at(level, buffer.data() + 1, signs.data(), n);
    std::vector<float> expected = data;
    reference_rotate(expected.data(), signs.data(), n);
    EXPECT_EQ(first_bit_difference(buffer.data() + 1, expected.data(), n), "") << "trial " << trial;
  }
}

// Compares by value, not by bits, because a sign of -1 turns 0.0 into -0.0, and the two compare
// equal.
TEST_P(RotationSize, ZerosStayZeros) {
  const auto [n, level] = GetParam();
  const std::vector<float> signs = reference_signs(n, n);
  std::vector<float> v(n, 0.0f);
  rotate_at(level, v.data(), signs.data(), n);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(v[i], 0.0f) << "entry " << i;
}

// Sums in double, where the square of a float is exact, so measuring the norm adds next to nothing
// to the error under test.
double norm_of(const std::vector<float>& v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

// Each of the log2(n) stages and the scaling round once per entry.
double rounding_bound(size_t n) { return 4 * kFloatUnit * (std::log2(static_cast<double>(n)) + 2); }

TEST_P(RotationSize, KeepsTheNorm) {
  const auto [n, level] = GetParam();
  const std::vector<float> signs = reference_signs(n + 5, n);
  std::vector<float> v = random_normal(n, n + 7);
  const double before = norm_of(v);
  rotate_at(level, v.data(), signs.data(), n);
  // The bound is relative, hence the factor before. At n = 4096 it is 4 * (12 + 2) = 56 times
  // kFloatUnit.
  EXPECT_NEAR(norm_of(v), before, rounding_bound(n) * before);
}

// The scaled Hadamard matrix is symmetric and orthogonal, so applying it twice gives the input
// back: {1, 0, 0, 0} becomes four halves, then {1, 0, 0, 0} again. Mixed signs would be applied
// again between the two passes and break this.
TEST_P(RotationSize, IsItsOwnInverseWithAllOnesSigns) {
  const auto [n, level] = GetParam();
  const std::vector<float> ones(n, 1.0f);
  const std::vector<float> x = random_normal(n, n + 9);
  std::vector<float> v = x;
  rotate_at(level, v.data(), ones.data(), n);
  rotate_at(level, v.data(), ones.data(), n);
  // Doubled for the two rotations. It scales with the whole vector's norm, not the entry's size,
  // because each output mixes all entries.
  const double tolerance = 2 * rounding_bound(n) * norm_of(x);
  for (size_t i = 0; i < n; ++i) EXPECT_NEAR(v[i], x[i], tolerance) << "entry " << i;
}

INSTANTIATE_TEST_SUITE_P(Rotation, RotationSize,
                         testing::Combine(testing::Values(4, 8, 16, 32, 64, 128, 256, 512, 1024,
                                                          2048, 4096),
                                          testing::ValuesIn(levels())),
                         [](const auto& info) {
                           return concat("n", std::get<0>(info.param), "_",
                                         level_label(std::get<1>(info.param)));
                         });

}  // namespace
}  // namespace vantorel_test
