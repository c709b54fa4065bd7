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

}  // namespace vantorel
