#include "centroids.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "centroid_bounds.h"
#include "parallel_blocks.h"
#include "simd_sum.h"
#include "top_k.h"

namespace vantorel {

CentroidPanels::CentroidPanels(const float* centroids, size_t count, size_t dim,
                               bool by_inner_product)
    : count_(count), dim_(dim) {
  panels_.assign(num_panels() * dim * kPanelCentroids, 0.0f);
  norms_.assign(num_panels() * kPanelCentroids, INFINITY);
  for (size_t c = 0; c < count; ++c) {
    const float* v = centroids + c * dim;
    float* slot = panels_.data() + (c / kPanelCentroids) * dim * kPanelCentroids + c % kPanelCentroids;
    float norm = 0.0f;
    for (size_t j = 0; j < dim; ++j) {
      slot[j * kPanelCentroids] = v[j];
      norm = std::fma(v[j], v[j], norm);
    }
    norms_[c] = by_inner_product ? 0.0f : norm;
  }
}

namespace {

// Rows a tile scores against one panel: 6 rows x 16 centroids keep twelve
// accumulators and the panel's two vectors in registers.
constexpr size_t kTileRows = 6;
// Rows that share one pass over the panels: their floats stay in the level-2
// cache while each panel is read once for all of them.
constexpr size_t kBlockRows = 16 * kTileRows;
// Rows probe_centroids scores at a time.
constexpr size_t kProbeRows = 64;

// The halves of a panel a tile scores: centroids 0-7 (low), 8-15 (high).
enum Halves : unsigned { kLow = 1, kHigh = 2, kBoth = 3 };

// Scores R rows (of `dim` floats each) against the halves H of one panel
// and hands each row's to emit(r, lo, hi), a half not scored as +inf.
// Every loop over the rows is unrolled: with one of them left as a loop, GCC
// keeps the accumulators in memory and stores all twelve on every
// coordinate, which runs at a third of the speed.
template <size_t R, unsigned H, class Emit>
void tile(const float* const* x, size_t dim, const float* panel, const float* norms,
          const Emit& emit) {
  __m256 acc[R][2];
#pragma GCC unroll 6
  for (size_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  for (size_t j = 0; j < dim; ++j) {
    __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps();
    if constexpr ((H & kLow) != 0) c0 = _mm256_loadu_ps(panel + j * kPanelCentroids);
    if constexpr ((H & kHigh) != 0) c1 = _mm256_loadu_ps(panel + j * kPanelCentroids + 8);
#pragma GCC unroll 6
    for (size_t r = 0; r < R; ++r) {
      const __m256 b = _mm256_broadcast_ss(x[r] + j);
      if constexpr ((H & kLow) != 0) acc[r][0] = _mm256_fmadd_ps(b, c0, acc[r][0]);
      if constexpr ((H & kHigh) != 0) acc[r][1] = _mm256_fmadd_ps(b, c1, acc[r][1]);
    }
  }
  const __m256 minus_two = _mm256_set1_ps(-2.0f), inf = _mm256_set1_ps(INFINITY);
  const __m256 n0 = _mm256_loadu_ps(norms), n1 = _mm256_loadu_ps(norms + 8);
#pragma GCC unroll 6
  for (size_t r = 0; r < R; ++r)
    emit(r, (H & kLow) != 0 ? _mm256_fmadd_ps(acc[r][0], minus_two, n0) : inf,
         (H & kHigh) != 0 ? _mm256_fmadd_ps(acc[r][1], minus_two, n1) : inf);
}

// Scores rows[0, n) against the halves H of panel p, a tile at a time, and
// hands them to emit(i, lo, hi).
template <unsigned H = kBoth, class Emit>
void score_panel(const float* const* rows, size_t n, const CentroidPanels& panels, size_t p,
                 const Emit& emit) {
  const size_t dim = panels.dim();
  const float* panel = panels.panel(p);
  const float* norms = panels.norms() + p * kPanelCentroids;
  for (size_t r = 0; r < n; r += kTileRows) {
    const float* const* rx = rows + r;
    const auto at = [&emit, r](size_t i, __m256 lo, __m256 hi) { emit(r + i, lo, hi); };
    switch (std::min(kTileRows, n - r)) {
      case 1: tile<1, H>(rx, dim, panel, norms, at); break;
      case 2: tile<2, H>(rx, dim, panel, norms, at); break;
      case 3: tile<3, H>(rx, dim, panel, norms, at); break;
      case 4: tile<4, H>(rx, dim, panel, norms, at); break;
      case 5: tile<5, H>(rx, dim, panel, norms, at); break;
      default: tile<6, H>(rx, dim, panel, norms, at); break;
    }
  }
}

// Scores every row of x (`dim` floats apart) against every panel, a block
// of rows at a time, and hands them to emit(row, panel, lo, hi).  The slots
// past the last centroid score +inf.
template <class Emit>
void score_rows(const float* x, size_t rows, const CentroidPanels& panels, const Emit& emit) {
  const size_t dim = panels.dim();
  const float* row[kBlockRows];
  for (size_t b0 = 0; b0 < rows; b0 += kBlockRows) {
    const size_t b1 = std::min(rows, b0 + kBlockRows);
    for (size_t r = b0; r < b1; ++r) row[r - b0] = x + r * dim;
    for (size_t p = 0; p < panels.num_panels(); ++p)
      score_panel(row, b1 - b0, panels, p,
                  [&emit, b0, p](size_t i, __m256 lo, __m256 hi) { emit(b0 + i, p, lo, hi); });
  }
}

// The smallest score per lane so far and the centroid it came from.
struct alignas(32) LaneBest {
  float score[kPanelCentroids];
  uint32_t centroid[kPanelCentroids];
};

}  // namespace

void centroid_scores(const float* x, size_t rows, const CentroidPanels& panels, float* out,
                     size_t out_stride) {
  score_rows(x, rows, panels, [&](size_t r, size_t p, __m256 lo, __m256 hi) {
    float scores[kPanelCentroids];
    _mm256_storeu_ps(scores, lo);
    _mm256_storeu_ps(scores + 8, hi);
    const size_t first = p * kPanelCentroids;
    std::copy_n(scores, std::min(kPanelCentroids, panels.count() - first), out + r * out_stride + first);
  });
}

namespace {

// Scores as keys: NaN (from centroids too large to score) as +inf, so that
// inf and NaN come after the rest, by index; and -0 as +0, so that the two
// zeros tie and the integer order of ordered_bits is the keys' order.
inline __m256 key_lanes(__m256 v) {
  return _mm256_blendv_ps(_mm256_add_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(INFINITY),
                          _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
}

// A row's k scores as keys (see key_lanes).
void probe_keys(const float* s, size_t k, float* keys) {
  size_t c = 0;
  for (; c + 8 <= k; c += 8) _mm256_storeu_ps(keys + c, key_lanes(_mm256_loadu_ps(s + c)));
  for (; c < k; ++c) keys[c] = std::isnan(s[c]) ? INFINITY : s[c] + 0.0f;
}

// A key's bits as an unsigned integer of the same order.
inline uint32_t ordered_bits(float key) {
  uint32_t bits;
  std::memcpy(&bits, &key, sizeof bits);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// The index of the least of keys[0, k), the first of equals: a vector min,
// then a vector compare for where it first occurs (a scalar scan carries
// each comparison on to the next, several times slower).
uint32_t first_least(const float* keys, size_t k) {
  __m256 least = _mm256_set1_ps(INFINITY);
  size_t c = 0;
  for (; c + 8 <= k; c += 8) least = _mm256_min_ps(least, _mm256_loadu_ps(keys + c));
  float value = horizontal_min(least);
  for (; c < k; ++c) value = std::min(value, keys[c]);
  const __m256 target = _mm256_set1_ps(value);
  for (c = 0; c + 8 <= k; c += 8) {
    const auto equal = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(keys + c), target, _CMP_EQ_OQ)));
    if (equal != 0) return static_cast<uint32_t>(c + static_cast<size_t>(__builtin_ctz(equal)));
  }
  while (keys[c] != value) ++c;
  return static_cast<uint32_t>(c);
}

// kth_smallest of keys that hold no NaN, with the least (a row's one
// probe: assignment to lists asks for it for every row) found directly.
float least_or_kth(float* keys, float* spare, size_t n, size_t k) {
  return k == 0 ? keys[first_least(keys, n)] : kth_smallest(keys, spare, n, k);
}

struct ProbeScratch {
  std::vector<float> keys, collected, work, spare;
  std::vector<uint32_t> index;
  std::vector<uint64_t> chosen;
};

// Stores the lanes of `keys` (those of centroids first to first + 7) whose
// bit of `mask` is set, and their centroids, packed at place n of the
// scratch's collected keys; returns the count that follows them.  The
// stores write eight lanes whole: there must be room for eight from n.
inline size_t keep_lanes(__m256 keys, unsigned mask, size_t first, size_t n, ProbeScratch& t) {
  const __m256i at = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                      _mm256_set1_epi32(static_cast<int>(first)));
  _mm256_storeu_ps(t.collected.data() + n, pack_lanes(keys, mask));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(t.index.data() + n),
                      _mm256_castps_si256(pack_lanes(_mm256_castsi256_ps(at), mask)));
  return n + static_cast<size_t>(__builtin_popcount(mask));
}

