#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "code_store.h"
#include "space.h"

namespace vantorel {

// Seconds one search spent in each stage, summed over its queries: choosing
// the lists to probe (partitioned indexes), the queries' rotation, their
// first-pass tables, the first pass over the coarse planes, and the exact
// estimates of the candidates (selection included).
struct SearchStageTimes {
  double probe = 0.0;
  double prepare = 0.0;
  double tables = 0.0;
  double first_pass = 0.0;
  double rerank = 0.0;
};

// What a search reads: the lists of stored vectors (one for a flat index),
// and for each query the `nprobe` lists it scans, probes[q * nprobe + i]
// (null: every query scans lists 0 .. nprobe - 1).
struct SearchLists {
  std::vector<const CodeStore*> lists;
  const uint32_t* probes = nullptr;
  size_t nprobe = 0;
  size_t total = 0;  // vectors stored in all lists
};

struct SearchRequest {
  const float* queries = nullptr;  // m x dim, finite
  size_t m = 0, k = 0;
  // First-pass candidates per query ranked by the exact estimate; at or
  // above `total` (and without refine) every probed code is ranked exactly.
  size_t candidates = 0;
  bool refine = false;  // rank by the kept vectors' true squared distances
  int threads = 1;
  float* distances = nullptr;  // m x k, ascending, padded with +inf
  int64_t* labels = nullptr;   // m x k ids, padded with -1
  SearchStageTimes* times = nullptr;  // timed when given (one thread only)
};

// The k nearest of each query among the codes of the lists it probes:
// ascending by the exact estimate (or true distance), ties by smaller id.
// Results do not depend on the thread count.
void search_lists(const VantorelSpace& space, const SearchLists& lists, const SearchRequest& request);

}  // namespace vantorel
