#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "blocked_codes.h"
#include "column.h"
#include "space.h"

namespace vantorel {

struct IndexOptions {
  size_t dim = 0;
  int bits_per_coord = 4;
  uint64_t rot_seed = 42;
  uint64_t qjl_seed = 137;
  int num_threads = 0;
  bool keep_vectors = false;
};

// Codes of many vectors, each under a caller's int64 id, searched for the k
// nearest of each query.  A search never changes the index, so any number
// may run at once; every change needs exclusive access (the caller's lock).
// An index made from borrowed arrays (adopt with borrow) is read-only.
class Index {
 public:
  explicit Index(const IndexOptions& options);

  const IndexOptions& options() const { return options_; }
  const VantorelSpace& space() const { return space_; }
  size_t size() const { return codes_.size(); }
  bool read_only() const { return codes_.borrowed(); }
  // The id the next vector added without ids gets: one past the largest id
  // ever stored, so default ids never meet given ones (it stops at 2**63 - 1).
  int64_t next_default_id() const { return next_default_id_; }

  const int64_t* ids() const { return ids_.data(); }
  const BlockedCodes& codes() const { return codes_; }
  const float* vectors() const { return options_.keep_vectors ? vectors_.data() : nullptr; }

  // Throws std::invalid_argument naming the first of n new ids that is
  // negative, repeats one before it or is already stored; ids null stands
  // for the default ids of the next n vectors.
  void check_new_ids(const int64_t* ids, size_t n) const;
  // Position of an id, or false when it is not stored.
  bool position_of(int64_t id, size_t* pos) const;

  // Changes.  Callers validate first (ids, finite values, fields); after
  // reserve(n) the appends of n codes in total cannot run out of memory but
  // for the encoder's own scratch, and an add that fails half-way is undone
  // by rollback() to the checkpoint() taken before it.
  struct Checkpoint {
    size_t size;
    int64_t next_default_id;
    bool ids_are_positions;
  };
  Checkpoint checkpoint() const { return {size(), next_default_id_, ids_are_positions_}; }
  void rollback(const Checkpoint& checkpoint);
  void reserve(size_t n);
  // ids may be null: then the default ids.  Encodes on `threads` threads.
  void append_vectors(const float* x, size_t n, const int64_t* ids, int threads);
  // Standard codes, with the vectors they came from or none.
  void append_codes(const uint8_t* codes, size_t n, const int64_t* ids);
  // Removes the stored ones among the ids; each frees its slot by moving the
  // last vector into it.  Returns how many were removed.
  size_t remove(const int64_t* ids, size_t n);

  // k nearest of each of m queries (dim floats each, finite): distances and
  // ids row by row, ascending by distance then id, padded with +inf / -1.
  // The first pass keeps `candidates` per query for the exact estimate;
  // with refine, the stored vectors' true squared distances rank and are
  // returned instead.
  void search(const float* queries, size_t m, size_t k, size_t candidates, bool refine,
              int threads, float* distances, int64_t* labels) const;

  // Takes the arrays of a stored index.  With borrow they are used in place,
  // must outlive the index, and the index is read-only.
  void adopt(size_t count, int64_t next_default_id, const int64_t* ids, const uint8_t* blocks,
             size_t block_array_bytes, const float* norms, const float* residual_norms,
             const float* scales, const float* vectors, bool borrow);

  // Mean of residual_norm x qjl_scale / scale over stored codes (a fixed
  // sample of them): the weight the first pass gives the residual sign term
  // of the 4-bit layout, which ranks much better with it than without.
  float sign_weight() const;

 private:
  void index_ids(size_t from) const;
  // Builds the id -> position map if it is not built yet (under its mutex:
  // searches that look ids up may race to build it).
  void ensure_position_map() const;
  void forget_position_map();

  IndexOptions options_;
  VantorelSpace space_;
  BlockedCodes codes_;
  Column<int64_t> ids_;
  Column<float> vectors_;
  int64_t next_default_id_ = 0;

  // ids_[i] == i for every stored i: positions answer lookups and the map
  // below is not needed.  Otherwise the map is built on first use.
  bool ids_are_positions_ = true;
  mutable std::mutex map_mutex_;
  mutable bool map_built_ = false;
  mutable std::unordered_map<int64_t, size_t> positions_;
};

}  // namespace vantorel