// The keys at or below `threshold` and their indices, in index order, into
// the scratch; returns how many.  A vector compare and two packing stores
// take eight keys at a time (a store of eight lanes at the count reaches no
// further than the keys read so far).
size_t collect(const float* keys, size_t k, float threshold, ProbeScratch& t) {
  t.collected.resize(k);
  t.index.resize(k);
  const __m256 limit = _mm256_set1_ps(threshold);
  size_t n = 0, c = 0;
  for (; c + 8 <= k; c += 8) {
    const __m256 v = _mm256_loadu_ps(keys + c);
    n = keep_lanes(v, static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, limit, _CMP_LE_OQ))),
                   c, n, t);
  }
  for (; c < k; ++c) {
    t.collected[n] = keys[c];
    t.index[n] = static_cast<uint32_t>(c);
    n += keys[c] <= threshold ? 1 : 0;
  }
  return n;
}

void choose_probes(size_t n, size_t probes, ProbeOrder order, ProbeScratch& t, uint32_t* out);

// Keys in a row's sample, from which the threshold of collect() is taken.
constexpr size_t kSampledKeys = 64;

// The `probes` nearest of a row's k centroids into out, ordered as
// probe_centroids says.  Every key at or below a threshold is collected, in
// index order, and the probes are chosen among those few: the cut (the
// probes-th smallest key), then the keys below it and the first ties at it.
// The threshold is the quantile of an evenly spaced sample of the row at
// about twice the probes' share, so that the collected keys hold the probes
// and few more; should they hold fewer, every key is collected.  Choosing
// among the whole row costs up to as much as scoring it, and so would a
// sort of a hundred probes: unsorted, only the nearest is moved to the
// front.
void nearest_probes(const float* s, size_t k, size_t probes, ProbeOrder order, ProbeScratch& t,
                    uint32_t* out) {
  t.keys.resize(k);
  probe_keys(s, k, t.keys.data());
  if (probes == 1) {
    out[0] = first_least(t.keys.data(), k);
    return;
  }
  float threshold = INFINITY;
  if (k >= 4 * probes && k >= 2 * kSampledKeys) {
    const size_t stride = k / kSampledKeys;
    t.work.resize(kSampledKeys);
    t.spare.resize(kSampledKeys);
    for (size_t i = 0; i < kSampledKeys; ++i) t.work[i] = t.keys[i * stride];
    const size_t rank = std::min(kSampledKeys - 1, 2 * probes * kSampledKeys / k + 2);
    threshold = kth_smallest(t.work.data(), t.spare.data(), kSampledKeys, rank);
  }
  size_t n = collect(t.keys.data(), k, threshold, t);
  if (n < probes) n = collect(t.keys.data(), k, INFINITY, t);
  choose_probes(n, probes, order, t, out);
}

