#include "search_engine.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <tuple>
#include <utility>

#include "code_format.h"
#include "first_pass.h"
#include "kernel_table.h"
#include "parallel_blocks.h"
#include "prepared_query.h"
#include "rank_within_bound.h"
#include "top_k.h"

namespace vantorel {

namespace {

// The exact scan scores codes for up to kExactGroup prepared queries at a
// time, kExactChunk codes per call of the block kernel.
constexpr size_t kExactGroup = 64;
constexpr size_t kExactChunk = 256;
// Queries a batch worker takes at a time: their candidate buffers and
// prepared queries stay small whatever the batch size.  A partitioned index
// takes more, up to kMaxChunkQueries, so that the queries of a chunk that
// probe one list fill the first pass's groups (kFirstPassGroup queries share
// each load of a row): kChunkFill groups a list on average, as the visits
// of a list are uneven.  Measured at 1,000 queries, one thread, against one
// group a list: +5 % at a million synthetic vectors (nprobe 10 of 2,000
// lists, the whole batch in one chunk), +0.5 to 3 % on MiniLM; four groups
// lost 5 to 10 % on MiniLM at nprobe 12, where the chunk's tables and
// buffers outgrew the core's cache.
constexpr size_t kChunkQueries = 64;
constexpr size_t kMaxChunkQueries = 1024;
constexpr size_t kChunkFill = 2;
// The least claim of a batch's queries (see Engine::batch): a few more than a
// first-pass group, so that the last claims still fill groups.
constexpr size_t kLeastClaim = 16;

size_t chunk_queries(const SearchLists& lists) {
  const size_t filling =
      kChunkFill * kFirstPassGroup * lists.lists.size() / std::max<size_t>(lists.nprobe, 1);
  return std::clamp(filling, kChunkQueries, kMaxChunkQueries);
}
// Candidates ahead of the one being copied whose code is asked for: a code
// spans several cache lines, and a candidate's lines are rarely cached.
constexpr size_t kPrefetchAhead = 12;

// Where a stored vector is: its list in the high half, its position there
// in the low half.  Candidates are selected by (score, place), so ties fall
// the same way whatever order or thread offered them.
using Place = uint64_t;
inline Place place_of(size_t list, size_t pos) { return (uint64_t{list} << 32) | pos; }
inline size_t list_of(Place p) { return static_cast<size_t>(p >> 32); }
inline size_t position_of(Place p) { return static_cast<size_t>(p & 0xFFFFFFFFu); }

// One query's scan of one list.  A chunk's first pass scans every query's
// first list (its nearest) before any other: the candidates found there set
// a bound that most codes of the farther lists fail, where lists taken in
// list order would let each nearer one displace the candidates of the last.
// The exact scan keeps no such bound, and takes each list once for all.
struct Visit {
  uint32_t later;  // 0 for the query's first list
  uint32_t list, query;
  friend bool operator<(const Visit& a, const Visit& b) {
    return std::tie(a.later, a.list, a.query) < std::tie(b.later, b.list, b.query);
  }
};

using Candidates = SelectionBuffer<Place>;  // first-pass score, place
// What rerank writes besides the heap, kept from one query to the next.
struct RerankScratch {
  std::vector<float> value;
  std::vector<uint8_t> gathered;
  VantorelPreparedQuery prepared;  // a residual's (see Engine::prepared_for)
};
using Nearest = BoundedHeap<int64_t>;       // distance, id
using Clock = std::chrono::steady_clock;

// One query as the scans of its lists take it.  Plain codes are scored
// with the query's own prepared form (and its first-pass tables, once
// built); residual codes with the prepared query of its residual to each
// probed list's centroid, derived from its rotations (see ResidualCenters).
struct QueryForm {
  VantorelPreparedQuery prepared;              // plain codes
  FirstPassQuery tables;                       // plain codes, first pass
  ResidualCenters::RotatedQuery rotations;     // residual codes
  float norm_sq = 0.0f;  // |q|^2 of its inner products (see Engine::query_norm_sq)
};

class Engine {
 public:
  Engine(const VantorelSpace& space, const SearchLists& lists, const SearchRequest& r)
      : space_(space),
        lists_(lists),
        r_(r),
        nprobe_(lists.nprobe),
        kept_(std::min(r.k, lists.total)),
        bounded_(r.candidates == 0),
        rule_(default_rerank(space, kept_, r.allow ? r.allow->allowed() : lists.total, lists.total)),
        first_(r.candidates == 0 ? rule_.first : r.candidates),
        candidates_(std::min(bounded_ ? rule_.cap : first_, lists.total)),
        exact_(!r.refine && (bounded_ ? rule_.cap : first_) >= lists.total),
        slack_(first_pass_slack(space)),
        similarity_(ranks_by_similarity(lists.metric)),
        row_norms_(!lists.lists.empty() && lists.lists[0]->keeps_norms_sq()),
        chunk_(chunk_queries(lists)) {}

