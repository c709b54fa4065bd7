#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel {

// Working memory of one encoding: rotated vector, residual and level
// indices, padded_dim entries each.  A batch worker keeps one for all its
// rows; it must never be shared by two concurrent encodings.
class EncodeScratch {
 public:
  explicit EncodeScratch(size_t padded_dim)
      : rotated(padded_dim), residual(padded_dim), index(padded_dim) {}

  std::vector<float> rotated;
  std::vector<float> residual;
  std::vector<uint8_t> index;
};

}  // namespace vantorel