// The `probes` least of the n collected keys (in centroid order, with
// their centroids, at least `probes` of them) into out, ordered as
// probe_centroids says: the cut (the probes-th least key), then the keys
// below it and the first ties at it.
void choose_probes(size_t n, size_t probes, ProbeOrder order, ProbeScratch& t, uint32_t* out) {
  if (probes == 1) {  // the first least key, which the general way below finds at length
    out[0] = t.index[first_least(t.collected.data(), n)];
    return;
  }
  t.work.assign(t.collected.begin(), t.collected.begin() + static_cast<std::ptrdiff_t>(n));
  t.spare.resize(n);
  const float cut = kth_smallest(t.work.data(), t.spare.data(), n, probes - 1);
  std::vector<uint64_t>& chosen = t.chosen;
  chosen.clear();
  auto take = [&](size_t i) {
    chosen.push_back((uint64_t{ordered_bits(t.collected[i])} << 32) | t.index[i]);
  };
  for (size_t i = 0; i < n; ++i)
    if (t.collected[i] < cut) take(i);
  for (size_t i = 0; i < n && chosen.size() < probes; ++i)
    if (t.collected[i] == cut) take(i);
  if (order == ProbeOrder::sorted) {
    std::sort(chosen.begin(), chosen.end());
  } else {
    std::iter_swap(chosen.begin(), std::min_element(chosen.begin(), chosen.end()));
  }
  for (size_t i = 0; i < probes; ++i) out[i] = static_cast<uint32_t>(chosen[i]);
}