  // Queries [0, m), taken in batch_order, on `threads` threads.  A batch
  // of more than two chunks a thread is claimed by the threads as they
  // finish their last claim: whole chunks while more than two a thread are
  // left, then half a thread's share of what is left, down to an eighth of
  // a chunk (or kLeastClaim queries), so that they finish together, where
  // shares fixed in advance left one idle while another finished queries
  // that cost more (about 5 % of a search on two threads, at 1,000 queries
  // over 49,379 vectors).  A smaller batch (or one thread's) is split at
  // equal costs (see balanced_shares) and scanned a chunk at a time: a
  // chunk's queries share the loads of the lists they probe, and smaller
  // claims would share fewer (at a million vectors and 1,000 queries,
  // claims from 250 queries down made a search 20 % slower than halves).
  void batch(size_t m, int threads) const {
    const size_t team = static_cast<size_t>(std::max(threads, 1));
    const std::vector<size_t> order = batch_order(m);
    auto chunk_of = [&](size_t begin, size_t end) { chunk(order.data() + begin, end - begin); };
    if (team == 1 || m <= 2 * team * chunk_) {
      const std::vector<size_t> shares = balanced_shares(order, team);
      run_in_blocks(team, threads, [&](size_t, size_t t0, size_t t1) {
        // A chunk at a time all the same: a thread may be granted more
        // than its share when the runtime grants fewer threads.
        const size_t q1 = shares[t1];
        for (size_t c = shares[t0]; c < q1; c += chunk_) chunk_of(c, std::min(q1, c + chunk_));
      });
      return;
    }
    const size_t least = std::max(kLeastClaim, chunk_ / 8);
    std::atomic<size_t> next{0};
    run_in_blocks(team, threads, [&](size_t, size_t, size_t) {
      size_t begin = next.load(std::memory_order_relaxed);
      for (;;) {
        if (begin >= m) return;
        const size_t share = std::clamp((m - begin) / (2 * team), least, chunk_);
        const size_t end = std::min(m, begin + share);
        if (!next.compare_exchange_weak(begin, end, std::memory_order_relaxed)) continue;
        chunk_of(begin, end);
        begin = next.load(std::memory_order_relaxed);
      }
    });
  }

  // One query, its probed lists' blocks split over `threads` threads.
  void split(size_t q, int threads) const {
    Clock::time_point start = Clock::now();
    QueryForm form = form_of(q);
    lap(&SearchStageTimes::prepare, start);
    const size_t probes = probe_count(q);
    size_t blocks = 0;
    for (size_t i = 0; i < probes; ++i) blocks += list(probe(q, i)).coarse().num_blocks();
    const size_t workers = std::clamp<size_t>(blocks, 1, static_cast<size_t>(threads));
    // Each worker scans its share of the concatenated blocks of the probed
    // lists; what it keeps is pooled and selected once.
    auto over_blocks = [&](auto&& scan) {
      run_in_blocks(blocks, static_cast<int>(workers), [&](size_t t, size_t b0, size_t b1) {
        size_t offset = 0;
        for (size_t i = 0; i < probes && offset < b1; ++i) {
          const size_t l = probe(q, i), n = list(l).coarse().num_blocks();
          const size_t from = std::max(b0, offset), to = std::min(b1, offset + n);
          if (from < to) scan(t, l, from - offset, to - offset);
          offset += n;
        }
      });
    };
    if (exact_) {
      std::vector<Nearest> nearest(workers, Nearest(kept_));
      over_blocks([&](size_t t, size_t l, size_t b0, size_t b1) {
        Nearest* heap[1] = {&nearest[t]};
        VantorelPreparedQuery scratch;
        score_exactly(&prepared_for(form, l, scratch), &form.norm_sq, 1, l, b0, b1, heap);
      });
      for (size_t t = 1; t < workers; ++t) nearest[0].absorb(nearest[t]);
      write_row(q, nearest[0]);
      count_reranked(q, probed_codes(q));
      lap(&SearchStageTimes::rerank, start);
      return;
    }
    if (!residual()) tables_for(form.prepared, form.tables);
    lap(&SearchStageTimes::tables, start);
    std::vector<Candidates> found = candidate_buffers(workers);
    std::vector<FirstPassQuery> tables(workers);
    std::vector<VantorelPreparedQuery> residuals(workers);
    over_blocks([&](size_t t, size_t l, size_t b0, size_t b1) {
      const FirstPassQuery* group[1] = {&tables_of(form, l, tables[t], residuals[t])};
      Candidates* buffer[1] = {&found[t]};
      first_pass(group, 1, l, b0, b1, buffer);
    });
    lap(&SearchStageTimes::first_pass, start);
    std::vector<Scored<Place>> chosen = found[0].take();
    for (size_t t = 1; t < workers; ++t) {
      const std::vector<Scored<Place>> more = found[t].take();
      chosen.insert(chosen.end(), more.begin(), more.end());
    }
    if (chosen.size() > candidates_) {
      std::nth_element(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(candidates_),
                       chosen.end());
      chosen.resize(candidates_);
    }
    Nearest nearest(kept_);
    std::vector<Nearest> part(workers);
    std::vector<RerankScratch> scratch(workers);
    const size_t ranked = rerank_chosen(form.norm_sq, chosen, [&](Scored<Place>* c, size_t n) {
      group_by_list(c, n);
      for (Nearest& heap : part) heap.reset(kept_);
      run_in_blocks(n, static_cast<int>(workers), [&](size_t t, size_t i0, size_t i1) {
        rerank(form, query(q), c + i0, i1 - i0, scratch[t], part[t]);
      });
      for (const Nearest& heap : part) nearest.absorb(heap);
      return nearest.bound();
    });
    write_row(q, nearest);
    count_reranked(q, ranked);
    lap(&SearchStageTimes::rerank, start);
  }

