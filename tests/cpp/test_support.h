#pragma once

// Fixtures shared by the core tests: seeded random data, spaces built once
// per configuration, and bit-level comparisons.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kernel_table.h"
#include "space.h"

namespace vantorel_test {

// Makes the allocation after the next n on this thread fail with
// std::bad_alloc (n < 0: none fails, as at start); see failing_allocator.cpp.
void fail_allocation_after(long n);

// The instruction-set levels this processor runs: the level axis of the
// kernel tables, each level tested alone against the serial references.
inline const std::vector<vantorel::SimdLevel>& levels() {
  static const std::vector<vantorel::SimdLevel> available = vantorel::available_levels();
  return available;
}

inline uint32_t float_bits(float x) { return std::bit_cast<uint32_t>(x); }

// Streams its arguments into one string.  (GCC 12 at -O3 warns falsely about
// "literal" + std::to_string(...), so messages are built this way.)
template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

inline std::vector<float> random_normal(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = normal(rng);
  return x;
}

inline std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// A space built once per (dim, bits, seeds) for the whole run: the 8-bit
// codebook alone takes a thousand iterations.  Its padding warning is
// swallowed here; the warning itself is tested on spaces built directly.
inline const vantorel::VantorelSpace& shared_space(size_t dim, int bits, uint64_t rot_seed = 42,
                                                   uint64_t qjl_seed = 137) {
  static std::map<std::tuple<size_t, int, uint64_t, uint64_t>,
                  std::unique_ptr<vantorel::VantorelSpace>>
      spaces;
  auto& slot = spaces[{dim, bits, rot_seed, qjl_seed}];
  if (!slot) {
    testing::internal::CaptureStderr();
    slot = std::make_unique<vantorel::VantorelSpace>(dim, bits, rot_seed, qjl_seed, 1);
    testing::internal::GetCapturedStderr();
  }
  return *slot;
}

// Empty when the two float arrays hold the same bits, otherwise the first
// differing position with both values.
inline std::string first_bit_difference(const float* actual, const float* expected, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (float_bits(actual[i]) != float_bits(expected[i])) {
      return concat("entry ", i, ": ", actual[i], " (bits ", std::hex, float_bits(actual[i]),
                    ") instead of ", expected[i], " (bits ", float_bits(expected[i]), ")");
    }
  }
  return "";
}

inline std::string first_byte_difference(const uint8_t* actual, const uint8_t* expected, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (actual[i] != expected[i]) {
      return concat("byte ", i, ": ", int{actual[i]}, " instead of ", int{expected[i]});
    }
  }
  return "";
}

}  // namespace vantorel_test
