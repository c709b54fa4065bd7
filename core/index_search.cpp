#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "first_pass.h"
#include "index.h"
#include "l2_kernel.h"
#include "parallel_blocks.h"
#include "prepared_query.h"
#include "top_k.h"

namespace vantorel {

namespace {

// Queries one pass over the codes serves at once: the first pass keeps the
// tables of a group in the level-1/2 caches while each block row is loaded
// once for all of them; the exact scan decodes each code once for up to
// kExactGroup prepared queries.
constexpr size_t kExactGroup = 64;
// Codes the exact scan hands the block kernel at a time.
constexpr size_t kExactChunk = 256;
// Candidates ahead of the one being copied whose code is asked for: a code
// spans several cache lines, and a candidate's lines are rarely cached.
constexpr size_t kPrefetchAhead = 4;

using Candidates = SelectionBuffer<uint32_t>;  // first-pass score, position
using Nearest = BoundedHeap<int64_t>;      // distance, id
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Search {
 public:
  Search(const Index& index, const float* queries, size_t k, size_t candidates, bool refine,
         float* distances, int64_t* labels, SearchStageTimes* times)
      : index_(index),
        space_(index.space()),
        coarse_(index.coarse()),
        queries_(queries),
        k_(k),
        candidates_(candidates),
        refine_(refine),
        exact_(candidates >= index.size() && !refine),
        distances_(distances),
        labels_(labels),
        times_(times) {}

  // Queries [q0, q1), split over `threads` threads by blocks of codes when
  // there are fewer queries than threads, else each on the calling thread.
  void run(size_t q0, size_t q1, int threads) const {
    const size_t group = exact_ ? kExactGroup : kFirstPassGroup;
    for (size_t q = q0; q < q1; q += group) {
      const size_t count = std::min(group, q1 - q);
      if (exact_)
        exact_group(q, count, threads);
      else
        candidate_group(q, count, threads);
    }
  }

 private:
  const float* query(size_t q) const { return queries_ + q * space_.dim_; }
  const uint8_t* code(size_t pos) const { return index_.codes() + pos * space_.code_size_bytes_; }

  // Each of `threads` workers scans its own range of blocks into its own
  // heaps (heaps[t][q]).
  template <class Heap, class Scan>
  std::vector<std::vector<Heap>> over_blocks(size_t count, size_t capacity, int threads,
                                             const Scan& scan) const {
    const size_t blocks = coarse_.num_blocks();
    const int workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), blocks));
    std::vector<std::vector<Heap>> heaps(static_cast<size_t>(std::max(workers, 1)),
                                         std::vector<Heap>(count, Heap(capacity)));
    run_in_blocks(blocks, workers, [&](size_t t, size_t b0, size_t b1) {
      scan(heaps[t], b0, b1);
    });
    return heaps;
  }

  void write_row(size_t q, Nearest& nearest) const {
    const std::vector<Scored<int64_t>> best = nearest.take_sorted();
    float* d = distances_ + q * k_;
    int64_t* l = labels_ + q * k_;
    for (size_t i = 0; i < k_; ++i) {
      d[i] = i < best.size() ? best[i].key : INFINITY;
      l[i] = i < best.size() ? best[i].tag : -1;
    }
  }

  // Every code, exactly, scored by the space's block kernel for the whole
  // group of prepared queries.
  void exact_group(size_t q0, size_t count, int threads) const {
    std::vector<VantorelPreparedQuery> prepared;
    prepared.reserve(count);
    for (size_t q = 0; q < count; ++q) prepared.push_back(space_.prepare_query(query(q0 + q)));
    const int64_t* ids = index_.ids();
    auto heaps = over_blocks<Nearest>(count, k_, threads, [&](std::vector<Nearest>& out,
                                                              size_t b0, size_t b1) {
      std::vector<float> dist(count * kExactChunk);
      const size_t p_end = std::min(b1 * kBlockCodes, index_.size());
      for (size_t p0 = b0 * kBlockCodes; p0 < p_end; p0 += kExactChunk) {
        const size_t n = std::min(kExactChunk, p_end - p0);
        space_.asym_block_kernel(prepared.data(), count, code(p0), n, dist.data(), kExactChunk,
                                 space_);
        for (size_t q = 0; q < count; ++q)
          for (size_t i = 0; i < n; ++i) out[q].offer(dist[q * kExactChunk + i], ids[p0 + i]);
      }
    });
    for (size_t q = 0; q < count; ++q) {
      for (size_t t = 1; t < heaps.size(); ++t) heaps[0][q].absorb(heaps[t][q]);
      write_row(q0 + q, heaps[0][q]);
    }
  }

  // The first pass over the blocks [b0, b1) for a group of queries.
  void first_pass(const std::vector<FirstPassQuery>& tables, std::vector<Candidates>& out,
                  size_t b0, size_t b1) const {
    const size_t count = tables.size();
    const FirstPassQuery* group[kFirstPassGroup];
    for (size_t q = 0; q < count; ++q) group[q] = &tables[q];
    uint32_t sums[kFirstPassBlocks * kFirstPassGroup * kBlockCodes];
    float scores[kBlockCodes];
    for (size_t chunk = b0; chunk < b1; chunk += kFirstPassBlocks) {
      const size_t blocks = std::min(kFirstPassBlocks, b1 - chunk);
      first_pass_sums(group, count, coarse_.block(chunk), blocks, coarse_.geometry(), sums);
      for (size_t b = 0; b < blocks; ++b) {
        const size_t first = (chunk + b) * kBlockCodes;
        const size_t n = std::min(kBlockCodes, index_.size() - first);
        for (size_t q = 0; q < count; ++q) {
          Candidates& heap = out[q];
          for (uint32_t passing = first_pass_scores(
                   tables[q], sums + (b * count + q) * kBlockCodes, coarse_.norms() + first, n,
                   heap.bound(), scores);
               passing != 0; passing &= passing - 1) {
            const size_t c = static_cast<size_t>(__builtin_ctz(passing));
            heap.offer(scores[c], static_cast<uint32_t>(first + c));
          }
        }
      }
    }
  }

  // First pass over every block for the group, then the exact estimate (or
  // the true distance) of each query's candidates.
  void candidate_group(size_t q0, size_t count, int threads) const {
    Clock::time_point start = Clock::now();
    std::vector<VantorelPreparedQuery> prepared;
    prepared.reserve(count);
    for (size_t q = 0; q < count; ++q) prepared.push_back(space_.prepare_query(query(q0 + q)));
    lap(&SearchStageTimes::prepare, start);
    std::vector<FirstPassQuery> tables;
    tables.reserve(count);
    for (size_t q = 0; q < count; ++q) tables.push_back(build_first_pass_query(prepared[q], space_));
    lap(&SearchStageTimes::tables, start);
    auto heaps = over_blocks<Candidates>(
        count, candidates_, threads,
        [&](std::vector<Candidates>& out, size_t b0, size_t b1) { first_pass(tables, out, b0, b1); });
    lap(&SearchStageTimes::first_pass, start);
    for (size_t q = 0; q < count; ++q) {
      std::vector<Scored<uint32_t>> chosen = best_candidates(heaps, q);
      // In storage order, candidates that share cache lines are read together.
      std::sort(chosen.begin(), chosen.end(),
                [](const auto& a, const auto& b) { return a.tag < b.tag; });
      const size_t workers = heaps.size();
      std::vector<Nearest> nearest(workers, Nearest(k_));
      run_in_blocks(chosen.size(), static_cast<int>(workers), [&](size_t t, size_t i0, size_t i1) {
        rerank(prepared[q], query(q0 + q), chosen.data() + i0, i1 - i0, nearest[t]);
      });
      for (size_t t = 1; t < workers; ++t) nearest[0].absorb(nearest[t]);
      write_row(q0 + q, nearest[0]);
    }
    lap(&SearchStageTimes::rerank, start);
  }

  // The candidates_ best of query q over every worker's selection.  Workers
  // that split one query's blocks each kept their own best: the union is cut
  // back with one linear selection.
  std::vector<Scored<uint32_t>> best_candidates(std::vector<std::vector<Candidates>>& heaps,
                                                size_t q) const {
    std::vector<Scored<uint32_t>> chosen = heaps[0][q].take();
    if (heaps.size() == 1) return chosen;
    for (size_t t = 1; t < heaps.size(); ++t) {
      const std::vector<Scored<uint32_t>> more = heaps[t][q].take();
      chosen.insert(chosen.end(), more.begin(), more.end());
    }
    if (chosen.size() > candidates_) {
      std::nth_element(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(candidates_),
                       chosen.end());
      chosen.resize(candidates_);
    }
    return chosen;
  }

  // The exact estimates (or, with refine, the true distances) of `n`
  // candidates, offered to `best` by id.
  void rerank(const VantorelPreparedQuery& prepared, const float* x,
              const Scored<uint32_t>* chosen, size_t n, Nearest& best) const {
    const int64_t* ids = index_.ids();
    std::vector<float> value(n);
    if (refine_) {
      const float* vectors = index_.vectors();
      const size_t dim = space_.dim_;
      for (size_t i = 0; i < n; ++i)
        value[i] = l2_squared_f32_avx2(x, vectors + static_cast<size_t>(chosen[i].tag) * dim, dim);
    } else {
      // The block kernel scores consecutive codes: the candidates' codes are
      // copied together first, each read whole from its row.
      const size_t code_size = space_.code_size_bytes_;
      std::vector<uint8_t> gathered(n * code_size);
      for (size_t i = 0; i < std::min(n, kPrefetchAhead); ++i) prefetch_code(chosen[i].tag);
      for (size_t i = 0; i < n; ++i) {
        if (i + kPrefetchAhead < n) prefetch_code(chosen[i + kPrefetchAhead].tag);
        std::memcpy(gathered.data() + i * code_size, code(chosen[i].tag), code_size);
      }
      space_.asym_block_kernel(&prepared, 1, gathered.data(), n, value.data(), 0, space_);
    }
    for (size_t i = 0; i < n; ++i) best.offer(value[i], ids[chosen[i].tag]);
  }

  void prefetch_code(size_t pos) const {
    const char* p = reinterpret_cast<const char*>(code(pos));
    for (size_t offset = 0; offset < space_.code_size_bytes_; offset += 64)
      _mm_prefetch(p + offset, _MM_HINT_T0);
    _mm_prefetch(p + space_.code_size_bytes_ - 1, _MM_HINT_T0);
  }

  // Adds the time since `start` to one stage of the profile, if one is kept,
  // and restarts the clock.
  void lap(double SearchStageTimes::*stage, Clock::time_point& start) const {
    if (times_ == nullptr) return;
    times_->*stage += seconds_since(start);
    start = Clock::now();
  }

  const Index& index_;
  const VantorelSpace& space_;
  const CoarsePlane& coarse_;
  const float* queries_;
  size_t k_, candidates_;
  bool refine_, exact_;
  float* distances_;
  int64_t* labels_;
  SearchStageTimes* times_;
};

}  // namespace

void Index::search(const float* queries, size_t m, size_t k, size_t candidates, bool refine,
                   int threads, float* distances, int64_t* labels,
                   SearchStageTimes* times) const {
  const Search search(*this, queries, k, std::min(candidates, size()), refine, distances, labels,
                      times);
  if (threads > 1 && m >= static_cast<size_t>(threads)) {
    run_in_blocks(m, threads, [&](size_t, size_t q0, size_t q1) { search.run(q0, q1, 1); });
  } else {
    search.run(0, m, threads);
  }
}

}  // namespace vantorel
