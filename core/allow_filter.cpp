/*
 * Gives each list zeroed mask words, rounded up (33 codes take two), before ids are marked.
 */
#include "allow_filter.h"

namespace vantorel {

void AllowFilter::size_lists(const std::vector<size_t>& list_sizes) {
  masks_.resize(list_sizes.size());
  allowed_.assign(list_sizes.size(), 0);
  for (size_t l = 0; l < list_sizes.size(); ++l)
    masks_[l].assign((list_sizes[l] + kBlockCodes - 1) / kBlockCodes, 0u);
}

}  // namespace vantorel