 private:
  const float* query(size_t q) const { return r_.queries + q * space_.dim_; }
  size_t probe(size_t q, size_t i) const {
    if (lists_.probes == nullptr) return i;
    return lists_.probes[(lists_.probe_offsets ? lists_.probe_offsets[q] : q * nprobe_) + i];
  }
  size_t probe_count(size_t q) const {
    return lists_.probe_offsets ? lists_.probe_offsets[q + 1] - lists_.probe_offsets[q] : nprobe_;
  }
  // Word b allows the codes of block b of list l (null: all).
  const uint32_t* mask(size_t l) const { return r_.allow ? r_.allow->mask(l) : nullptr; }
  // A list the filter allows nothing of is not read at all: a selective
  // filter scanned in place leaves most lists of a partitioned index so.
  bool allows_none(size_t l) const { return r_.allow && r_.allow->allowed(l) == 0; }
  // A list with nothing to score, passed over before the residual query or
  // tables for it are derived: most of the lists a filter's allowed rows are
  // gathered into (one a list, see merges_lists) are empty.
  bool skipped(size_t l) const { return list(l).size() == 0 || allows_none(l); }

  // The query the codes are scored for: itself, or itself less the center
  // the codes were made relative to (in float32, as the caller would).
  VantorelPreparedQuery prepare(size_t q) const {
    if (lists_.center == nullptr) return space_.prepare_query(query(q));
    std::vector<float> shifted(space_.dim_);
    for (size_t j = 0; j < shifted.size(); ++j) shifted[j] = query(q)[j] - lists_.center[j];
    return space_.prepare_query(shifted.data());
  }
  bool residual() const { return lists_.centers != nullptr; }
  QueryForm form_of(size_t q) const {
    QueryForm form;
    if (residual()) {
      form.rotations = lists_.centers->rotate(query(q));
    } else {
      form.prepared = prepare(q);
    }
    form.norm_sq = query_norm_sq(q, form.prepared);
    return form;
  }
  // The |q|^2 of a query's inner products (see inner_product_from_distance):
  // the prepared query's for plain codes, the query's own where the lists
  // keep their rows' |x|^2.
  float query_norm_sq(size_t q, const VantorelPreparedQuery& prepared) const {
    return row_norms_ ? row_norm_sq(query(q), space_.dim_) : prepared.query_norm_sq;
  }
  // The |x|^2 of the code at pos of a list, likewise.
  float row_sq(const CodeStore& store, size_t pos, const uint8_t* code) const {
    if (row_norms_) return store.norms_sq()[pos];
    const float norm = load_trailer(code + space_.index_bytes).norm;
    return norm * norm;
  }

  // The prepared query list l's codes are scored with: the query's own, or
  // its residual's, derived into `scratch`.
  const VantorelPreparedQuery& prepared_for(const QueryForm& form, size_t l,
                                            VantorelPreparedQuery& scratch) const {
    if (!residual()) return form.prepared;
    lists_.centers->prepare(form.rotations, l, scratch);
    return scratch;
  }
  // The first-pass tables for list l: the query's own, or its residual's,
  // built into `tables` (`scratch` holding the residual's prepared query).
  const FirstPassQuery& tables_of(const QueryForm& form, size_t l, FirstPassQuery& tables,
                                  VantorelPreparedQuery& scratch) const {
    if (!residual()) return form.tables;
    lists_.centers->prepare(form.rotations, l, scratch, /*projected=*/false);
    tables_for(scratch, tables);
    return tables;
  }
  // A similarity metric ranks by the largest inner product: its keys are
  // the negated inner products, so every selection stays smallest-first.
  // Over plain codes its first pass drops the norm^2 term of the distance;
  // over centered or residual ones it keeps |x - c|^2 and subtracts the
  // row's |x|^2 (see first_pass_scores).
  void tables_for(const VantorelPreparedQuery& prepared, FirstPassQuery& tables) const {
    build_first_pass_query(prepared, space_, tables);
    if (similarity_ && !row_norms_) tables.norm_sq_weight = 0.0f;
    // The default scores each code by the least value its exact estimate
    // is likely to take (see default_rerank.h).
    if (bounded_) tables.offset += slack_;
  }
  // The key of a code's exact estimate: the squared distance, or the
  // negated inner product it stands for.
  float key_of(float distance, float query_sq, float row_norm_sq) const {
    if (!similarity_) return distance;
    return -inner_product_from_distance(query_sq, row_norm_sq, distance);
  }
  // Residual codes are re-ranked a run of one list at a time (see rerank):
  // the candidates in list order.
  void group_by_list(Scored<Place>* chosen, size_t n) const {
    if (residual())
      std::sort(chosen, chosen + n,
                [](const Scored<Place>& a, const Scored<Place>& b) { return a.tag < b.tag; });
  }
  const CodeStore& list(size_t l) const { return *lists_.lists[l]; }
  std::vector<Candidates> candidate_buffers(size_t n) const {
    return std::vector<Candidates>(n, Candidates(candidates_));
  }

