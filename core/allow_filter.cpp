#include "allow_filter.h"

namespace vantorel {

AllowFilter::AllowFilter(const std::vector<size_t>& list_sizes, const int64_t* ids, size_t n,
                         const Locate& locate)
    : masks_(list_sizes.size()), allowed_(list_sizes.size(), 0) {
  for (size_t l = 0; l < list_sizes.size(); ++l)
    masks_[l].assign((list_sizes[l] + kBlockCodes - 1) / kBlockCodes, 0u);
  size_t l, pos;
  for (size_t i = 0; i < n; ++i) {
    if (!locate(ids[i], &l, &pos)) continue;
    uint32_t& word = masks_[l][pos / kBlockCodes];
    const uint32_t bit = 1u << (pos % kBlockCodes);
    if (word & bit) continue;
    if (word == 0) ++occupied_blocks_;
    word |= bit;
    ++allowed_[l];
    ++total_;
  }
}

}  // namespace vantorel
