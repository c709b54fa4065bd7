#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "simd_sum.h"

namespace vantorel {

// One scored entry: a distance (or first-pass score) and what it belongs to
// (an id, or a position in the index).  Entries order by key, then by the
// smaller tag, so every selection below is a function of its input set
// alone, whatever order or thread the entries came from.
template <class Tag>
struct Scored {
  float key;
  Tag tag;
  friend bool operator<(const Scored& a, const Scored& b) {
    return a.key < b.key || (a.key == b.key && a.tag < b.tag);
  }
};

// The `capacity` smallest entries offered so far: a max-heap whose top is
// the entry to beat.  Keys that are NaN are never kept.
template <class Tag>
class BoundedHeap {
 public:
  explicit BoundedHeap(size_t capacity = 0) { reset(capacity); }

  void reset(size_t capacity) {
    capacity_ = capacity;
    entries_.clear();
    entries_.reserve(capacity);
  }

  // Keys at or above this cannot enter (ties may still, by tag: see offer);
  // none can enter a heap of no capacity (a search of an empty index).
  float bound() const {
    if (capacity_ == 0) return -INFINITY_KEY;
    return full() ? entries_.front().key : INFINITY_KEY;
  }
  bool full() const { return entries_.size() == capacity_; }

  void offer(float key, Tag tag) {
    const Scored<Tag> e{key, tag};
    if (!(key == key) || capacity_ == 0) return;
    if (!full()) {
      entries_.push_back(e);
      std::push_heap(entries_.begin(), entries_.end());
    } else if (e < entries_.front()) {
      std::pop_heap(entries_.begin(), entries_.end());
      entries_.back() = e;
      std::push_heap(entries_.begin(), entries_.end());
    }
  }

  void absorb(const BoundedHeap& other) {
    for (const auto& e : other.entries_) offer(e.key, e.tag);
  }

  // The kept entries, best first; the heap is left empty.
  std::vector<Scored<Tag>> take_sorted() {
    std::sort_heap(entries_.begin(), entries_.end());
    std::vector<Scored<Tag>> out;
    out.swap(entries_);
    return out;
  }

 private:
  static constexpr float INFINITY_KEY = __builtin_inff();
  size_t capacity_ = 0;
  std::vector<Scored<Tag>> entries_;
};

namespace detail {

// For each mask of `Items` bits, the 32-bit lanes of the vector's Items
// items (8 / Items lanes each) whose bit is set, in order, and then the
// others: the permutation that packs a vector's chosen items at its front.
template <unsigned Items>
struct PackingTable {
  static constexpr unsigned kWidth = 8 / Items;
  alignas(32) uint32_t lanes[1u << Items][8];
  constexpr PackingTable() : lanes{} {
    for (unsigned mask = 0; mask < (1u << Items); ++mask) {
      unsigned n = 0;
      for (unsigned chosen : {1u, 0u})
        for (unsigned item = 0; item < Items; ++item)
          if (((mask >> item) & 1u) == chosen)
            for (unsigned w = 0; w < kWidth; ++w) lanes[mask][n++] = item * kWidth + w;
    }
  }
};
inline constexpr PackingTable<8> kPackingTable{};
inline constexpr PackingTable<4> kPairPackingTable{};

}  // namespace detail

// The lanes of v whose bit of `mask` is set, packed at the front in order
// (the other lanes follow): stored whole, a vector's chosen lanes.
inline __m256 pack_lanes(__m256 v, unsigned mask) {
  return _mm256_permutevar8x32_ps(
      v, _mm256_load_si256(reinterpret_cast<const __m256i*>(detail::kPackingTable.lanes[mask])));
}

namespace detail {

// Splits from[0, n) by a comparison with the pivot (Compare: _CMP_LT_OQ or
// _CMP_LE_OQ): the keys that pass go to low, the others to the front of
// `from` itself, each in order; returns how many passed.  Eight keys at a
// time are packed by one permutation and stored whole: a store reaches at
// most eight places past its first, which the keys it holds were read from.
template <int Compare>
size_t split_keys(float* from, size_t n, float* low, float pivot) {
  const __m256 p = _mm256_set1_ps(pivot);
  size_t below = 0, rest = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(from + i);
    const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, p, Compare)));
    _mm256_storeu_ps(low + below, pack_lanes(v, mask));
    _mm256_storeu_ps(from + rest, pack_lanes(v, ~mask & 0xFFu));
    const auto passed = static_cast<size_t>(__builtin_popcount(mask));
    below += passed;
    rest += 8 - passed;
  }
  for (; i < n; ++i) {
    const float x = from[i];
    const bool passes = Compare == _CMP_LT_OQ ? x < pivot : x <= pivot;
    low[below] = x;
    from[rest] = x;
    below += passes ? 1 : 0;
    rest += passes ? 0 : 1;
  }
  return below;
}