  // The order in which a batch's queries are taken: by their nearest list.
  // A chunk of this order holds the queries of a few nearest lists and,
  // where centroids are stored so that neighbours mostly have nearby numbers
  // (compact_order: by distance, where probe bounds would pay; not by
  // inner product), lists near them, so that it probes fewer of the lists and
  // its queries share more of their loads than a chunk in the caller's
  // order.  At 1,000 queries and nprobe 10 of 2,000 lists, two threads'
  // halves went from 2.8 to 3.0 queries a load of a block; chunks of 300
  // on MiniLM from 3.0 to 3.3 (1 to 3 % faster).
  std::vector<size_t> batch_order(size_t m) const {
    std::vector<size_t> order(m);
    std::iota(order.begin(), order.end(), size_t{0});
    if (lists_.probes != nullptr)
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return nearest_list(a) < nearest_list(b);
      });
    return order;
  }
  size_t nearest_list(size_t q) const { return probe_count(q) > 0 ? probe(q, 0) : 0; }

  // Where `team` threads' shares of a batch taken in `order` begin (and,
  // last, m): at equal parts of the blocks its queries scan.  Queries in
  // list order are not alike in cost as queries in the caller's order are:
  // one thread's half of the lists may hold more of the codes.
  std::vector<size_t> balanced_shares(const std::vector<size_t>& order, size_t team) const {
    if (team == 1) return {0, order.size()};
    std::vector<size_t> cost(order.size() + 1, 0);
    for (size_t i = 0; i < order.size(); ++i) {
      size_t blocks = 1;  // preparing and re-ranking a query costs about a block
      for (size_t p = 0; p < probe_count(order[i]); ++p)
        blocks += list(probe(order[i], p)).coarse().num_blocks();
      cost[i + 1] = cost[i] + blocks;
    }
    std::vector<size_t> shares(team + 1, order.size());
    for (size_t t = 0; t < team; ++t) {
      const size_t target = cost.back() / team * t + cost.back() % team * t / team;
      // The boundary whose prefix cost is nearest the target: the first one
      // at or above it would hand a whole query to the earlier thread (two
      // queries on two threads, the cheaper first, would both go to one).
      auto at = std::lower_bound(cost.begin(), cost.end(), target);
      if (at != cost.begin() && target - *(at - 1) < *at - target) --at;
      shares[t] = static_cast<size_t>(at - cost.begin());
    }
    return shares;
  }

  // Queries members[0, count) on the calling thread: the queries that probe
  // a list go through its blocks together, so one load of a row serves them
  // all.
  void chunk(const size_t* members, size_t count) const {
    std::vector<QueryForm> forms;
    forms.reserve(count);
    for (size_t q = 0; q < count; ++q) forms.push_back(form_of(members[q]));
    const std::vector<Visit> visits = visits_of(members, count);

    if (exact_) {
      std::vector<Nearest> nearest(count, Nearest(kept_));
      std::vector<VantorelPreparedQuery> group(std::min(count, kExactGroup));
      std::vector<float> group_sq(group.size());
      std::vector<Nearest*> heaps(group.size());
      for_each_group(visits, kExactGroup, [&](size_t l, const Visit* v, size_t n) {
        if (skipped(l)) return;
        for (size_t i = 0; i < n; ++i) {
          const QueryForm& form = forms[v[i].query];
          if (residual()) {
            lists_.centers->prepare(form.rotations, l, group[i]);
          } else {
            group[i] = form.prepared;
          }
          group_sq[i] = form.norm_sq;
          heaps[i] = &nearest[v[i].query];
        }
        score_exactly(group.data(), group_sq.data(), n, l, 0, list(l).coarse().num_blocks(),
                      heaps.data());
      });
      for (size_t q = 0; q < count; ++q) {
        write_row(members[q], nearest[q]);
        count_reranked(members[q], probed_codes(members[q]));
      }
      return;
    }
    if (!residual())
      for (QueryForm& form : forms) tables_for(form.prepared, form.tables);
    std::vector<Candidates> found = candidate_buffers(count);
    FirstPassQuery list_tables[kFirstPassGroup];
    VantorelPreparedQuery scratch;
    for_each_group(visits, kFirstPassGroup, [&](size_t l, const Visit* v, size_t n) {
      if (skipped(l)) return;
      const FirstPassQuery* group[kFirstPassGroup];
      Candidates* buffers[kFirstPassGroup];
      for (size_t i = 0; i < n; ++i) {
        group[i] = &tables_of(forms[v[i].query], l, list_tables[i], scratch);
        buffers[i] = &found[v[i].query];
      }
      first_pass(group, n, l, 0, list(l).coarse().num_blocks(), buffers);
    });
    RerankScratch rerank_scratch;
    Nearest nearest;
    for (size_t q = 0; q < count; ++q) {
      std::vector<Scored<Place>> chosen = found[q].take();
      nearest.reset(kept_);
      const size_t ranked = rerank_chosen(forms[q].norm_sq, chosen, [&](Scored<Place>* c, size_t n) {
        group_by_list(c, n);
        rerank(forms[q], query(members[q]), c, n, rerank_scratch, nearest);
        return nearest.bound();
      });
      write_row(members[q], nearest);
      count_reranked(members[q], ranked);
    }
  }

