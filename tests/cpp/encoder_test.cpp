// The encoder and the code format: the index bytes agree to the byte with a
// scalar reference encoder, the trailer agrees within the freedom of float32
// summation order, and the documented special inputs encode as described.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "encode_scratch.h"
#include "reference.h"
#include "space.h"
#include "test_support.h"

namespace vantorel_test {
namespace {

using vantorel::EncodeScratch;
using vantorel::VantorelSpace;

struct Encoded {
  std::vector<uint8_t> index_bytes;
  Trailer trailer;
};

// Encodes from an input one float past an aligned start into a code one byte
// past one, so that aligned loads or stores in the encoder would fault.  The
// code sits between two guard bytes that must stay as they were; every byte
// of the code itself is compared by the callers.
Encoded encode(const VantorelSpace& space, const std::vector<float>& x) {
  constexpr uint8_t kGuard = 0xA5;
  std::vector<float> input(x.size() + 1);
  std::copy(x.begin(), x.end(), input.begin() + 1);
  std::vector<uint8_t> buffer(space.code_size_bytes() + 2, kGuard);
  const uint8_t* code = buffer.data() + 1;
  space.encode(input.data() + 1, buffer.data() + 1);
  EXPECT_EQ(buffer.front(), kGuard) << "byte before the code written";
  EXPECT_EQ(buffer.back(), kGuard) << "byte after the code written";
  return {std::vector<uint8_t>(code, code + reference_index_bytes(space)),
          read_trailer(space, code)};
}

// Relative difference two float32 sums of the same n non-negative terms may
// show when added in different orders (n roundings each at most).
double sum_order_freedom(size_t n) { return 2 * kFloatUnit * static_cast<double>(n + 8); }

// ------------------------------------------------------------ inputs

using NamedInput = std::pair<std::string, std::vector<float>>;

// An input whose scaled rotated coordinates t sit on codebook boundaries
// (up to the rounding of the forward rotation): t is chosen first, with unit
// mean square so that the encoder's scale maps it back, and rotated back by
// the inverse rotation diag(rot_signs) * (1/sqrt(n)) * H.
std::vector<float> input_near_boundaries(const VantorelSpace& space, std::mt19937_64& rng) {
  const size_t n = space.padded_dim();
  std::vector<float> inner;  // boundaries below 1 keep the mean square below 1
  for (float b : space.boundaries)
    if (std::fabs(b) < 1.0f) inner.push_back(b);
  std::vector<float> t(n);
  double sum_of_squares = 0.0;
  for (size_t j = 0; j + 1 < n; ++j) {
    float value = inner[rng() % inner.size()];
    for (uint64_t ulps = rng() % 3; ulps > 0; --ulps)
      value = std::nextafter(value, (rng() & 1) ? 2.0f : -2.0f);
    t[j] = value;
    sum_of_squares += static_cast<double>(value) * value;
  }
  t[n - 1] = static_cast<float>(std::sqrt(static_cast<double>(n) - sum_of_squares));
  const std::vector<float> ones(n, 1.0f);
  reference_rotate(t.data(), ones.data(), n);
  for (size_t i = 0; i < n; ++i) t[i] *= space.rot_signs[i];
  t.resize(space.dim());
  return t;
}

std::vector<NamedInput> adversarial_inputs(const VantorelSpace& space, uint64_t seed) {
  const size_t d = space.dim();
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> magnitude(0.5f, 1.5f);
  auto random_signed_magnitudes = [&](float unit) {
    std::vector<float> x(d);
    for (float& v : x) v = ((rng() & 1) ? unit : -unit) * magnitude(rng);
    return x;
  };

  std::vector<NamedInput> inputs;
  inputs.emplace_back("normal", random_normal(d, seed));
  inputs.emplace_back("normal-2", random_normal(d, seed + 1));
  inputs.emplace_back("positive", random_signed_magnitudes(1.0f));
  for (float& v : inputs.back().second) v = std::fabs(v);
  inputs.emplace_back("near-boundaries", input_near_boundaries(space, rng));
  inputs.emplace_back("near-boundaries-2", input_near_boundaries(space, rng));
  inputs.emplace_back("huge", random_signed_magnitudes(1e17f));
  inputs.emplace_back("tiny", random_signed_magnitudes(1e-8f));
  inputs.emplace_back("zeros", std::vector<float>(d, 0.0f));
  inputs.emplace_back("constant", std::vector<float>(d, 3.0f));
  std::vector<float> repeated(d);
  for (size_t i = 0; i < d; ++i) repeated[i] = (i % 3 == 0) ? -1.0f : 1.0f;
  inputs.emplace_back("repeated", repeated);
  std::vector<float> one_hot(d, 0.0f);
  if (d > 0) one_hot[d / 2] = -2.5f;
  inputs.emplace_back("one-hot", one_hot);
  std::vector<float> wide_range = random_normal(d, seed + 2);
  if (d > 0) wide_range[0] = 1e15f;
  inputs.emplace_back("wide-range", wide_range);
  std::vector<float> subnormals = random_normal(d, seed + 3);
  for (size_t i = 0; i < d; i += 2) subnormals[i] = 1e-40f;
  inputs.emplace_back("subnormals", subnormals);
  return inputs;
}

// ------------------------------------------------------------ the reference

struct SeedPair {
  uint64_t rot;
  uint64_t qjl;
};

using EncoderCase = std::tuple<int, size_t, SeedPair>;

class EncoderMatchesReference : public testing::TestWithParam<EncoderCase> {};

TEST_P(EncoderMatchesReference, IndexBytesExactlyAndTrailerUpToSumOrder) {
  const auto [bits, dim, seeds] = GetParam();
  const VantorelSpace& space = shared_space(dim, bits, seeds.rot, seeds.qjl);
  const size_t n = space.padded_dim();
  for (const auto& [name, x] : adversarial_inputs(space, seeds.rot ^ dim)) {
    SCOPED_TRACE(name);
    const Encoded code = encode(space, x);

    // With the encoder's own norm and scale every other step is fixed.
    const ReferenceCode same_sums =
        reference_encode(space, x.data(), EncoderSums{code.trailer.norm, code.trailer.scale});
    EXPECT_EQ(first_byte_difference(code.index_bytes.data(), same_sums.index_bytes.data(),
                                    code.index_bytes.size()),
              "");
    EXPECT_NEAR(code.trailer.residual_norm, same_sums.trailer.residual_norm,
                sum_order_freedom(n) * same_sums.trailer.residual_norm);

    // The sums themselves, against ordered float32 sums.
    const ReferenceCode own_sums = reference_encode(space, x.data());
    EXPECT_NEAR(code.trailer.norm, own_sums.trailer.norm,
                sum_order_freedom(dim) * own_sums.trailer.norm);
    EXPECT_NEAR(code.trailer.scale, own_sums.trailer.scale,
                sum_order_freedom(n) * own_sums.trailer.scale);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, EncoderMatchesReference,
    testing::Combine(testing::Range(2, 9),
                     testing::Values(1, 3, 4, 5, 100, 128, 384, 1000, 1024),
                     testing::Values(SeedPair{42, 137}, SeedPair{0, ~uint64_t{0}},
                                     SeedPair{20240917, 5})),
    [](const testing::TestParamInfo<EncoderCase>& info) {
      return concat("bits", std::get<0>(info.param), "_dim", std::get<1>(info.param), "_rot",
                    std::get<2>(info.param).rot % 100000);
    });

// ------------------------------------------------------- special inputs

class EncoderEdges : public testing::TestWithParam<int> {
 protected:
  const VantorelSpace& space() const { return shared_space(100, GetParam()); }
  unsigned level_index(const Encoded& code, size_t j) const {
    return field_of(space(), code.index_bytes.data(), j) >> 1;
  }
};

// The direction of a zero vector is dropped: every t is 0, which lies on the
// middle boundary and so takes the level just below it.
TEST_P(EncoderEdges, ZeroInputTakesTheLevelBelowZeroEverywhere) {
  const VantorelSpace& s = space();
  const Encoded code = encode(s, std::vector<float>(s.dim(), 0.0f));
  EXPECT_EQ(float_bits(code.trailer.norm), 0u);
  EXPECT_EQ(code.trailer.scale, 1e-10f);
  const unsigned below_zero = static_cast<unsigned>(s.num_levels / 2 - 1);
  for (size_t j = 0; j < s.padded_dim(); ++j) EXPECT_EQ(level_index(code, j), below_zero) << j;
  const double expected_residual =
      1e-10 * std::fabs(s.levels[below_zero]) * std::sqrt(static_cast<double>(s.padded_dim()));
  EXPECT_NEAR(code.trailer.residual_norm, expected_residual, 1e-5 * expected_residual);
}

// A squared norm of at most 1e-20 drops the direction, but the norm stays.
TEST_P(EncoderEdges, TinyInputEncodesLikeZeroButKeepsItsNorm) {
  const VantorelSpace& s = space();
  const Encoded zero = encode(s, std::vector<float>(s.dim(), 0.0f));
  std::vector<float> tiny(s.dim(), 0.0f);
  tiny[3] = 1e-11f;
  tiny[60] = -3e-11f;
  const Encoded code = encode(s, tiny);
  EXPECT_EQ(code.index_bytes, zero.index_bytes);
  EXPECT_EQ(float_bits(code.trailer.residual_norm), float_bits(zero.trailer.residual_norm));
  EXPECT_EQ(float_bits(code.trailer.scale), float_bits(zero.trailer.scale));
  const float squared_norm = 1e-11f * 1e-11f + (-3e-11f) * (-3e-11f);
  EXPECT_GT(squared_norm, 0.0f);
  EXPECT_LE(squared_norm, 1e-20f);
  EXPECT_EQ(float_bits(code.trailer.norm), float_bits(std::sqrt(squared_norm)));
}

// Scaling by a power of two is exact at every step but the stored norm.
TEST_P(EncoderEdges, ScalingByTwoOrAHalfChangesOnlyTheNorm) {
  const VantorelSpace& s = space();
  const std::vector<float> x = random_normal(s.dim(), 77);
  const Encoded code = encode(s, x);
  for (float factor : {2.0f, 0.5f}) {
    std::vector<float> scaled = x;
    for (float& v : scaled) v *= factor;
    const Encoded scaled_code = encode(s, scaled);
    EXPECT_EQ(scaled_code.index_bytes, code.index_bytes) << "factor " << factor;
    EXPECT_EQ(float_bits(scaled_code.trailer.residual_norm), float_bits(code.trailer.residual_norm));
    EXPECT_EQ(float_bits(scaled_code.trailer.scale), float_bits(code.trailer.scale));
    EXPECT_EQ(scaled_code.trailer.norm, code.trailer.norm * factor);
  }
}

// A NaN or infinite coordinate spreads NaN over the rotated vector: every
// level index and residual sign bit is 0.
TEST_P(EncoderEdges, NonFiniteInputGivesZeroFieldsAndNaNTrailer) {
  const VantorelSpace& s = space();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float bad : {nan, inf, -inf}) {
    std::vector<float> x = random_normal(s.dim(), 5);
    x[41] = bad;
    const Encoded code = encode(s, x);
    for (size_t k = 0; k < code.index_bytes.size(); ++k)
      EXPECT_EQ(code.index_bytes[k], 0) << "value " << bad << ", byte " << k;
    if (std::isnan(bad)) {
      EXPECT_TRUE(std::isnan(code.trailer.norm));
    } else {
      EXPECT_EQ(code.trailer.norm, inf);
    }
    EXPECT_TRUE(std::isnan(code.trailer.residual_norm)) << "value " << bad;
    EXPECT_TRUE(std::isnan(code.trailer.scale)) << "value " << bad;
  }
}

// Finite coordinates whose squares sum past FLT_MAX: 1/inf = 0 drops the
// direction as for the zero vector, and the norm is +inf.
TEST_P(EncoderEdges, OverflowingSquaredNormEncodesLikeZero) {
  const VantorelSpace& s = space();
  const Encoded zero = encode(s, std::vector<float>(s.dim(), 0.0f));
  const std::vector<float> x(s.dim(), 1e19f);  // each square 1e38 is finite
  const Encoded code = encode(s, x);
  EXPECT_EQ(code.index_bytes, zero.index_bytes);
  EXPECT_EQ(code.trailer.norm, std::numeric_limits<float>::infinity());
  EXPECT_EQ(float_bits(code.trailer.residual_norm), float_bits(zero.trailer.residual_norm));
  EXPECT_EQ(float_bits(code.trailer.scale), float_bits(zero.trailer.scale));
}

// One scratch reused over inputs of different contents must not carry
// anything over, in particular not into the padded coordinates 100..127.
TEST_P(EncoderEdges, ReusedScratchGivesTheBytesOfFreshScratch) {
  const VantorelSpace& s = space();
  EncodeScratch scratch(s.padded_dim());
  const std::vector<std::vector<float>> inputs = {
      random_normal(s.dim(), 1), std::vector<float>(s.dim(), 0.0f), random_normal(s.dim(), 2),
      std::vector<float>(s.dim(), std::numeric_limits<float>::quiet_NaN()),
      random_normal(s.dim(), 1)};
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::vector<uint8_t> reused(s.code_size_bytes()), fresh(s.code_size_bytes());
    s.encode(inputs[i].data(), reused.data(), scratch);
    s.encode(inputs[i].data(), fresh.data());
    EXPECT_EQ(first_byte_difference(reused.data(), fresh.data(), fresh.size()), "") << "input " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Encoder, EncoderEdges, testing::Range(2, 9),
                         [](const testing::TestParamInfo<int>& info) {
                           return concat("bits", info.param);
                         });

// ------------------------------------------------ t exactly on a boundary

// With x = (1, a, 0, 0) and n = 4 the rotated vector has two magnitudes,
// proportional to |1 + a| and |1 - a|, so the smaller scaled coordinate is
// sqrt(2) r / sqrt(1 + r^2) with r = (1 - a) / (1 + a); a is solved for a
// boundary B below 1.  A third coordinate e, walked in steps of 2^-30, then
// moves that scaled coordinate through every float near B (1 - a alone is
// too coarse for it), so some inputs put t, computed from the encoder's own
// norm and scale, exactly on +-B.
class BoundaryTie : public testing::TestWithParam<int> {};

TEST_P(BoundaryTie, ScaledCoordinateOnABoundaryTakesTheLowerLevel) {
  const VantorelSpace& space = shared_space(4, GetParam());
  const size_t first_positive = space.boundaries.size() / 2 + 1;
  const float boundary = space.boundaries[first_positive];
  const double r = boundary / std::sqrt(2.0 - static_cast<double>(boundary) * boundary);
  const float a = static_cast<float>((1.0 - r) / (1.0 + r));

  int ties = 0;
  for (int step = 0; step < 20000 && ties < 4; ++step) {
    const int k = (step % 2 == 0) ? step / 2 : -(step + 1) / 2;  // 0, -1, 1, -2, 2, ...
    const std::vector<float> x = {1.0f, a, std::ldexp(static_cast<float>(k), -30), 0.0f};
    const Encoded code = encode(space, x);
    const float inv = 1.0f / code.trailer.norm;
    std::vector<float> y = {inv * x[0], inv * x[1], inv * x[2], inv * x[3]};
    reference_rotate(y.data(), space.rot_signs.data(), 4);
    const float inv_scale = 1.0f / code.trailer.scale;
    for (size_t j = 0; j < 4; ++j) {
      const float t = y[j] * inv_scale;
      if (t != boundary && t != -boundary) continue;
      ++ties;
      // On boundaries[i] the lower of levels i and i + 1 is taken: index i.
      const size_t expected = t > 0 ? first_positive : first_positive - 2;
      EXPECT_EQ(field_of(space, code.index_bytes.data(), j) >> 1, expected)
          << "t = " << t << " at coordinate " << j << ", x[2] = " << x[2];
      const ReferenceCode reference =
          reference_encode(space, x.data(), EncoderSums{code.trailer.norm, code.trailer.scale});
      EXPECT_EQ(code.index_bytes, reference.index_bytes);
    }
  }
  EXPECT_GT(ties, 0) << "no input near a = " << a << " put t exactly on " << boundary;
}

INSTANTIATE_TEST_SUITE_P(Encoder, BoundaryTie, testing::Range(3, 9),
                         [](const testing::TestParamInfo<int>& info) {
                           return concat("bits", info.param);
                         });

}  // namespace
}  // namespace vantorel_test
