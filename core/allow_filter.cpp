/*
 * Sizes and clears the filter's arrays before the constructor places any id.
 */
#include "allow_filter.h"

namespace vantorel {

void AllowFilter::size_lists(const std::vector<size_t>& list_sizes) {
  first_word_.resize(list_sizes.size());
  size_t words = 0;
  for (size_t l = 0; l < list_sizes.size(); ++l) {
    first_word_[l] = words;
    // Rounds up: 33 codes take two words, an empty list none.
    words += (list_sizes[l] + kBlockCodes - 1) / kBlockCodes;
  }
  words_.assign(words, 0u);
  allowed_.assign(list_sizes.size(), 0);
}

}  // namespace vantorel