  // The visits of queries members[0, count) in order.  A chunk of many
  // visits for its lists is ordered by counting them per round and list and
  // then filling each run in query order, which takes a few operations a
  // visit where a comparison sort took several times that at a hundred
  // probes a query; a chunk of few visits among many lists is sorted.
  std::vector<Visit> visits_of(const size_t* members, size_t count) const {
    std::vector<Visit> visits;
    auto each = [&](auto&& body) {
      for (size_t q = 0; q < count; ++q)
        for (size_t i = 0; i < probe_count(members[q]); ++i)
          body(Visit{!exact_ && i > 0, static_cast<uint32_t>(probe(members[q], i)),
                     static_cast<uint32_t>(q)});
    };
    size_t total = 0;
    for (size_t q = 0; q < count; ++q) total += probe_count(members[q]);
    const size_t nlist = lists_.lists.size();
    if (total < nlist) {
      visits.reserve(total);
      each([&](const Visit& v) { visits.push_back(v); });
      std::sort(visits.begin(), visits.end());
      return visits;
    }
    std::vector<size_t> next(2 * nlist + 1, 0);
    auto run = [nlist](const Visit& v) { return v.later * nlist + v.list; };
    each([&](const Visit& v) { ++next[run(v) + 1]; });
    std::partial_sum(next.begin(), next.end(), next.begin());
    visits.resize(total);
    each([&](const Visit& v) { visits[next[run(v)]++] = v; });
    return visits;
  }

  // Calls body(list, visits, n) for each run of (sorted) visits of one list
  // in one round, at most `group` at a time.
  template <class Body>
  static void for_each_group(const std::vector<Visit>& visits, size_t group, const Body& body) {
    for (size_t i = 0; i < visits.size();) {
      size_t end = i;
      while (end < visits.size() && end - i < group && visits[end].list == visits[i].list &&
             visits[end].later == visits[i].later)
        ++end;
      body(visits[i].list, visits.data() + i, end - i);
      i = end;
    }
  }

  // The first pass of up to kFirstPassGroup queries over blocks [b0, b1) of
  // list l, each query's passing codes offered to its own buffer.  Blocks
  // the filter allows nothing of are skipped.
  void first_pass(const FirstPassQuery* const* group, size_t count, size_t l, size_t b0, size_t b1,
                  Candidates* const* buffers) const {
    if (allows_none(l)) return;
    const CodeStore& store = list(l);
    const CoarsePlane& coarse = store.coarse();
    const uint32_t* allowed = mask(l);
    auto wanted = [allowed](size_t b) { return allowed == nullptr || allowed[b] != 0; };
    uint32_t sums[kFirstPassBlocks * kFirstPassGroup * kBlockCodes];
    float scores[kFirstPassGroup * kBlockCodes], bounds[kFirstPassGroup];
    uint32_t passing[kFirstPassGroup];
    for (size_t chunk = b0; chunk < b1;) {
      if (!wanted(chunk)) {
        ++chunk;
        continue;
      }
      size_t blocks = 1;
      while (blocks < kFirstPassBlocks && chunk + blocks < b1 && wanted(chunk + blocks)) ++blocks;
      space_.simd->first_pass_sums(group, count, coarse.block(chunk), blocks, coarse.geometry(), sums);
      for (size_t b = 0; b < blocks; ++b) {
        const size_t first = (chunk + b) * kBlockCodes;
        const size_t n = std::min(kBlockCodes, store.size() - first);
        const uint32_t block_mask = allowed ? allowed[chunk + b] : ~0u;
        for (size_t q = 0; q < count; ++q) bounds[q] = buffers[q]->bound();
        first_pass_scores(group, count, sums + b * count * kBlockCodes, coarse.norms() + first,
                          row_norms_ ? store.norms_sq() + first : nullptr, n, bounds, scores,
                          passing);
        for (size_t q = 0; q < count; ++q)
          buffers[q]->offer_run(scores + q * kBlockCodes, block_mask & passing[q],
                                place_of(l, first));
      }
      chunk += blocks;
    }
  }

