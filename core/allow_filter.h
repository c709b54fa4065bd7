#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coarse_plane.h"

namespace vantorel {

// Which stored vectors a search may return: one bit per position of each
// list, a 32-bit word per coarse block, so the first pass masks a block's
// passing codes with one AND and skips a block whose word is zero.
class AllowFilter {
 public:
  // The n ids among lists of the given sizes, each found by
  // locate(id, &list, &pos), which returns false for an id not stored (it
  // is ignored); an id given twice counts once.  A template, not a
  // std::function: a filter of millions of ids is built per search call.
  template <class Locate>
  AllowFilter(const std::vector<size_t>& list_sizes, const int64_t* ids, size_t n,
              const Locate& locate) {
    size_lists(list_sizes);
    size_t list, pos;
    for (size_t i = 0; i < n; ++i)
      if (locate(ids[i], &list, &pos)) allow_place(list, pos);
  }

  size_t lists() const { return allowed_.size(); }
  // Word b is block b's mask: bit c allows the code at position 32 b + c.
  const uint32_t* mask(size_t list) const { return words_.data() + first_word_[list]; }
  bool allows(size_t list, size_t pos) const {
    return (mask(list)[pos / kBlockCodes] >> (pos % kBlockCodes)) & 1u;
  }
  size_t allowed(size_t list) const { return allowed_[list]; }
  size_t allowed() const { return total_; }
  // Blocks of all lists holding at least one allowed code.
  size_t occupied_blocks() const { return occupied_blocks_; }

 private:
  void size_lists(const std::vector<size_t>& list_sizes);
  void allow_place(size_t list, size_t pos) {
    uint32_t& word = words_[first_word_[list] + pos / kBlockCodes];
    const uint32_t bit = 1u << (pos % kBlockCodes);
    if (word & bit) return;
    occupied_blocks_ += word == 0;
    word |= bit;
    ++allowed_[list];
    ++total_;
  }

  // Every list's words one after another, list l's from first_word_[l]: a
  // filter over hundreds of lists is built per search call, and an array a
  // list cost as much as the search of a selective filter.
  std::vector<uint32_t> words_;
  std::vector<size_t> first_word_;
  std::vector<size_t> allowed_;
  size_t total_ = 0, occupied_blocks_ = 0;
};

}  // namespace vantorel
