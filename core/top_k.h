#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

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

  // Keys at or above this cannot enter (ties may still, by tag: see offer).
  float bound() const { return full() ? entries_.front().key : INFINITY_KEY; }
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

// For each 8-bit mask, the lanes whose bit is set, in order, and then the
// others: the permutation that packs a vector's chosen lanes at its front.
struct PackingTable {
  alignas(32) uint32_t lanes[256][8];
  constexpr PackingTable() : lanes{} {
    for (unsigned mask = 0; mask < 256; ++mask) {
      unsigned n = 0;
      for (unsigned lane = 0; lane < 8; ++lane)
        if ((mask >> lane) & 1) lanes[mask][n++] = lane;
      for (unsigned lane = 0; lane < 8; ++lane)
        if (!((mask >> lane) & 1)) lanes[mask][n++] = lane;
    }
  }
};
inline constexpr PackingTable kPackingTable{};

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
  std::sort(at, at + n);
  return at[k];
}

// The `capacity` smallest entries offered, kept loosely: an entry at or
// below the bound is appended, and once the buffer holds twice the capacity
// one linear selection cuts it back to the capacity and tightens the bound.
// An offer costs O(1) amortised instead of a heap's O(log capacity), which
// matters where a coarse first pass offers thousands of codes for a few
// hundred places.  What it keeps is what a BoundedHeap keeps.
template <class Tag>
class SelectionBuffer {
 public:
  explicit SelectionBuffer(size_t capacity = 0) : capacity_(capacity) {}

  // Keys above this cannot enter.
  float bound() const { return bound_; }

  void offer(float key, Tag tag) {
    if (!(key <= bound_) || capacity_ == 0) return;  // NaN never enters
    entries_.push_back({key, tag});
    if (entries_.size() >= 2 * capacity_) shrink();
  }

  // The kept entries in no particular order; the buffer is left empty.
  std::vector<Scored<Tag>> take() {
    if (entries_.size() > capacity_) keep_smallest(cut());
    std::vector<Scored<Tag>> out;
    out.swap(entries_);
    return out;
  }

 private:
  // The capacity-th smallest key.  Keys alone select faster than (key, tag)
  // pairs.
  float cut() {
    keys_.resize(entries_.size());
    spare_.resize(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) keys_[i] = entries_[i].key;
    return kth_smallest(keys_.data(), spare_.data(), keys_.size(), capacity_ - 1);
  }

  // Tightens the bound to the cut and drops the entries above it, kept or
  // dropped without a branch, as in the selection.  Ties at the bound all
  // stay; take() settles them by tag.
  void shrink() {
    bound_ = cut();
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      entries_[kept] = entries_[i];
      kept += entries_[i].key <= bound_ ? 1 : 0;
    }
    entries_.resize(kept);
    // Ties at the bound that fill the buffer again are cut by tag at once,
    // so a run of equal keys cannot make every offer shrink.
    if (entries_.size() >= 2 * capacity_) keep_smallest(bound_);
  }

  // Keeps exactly the capacity smallest entries by (key, tag): those below
  // `at`, the cut, and of the ties at it the smallest tags.  (After shrink
  // the cut is the bound it just set: the entries it kept hold every key
  // below it.)
  void keep_smallest(float at) {
    ties_.clear();
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Scored<Tag> e = entries_[i];
      if (e.key == at) ties_.push_back(e);
      entries_[kept] = e;
      kept += e.key < at ? 1 : 0;
    }
    entries_.resize(kept);
    const auto room = ties_.begin() + static_cast<std::ptrdiff_t>(capacity_ - kept);
    std::nth_element(ties_.begin(), room, ties_.end());
    entries_.insert(entries_.end(), ties_.begin(), room);
  }

  size_t capacity_;
  float bound_ = __builtin_inff();
  std::vector<Scored<Tag>> entries_;
  std::vector<float> keys_, spare_;
  std::vector<Scored<Tag>> ties_;
};

}  // namespace vantorel
