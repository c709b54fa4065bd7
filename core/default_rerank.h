#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "space.h"
#include "top_k.h"

namespace vantorel {

// How many first-pass candidates a default search keeps and ranks exactly.
// The first pass estimates a code's cosine with the query from one bit a
// rotated coordinate, with an error of about sqrt(pi / 2 - 1) / sqrt(coords)
// (the spread of a sign's share of a rotated coordinate, and of the code's
// mean |coordinate| about its expectation).  A default first pass scores
// every code as if its cosine were first_pass_slack higher, the least its
// exact estimate is likely to be; the search then ranks exactly the `first`
// best of the `cap` codes it kept, and of the rest those whose score is at
// most the k-th exact key those gave: any of them could still enter the
// top k.  A refined search takes the same rule, its keys the true values
// (the first pass estimates the vector's cosine, not the code's).
struct DefaultRerank {
  size_t first = 0;
  size_t cap = 0;
};

// The rule for k neighbours among `allowed` of `stored` vectors.
DefaultRerank default_rerank(const VantorelSpace& space, size_t k, size_t allowed, size_t stored);

// What a default first pass adds to each cosine estimate: z sigma.
float first_pass_slack(const VantorelSpace& space);

// Reorders `chosen` so that the entries to rank come first, and returns how
// many they are: the `first` least entries (by key, then tag: a set that
// neither the order nor the thread they came from changes), then of the
// rest those whose key is at most limit(rank(first entries)), rank offering
// them to the query's results and returning the k-th key.  That key is taken
// once, not as it falls while the rest are ranked, so that the set does not
// depend on their order either (the bound holds with high probability, not
// surely).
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