  // Every allowed code of blocks [b0, b1) of list l, exactly, for `count`
  // prepared queries (consecutive; query_sq their |q|^2, see
  // query_norm_sq), each offered to its own heap.
  void score_exactly(const VantorelPreparedQuery* prepared, const float* query_sq, size_t count,
                     size_t l, size_t b0, size_t b1, Nearest* const* heaps) const {
    static_assert(kExactChunk % kBlockCodes == 0);
    if (allows_none(l)) return;
    const CodeStore& store = list(l);
    const uint32_t* allowed = mask(l);
    std::vector<float> dist(count * kExactChunk);
    const size_t p_end = std::min(b1 * kBlockCodes, store.size());
    for (size_t p0 = b0 * kBlockCodes; p0 < p_end; p0 += kExactChunk) {
      const size_t n = std::min(kExactChunk, p_end - p0);
      if (allowed != nullptr &&
          std::all_of(allowed + p0 / kBlockCodes, allowed + (p0 + n + kBlockCodes - 1) / kBlockCodes,
                      [](uint32_t word) { return word == 0; }))
        continue;
      space_.asym_block_kernel(prepared, count, store.code(p0), n, dist.data(), kExactChunk, space_);
      for (size_t q = 0; q < count; ++q) {
        Nearest& heap = *heaps[q];
        for (size_t i = 0; i < n; ++i) {
          const size_t pos = p0 + i;
          if (allowed && !r_.allow->allows(l, pos)) continue;
          heap.offer(key_of(dist[q * kExactChunk + i], query_sq[q], row_sq(store, pos, store.code(pos))),
                     store.ids()[pos]);
        }
      }
    }
  }

  // The keys of the exact estimates (or, with refine, of the true values) of
  // n candidates (residual codes: grouped by list, see group_by_list),
  // offered to `best` by id.  Their order does not matter otherwise: the
  // heap keeps the k best by (key, id) whatever order they come in.
  void rerank(const QueryForm& form, const float* x, const Scored<Place>* chosen, size_t n,
              RerankScratch& scratch, Nearest& best) const {
    std::vector<float>& value = scratch.value;
    value.resize(n);
    for (size_t i = 0; i < std::min(n, kPrefetchAhead); ++i) prefetch_entry(chosen[i].tag);
    auto prefetch_ahead = [&](size_t i) {
      if (i + kPrefetchAhead < n) prefetch_entry(chosen[i + kPrefetchAhead].tag);
    };
    if (r_.refine) {
      const size_t dim = space_.dim_;
      for (size_t i = 0; i < n; ++i) {
        prefetch_ahead(i);
        const float* v = vector(chosen[i].tag);
        value[i] = similarity_ ? -space_.simd->dot_f32(x, v, dim) : space_.simd->l2_squared_f32(x, v, dim);
      }
    } else {
      // The block kernel scores consecutive codes: the candidates' codes are
      // copied together first, each read whole from its row.
      const size_t code_size = space_.code_size_bytes_;
      std::vector<uint8_t>& gathered = scratch.gathered;
      gathered.resize(n * code_size);
      for (size_t i = 0; i < n; ++i) {
        prefetch_ahead(i);
        std::memcpy(gathered.data() + i * code_size, code(chosen[i].tag), code_size);
      }
      // Each run of one list's codes with that list's query (plain codes
      // take one query for all).
      for (size_t i = 0; i < n;) {
        const size_t l = list_of(chosen[i].tag);
        size_t end = residual() ? i + 1 : n;
        while (end < n && list_of(chosen[end].tag) == l) ++end;
        space_.asym_block_kernel(&prepared_for(form, l, scratch.prepared), 1,
                                 gathered.data() + i * code_size, end - i, value.data() + i, 0,
                                 space_);
        i = end;
      }
      for (size_t i = 0; i < n; ++i) {
        const Place p = chosen[i].tag;
        value[i] = key_of(value[i], form.norm_sq,
                          row_sq(list(list_of(p)), position_of(p), gathered.data() + i * code_size));
      }
    }
    // A key above the bound cannot enter (a tie still may, by id): its id,
    // one more scattered read, is not needed.
    for (size_t i = 0; i < n; ++i)
      if (value[i] <= best.bound())
        best.offer(value[i], list(list_of(chosen[i].tag)).ids()[position_of(chosen[i].tag)]);
  }

