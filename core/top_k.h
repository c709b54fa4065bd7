#pragma once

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

// The k-th smallest (from 0) of keys[0, n), which it reorders; k < n, no
// NaN.  Quickselect with a partition free of data-dependent branches: the
// keys a search selects among are first-pass scores in no useful order, on
// which a branching partition mispredicts about every other key.
inline float kth_smallest(float* keys, size_t n, size_t k) {
  size_t lo = 0, hi = n;  // the k-th lies in [lo, hi)
  // Moves the keys of [lo, hi) that `below` the pivot to the front of it,
  // in one pass; returns where the rest start.
  auto partition = [&](auto below) {
    size_t store = lo;
    for (size_t i = lo; i < hi; ++i) {
      const float x = keys[i];
      keys[i] = keys[store];
      keys[store] = x;
      store += below(x) ? 1 : 0;
    }
    return store;
  };
  while (hi - lo > 16) {
    float a = keys[lo], b = keys[lo + (hi - lo) / 2], c = keys[hi - 1];
    const float pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    size_t split = partition([pivot](float x) { return x < pivot; });
    if (split == lo) {
      // The pivot is the least key: take the keys equal to it instead,
      // which are at least one, so every round shrinks the range.
      split = partition([pivot](float x) { return x <= pivot; });
      if (k < split) return pivot;
    }
    (k < split ? hi : lo) = split;
  }
  std::sort(keys + lo, keys + hi);
  return keys[k];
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
    if (entries_.size() > capacity_) keep_smallest();
    std::vector<Scored<Tag>> out;
    out.swap(entries_);
    return out;
  }

 private:
  // The capacity-th smallest key.  Keys alone select faster than (key, tag)
  // pairs.
  float cut() {
    keys_.resize(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) keys_[i] = entries_[i].key;
    return kth_smallest(keys_.data(), keys_.size(), capacity_ - 1);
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
    if (entries_.size() >= 2 * capacity_) keep_smallest();
  }

  // Keeps exactly the capacity smallest entries by (key, tag): those below
  // the cut, and of the ties at it the smallest tags.
  void keep_smallest() {
    const float at = cut();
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
  std::vector<float> keys_;
  std::vector<Scored<Tag>> ties_;
};

}  // namespace vantorel