// The k-th smallest (from 0) of keys[0, n), k < n <= 16, no NaN: the least
// key with more than k keys at or below it (a key under the k-th has at
// most k, all of them under the k-th too).  Each key's count is two vector
// compares, and the least is taken without a branch on each: a sort of so
// few keys branches on every comparison.
inline float kth_of_few(const float* keys, size_t n, size_t k) {
  // The keys in two vectors, +inf past the n-th (masked loads read no
  // further than the keys; the second starts at most one past the last).
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i count = _mm256_set1_epi32(static_cast<int>(n));
  const __m256i inf = _mm256_castps_si256(_mm256_set1_ps(INFINITY));
  const __m256i in_low = _mm256_cmpgt_epi32(count, lane);
  const __m256i in_high = _mm256_cmpgt_epi32(count, _mm256_add_epi32(lane, _mm256_set1_epi32(8)));
  const auto* words = reinterpret_cast<const int*>(keys);
  const __m256 low = _mm256_castsi256_ps(
      _mm256_blendv_epi8(inf, _mm256_maskload_epi32(words, in_low), in_low));
  const __m256 high = _mm256_castsi256_ps(
      _mm256_blendv_epi8(inf, _mm256_maskload_epi32(words + std::min<size_t>(n, 8), in_high), in_high));
  // Each key's count of keys at or below it; none past the n-th.
  alignas(32) int32_t at_most[16] = {};
  for (size_t i = 0; i < n; ++i) {
    const __m256 key = _mm256_set1_ps(keys[i]);
    at_most[i] = __builtin_popcount(
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(low, key, _CMP_LE_OQ))) |
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(high, key, _CMP_LE_OQ))) << 8);
  }
  const __m256i least = _mm256_set1_epi32(static_cast<int>(k) + 1);
  const auto too_few = [&](const int32_t* counts) {
    return _mm256_castsi256_ps(_mm256_cmpgt_epi32(
        least, _mm256_load_si256(reinterpret_cast<const __m256i*>(counts))));
  };
  const __m256 none = _mm256_set1_ps(INFINITY);
  return horizontal_min(_mm256_min_ps(_mm256_blendv_ps(low, none, too_few(at_most)),
                                      _mm256_blendv_ps(high, none, too_few(at_most + 8))));
}

}  // namespace detail

// The k-th smallest (from 0) of keys[0, n), k < n, no NaN, with spare[0, n)
// as room to move keys to; both are left in no useful order.  Quickselect
// whose partition packs each side with vector permutations, free of
// data-dependent branches: the keys a search selects among are first-pass
// scores or centroid distances in no useful order, on which a branching
// partition mispredicts about every other key.
inline float kth_smallest(float* keys, float* spare, size_t n, size_t k) {
  float* at = keys;  // at[0, n) holds the k-th; `free` is room
  float* free = spare;
  while (n > 16) {
    const float a = at[0], b = at[n / 2], c = at[n - 1];
    const float pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    size_t below = detail::split_keys<_CMP_LT_OQ>(at, n, free, pivot);
    if (below == 0) {
      // The pivot is the least key: take the keys equal to it instead,
      // which are at least one, so every round shrinks the range.
      below = detail::split_keys<_CMP_LE_OQ>(at, n, free, pivot);
      if (k < below) return pivot;
    }
    if (k < below) {
      std::swap(at, free);
      n = below;
    } else {
      k -= below;
      n -= below;
    }
  }
  return detail::kth_of_few(at, n, k);
}