  // Ranks exactly what of a query's first-pass candidates may belong to its
  // top k, through rank(candidates, n), which offers them to the query's
  // heap and returns its bound; returns how many it ranked.  An explicit
  // count ranks them all.
  template <class Rank>
  size_t rerank_chosen(float query_sq, std::vector<Scored<Place>>& chosen, const Rank& rank) const {
    if (!bounded_) {
      rank(chosen.data(), chosen.size());
      return chosen.size();
    }
    // The first-pass score of a similarity metric is |q|^2 - 2 <q, x> (over
    // centered codes too: see tables_for): the k-th key, a negated inner
    // product, in its units.
    return rank_within_bound(chosen, first_, rank, [&](float kth) {
      return similarity_ ? 2.0f * kth + query_sq : kth;
    });
  }
  // The codes an exact search of query q ranks: the allowed codes of its lists.
  size_t probed_codes(size_t q) const {
    size_t n = 0;
    for (size_t i = 0; i < probe_count(q); ++i) {
      const size_t l = probe(q, i);
      n += r_.allow ? r_.allow->allowed(l) : list(l).size();
    }
    return n;
  }
  void count_reranked(size_t q, size_t n) const {
    if (r_.reranked != nullptr) r_.reranked[q] = n;
  }

  const uint8_t* code(Place p) const { return list(list_of(p)).code(position_of(p)); }
  const float* vector(Place p) const {
    return list(list_of(p)).vectors() + position_of(p) * space_.dim_;
  }

  // Asks for what rerank reads of a candidate: its code, or its vector when
  // refined, its id and any |x|^2.  Inlined by force: GCC counts a function that only
  // prefetches as free of effects and drops the calls to it.
  [[gnu::always_inline]] void prefetch_entry(Place p) const {
    const char* c = r_.refine ? reinterpret_cast<const char*>(vector(p))
                              : reinterpret_cast<const char*>(code(p));
    const size_t bytes = r_.refine ? space_.dim_ * sizeof(float) : space_.code_size_bytes_;
    for (size_t offset = 0; offset < bytes; offset += 64) _mm_prefetch(c + offset, _MM_HINT_T0);
    _mm_prefetch(c + bytes - 1, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(list(list_of(p)).ids() + position_of(p)),
                 _MM_HINT_T0);
    if (row_norms_)
      _mm_prefetch(reinterpret_cast<const char*>(list(list_of(p)).norms_sq() + position_of(p)),
                   _MM_HINT_T0);
  }

  void write_row(size_t q, Nearest& nearest) const {
    const std::vector<Scored<int64_t>> best = nearest.take_sorted();
    float* d = r_.distances + q * r_.k;
    int64_t* l = r_.labels + q * r_.k;
    // Similarity keys are negated: -(+inf) pads with the worst, -inf.
    for (size_t i = 0; i < r_.k; ++i) {
      const float key = i < best.size() ? best[i].key : INFINITY;
      d[i] = similarity_ ? -key : key;
      l[i] = i < best.size() ? best[i].tag : -1;
    }
  }

  // Adds the time since `start` to one stage of the profile, if one is kept,
  // and restarts the clock.
  void lap(double SearchStageTimes::*stage, Clock::time_point& start) const {
    if (r_.times == nullptr) return;
    r_.times->*stage += std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
  }

  const VantorelSpace& space_;
  const SearchLists& lists_;
  const SearchRequest& r_;
  size_t nprobe_;
  // The results a query can have: no more than are stored, however large
  // k is (its heaps reserve no more; the padding is written once).
  size_t kept_;
  bool bounded_;
  DefaultRerank rule_;
  size_t first_, candidates_;
  bool exact_;
  float slack_;  // what the default adds to each first-pass cosine
  bool similarity_, row_norms_;
  size_t chunk_;
};

// A filtered search either scans the index's own blocks under the filter's
// masks, skipping the blocks that allow nothing, or first copies the allowed
// codes out and scans those.  The copy costs about kGatherCost first-pass
// scores per allowed code, once per call (a code's plane bits lie in a cache
// line per row of its block); it saves each query the codes of the blocks
// that hold some allowed code among others it does not need.  Timed both
// ways on MiniLM (384-d) and 200,000 x 128 random rows at 0.1 % to 100 %
// allowed, one query a call and 500: the copy of one code costs 30 to 80
// first-pass scores, and 64 puts the switch where both ways took about as
// long.
constexpr double kGatherCost = 64.0;

// Where every query scans every list, the allowed codes of all lists go
// into one list, list after list, so each code's list is still known: list
// l's are the allowed(l) codes that follow those of the lists before it.
// Lists of their own would cost a block for each list's few allowed codes:
// on MiniLM (444 lists), a partitioned index's direct scan of a selective
// filter (see IVFIndex::search) took 1.6 to 2.5 times as long as the flat
// index's at 0.1 % to 5 % allowed.  Lists probed apart keep lists of their
// own, and so do residual codes: each list's codes are scored with the
// query less its own centroid, so a merged list would still need a table
// per list for its runs, and save none of the work that costs.
bool merges_lists(const SearchLists& lists) {
  return lists.probes == nullptr && lists.nprobe == lists.lists.size() && lists.centers == nullptr;
}