// Bounds are taken where a row's first round (the panels of its `probes`
// least bounds) scores at most this share of the panels (and, block by
// block, while they pay: see CentroidBounds::pays).
constexpr size_t kBoundedPanelsPerProbe = 4;

using RowMask = uint64_t;  // a block's rows, one bit each
static_assert(kProbeRows <= 64);

// What a bounded probe keeps from one block of rows to the next.
struct BoundScratch {
  std::vector<float> offsets, coords, offset_norms, exact, keys, spare;
  // Per row and panel, the least bound of the panel's low and high halves
  // (room for a multiple of eight panels: the lanes past the last are read
  // and left out by panel_lanes).
  std::vector<float> low_mins, high_mins;
  // Per panel (as above), the least bound of the row at hand.
  std::vector<float> mins;
  // Per row, the greatest key a probe of it may have.
  std::vector<float> reach;
  // Per panel, the rows that score it in the first round, and the rows that
  // score its low and high halves in the second.
  std::vector<RowMask> first, low, high;
  // Per row and group of eight panels, those it scores in the first round
  // (bit i: the group's panel i).
  std::vector<uint8_t> first_lanes;
  // Per row, a bit for each half panel it scores (bit h: half h, centroids
  // 8h to 8h + 7), in words of 64.
  std::vector<uint64_t> halves;
};

// Scores the halves H of panel p for the rows of x in `wanted` into exact
// (the rows' scores, `width` apart, in centroid order; the slots past the
// last centroid score +inf).
template <unsigned H>
void score_wanted(const float* x, RowMask wanted, const CentroidPanels& panels, size_t p,
                  size_t width, float* exact) {
  if (wanted == 0) return;
  const float* rows[kProbeRows];
  size_t which[kProbeRows];
  size_t n = 0;
  for (; wanted != 0; wanted &= wanted - 1) {
    which[n] = static_cast<size_t>(__builtin_ctzll(wanted));
    rows[n] = x + which[n] * panels.dim();
    ++n;
  }
  score_panel<H>(rows, n, panels, p, [&](size_t i, __m256 lo, __m256 hi) {
    float* at = exact + which[i] * width + p * kPanelCentroids;
    if constexpr ((H & kLow) != 0) _mm256_storeu_ps(at, lo);
    if constexpr ((H & kHigh) != 0) _mm256_storeu_ps(at + 8, hi);
  });
}

