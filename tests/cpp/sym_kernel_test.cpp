// The symmetric kernels, reached through the space's sym_kernel: the
// double-precision estimator within float32 rounding on every path, what
// they ignore, and the exact results of the special cases.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "code_corpus.h"
#include "reference.h"
#include "space.h"
#include "test_support.h"

namespace vantorel_test {
namespace {

float sym(const VantorelSpace& space, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const std::vector<uint8_t> buffer_a = misaligned_copy(a);
  const std::vector<uint8_t> buffer_b = misaligned_copy(b);
  return space.sym_kernel(buffer_a.data() + 1, buffer_b.data() + 1, space);
}

void expect_matches_reference(const VantorelSpace& space, const std::vector<uint8_t>& a,
                              const std::vector<uint8_t>& b) {
  expect_estimate(sym(space, a, b), reference_sym_distance(space, a.data(), b.data()));
}

class SymKernel : public testing::TestWithParam<KernelCase> {
 protected:
  const VantorelSpace& space() const { return kernel_space(GetParam()); }
};

TEST_P(SymKernel, MatchesTheDoubleEstimatorInBothOrders) {
  const VantorelSpace& s = space();
  const std::vector<NamedCode> corpus = code_corpus(s);
  for (const NamedCode& a : corpus) {
    for (const NamedCode& b : corpus) {
      SCOPED_TRACE(concat(a.name, " against ", b.name));
      expect_matches_reference(s, a.bytes, b.bytes);
      EXPECT_NEAR(sym(s, a.bytes, b.bytes), sym(s, b.bytes, a.bytes),
                  reference_sym_distance(s, a.bytes.data(), b.bytes.data()).tolerance);
    }
  }
}

// Only level indices, norm and scale take part: residual sign bits and the
// residual norm (even a NaN one) leave the result unchanged to the bit.
TEST_P(SymKernel, IgnoresResidualSignBitsAndResidualNorm) {
  const VantorelSpace& s = space();
  const std::vector<NamedCode> corpus = code_corpus(s);
  for (const NamedCode& a : corpus) {
    std::vector<uint8_t> changed = with_flipped_sign_bits(s, a.bytes);
    Trailer trailer = read_trailer(s, changed.data());
    trailer.residual_norm = std::numeric_limits<float>::quiet_NaN();
    write_trailer(s, changed.data(), trailer);
    for (const NamedCode& b : corpus) {
      EXPECT_EQ(float_bits(sym(s, changed, b.bytes)), float_bits(sym(s, a.bytes, b.bytes)))
          << a.name << " against " << b.name;
    }
  }
}

TEST_P(SymKernel, ZeroVectorCodeGivesTheOtherSquaredNorm) {
  const VantorelSpace& s = space();
  const std::vector<uint8_t> zero_vector = encoded(s, std::vector<float>(s.padded_dim(), 0.0f));
  for (const NamedCode& b : code_corpus(s)) {
    const float nb = read_trailer(s, b.bytes.data()).norm;
    EXPECT_EQ(float_bits(sym(s, zero_vector, b.bytes)), float_bits(nb * nb)) << b.name;
    EXPECT_EQ(float_bits(sym(s, b.bytes, zero_vector)), float_bits(nb * nb)) << b.name;
  }
}

TEST_P(SymKernel, NaNNormGivesPositiveZero) {
  const VantorelSpace& s = space();
  const std::vector<uint8_t> nan_norm = with_trailer_norm(
      s, encoded(s, random_normal(s.padded_dim(), 91)), std::numeric_limits<float>::quiet_NaN());
  for (const NamedCode& b : code_corpus(s)) {
    EXPECT_EQ(float_bits(sym(s, nan_norm, b.bytes)), 0u) << b.name;
    EXPECT_EQ(float_bits(sym(s, b.bytes, nan_norm)), 0u) << b.name;
  }
}

// A code against itself: 2 n^2 (1 - s^2 sum L[index]^2), which is not 0 in
// general and +0.0 when the quantised direction is longer than 1.
TEST_P(SymKernel, SelfDistanceFollowsTheClosedForm) {
  const VantorelSpace& s = space();
  for (const NamedCode& code : code_corpus(s)) {
    const Trailer trailer = read_trailer(s, code.bytes.data());
    double squared_levels = 0.0;
    for (size_t i = 0; i < s.padded_dim(); ++i) {
      const double level = level_or_zero(s, field_of(s, code.bytes.data(), i) >> 1);
      squared_levels += level * level;
    }
    const double n = trailer.norm, scale = trailer.scale;
    const double closed_form = 2 * n * n * (1 - scale * scale * squared_levels);
    const double tolerance = reference_sym_distance(s, code.bytes.data(), code.bytes.data()).tolerance;
    const float result = sym(s, code.bytes, code.bytes);
    EXPECT_NEAR(result, closed_form > 0 ? closed_form : 0.0, tolerance) << code.name;
    EXPECT_FALSE(std::signbit(result)) << code.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SymKernel,
                         kEveryKernelCase, kernel_case_name);

// ------------------------------------------- level indices beyond the codebook

// Such coordinates read the level 0.0; a code made only of them has a level
// sum of exactly 0, so the estimate is exactly na*na + nb*nb with nb*nb
// rounded first and the other product fused into the addition.
class SymOutOfRange : public testing::TestWithParam<KernelCase> {};

TEST_P(SymOutOfRange, LevelsBeyondTheCodebookReadZero) {
  const VantorelSpace& s = kernel_space(GetParam());
  const std::vector<uint8_t> a = out_of_range_code(s, 81);
  const float na = read_trailer(s, a.data()).norm;
  for (const NamedCode& b : code_corpus(s)) {
    SCOPED_TRACE(b.name);
    expect_matches_reference(s, a, b.bytes);
    const float nb = read_trailer(s, b.bytes.data()).norm;
    EXPECT_EQ(float_bits(sym(s, a, b.bytes)), float_bits(std::fma(na, na, nb * nb)));
  }
  expect_matches_reference(s, a, out_of_range_code(s, 82));
}

INSTANTIATE_TEST_SUITE_P(Kernels, SymOutOfRange,
                         kOutOfRangeCases, kernel_case_name);

}  // namespace
}  // namespace vantorel_test
