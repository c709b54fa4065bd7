#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "coarse_plane.h"

namespace vantorel {

// Which stored vectors a search may return: one bit per position of each
// list, a 32-bit word per coarse block, so the first pass masks a block's
// passing codes with one AND and skips a block whose word is zero.
class AllowFilter {
 public:
  // Finds the list and position of a stored id, or returns false.
  using Locate = std::function<bool(int64_t id, size_t* list, size_t* pos)>;

  // The n ids among lists of the given sizes; ids not stored are ignored,
  // and an id given twice counts once.
  AllowFilter(const std::vector<size_t>& list_sizes, const int64_t* ids, size_t n,
              const Locate& locate);

  size_t lists() const { return masks_.size(); }
  // Word b is block b's mask: bit c allows the code at position 32 b + c.
  const uint32_t* mask(size_t list) const { return masks_[list].data(); }
  bool allows(size_t list, size_t pos) const {
    return (masks_[list][pos / kBlockCodes] >> (pos % kBlockCodes)) & 1u;
  }
  size_t allowed(size_t list) const { return allowed_[list]; }
  size_t allowed() const { return total_; }
  // Blocks of all lists holding at least one allowed code.
  size_t occupied_blocks() const { return occupied_blocks_; }

 private:
  std::vector<std::vector<uint32_t>> masks_;
  std::vector<size_t> allowed_;
  size_t total_ = 0, occupied_blocks_ = 0;
};

}  // namespace vantorel
