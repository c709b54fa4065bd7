#pragma once

#include <cstddef>

#include "space.h"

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

}  // namespace vantorel