// The lanes of a group of eight panels from `first` that exist among np.
inline unsigned panel_lanes(size_t first, size_t np) {
  return np - first >= 8 ? 0xFFu : (1u << (np - first)) - 1u;
}

// The probes of `rows` rows of x (at most kProbeRows), as probe_centroids
// chooses them, from exact scores of only the half panels that may hold
// one.  Each row's bounds are taken first; its first round scores the
// panels whose least bound is among the `probes` least of the panels' (ties
// included: at least `probes` panels), whose probes-th least score T is then
// at least the row's probes-th least of all.  Its second round scores each half
// of the other panels that holds a bound at or below T (plus the bounds'
// rounding slack): a centroid bounded above that scores above T and cannot
// be a probe, so the probes are chosen among the scored halves alone, and
// among their keys at most T, which hold every probe and the ties at the
// last (a few where a row's scored halves hold hundreds).  Rows whose bounds
// are not all numbers score everything.  Returns the share of
// (row, half panel) pairs scored.
//
// Each row's work goes eight panels at a time, by vector compares, and its
// halves are kept as bits: branches on which panels a row scores would
// mispredict about as often as not.
double probe_bounded(const float* x, size_t rows, const CentroidPanels& panels,
                     const CentroidBounds& bounds, size_t probes, ProbeOrder order,
                     ProbeScratch& t, BoundScratch& b, uint32_t* out) {
  const size_t k = panels.count(), dim = panels.dim(), np = panels.num_panels();
  const size_t dims = bounds.dims(), width = np * kPanelCentroids;
  const size_t groups = (np + 7) / 8, padded = groups * 8, words = (2 * np + 63) / 64;
  // Halves from this one on hold no centroid.
  const size_t past_last = (k + 7) / 8;
  b.coords.resize(rows * dims);
  b.offset_norms.resize(rows);
  bounds.project(x, rows, b.coords.data(), b.offset_norms.data(), b.offsets);
  b.low_mins.resize(rows * padded);
  b.high_mins.resize(rows * padded);
  // Only the least bound of each half panel is kept, and which rows have a
  // bound that is not a number.
  RowMask unbounded = 0;
  score_rows(b.coords.data(), rows, bounds.projected(), [&](size_t r, size_t p, __m256 lo, __m256 hi) {
    b.low_mins[r * padded + p] = horizontal_min(lo);
    b.high_mins[r * padded + p] = horizontal_min(hi);
    const int not_numbers = _mm256_movemask_ps(
        _mm256_or_ps(_mm256_cmp_ps(lo, lo, _CMP_UNORD_Q), _mm256_cmp_ps(hi, hi, _CMP_UNORD_Q)));
    unbounded |= RowMask{not_numbers != 0} << r;
  });
  b.first.assign(np, 0);
  b.low.assign(np, 0);
  b.high.assign(np, 0);
  b.mins.resize(padded);
  b.spare.resize(np);
  b.reach.assign(rows, INFINITY);
  b.first_lanes.assign(rows * groups, 0);
  b.halves.assign(rows * words, 0);
  auto mark = [&](size_t r, size_t h) {
    if (h < past_last) b.halves[r * words + h / 64] |= uint64_t{1} << (h % 64);
  };
  for (size_t r = 0; r < rows; ++r) {
    const RowMask bit = RowMask{1} << r;
    const float* low_mins = b.low_mins.data() + r * padded;
    const float* high_mins = b.high_mins.data() + r * padded;
    for (size_t p = 0; p < np; p += 8)
      _mm256_storeu_ps(b.mins.data() + p, _mm256_min_ps(_mm256_loadu_ps(low_mins + p),
                                                        _mm256_loadu_ps(high_mins + p)));
    if (unbounded & bit) {
      for (RowMask& wanted : b.first) wanted |= bit;
      for (size_t h = 0; h < 2 * np; ++h) mark(r, h);
      continue;
    }
    b.keys.assign(b.mins.begin(), b.mins.begin() + static_cast<std::ptrdiff_t>(np));
    const __m256 cut = _mm256_set1_ps(least_or_kth(b.keys.data(), b.spare.data(), np, probes - 1));
    for (size_t g = 0; g < groups; ++g) {
      auto lanes = static_cast<unsigned>(
          _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(b.mins.data() + 8 * g), cut, _CMP_LE_OQ)));
      lanes &= panel_lanes(8 * g, np);
      b.first_lanes[r * groups + g] = static_cast<uint8_t>(lanes);
      for (; lanes != 0; lanes &= lanes - 1) {
        const size_t p = 8 * g + static_cast<size_t>(__builtin_ctz(lanes));
        b.first[p] |= bit;
        mark(r, 2 * p);
        mark(r, 2 * p + 1);
      }
    }
  }
  b.exact.resize(rows * width);
  for (size_t p = 0; p < np; ++p) score_wanted<kBoth>(x, b.first[p], panels, p, width, b.exact.data());

  for (size_t r = 0; r < rows; ++r) {
    const RowMask bit = RowMask{1} << r;
    if (unbounded & bit) continue;
    const float* scores = b.exact.data() + r * width;
    b.keys.clear();
    for (size_t g = 0; g < groups; ++g)
      for (unsigned first = b.first_lanes[r * groups + g]; first != 0; first &= first - 1) {
        const size_t p = 8 * g + static_cast<size_t>(__builtin_ctz(first));
        b.keys.insert(b.keys.end(), scores + p * kPanelCentroids, scores + (p + 1) * kPanelCentroids);
      }
    // As keys (NaN as +inf), as the choice of probes takes them.
    probe_keys(b.keys.data(), b.keys.size(), b.keys.data());
    b.spare.resize(b.keys.size());
    const float reach = least_or_kth(b.keys.data(), b.spare.data(), b.keys.size(), probes - 1);
    b.reach[r] = reach;
    const float norm_sq = sum_of_squares(x + r * dim, dim), norm = std::sqrt(norm_sq);
    const float reach_bound = reach + norm_sq - sum_of_squares(b.coords.data() + r * dims, dims);
    // A reach that is not a finite number (overflow) rules nothing out.
    const bool all = !std::isfinite(reach_bound);
    const __m256 most = _mm256_set1_ps(reach_bound);
    for (size_t g = 0; g < groups; ++g) {
      const size_t p0 = 8 * g;
      const unsigned others = panel_lanes(p0, np) & ~unsigned{b.first_lanes[r * groups + g]};
      unsigned low = others, high = others;
      if (!all) {
        const __m256 limit = _mm256_add_ps(most, bounds.slacks(norm, b.offset_norms[r], p0));
        const size_t at = r * padded + p0;
        low &= static_cast<unsigned>(_mm256_movemask_ps(
            _mm256_cmp_ps(_mm256_loadu_ps(b.low_mins.data() + at), limit, _CMP_LE_OQ)));
        high &= static_cast<unsigned>(_mm256_movemask_ps(
            _mm256_cmp_ps(_mm256_loadu_ps(b.high_mins.data() + at), limit, _CMP_LE_OQ)));
      }
      for (; low != 0; low &= low - 1) {
        const size_t p = p0 + static_cast<size_t>(__builtin_ctz(low));
        b.low[p] |= bit;
        mark(r, 2 * p);
      }
      for (; high != 0; high &= high - 1) {
        const size_t p = p0 + static_cast<size_t>(__builtin_ctz(high));
        b.high[p] |= bit;
        mark(r, 2 * p + 1);
      }
    }
  }
  for (size_t p = 0; p < np; ++p) {
    score_wanted<kBoth>(x, b.low[p] & b.high[p], panels, p, width, b.exact.data());
    score_wanted<kLow>(x, b.low[p] & ~b.high[p], panels, p, width, b.exact.data());
    score_wanted<kHigh>(x, b.high[p] & ~b.low[p], panels, p, width, b.exact.data());
  }

  // Each row's probes are chosen among the keys of its scored halves at or
  // below its reach, in centroid order.
  size_t halves = 0;
  t.collected.resize(width);
  t.index.resize(width);
  for (size_t r = 0; r < rows; ++r) {
    const float* scores = b.exact.data() + r * width;
    const __m256 reach = _mm256_set1_ps(b.reach[r]);
    size_t n = 0;
    for (size_t w = 0; w < words; ++w) {
      for (uint64_t bits = b.halves[r * words + w]; bits != 0; bits &= bits - 1) {
        const size_t from = 8 * (64 * w + static_cast<size_t>(__builtin_ctzll(bits)));
        const __m256 keys = key_lanes(_mm256_loadu_ps(scores + from));
        const unsigned in = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(keys, reach, _CMP_LE_OQ))) &
                            (k - from >= 8 ? 0xFFu : (1u << (k - from)) - 1u);
        n = keep_lanes(keys, in, from, n, t);
        ++halves;
      }
    }
    choose_probes(n, probes, order, t, out + r * probes);
  }
  return static_cast<double>(halves) / static_cast<double>(2 * rows * np);
}

}  // namespace