namespace detail {

// The 64-bit lanes of v whose bit of `mask` (4 bits) is set, packed at the
// front in order.
inline __m256i pack_pairs(__m256i v, unsigned mask) {
  return _mm256_permutevar8x32_epi32(
      v, _mm256_load_si256(reinterpret_cast<const __m256i*>(kPairPackingTable.lanes[mask])));
}

}  // namespace detail

// The `capacity` smallest entries offered, kept loosely: an entry at or
// below the bound is appended, and once a run of offers leaves the buffer
// holding twice the capacity or more, one linear selection cuts it back to
// the capacity and tightens the bound.
// An offer costs O(1) amortised instead of a heap's O(log capacity), which
// matters where a coarse first pass offers thousands of codes for a few
// hundred places.  What it keeps is what a BoundedHeap keeps: the cuts only
// drop entries that `capacity` others beat, so when they happen does not
// change the outcome.  Keys and tags are kept apart, so that a cut selects
// among the keys alone and drops the entries above it eight at a time.
template <class Tag>
class SelectionBuffer {
  static_assert(sizeof(Tag) == 8 && std::is_integral_v<Tag>,
                "tags are moved four to a vector and numbered from a run's first");

 public:
  // Room for the entries of the first cut and one run is taken at once,
  // up to kFirstRoom entries: grown by doubling, a buffer of a few hundred
  // entries took eight allocations a query.
  explicit SelectionBuffer(size_t capacity = 0) : capacity_(capacity) {
    grow_to(std::min(2 * capacity, kFirstRoom) + kRunKeys);
  }

  // Keys above this cannot enter.
  float bound() const { return bound_; }

