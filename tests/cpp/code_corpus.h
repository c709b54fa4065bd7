#pragma once

// Codes and spaces the distance kernels are measured on.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "reference.h"
#include "space.h"
#include "test_support.h"

namespace vantorel_test {

// (bits_per_coord, padded_dim): every short and block path of both families.
using KernelCase = std::tuple<int, size_t>;

inline const auto kAllPaddedDims = testing::Values(4, 8, 16, 32, 64, 128, 1024);
inline const auto kEveryKernelCase = testing::Combine(testing::Range(2, 9), kAllPaddedDims);
inline const auto kFourBitLayoutCases = testing::Combine(testing::Values(2, 3, 4), kAllPaddedDims);
// Widths whose fields can hold a level index the codebook does not have.
inline const auto kOutOfRangeCases = testing::Combine(testing::Values(2, 3, 5, 6, 7), kAllPaddedDims);

inline std::string kernel_case_name(const testing::TestParamInfo<KernelCase>& info) {
  return concat("bits", std::get<0>(info.param), "_n", std::get<1>(info.param));
}

inline const VantorelSpace& kernel_space(const KernelCase& c) {
  return shared_space(std::get<1>(c), std::get<0>(c), 1234, 5678);
}

struct NamedCode {
  std::string name;
  std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> encoded(const VantorelSpace& space, const std::vector<float>& x) {
  std::vector<uint8_t> code(space.code_size_bytes());
  space.encode(x.data(), code.data());
  return code;
}

// Index bytes of any content under a finite trailer of the size the encoder
// writes: norm about 1, residual norm below 0.6, scale about 1/sqrt(n).
inline std::vector<uint8_t> code_with_index_bytes(const VantorelSpace& space,
                                                  std::vector<uint8_t> index_bytes,
                                                  uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  index_bytes.resize(space.code_size_bytes());
  const float typical_scale = 1.0f / std::sqrt(static_cast<float>(space.padded_dim()));
  write_trailer(space, index_bytes.data(),
                {0.5f + 1.5f * unit(rng), 0.6f * unit(rng), typical_scale * (0.8f + 0.4f * unit(rng))});
  return index_bytes;
}

inline std::vector<NamedCode> code_corpus(const VantorelSpace& space) {
  const size_t n = space.padded_dim();
  const size_t index_bytes = reference_index_bytes(space);
  return {{"encoded", encoded(space, random_normal(n, 21))},
          {"encoded-2", encoded(space, random_normal(n, 22))},
          {"encoded-zero-vector", encoded(space, std::vector<float>(n, 0.0f))},
          {"random-bytes", code_with_index_bytes(space, random_bytes(index_bytes, 23), 24)},
          {"random-bytes-2", code_with_index_bytes(space, random_bytes(index_bytes, 25), 26)},
          {"all-0", code_with_index_bytes(space, std::vector<uint8_t>(index_bytes, 0x00), 27)},
          {"all-255", code_with_index_bytes(space, std::vector<uint8_t>(index_bytes, 0xFF), 28)}};
}

// Every field with a level index the codebook does not have (num_levels or
// above) and a random residual sign bit.
inline std::vector<uint8_t> out_of_range_code(const VantorelSpace& space, uint64_t seed) {
  const size_t n = space.padded_dim();
  const unsigned field_values = space.bits_per_coord() <= 4 ? 16 : 256;
  const unsigned first_bad_field = 2 * static_cast<unsigned>(space.levels.size());
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> bytes(reference_index_bytes(space), 0);
  for (size_t j = 0; j < n; ++j) {
    const unsigned field = first_bad_field + rng() % (field_values - first_bad_field);
    if (space.bits_per_coord() <= 4) {
      bytes[j / 2] |= static_cast<uint8_t>(field << (4 * (j % 2)));
    } else {
      bytes[j] = static_cast<uint8_t>(field);
    }
  }
  return code_with_index_bytes(space, bytes, seed + 1);
}

// Within float32 rounding of the estimator, and a valid distance: not NaN,
// not negative, not -0.0.
inline void expect_estimate(float result, const ReferenceDistance& expected) {
  EXPECT_NEAR(result, expected.value, expected.tolerance);
  EXPECT_FALSE(std::isnan(result));
  EXPECT_FALSE(std::signbit(result)) << result;
}

// Copies a code to one byte past an aligned start: codes follow each other
// every code_size_bytes bytes, so the kernels must not rely on alignment.
inline std::vector<uint8_t> misaligned_copy(const std::vector<uint8_t>& code) {
  std::vector<uint8_t> buffer(code.size() + 1);
  std::copy(code.begin(), code.end(), buffer.begin() + 1);
  return buffer;
}

inline std::vector<uint8_t> with_trailer_norm(const VantorelSpace& space,
                                              std::vector<uint8_t> code, float norm) {
  Trailer trailer = read_trailer(space, code.data());
  trailer.norm = norm;
  write_trailer(space, code.data(), trailer);
  return code;
}

// Every residual sign bit of a code inverted (bits 0 and 4 of each byte in
// the 4-bit layout, bit 0 in the 8-bit one).
inline std::vector<uint8_t> with_flipped_sign_bits(const VantorelSpace& space,
                                                   std::vector<uint8_t> code) {
  const uint8_t mask = space.bits_per_coord() <= 4 ? 0x11 : 0x01;
  for (size_t k = 0; k < reference_index_bytes(space); ++k) code[k] ^= mask;
  return code;
}

}  // namespace vantorel_test
