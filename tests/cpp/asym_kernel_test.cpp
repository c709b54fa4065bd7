// The asymmetric kernels, reached as callers reach them (through the
// space's asym_kernel): the double-precision estimator within float32
// rounding on every path, and the exact results of the special cases.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "code_corpus.h"
#include "prepared_query.h"
#include "reference.h"
#include "space.h"
#include "test_support.h"

namespace vantorel_test {
namespace {

using vantorel::VantorelPreparedQuery;

float asym(const VantorelSpace& space, const VantorelPreparedQuery& q,
           const std::vector<uint8_t>& code) {
  const std::vector<uint8_t> buffer = misaligned_copy(code);
  return space.asym_kernel(q, buffer.data() + 1, space);
}

void expect_matches_reference(const VantorelSpace& space, const VantorelPreparedQuery& q,
                              const std::vector<uint8_t>& code) {
  expect_estimate(asym(space, q, code), reference_asym_distance(space, q, code.data()));
}

class AsymKernel : public testing::TestWithParam<KernelCase> {
 protected:
  const VantorelSpace& space() const { return kernel_space(GetParam()); }
  VantorelPreparedQuery prepare(const std::vector<float>& x) const {
    return space().prepare_query(x.data());
  }
};

TEST_P(AsymKernel, MatchesTheDoubleEstimator) {
  const VantorelSpace& s = space();
  const size_t n = s.padded_dim();
  const std::vector<NamedCode> corpus = code_corpus(s);
  for (uint64_t seed : {31, 32}) {
    const std::vector<float> x = random_normal(n, seed);
    const VantorelPreparedQuery q = prepare(x);
    for (const NamedCode& code : corpus) {
      SCOPED_TRACE(concat("query seed ", seed, ", code ", code.name));
      expect_matches_reference(s, q, code.bytes);
    }
    SCOPED_TRACE(concat("query seed ", seed, " against its own code"));
    expect_matches_reference(s, q, encoded(s, x));
  }
}

TEST_P(AsymKernel, ZeroQueryGivesTheSquaredStoredNorm) {
  const VantorelSpace& s = space();
  const VantorelPreparedQuery q = prepare(std::vector<float>(s.padded_dim(), 0.0f));
  for (const NamedCode& code : code_corpus(s)) {
    const float l = read_trailer(s, code.bytes.data()).norm;
    EXPECT_EQ(float_bits(asym(s, q, code.bytes)), float_bits(l * l)) << code.name;
  }
}

TEST_P(AsymKernel, ZeroVectorCodeGivesTheQuerysSquaredNorm) {
  const VantorelSpace& s = space();
  const std::vector<uint8_t> zero_vector = encoded(s, std::vector<float>(s.padded_dim(), 0.0f));
  const std::vector<uint8_t> zero_norm = with_trailer_norm(
      s, code_with_index_bytes(s, random_bytes(reference_index_bytes(s), 91), 92), 0.0f);
  for (uint64_t seed : {41, 42}) {
    const VantorelPreparedQuery q = prepare(random_normal(s.padded_dim(), seed));
    EXPECT_EQ(float_bits(asym(s, q, zero_vector)), float_bits(q.query_norm_sq));
    EXPECT_EQ(float_bits(asym(s, q, zero_norm)), float_bits(q.query_norm_sq));
  }
}

TEST_P(AsymKernel, NaNQueryOrTrailerGivesPositiveZero) {
  const VantorelSpace& s = space();
  std::vector<float> x = random_normal(s.padded_dim(), 51);
  const std::vector<uint8_t> nan_norm = with_trailer_norm(
      s, encoded(s, random_normal(s.padded_dim(), 52)), std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(float_bits(asym(s, prepare(x), nan_norm)), 0u);

  x[s.padded_dim() / 2] = std::numeric_limits<float>::quiet_NaN();
  const VantorelPreparedQuery q = prepare(x);
  for (const NamedCode& code : code_corpus(s))
    EXPECT_EQ(float_bits(asym(s, q, code.bytes)), 0u) << code.name;
}

// Inverting every residual sign bit negates sign_dot, which moves the
// estimate by 4 |q| |x| rho qjl_scale sign_dot.
TEST_P(AsymKernel, FlippingEverySignBitFollowsTheEstimator) {
  const VantorelSpace& s = space();
  // The vector behind corpus code "encoded": there the sign term matters most.
  const VantorelPreparedQuery q = prepare(random_normal(s.padded_dim(), 21));
  for (const NamedCode& code : code_corpus(s)) {
    SCOPED_TRACE(code.name);
    expect_matches_reference(s, q, with_flipped_sign_bits(s, code.bytes));
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, AsymKernel,
                         kEveryKernelCase, kernel_case_name);

// ----------------------------------------------------- 4-bit nibble order

// Byte k holds coordinate 2k in its low nibble and 2k + 1 in its high one.
// Swapping the nibbles of the byte whose swap matters most must change the
// distance by what the estimator predicts.
class AsymNibbleOrder : public testing::TestWithParam<KernelCase> {};

TEST_P(AsymNibbleOrder, SwappedNibblesMoveTheLevelsToTheOtherCoordinate) {
  const VantorelSpace& s = kernel_space(GetParam());
  // A query close to the encoded vector, so that the level terms weigh most,
  // but not so close that the estimate is clamped to 0.
  const std::vector<float> x = random_normal(s.padded_dim(), 61);
  std::vector<float> query = random_normal(s.padded_dim(), 62);
  for (size_t i = 0; i < query.size(); ++i) query[i] = x[i] + 0.5f * query[i];
  const VantorelPreparedQuery q = s.prepare_query(query.data());
  const std::vector<uint8_t> code = encoded(s, x);
  const ReferenceDistance original = reference_asym_distance(s, q, code.data());

  auto swapped_at = [&](size_t k) {
    std::vector<uint8_t> swapped = code;
    swapped[k] = static_cast<uint8_t>((code[k] >> 4) | (code[k] << 4));
    return swapped;
  };
  size_t best = 0;
  double best_change = -1.0;
  for (size_t k = 0; k < s.padded_dim() / 2; ++k) {
    const std::vector<uint8_t> swapped = swapped_at(k);
    const double change =
        std::fabs(reference_asym_distance(s, q, swapped.data()).value - original.value);
    if (change > best_change) best_change = change, best = k;
  }
  const std::vector<uint8_t> swapped = swapped_at(best);
  const ReferenceDistance predicted = reference_asym_distance(s, q, swapped.data());
  ASSERT_GT(best_change, 2 * (original.tolerance + predicted.tolerance))
      << "no nibble swap changes this distance visibly";
  expect_matches_reference(s, q, code);
  expect_matches_reference(s, q, swapped);
}

INSTANTIATE_TEST_SUITE_P(Kernels, AsymNibbleOrder,
                         kFourBitLayoutCases, kernel_case_name);

// ------------------------------------------- level indices beyond the codebook

// Possible only for bit widths 2, 3, 5, 6 and 7, in bytes our encoder did
// not write: such a coordinate reads the level 0.0 and adds nothing to the
// level sum, while its residual sign bit still counts.
class AsymOutOfRange : public testing::TestWithParam<KernelCase> {};

TEST_P(AsymOutOfRange, LevelsBeyondTheCodebookReadZero) {
  const VantorelSpace& s = kernel_space(GetParam());
  for (uint64_t seed : {71, 72}) {
    const VantorelPreparedQuery q = s.prepare_query(random_normal(s.padded_dim(), seed).data());
    SCOPED_TRACE(concat("seed ", seed));
    expect_matches_reference(s, q, out_of_range_code(s, seed));
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, AsymOutOfRange,
                         kOutOfRangeCases, kernel_case_name);

}  // namespace
}  // namespace vantorel_test
