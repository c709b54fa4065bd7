#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace vantorel {

// The ids of an index: which place (a position, or a list and a position)
// holds each, which new ids are acceptable, and the id the next vector added
// without ids gets.  Ids are at least 0 (searches pad with -1), and default
// ids continue one past the largest id ever stored, so they never meet given
// ones.
//
// The map from id to place is built on first use, by enumerating the stored
// ids: an index loaded from a memory-mapped file must not read every id.
// While every id equals its place (a flat index given no ids of its own), no
// map is needed at all.
class IdMap {
 public:
  using Visit = std::function<void(int64_t id, uint64_t place)>;
  using Enumerate = std::function<void(const Visit&)>;

  // `dense_allowed`: places are positions 0 .. count - 1, so ids that equal
  // them need no map.
  IdMap(Enumerate enumerate, bool dense_allowed);

  int64_t next_default_id() const { return next_default_; }
  // Whether every id equals its place (see dense_allowed).
  bool dense() const { return dense_; }
  // The id row i of a new batch gets: ids[i], or its default when ids is null.
  int64_t new_id(const int64_t* ids, size_t i) const {
    return ids ? ids[i] : next_default_ + static_cast<int64_t>(i);
  }

  // The place of an id among `count` stored, or false.
  bool find(int64_t id, size_t count, uint64_t* place) const;

  // Throws std::invalid_argument naming the first of n new ids that is
  // negative, repeats one before it or is already stored; ids null stands
  // for the next n default ids, refused when they would pass 2**63 - 1.
  void check_new(const int64_t* ids, size_t n, size_t count) const;

  // Records n ids (null: the defaults) just stored at place_of(i), after
  // count_before others.
  void add(const int64_t* ids, size_t n, size_t count_before,
           const std::function<uint64_t(size_t)>& place_of);
  // An id now at another place, or gone.
  void move(int64_t id, uint64_t place);
  void erase(int64_t id);

  struct Checkpoint {
    int64_t next_default;
    bool dense;
  };
  Checkpoint checkpoint() const { return {next_default_, dense_}; }
  // Back to a checkpoint after the entries stored since were dropped.
  void rollback(const Checkpoint& checkpoint);
  // After the stored ids were replaced wholesale (a load): `count` of them.
  void reset(int64_t next_default, size_t count);
  // One past the largest of `next` and the n ids, stopping at 2**63 - 1.
  static int64_t next_default_after(const int64_t* ids, size_t n, int64_t next);

 private:
  void ensure_built() const;
  void forget();

  Enumerate enumerate_;
  bool dense_allowed_;
  int64_t next_default_ = 0;
  bool dense_;
  mutable std::mutex mutex_;
  mutable std::atomic<bool> built_{false};
  mutable std::unordered_map<int64_t, uint64_t> places_;
};

}  // namespace vantorel
