#include "centroids.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>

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

// Scores R rows (x, `dim` apart) against one panel and hands each row's to
// emit(r, lo, hi): lo for the panel's centroids 0-7, hi for 8-15.  Every
// loop over the rows is unrolled: with one of them left as a loop, GCC keeps
// the accumulators in memory and stores all twelve on every coordinate,
// which runs at a third of the speed.
template <size_t R, class Emit>
void tile(const float* x, size_t dim, const float* panel, const float* norms, const Emit& emit) {
  __m256 acc[R][2];
#pragma GCC unroll 6
  for (size_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  for (size_t j = 0; j < dim; ++j) {
    const __m256 c0 = _mm256_loadu_ps(panel + j * kPanelCentroids);
    const __m256 c1 = _mm256_loadu_ps(panel + j * kPanelCentroids + 8);
#pragma GCC unroll 6
    for (size_t r = 0; r < R; ++r) {
      const __m256 b = _mm256_broadcast_ss(x + r * dim + j);
      acc[r][0] = _mm256_fmadd_ps(b, c0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(b, c1, acc[r][1]);
    }
  }
  const __m256 minus_two = _mm256_set1_ps(-2.0f);
  const __m256 n0 = _mm256_loadu_ps(norms), n1 = _mm256_loadu_ps(norms + 8);
#pragma GCC unroll 6
  for (size_t r = 0; r < R; ++r)
    emit(r, _mm256_fmadd_ps(acc[r][0], minus_two, n0), _mm256_fmadd_ps(acc[r][1], minus_two, n1));
}

// Scores every row of x against every panel, a block of rows at a time, and
// hands them to emit(row, panel, lo, hi).  The slots past the last centroid
// score +inf.
template <class Emit>
void score_rows(const float* x, size_t rows, const CentroidPanels& panels, const Emit& emit) {
  const size_t dim = panels.dim();
  for (size_t b0 = 0; b0 < rows; b0 += kBlockRows) {
    const size_t b1 = std::min(rows, b0 + kBlockRows);
    for (size_t p = 0; p < panels.num_panels(); ++p) {
      const float* panel = panels.panel(p);
      const float* norms = panels.norms() + p * kPanelCentroids;
      for (size_t r = b0; r < b1; r += kTileRows) {
        const float* rx = x + r * dim;
        const auto at = [&emit, r, p](size_t i, __m256 lo, __m256 hi) { emit(r + i, p, lo, hi); };
        switch (std::min(kTileRows, b1 - r)) {
          case 1: tile<1>(rx, dim, panel, norms, at); break;
          case 2: tile<2>(rx, dim, panel, norms, at); break;
          case 3: tile<3>(rx, dim, panel, norms, at); break;
          case 4: tile<4>(rx, dim, panel, norms, at); break;
          case 5: tile<5>(rx, dim, panel, norms, at); break;
          default: tile<6>(rx, dim, panel, norms, at); break;
        }
      }
    }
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

void nearest_centroids(const float* x, size_t n, const CentroidPanels& panels, int threads,
                       uint32_t* out) {
  const size_t dim = panels.dim(), blocks = (n + kBlockRows - 1) / kBlockRows;
  // Blocks are handed out in turn rather than split up front, so that a
  // thread the system holds back leaves its share to the others.
  std::atomic<size_t> next{0};
  const size_t workers = std::min(blocks, static_cast<size_t>(std::max(threads, 1)));
  run_in_blocks(workers, threads, [&](size_t, size_t, size_t) {
    std::vector<LaneBest> best(kBlockRows);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (size_t b; (b = next.fetch_add(1)) < blocks;) {
      const size_t r0 = b * kBlockRows, rows = std::min(kBlockRows, n - r0);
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

namespace {

// A row's scores as keys: NaN (from centroids too large to score) as +inf,
// so that inf and NaN come after the rest, by index; and -0 as +0, so that
// the two zeros tie and the integer order of ordered_bits is the keys' order.
void probe_keys(const float* s, size_t k, float* keys) {
  const __m256 inf = _mm256_set1_ps(INFINITY), zero = _mm256_setzero_ps();
  size_t c = 0;
  for (; c + 8 <= k; c += 8) {
    const __m256 v = _mm256_loadu_ps(s + c);
    _mm256_storeu_ps(keys + c, _mm256_blendv_ps(_mm256_add_ps(v, zero), inf,
                                                _mm256_cmp_ps(v, v, _CMP_UNORD_Q)));
  }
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

struct ProbeScratch {
  std::vector<float> keys, collected, work, spare;
  std::vector<uint32_t> index;
  std::vector<uint64_t> chosen;
};

// The keys at or below `threshold` and their indices, in index order, into
// the scratch; returns how many.  A vector compare and two packing stores
// take eight keys at a time (a store of eight lanes at the count reaches no
// further than the keys read so far).
size_t collect(const float* keys, size_t k, float threshold, ProbeScratch& t) {
  t.collected.resize(k);
  t.index.resize(k);
  const __m256 limit = _mm256_set1_ps(threshold);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  size_t n = 0, c = 0;
  for (; c + 8 <= k; c += 8) {
    const __m256 v = _mm256_loadu_ps(keys + c);
    const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, limit, _CMP_LE_OQ)));
    const __m256 at = _mm256_castsi256_ps(_mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int>(c))));
    _mm256_storeu_ps(t.collected.data() + n, pack_lanes(v, mask));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t.index.data() + n),
                        _mm256_castps_si256(pack_lanes(at, mask)));
    n += static_cast<size_t>(__builtin_popcount(mask));
  }
  for (; c < k; ++c) {
    t.collected[n] = keys[c];
    t.index[n] = static_cast<uint32_t>(c);
    n += keys[c] <= threshold ? 1 : 0;
  }
  return n;
}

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

}  // namespace

void probe_centroids(const float* x, size_t m, const CentroidPanels& panels, size_t probes,
                     uint32_t* out, ProbeOrder order) {
  const size_t k = panels.count(), dim = panels.dim();
  if (probes == 0) return;
  std::vector<float> scores(kProbeRows * k);
  ProbeScratch scratch;
  for (size_t r0 = 0; r0 < m; r0 += kProbeRows) {
    const size_t rows = std::min(kProbeRows, m - r0);
    centroid_scores(x + r0 * dim, rows, panels, scores.data(), k);
    for (size_t r = 0; r < rows; ++r)
      nearest_probes(scores.data() + r * k, k, probes, order, scratch, out + (r0 + r) * probes);
  }
}

void lower_distances(const float* x, const float* norms, size_t rows, const CentroidPanels& panels,
                     float* nearest) {
  score_rows(x, rows, panels, [&](size_t r, size_t, __m256 lo, __m256 hi) {
    nearest[r] = std::min(nearest[r], std::max(0.0f, norms[r] + horizontal_min(_mm256_min_ps(lo, hi))));
  });
}

}  // namespace vantorel
