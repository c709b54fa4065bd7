#include <algorithm>
#include <cmath>
#include <vector>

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
// once for all of them; the exact scan decodes each block of codes once for
// up to kExactGroup prepared queries.
constexpr size_t kExactGroup = 64;
// Codes the exact scan rebuilds into the standard layout at a time.
constexpr size_t kExactChunkBlocks = 8;

using Candidates = BoundedHeap<uint32_t>;  // first-pass score, position
using Nearest = BoundedHeap<int64_t>;      // distance, id

class Search {
 public:
  Search(const Index& index, const float* queries, size_t k, size_t candidates, bool refine,
         float* distances, int64_t* labels)
      : index_(index),
        space_(index.space()),
        codes_(index.codes()),
        queries_(queries),
        k_(k),
        candidates_(candidates),
        refine_(refine),
        exact_(candidates >= index.size() && !refine),
        // The exact scan has no first pass to weigh.
        sign_weight_(exact_ ? 0.0f : index.sign_weight()),
        distances_(distances),
        labels_(labels) {}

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

  // Each of `threads` workers scans its own range of blocks into its own
  // heaps; merging them selects what one pass over all blocks would have.
  template <class Heap, class Scan>
  std::vector<Heap> over_blocks(size_t count, size_t capacity, int threads,
                                const Scan& scan) const {
    const size_t blocks = codes_.num_blocks();
    const int workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), blocks));
    std::vector<std::vector<Heap>> heaps(static_cast<size_t>(std::max(workers, 1)),
                                         std::vector<Heap>(count, Heap(capacity)));
    run_in_blocks(blocks, workers, [&](size_t t, size_t b0, size_t b1) {
      scan(heaps[t], b0, b1);
    });
    for (size_t t = 1; t < heaps.size(); ++t)
      for (size_t q = 0; q < count; ++q) heaps[0][q].absorb(heaps[t][q]);
    return std::move(heaps[0]);
  }

  void write_row(size_t q, std::vector<Scored<int64_t>> best) const {
    float* d = distances_ + q * k_;
    int64_t* l = labels_ + q * k_;
    for (size_t i = 0; i < k_; ++i) {
      d[i] = i < best.size() ? best[i].key : INFINITY;
      l[i] = i < best.size() ? best[i].tag : -1;
    }
  }

  // Every code, exactly: blocks rebuilt into standard codes and scored by
  // the space's block kernel for the whole group of prepared queries.
  void exact_group(size_t q0, size_t count, int threads) const {
    std::vector<VantorelPreparedQuery> prepared;
    prepared.reserve(count);
    for (size_t q = 0; q < count; ++q) prepared.push_back(space_.prepare_query(query(q0 + q)));
    const size_t code_size = space_.code_size_bytes_;
    const int64_t* ids = index_.ids();
    auto heaps = over_blocks<Nearest>(count, k_, threads, [&](std::vector<Nearest>& out,
                                                              size_t b0, size_t b1) {
      const size_t chunk = kExactChunkBlocks * kBlockCodes;
      std::vector<uint8_t> rebuilt(chunk * code_size);
      std::vector<float> dist(count * chunk);
      const size_t p_end = std::min(b1 * kBlockCodes, index_.size());
      for (size_t p0 = b0 * kBlockCodes; p0 < p_end; p0 += chunk) {
        const size_t n = std::min(chunk, p_end - p0);
        for (size_t i = 0; i < n; ++i) codes_.rebuild(p0 + i, rebuilt.data() + i * code_size);
        space_.asym_block_kernel(prepared.data(), count, rebuilt.data(), n, dist.data(), chunk,
                                 space_);
        for (size_t q = 0; q < count; ++q)
          for (size_t i = 0; i < n; ++i) out[q].offer(dist[q * chunk + i], ids[p0 + i]);
      }
    });
    for (size_t q = 0; q < count; ++q) write_row(q0 + q, heaps[q].take_sorted());
  }

  // First pass over every block for the group, then the exact estimate (or
  // the true distance) of each query's candidates.
  void candidate_group(size_t q0, size_t count, int threads) const {
    std::vector<VantorelPreparedQuery> prepared;
    std::vector<FirstPassQuery> tables;
    const FirstPassQuery* group[kFirstPassGroup];
    for (size_t q = 0; q < count; ++q) {
      prepared.push_back(space_.prepare_query(query(q0 + q)));
      tables.push_back(build_first_pass_query(prepared.back(), space_, sign_weight_));
    }
    for (size_t q = 0; q < count; ++q) group[q] = &tables[q];

    auto heaps = over_blocks<Candidates>(count, candidates_, threads, [&](std::vector<Candidates>& out,
                                                                          size_t b0, size_t b1) {
      uint32_t sums[kFirstPassBlocks * kFirstPassGroup * kBlockCodes];
      float scores[kBlockCodes];
      const BlockGeometry& g = codes_.geometry();
      for (size_t chunk = b0; chunk < b1; chunk += kFirstPassBlocks) {
        const size_t blocks = std::min(kFirstPassBlocks, b1 - chunk);
        first_pass_sums(group, count, codes_.block(chunk), blocks, g, sums);
        for (size_t b = 0; b < blocks; ++b) {
          const size_t first = (chunk + b) * kBlockCodes;
          const size_t n = std::min(kBlockCodes, index_.size() - first);
          for (size_t q = 0; q < count; ++q) {
            Candidates& heap = out[q];
            for (uint32_t passing = first_pass_scores(
                     tables[q], sums + (b * count + q) * kBlockCodes, codes_.norms() + first,
                     codes_.scales() + first, n, heap.bound(), scores);
                 passing != 0; passing &= passing - 1) {
              const size_t c = static_cast<size_t>(__builtin_ctz(passing));
              heap.offer(scores[c], static_cast<uint32_t>(first + c));
            }
          }
        }
      }
    });
    for (size_t q = 0; q < count; ++q) {
      // In storage order, candidates that share a block share its cache lines.
      std::vector<Scored<uint32_t>> chosen = heaps[q].take_sorted();
      std::sort(chosen.begin(), chosen.end(),
                [](const auto& a, const auto& b) { return a.tag < b.tag; });
      write_row(q0 + q, rerank(prepared[q], query(q0 + q), chosen));
    }
  }

  std::vector<Scored<int64_t>> rerank(const VantorelPreparedQuery& prepared, const float* x,
                                      const std::vector<Scored<uint32_t>>& chosen) const {
    const int64_t* ids = index_.ids();
    std::vector<float> value(chosen.size());
    if (refine_) {
      const float* vectors = index_.vectors();
      const size_t dim = space_.dim_;
      for (size_t i = 0; i < chosen.size(); ++i)
        value[i] = l2_squared_f32_avx2(x, vectors + static_cast<size_t>(chosen[i].tag) * dim, dim);
    } else {
      const size_t code_size = space_.code_size_bytes_;
      std::vector<uint8_t> rebuilt(chosen.size() * code_size);
      for (size_t i = 0; i < chosen.size(); ++i) {
        if (i + 1 < chosen.size()) codes_.prefetch(chosen[i + 1].tag);
        codes_.rebuild(chosen[i].tag, rebuilt.data() + i * code_size);
      }
      space_.asym_block_kernel(&prepared, 1, rebuilt.data(), chosen.size(), value.data(), 0,
                               space_);
    }
    Nearest best(k_);
    for (size_t i = 0; i < chosen.size(); ++i) best.offer(value[i], ids[chosen[i].tag]);
    return best.take_sorted();
  }

  const Index& index_;
  const VantorelSpace& space_;
  const BlockedCodes& codes_;
  const float* queries_;
  size_t k_, candidates_;
  bool refine_, exact_;
  float sign_weight_;
  float* distances_;
  int64_t* labels_;
};

}  // namespace

void Index::search(const float* queries, size_t m, size_t k, size_t candidates, bool refine,
                   int threads, float* distances, int64_t* labels) const {
  const Search search(*this, queries, k, std::min(candidates, size()), refine, distances, labels);
  if (threads > 1 && m >= static_cast<size_t>(threads)) {
    run_in_blocks(m, threads, [&](size_t, size_t q0, size_t q1) { search.run(q0, q1, 1); });
  } else {
    search.run(0, m, threads);
  }
}

}  // namespace vantorel