  // Offers keys[c] under the tag first + c for each bit c of `offered`, a
  // run of at most kRunKeys keys (a block of a first pass): those at or
  // below the bound enter (NaN never does).  Eight keys at a time are
  // loaded (so keys[0, kRunKeys) must be readable whatever `offered` holds),
  // compared, packed with their tags by permutations and stored whole, free
  // of a branch per entry: a first pass offers a few codes of most blocks,
  // and an offer a code, with its test of the bound and its growth check,
  // took about 7 % of a search at a million vectors.
  void offer_run(const float* keys, uint32_t offered, Tag first) {
    if (capacity_ == 0 || offered == 0) return;
    // A store of eight reaches at most kRunKeys places past the first free one.
    if (count_ + kRunKeys > keys_.size()) grow_to(2 * keys_.size());
    const __m256 bound = _mm256_set1_ps(bound_);
    const __m256i base = _mm256_set1_epi64x(static_cast<long long>(first));
    for (unsigned g = 0; g < kRunKeys / 8; ++g) {
      const unsigned wanted = (offered >> (8 * g)) & 0xFFu;
      if (wanted == 0) continue;
      const __m256 k = _mm256_loadu_ps(keys + 8 * g);
      const unsigned mask =
          wanted & static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(k, bound, _CMP_LE_OQ)));
      _mm256_storeu_ps(keys_.data() + count_, pack_lanes(k, mask));
      const __m256i lanes = _mm256_permutevar8x32_epi32(
          _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                           _mm256_set1_epi32(static_cast<int>(8 * g))),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(detail::kPackingTable.lanes[mask])));
      Tag* tags = tags_.data() + count_;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(tags),
                          _mm256_add_epi64(base, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(lanes))));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(tags + 4),
                          _mm256_add_epi64(base, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(lanes, 1))));
      count_ += static_cast<size_t>(__builtin_popcount(mask));
    }
    if (count_ >= 2 * capacity_) shrink();
  }

  // The kept entries in no particular order; the buffer is left empty.
  std::vector<Scored<Tag>> take() {
    if (count_ > capacity_) keep_smallest(cut());
    std::vector<Scored<Tag>> out(count_);
    for (size_t i = 0; i < out.size(); ++i) out[i] = {keys_[i], tags_[i]};
    count_ = 0;
    return out;
  }

 private:
  // Keys one offer_run takes at most.
  static constexpr size_t kRunKeys = 32;

  // keys_ and tags_ are room: their first count_ entries are the buffer's.
  void grow_to(size_t room) {
    keys_.resize(room);
    tags_.resize(room);
  }

  // The capacity-th smallest key.
  float cut() {
    work_.assign(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(count_));
    spare_.resize(count_);
    return kth_smallest(work_.data(), spare_.data(), work_.size(), capacity_ - 1);
  }

  // Keeps the entries whose key passes a comparison with `at` (Compare:
  // _CMP_LE_OQ or _CMP_LT_OQ), in order, and drops the others: eight keys
  // at a time are compared and packed, with their tags, by permutations and
  // stored whole (a store reaches at most eight places past its first,
  // which the entries it holds were read from).  Branches on the keys would
  // mispredict about every other entry.
  template <int Compare>
  void keep_passing(float at) {
    const __m256 limit = _mm256_set1_ps(at);
    float* keys = keys_.data();
    Tag* tags = tags_.data();
    const size_t n = count_;
    size_t kept = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m256 k = _mm256_loadu_ps(keys + i);
      const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tags + i));
      const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tags + i + 4));
      const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(k, limit, Compare)));
      const auto low_kept = static_cast<size_t>(__builtin_popcount(mask & 15u));
      _mm256_storeu_ps(keys + kept, pack_lanes(k, mask));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(tags + kept), detail::pack_pairs(low, mask & 15u));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(tags + kept + low_kept),
                          detail::pack_pairs(high, mask >> 4));
      kept += static_cast<size_t>(__builtin_popcount(mask));
    }
    for (; i < n; ++i) {
      keys[kept] = keys[i];
      tags[kept] = tags[i];
      kept += (Compare == _CMP_LT_OQ ? keys[i] < at : keys[i] <= at) ? 1 : 0;
    }
    count_ = kept;
  }

  // Tightens the bound to the cut and drops the entries above it.  Ties at
  // the bound all stay; take() settles them by tag.
  void shrink() {
    bound_ = cut();
    keep_passing<_CMP_LE_OQ>(bound_);
    // Ties at the bound that fill the buffer again are cut by tag at once,
    // so a run of equal keys cannot make every offer shrink.
    if (count_ >= 2 * capacity_) keep_smallest(bound_);
  }

  // Keeps exactly the capacity smallest entries by (key, tag): those below
  // `at`, the cut, and of the ties at it the smallest tags.  (After shrink
  // the cut is the bound it just set: the entries it kept hold every key
  // below it.)
  void keep_smallest(float at) {
    ties_.clear();
    for (size_t i = 0; i < count_; ++i)
      if (keys_[i] == at) ties_.push_back(tags_[i]);
    keep_passing<_CMP_LT_OQ>(at);
    const size_t room = capacity_ - count_;
    std::nth_element(ties_.begin(), ties_.begin() + static_cast<std::ptrdiff_t>(room), ties_.end());
    for (size_t i = 0; i < room; ++i, ++count_) {
      keys_[count_] = at;
      tags_[count_] = ties_[i];
    }
  }

  static constexpr size_t kFirstRoom = 4096;
  size_t capacity_;
  size_t count_ = 0;
  float bound_ = __builtin_inff();
  std::vector<float> keys_, work_, spare_;
  std::vector<Tag> tags_, ties_;
};

}  // namespace vantorel
