#pragma once

#include <cstdint>

namespace vantorel {

// The SplitMix64 stream: a fixed, portable sequence for a seed, so that
// everything seeded (rotation signs, training samples) is the same on every
// machine and build.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, n) for n >= 1 (the multiply-shift map: no division, and
  // a bias below 2^-32 for the counts used here).
  uint64_t below(uint64_t n) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
  }

 private:
  uint64_t state_;
};

}  // namespace vantorel