bool bounds_may_pay(const CentroidPanels& panels, size_t probes) {
  return probes * kBoundedPanelsPerProbe <= panels.num_panels();
}

namespace {

// What probing keeps from one block of rows to the next.
struct ProbeWork {
  std::vector<float> scores;
  ProbeScratch scratch;
  BoundScratch bound;
};

void check_bounds(const CentroidPanels& panels, const CentroidBounds* bounds) {
  if (bounds != nullptr &&
      (bounds->dim() != panels.dim() || bounds->projected().count() != panels.count()))
    throw std::logic_error("centroid bounds of other centroids");
}

// Probes a block of rows (at most kProbeRows) with the bounds when they are
// worth taking, and records whether they paid; false, probing nothing, when
// they are not.
bool probe_if_bounds_pay(const float* x, size_t rows, const CentroidPanels& panels,
                         const CentroidBounds* bounds, size_t probes, ProbeOrder order,
                         ProbeWork& w, uint32_t* out) {
  if (bounds == nullptr || !bounds->worth_taking()) return false;
  bounds->record(
      bounds->pays(probe_bounded(x, rows, panels, *bounds, probes, order, w.scratch, w.bound, out)));
  return true;
}

// probe_centroids with the caller's work space; `bounds` only where
// bounds_may_pay.
void probe_rows(const float* x, size_t m, const CentroidPanels& panels, size_t probes,
                uint32_t* out, ProbeOrder order, const CentroidBounds* bounds, ProbeWork& w) {
  const size_t k = panels.count(), dim = panels.dim();
  for (size_t r0 = 0; r0 < m; r0 += kProbeRows) {
    const size_t rows = std::min(kProbeRows, m - r0);
    if (probe_if_bounds_pay(x + r0 * dim, rows, panels, bounds, probes, order, w,
                            out + r0 * probes))
      continue;
    w.scores.resize(kProbeRows * k);
    centroid_scores(x + r0 * dim, rows, panels, w.scores.data(), k);
    for (size_t r = 0; r < rows; ++r)
      nearest_probes(w.scores.data() + r * k, k, probes, order, w.scratch, out + (r0 + r) * probes);
  }
}

}  // namespace

