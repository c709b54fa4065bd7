#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "top_k.h"

namespace vantorel {

// The ranking of a default search (see default_rerank.h).
// Reorders `chosen` so that the entries to rank come first, and returns how
// many they are: the `first` least entries (by key, then tag: a set that
// neither the order nor the thread they came from changes), then of the
// rest those whose key is at most limit(rank(first entries)), rank offering
// them to the query's results and returning the k-th key.  That key is taken
// once, not as it falls while the rest are ranked, so that the set does not
// depend on their order either (the bound holds with high probability, not
// surely).  rank may reorder the entries of a range it is given.
template <class Tag, class Rank, class Limit>
size_t rank_within_bound(std::vector<Scored<Tag>>& chosen, size_t first, const Rank& rank,
                         const Limit& limit) {
  if (chosen.size() <= first) {
    rank(chosen.data(), chosen.size());
    return chosen.size();
  }
  const auto rest = chosen.begin() + static_cast<std::ptrdiff_t>(first);
  std::nth_element(chosen.begin(), rest, chosen.end());
  const float most = limit(rank(chosen.data(), first));
  const auto end =
      std::partition(rest, chosen.end(), [most](const Scored<Tag>& c) { return c.key <= most; });
  rank(chosen.data() + first, static_cast<size_t>(end - rest));
  return static_cast<size_t>(end - chosen.begin());
}

}  // namespace vantorel
