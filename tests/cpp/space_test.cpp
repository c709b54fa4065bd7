// Construction of a space: padded sizes, code sizes, sign vectors, the QJL
// constant, the thread count, the padding warning and the refused sizes.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "codebook.h"
#include "reference.h"
#include "space.h"
#include "test_support.h"

namespace vantorel_test {
namespace {

using vantorel::VantorelSpace;

// Checks what constructing a VantorelSpace yields, from the helpers generate_signs, padded_dim_for
// and build_codebook up to the finished object. Tables of cases give the expected signs, padded
// sizes and code sizes, while reference_signs supplies the longer sign streams. Tests that need
// just a readable space take one from shared_space. Those concerned with the warning or a refusal
// go through construct, which builds a fresh space and returns its standard error output together
// with the exception text.
constexpr uint64_t kMaxSeed = ~uint64_t{0};

// ------------------------------------------------------------------ signs

struct SignRow {
  uint64_t seed;
  const char* first_sixteen;  // '+' for +1.0f, '-' for -1.0f
};

class SignVector : public testing::TestWithParam<SignRow> {};

TEST_P(SignVector, FirstSixteenMatchTheTable) {
  const SignRow& row = GetParam();
  const std::vector<float> signs = vantorel::generate_signs(row.seed, 16);
  ASSERT_EQ(signs.size(), 16u);
  for (size_t i = 0; i < 16; ++i)
    EXPECT_EQ(signs[i], row.first_sixteen[i] == '+' ? 1.0f : -1.0f) << "entry " << i;
  // The same table also pins the SplitMix64 reference used below.
  const std::vector<float> reference = reference_signs(row.seed, 16);
  EXPECT_EQ(first_bit_difference(reference.data(), signs.data(), 16), "");
}

// A long vector follows the SplitMix64 stream to its end and begins with
// the short one, so codes of one space stay comparable across dimensions.
TEST_P(SignVector, LongVectorFollowsTheStreamAndExtendsTheShortOne) {
  const uint64_t seed = GetParam().seed;
  const std::vector<float> short_signs = vantorel::generate_signs(seed, 16);
  // 4099 is 3 more than 4096, so a generator that works in blocks of 2, 4 or 8 would still have a
  // remainder to fill.
  const std::vector<float> long_signs = vantorel::generate_signs(seed, 4099);
  ASSERT_EQ(long_signs.size(), 4099u);
  EXPECT_EQ(first_bit_difference(long_signs.data(), short_signs.data(), 16), "");
  const std::vector<float> reference = reference_signs(seed, 4099);
  EXPECT_EQ(first_bit_difference(long_signs.data(), reference.data(), 4099), "");
}

// With kMaxSeed the first addition of the stream already wraps around 2^64, which is well defined
// for unsigned integers.
INSTANTIATE_TEST_SUITE_P(Space, SignVector,
                         testing::Values(SignRow{42, "++----+-+-+--+--"},
                                         SignRow{137, "+----++++-++-+++"},
                                         SignRow{0, "+-+-+-+-+-+-++++"},
                                         SignRow{kMaxSeed, "-++--++---+++-+-"}));

// -------------------------------------------------------------- padded dim

struct PaddedCase {
  // A dim equal to its padded_dim marks a case without padding; both the size test and the warning
  // test rely on that.
  size_t dim;
  size_t padded_dim;
};

class PaddedDim : public testing::TestWithParam<PaddedCase> {};

TEST_P(PaddedDim, IsTheSmallestPowerOfTwoOfAtLeastFour) {
  const auto [dim, padded_dim] = GetParam();
  EXPECT_EQ(vantorel::padded_dim_for(dim), padded_dim);
  // The row for 2^63 checks the size function alone, because a space of that size would need sign
  // vectors of 2^63 floats.
  if (padded_dim <= 4096) {
    const VantorelSpace& space = shared_space(dim, 4);
    EXPECT_EQ(space.dim(), dim);
    EXPECT_EQ(space.padded_dim(), padded_dim);
    EXPECT_EQ(space.padded(), dim != padded_dim);
  }
}

INSTANTIATE_TEST_SUITE_P(Space, PaddedDim,
                         testing::Values(PaddedCase{0, 4}, PaddedCase{1, 4}, PaddedCase{2, 4},
                                         PaddedCase{3, 4}, PaddedCase{4, 4}, PaddedCase{5, 8},
                                         PaddedCase{100, 128}, PaddedCase{1024, 1024},
                                         PaddedCase{1025, 2048},
                                         PaddedCase{size_t{1} << 63, size_t{1} << 63}));

// ------------------------------------------------------------ bit widths

struct WidthCase {
  // One of the bits stores the residual sign, so num_levels is 2^(bits - 1): 4 bits leave 8
  // levels.
  int bits;
  int num_levels;
  // True for 2 and 3 bits as well: it marks the layout with two coordinates per byte, not a width
  // of exactly 4.
  bool is_4bit;
  // Index bytes plus a 12-byte trailer of three floats: 128 / 2 + 12 = 76 with two coordinates per
  // byte, 128 + 12 = 140 with one.
  size_t code_bytes_dim_128;
  size_t code_bytes_dim_4;
};

class BitWidth : public testing::TestWithParam<WidthCase> {};

TEST_P(BitWidth, SizesCodebookAndSigns) {
  const WidthCase& c = GetParam();
  // The two seeds differ so that the sign checks at the end can tell rot_signs from qjl_signs.
  const VantorelSpace& space = shared_space(128, c.bits, 7, kMaxSeed);
  EXPECT_EQ(space.bits_per_coord(), c.bits);
  EXPECT_EQ(space.num_levels, c.num_levels);
  EXPECT_EQ(space.is_4bit, c.is_4bit);
  EXPECT_EQ(space.code_size_bytes(), c.code_bytes_dim_128);
  EXPECT_EQ(space.index_bytes + 12, space.code_size_bytes());
  EXPECT_EQ(shared_space(4, c.bits).code_size_bytes(), c.code_bytes_dim_4);

  // The codebook is built for one bit less than the coordinate width, since the residual sign
  // takes the other bit.
  const auto [boundaries, levels] = vantorel::build_codebook(c.bits - 1);
  EXPECT_EQ(space.boundaries, boundaries);
  EXPECT_EQ(space.levels, levels);
  // The raw pointers must refer to the vectors of this very space, so addresses are compared here
  // and not contents.
  EXPECT_EQ(space.boundaries_ptr, space.boundaries.data());
  EXPECT_EQ(space.num_boundaries, space.boundaries.size());
  EXPECT_EQ(space.levels_ptr, space.levels.data());

  EXPECT_EQ(space.rot_signs, reference_signs(7, 128));
  EXPECT_EQ(space.qjl_signs, reference_signs(kMaxSeed, 128));
}

INSTANTIATE_TEST_SUITE_P(Space, BitWidth,
                         testing::Values(WidthCase{2, 2, true, 76, 14},
                                         WidthCase{3, 4, true, 76, 14},
                                         WidthCase{4, 8, true, 76, 14},
                                         WidthCase{5, 16, false, 140, 16},
                                         WidthCase{6, 32, false, 140, 16},
                                         WidthCase{7, 64, false, 140, 16},
                                         WidthCase{8, 128, false, 140, 16}),
                         [](const testing::TestParamInfo<WidthCase>& info) {
                           return concat("bits", info.param.bits);
                         });

// -------------------------------------------------------------- qjl_scale

// sqrt(pi/2) as float32 has the bits 0x3FA06C99.  For an even power of two
// the float square root is exact, so the quotient only lowers the exponent;
// for an odd power the square root is rounded first, and the quotient of two
// floats, formed exactly in double, is then rounded once to float.
float qjl_scale_for_odd_power(size_t padded_dim) {
  const double root = static_cast<float>(std::sqrt(static_cast<double>(padded_dim)));
  // Starting from the bit pattern keeps the numerator independent of how a decimal literal is
  // rounded.
  return static_cast<float>(static_cast<double>(std::bit_cast<float>(0x3FA06C99u)) / root);
}

TEST(Space, QjlScaleBits) {
  EXPECT_EQ(float_bits(1.2533141f), 0x3FA06C99u);
  // Bit 23 is the lowest exponent bit of a float32, so subtracting 1 << 23 halves the value. The
  // square roots 2, 4 and 32 of the sizes 4, 16 and 1024 therefore lower the exponent by 1, 2 and
  // 5.
  EXPECT_EQ(float_bits(shared_space(4, 4).qjl_scale), 0x3FA06C99u - (1u << 23));
  EXPECT_EQ(float_bits(shared_space(16, 4).qjl_scale), 0x3FA06C99u - (2u << 23));
  EXPECT_EQ(float_bits(shared_space(1024, 8).qjl_scale), 0x3FA06C99u - (5u << 23));
  EXPECT_EQ(float_bits(shared_space(8, 4).qjl_scale), float_bits(qjl_scale_for_odd_power(8)));
  EXPECT_EQ(float_bits(shared_space(128, 8).qjl_scale), float_bits(qjl_scale_for_odd_power(128)));
}

// ------------------------------------------------------------ num_threads

TEST(Space, NumThreadsBelowOneMeansTheOpenMpMaximum) {
  for (int requested : {0, -5}) {
    const VantorelSpace space(8, 4, 42, 137, requested);
    EXPECT_EQ(space.num_threads(), omp_get_max_threads()) << "requested " << requested;
  }
  // A positive request is kept as given; 1000 is not cut down to the number of threads OpenMP
  // offers.
  for (int requested : {1, 3, 1000}) {
    const VantorelSpace space(8, 4, 42, 137, requested);
    EXPECT_EQ(space.num_threads(), requested);
  }
}

// ------------------------------------------- warning line and refused sizes

struct ConstructionOutcome {
  std::string written_to_stderr;
  std::string error;  // "" when construction succeeded
};

// Both handlers fall through to the return, so each started capture is also ended; GoogleTest does
// not allow a second capture of the same stream while one is open. The length_error handler must
// come first, because std::exception is its base class and would catch it too.
ConstructionOutcome construct(size_t dim, int bits) {
  testing::internal::CaptureStderr();
  std::string error;
  try {
    const VantorelSpace space(dim, bits, 42, 137, 1);
  } catch (const std::length_error& e) {
    error = std::string("length_error: ") + e.what();
  } catch (const std::exception& e) {
    error = std::string("other exception: ") + e.what();
  }
  return {testing::internal::GetCapturedStderr(), error};
}

// The text is compared with the entire captured output, so a changed word, a missing newline or an
// extra line fails the test.
std::string padding_warning(size_t dim, size_t padded_dim) {
  return concat("[VantorelSpace] warning: input dim ", dim,
                " is not a power of 2 (or < 4); padding to ", padded_dim,
                " with zeros for internal computation.\n");
}

class PaddingWarning : public testing::TestWithParam<PaddedCase> {};

TEST_P(PaddingWarning, IsOneLineOnStandardErrorExactlyWhenPadded) {
  const auto [dim, padded_dim] = GetParam();
  const ConstructionOutcome outcome = construct(dim, 4);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.written_to_stderr, dim == padded_dim ? "" : padding_warning(dim, padded_dim));
}

INSTANTIATE_TEST_SUITE_P(Space, PaddingWarning,
                         testing::Values(PaddedCase{0, 4}, PaddedCase{1, 4}, PaddedCase{3, 4},
                                         PaddedCase{4, 4}, PaddedCase{5, 8}, PaddedCase{8, 8},
                                         PaddedCase{100, 128}, PaddedCase{128, 128},
                                         PaddedCase{1025, 2048}));

// This is the wording of libstdc++ for a vector whose requested length exceeds max_size(), so the
// tests using it depend on that standard library.
const std::string kMaxSizeError = "length_error: cannot create std::vector larger than max_size()";

// The captured warning shows that padding from 5 to 8 is reported before the constructor fails on
// the bit width.
TEST(Space, SingleLevelWarnsThenFailsWithLengthError) {
  const ConstructionOutcome outcome = construct(5, 1);
  EXPECT_EQ(outcome.written_to_stderr, padding_warning(5, 8));
  EXPECT_EQ(outcome.error, kMaxSizeError);
}

// 2^61 is a power of two, hence no warning. As floats it takes 2^63 bytes, one more than the
// largest ptrdiff_t, so the vector refuses the length before trying to allocate.
TEST(Space, SignVectorsTooLargeToAllocateAreALengthError) {
  const ConstructionOutcome outcome = construct(size_t{1} << 61, 4);
  EXPECT_EQ(outcome.written_to_stderr, "");
  EXPECT_EQ(outcome.error, kMaxSizeError);
}

// Above 2^63 no power of two holds the dimension; doubling would never end.
TEST(Space, DimensionAboveTwoToTheSixtyThreeIsRefused) {
  // The smallest and the largest dimension beyond the limit; 2^63 itself is accepted in the table
  // of padded sizes.
  for (size_t dim : {(size_t{1} << 63) + 1, ~size_t{0}}) {
    const std::string expected =
        concat("length_error: dim ", dim, " is too large: no power of two up to 2**63 holds it");
    std::string error;
    try {
      // The result is ignored: if nothing is thrown, error stays empty and the comparison below
      // fails.
      vantorel::padded_dim_for(dim);
    } catch (const std::length_error& e) {
      error = std::string("length_error: ") + e.what();
    }
    EXPECT_EQ(error, expected);
    // The constructor must pass on the same exception with the same text, not replace it by an
    // allocation error.
    EXPECT_EQ(construct(dim, 4).error, expected);
  }
}

}  // namespace
}  // namespace vantorel_test