void probe_centroids(const float* x, size_t m, const CentroidPanels& panels, size_t probes,
                     uint32_t* out, ProbeOrder order, const CentroidBounds* bounds) {
  if (probes == 0) return;
  check_bounds(panels, bounds);
  ProbeWork work;
  probe_rows(x, m, panels, probes, out, order,
             bounds != nullptr && bounds_may_pay(panels, probes) ? bounds : nullptr, work);
}

void nearest_centroids(const float* x, size_t n, const CentroidPanels& panels, int threads,
                       uint32_t* out, const CentroidBounds* bounds) {
  check_bounds(panels, bounds);
  const CentroidBounds* taken = bounds != nullptr && bounds_may_pay(panels, 1) ? bounds : nullptr;
  // With bounds, a block is the bounded probe's block of rows.
  static_assert(kProbeRows <= kBlockRows);
  const size_t dim = panels.dim(), block_rows = taken ? kProbeRows : kBlockRows;
  const size_t blocks = (n + block_rows - 1) / block_rows;
  // Blocks are handed out in turn rather than split up front, so that a
  // thread the system holds back leaves its share to the others.
  std::atomic<size_t> next{0};
  const size_t workers = std::min(blocks, static_cast<size_t>(std::max(threads, 1)));
  run_in_blocks(workers, threads, [&](size_t, size_t, size_t) {
    std::vector<LaneBest> best(kBlockRows);
    ProbeWork work;
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (size_t b; (b = next.fetch_add(1)) < blocks;) {
      const size_t r0 = b * block_rows, rows = std::min(block_rows, n - r0);
      // A row's one probe is its nearest centroid, ties to the smaller index.
      // Blocks the bounds are not taken for (they stopped paying) keep each
      // lane's best below instead of storing every score and choosing after,
      // which took about a fifth longer a row in a profile of MiniLM's
      // training (444 centroids, whose bounds do not pay).
      if (probe_if_bounds_pay(x + r0 * dim, rows, panels, taken, 1, ProbeOrder::sorted, work,
                              out + r0))
        continue;
      for (LaneBest& lane : best) {
        std::fill(lane.score, lane.score + kPanelCentroids, INFINITY);
        std::iota(lane.centroid, lane.centroid + kPanelCentroids, 0u);
      }
      // Panels come in order and a lane keeps its first smallest score, so
      // each lane holds its earliest best centroid; the lanes' best then
      // breaks ties to the smaller index, as one scan of all scores would.
      score_rows(x + r0 * dim, rows, panels, [&](size_t r, size_t p, __m256 lo, __m256 hi) {
        LaneBest& lane = best[r];
        const __m256i first = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(p * kPanelCentroids)), lanes);
        const __m256 scores[2] = {lo, hi};
        for (size_t h = 0; h < 2; ++h) {
          float* s = lane.score + 8 * h;
          auto* c = reinterpret_cast<__m256i*>(lane.centroid + 8 * h);
          const __m256 was = _mm256_load_ps(s);
          const __m256 better = _mm256_cmp_ps(scores[h], was, _CMP_LT_OQ);
          _mm256_store_ps(s, _mm256_blendv_ps(was, scores[h], better));
          const __m256i index = _mm256_add_epi32(first, _mm256_set1_epi32(static_cast<int>(8 * h)));
          _mm256_store_si256(c, _mm256_blendv_epi8(_mm256_load_si256(c), index, _mm256_castps_si256(better)));
        }
      });
      for (size_t r = 0; r < rows; ++r) {
        const LaneBest& lane = best[r];
        size_t pick = 0;
        for (size_t i = 1; i < kPanelCentroids; ++i) {
          if (lane.score[i] < lane.score[pick] ||
              (lane.score[i] == lane.score[pick] && lane.centroid[i] < lane.centroid[pick]))
            pick = i;
        }
        out[r0 + r] = lane.centroid[pick];
      }
    }
  });
}

}  // namespace vantorel
