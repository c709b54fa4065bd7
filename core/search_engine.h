#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "allow_filter.h"
#include "code_store.h"
#include "default_rerank.h"
#include "metric.h"
#include "residual_centers.h"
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
// and for each query the lists it scans, under the index's metric: query q
// scans probes[q * nprobe + i] for i below nprobe, or, with probe_offsets
// (m + 1 of them), probes[i] for i from probe_offsets[q] below
// probe_offsets[q + 1] (probes null: lists 0 .. nprobe - 1).
struct SearchLists {
  std::vector<const CodeStore*> lists;
  const uint32_t* probes = nullptr;
  const size_t* probe_offsets = nullptr;
  size_t nprobe = 0;
  size_t total = 0;  // vectors stored in all lists
  Metric metric = Metric::l2;
  // dim floats subtracted from every query (as float32) before its codes
  // are scored, the lists holding codes of x - center; null for plain codes.
  // Refined values still compare the query itself with the kept vectors.
  const float* center = nullptr;
  // Residual codes: list l holds the codes of x - c_l, scanned with the
  // queries' residuals q - c_l (null: the space's codes of x itself).
  const ResidualCenters* centers = nullptr;
};

struct SearchRequest {
  // m x dim, finite; under cosine already scaled to unit norm.
  const float* queries = nullptr;
  size_t m = 0, k = 0;
  // First-pass candidates per query ranked by the exact estimate; at or
  // above `total` (and without refine) every probed code is ranked exactly.
  // 0: the default, bounded by the first pass's error (see default_rerank.h).
  size_t candidates = 0;
  // Rank by the kept vectors' true squared distances (inner products).
  bool refine = false;
  // Only the vectors it allows are returned (null: every one).
  const AllowFilter* allow = nullptr;
  int threads = 1;
  // m x k, best first: ascending squared distances padded with +inf, or
  // descending inner products padded with -inf.
  float* distances = nullptr;
  int64_t* labels = nullptr;  // m x k ids, padded with -1
  SearchStageTimes* times = nullptr;  // timed when given (one thread only)
  // When given, m entries: the codes each query ranked by the exact
  // estimate (or refined).
  size_t* reranked = nullptr;
};

// The threads worth taking, of the `threads` allowed, for a search that
// scans `rows` codes in all (each query's probed rows, summed over the
// queries): one below two threads' worth of work, so that a small search
// opens no parallel region at all.
int threads_for_scan(size_t rows, int threads);

// The k best of each query among the codes of the lists it probes: by the
// exact estimate (or, refined, the true value) of the metric, ties by
// smaller id.  Results do not depend on the thread count.
void search_lists(const VantorelSpace& space, const SearchLists& lists, const SearchRequest& request);

}  // namespace vantorel