bool worth_gathering(const AllowFilter& allow, bool merged, size_t queries) {
  auto blocks = [](size_t codes) { return (codes + kBlockCodes - 1) / kBlockCodes; };
  size_t gathered_blocks = merged ? blocks(allow.allowed()) : 0;
  for (size_t l = 0; l < allow.lists() && !merged; ++l) gathered_blocks += blocks(allow.allowed(l));
  const double saved = static_cast<double>(allow.occupied_blocks() - gathered_blocks) * kBlockCodes;
  return saved * static_cast<double>(queries) > kGatherCost * static_cast<double>(allow.allowed());
}

// The allowed vectors of each list, in their order, as lists of their own,
// or all in one list when merged (with their vectors when a refined search
// needs them).
std::vector<std::unique_ptr<CodeStore>> gather_allowed(const VantorelSpace& space,
                                                       const SearchLists& lists,
                                                       const AllowFilter& allow, bool merged,
                                                       bool vectors) {
  std::vector<std::unique_ptr<CodeStore>> out;
  std::vector<size_t> positions;
  for (size_t l = 0; l < lists.lists.size(); ++l) {
    const CodeStore& from = *lists.lists[l];
    positions.clear();
    for (size_t b = 0; b < from.coarse().num_blocks(); ++b)
      for (uint32_t bits = allow.mask(l)[b]; bits != 0; bits &= bits - 1)
        positions.push_back(b * kBlockCodes + static_cast<size_t>(__builtin_ctz(bits)));
    if (out.empty() || !merged) {
      out.push_back(std::make_unique<CodeStore>(space, space.dim_, vectors, from.keeps_norms_sq()));
      out.back()->reserve(merged ? allow.allowed() : positions.size());
    }
    out.back()->append_entries(from, positions.data(), positions.size());
  }
  return out;
}

// Codes scanned for each thread a search takes.  A parallel region costs
// its caller tens of microseconds on idle cores, and on a host whose cores
// other processes keep busy the wait for the last of its threads to be
// scheduled: one query over 49,379 MiniLM codes took 24 ms on 15 threads
// against 0.09 ms on one.  Timed at 384-d, 4 bits, one query and four a
// call, on 25,000 to 400,000 codes, on 1 to 15 threads interleaved (under
// a load of 5 on 15 cores): a thread scans about 600 codes a microsecond,
// two threads first beat one at 100,000 codes (0.135 against 0.176 ms),
// and below 50,000 codes every team was slower than one thread, by 0.02
// to 0.5 ms.
constexpr size_t kScanRowsPerThread = 65'536;

// Rows the queries of `request` scan in `lists`.
size_t scanned_rows(const SearchLists& lists, const SearchRequest& request) {
  size_t rows = 0;
  if (lists.probes == nullptr) {
    for (size_t l = 0; l < lists.nprobe; ++l) rows += lists.lists[l]->size();
    return request.m * rows;
  }
  for (size_t q = 0; q < request.m; ++q) {
    const size_t from = lists.probe_offsets ? lists.probe_offsets[q] : q * lists.nprobe;
    const size_t to = lists.probe_offsets ? lists.probe_offsets[q + 1] : from + lists.nprobe;
    for (size_t i = from; i < to; ++i) rows += lists.lists[lists.probes[i]]->size();
  }
  return rows;
}

void search_unfiltered_or_masked(const VantorelSpace& space, const SearchLists& lists,
                                 const SearchRequest& request) {
  const Engine engine(space, lists, request);
  const size_t m = request.m;
  const size_t rows = scanned_rows(lists, request);
  const int threads = threads_for_scan(rows, request.threads);
  // A batch spreads its queries over the threads; a single query (or fewer
  // queries than threads) spreads its blocks instead, over as many threads
  // as one query's rows are worth.
  if (m > 1 && (threads <= 1 || m >= static_cast<size_t>(threads))) {
    engine.batch(m, threads);
  } else {
    const int per_query = threads_for_scan(rows / std::max<size_t>(m, 1), threads);
    for (size_t q = 0; q < m; ++q) engine.split(q, per_query);
  }
}

}  // namespace

int threads_for_scan(size_t rows, int threads) {
  return static_cast<int>(
      std::clamp<size_t>(rows / kScanRowsPerThread, 1, static_cast<size_t>(std::max(threads, 1))));
}

void search_lists(const VantorelSpace& space, const SearchLists& lists, const SearchRequest& request) {
  const bool merged = merges_lists(lists);
  if (request.allow == nullptr || !worth_gathering(*request.allow, merged, request.m)) {
    search_unfiltered_or_masked(space, lists, request);
    return;
  }
  const auto stores = gather_allowed(space, lists, *request.allow, merged, request.refine);
  SearchLists allowed = lists;
  allowed.lists.resize(stores.size());
  for (size_t l = 0; l < stores.size(); ++l) allowed.lists[l] = stores[l].get();
  if (merged) allowed.nprobe = 1;
  allowed.total = request.allow->allowed();
  SearchRequest unfiltered = request;
  unfiltered.allow = nullptr;
  search_unfiltered_or_masked(space, allowed, unfiltered);
}

}  // namespace vantorel
