#pragma once

#include <cstddef>
#include <cstdint>

#include "allow_filter.h"
#include "code_store.h"
#include "id_map.h"
#include "metric.h"
#include "search_engine.h"
#include "space.h"

namespace vantorel {

struct IndexOptions {
  size_t dim = 0;
  int bits_per_coord = 4;
  uint64_t rot_seed = 42;
  uint64_t qjl_seed = 137;
  int num_threads = 0;
  bool keep_vectors = false;
  Metric metric = Metric::l2;
  // Codes of x - center, the center set once (set_center); else plain codes.
  bool centered = false;
};

// Codes of many vectors, each under a caller's int64 id, searched for the k
// nearest of each query.  A search never changes the index, so any number
// may run at once; every change needs exclusive access (the caller's lock).
// An index made from borrowed arrays (adopt, Adoption::borrow) is read-only.
//
// A centered index stores the codes of x - c for a center c set once: the
// codes of data crowded in a cone away from the origin then spend their
// levels on where the rows differ, not on the offset they share.  Queries
// are scored as q - c, which leaves squared distances as they are; under a
// similarity metric the store keeps each row's |x|^2 beside its code (see
// inner_product_from_distance).
class Index {
 public:
  explicit Index(const IndexOptions& options);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  const IndexOptions& options() const { return options_; }
  const VantorelSpace& space() const { return space_; }
  size_t size() const { return store_.size(); }
  bool read_only() const { return store_.borrowed(); }
  const CodeStore& store() const { return store_; }
  // The center codes are relative to, or null (plain codes, or a centered
  // index whose center is not set yet).
  const float* center() const { return center_.empty() ? nullptr : center_.data(); }
  // True for a centered index that has no center yet: its first add sets one.
  bool awaits_center() const { return options_.centered && center_.empty(); }
  // Sets the center of a centered index (dim finite floats, checked by the
  // caller) before anything is stored.
  void set_center(const float* center);
  // The id the next vector added without ids gets: one past the largest id
  // ever stored, so default ids never meet given ones (it stops at 2**63 - 1).
  int64_t next_default_id() const { return ids_.next_default_id(); }

  // Throws std::invalid_argument naming the first of n new ids that is
  // negative, repeats one before it or is already stored; ids null stands
  // for the default ids of the next n vectors.
  void check_new_ids(const int64_t* ids, size_t n) const { ids_.check_new(ids, n, size()); }
  // Position of an id, or false when it is not stored.
  bool position_of(int64_t id, size_t* pos) const;

  // Changes.  Callers validate first (ids, finite values, fields); after
  // reserve(n) the appends of n codes in total cannot run out of memory but
  // for the encoder's own scratch, and an add that fails half-way is undone
  // by rollback() to the checkpoint() taken before it.
  struct Checkpoint {
    size_t size;
    IdMap::Checkpoint ids;
    bool had_center;
  };
  Checkpoint checkpoint() const { return {size(), ids_.checkpoint(), center() != nullptr}; }
  void rollback(const Checkpoint& checkpoint);
  void reserve(size_t n) { store_.reserve(n); }
  // ids may be null: then the default ids.  Encodes on `threads` threads
  // (under cosine the rows scaled to unit norm: none may be zero), less the
  // center where there is one (a centered index must have it by now).
  void append_vectors(const float* x, size_t n, const int64_t* ids, int threads);
  // Standard codes (of x - center, centered), with the vectors they came
  // from or none, and where the store keeps them the rows' |x|^2.
  void append_codes(const uint8_t* codes, size_t n, const int64_t* ids, const float* vectors = nullptr,
                    const float* norms_sq = nullptr);
  // The |x|^2 the store keeps for n codes given without them: 1 under
  // cosine (the codes are of unit rows), else the codes' own estimate,
  // space.distance(-center, code) (a code of x - c compared with -c
  // estimates |x|^2), at least 0.
  std::vector<float> norms_sq_of_codes(const uint8_t* codes, size_t n) const;
  // Removes the stored ones among the ids; each frees its slot by moving the
  // last vector into it.  Returns how many were removed.
  size_t remove(const int64_t* ids, size_t n);

  // The k best of each of request.m queries (see search_engine.h); under
  // cosine the queries are scaled to unit norm here (none may be zero).
  void search(const SearchRequest& request) const;
  // The stored ones among n ids, for request.allow.
  AllowFilter allow_filter(const int64_t* ids, size_t n) const;

  // Takes the arrays of a stored index as `how` says (see CodeStore::adopt).
  // Borrowed, they are used in place, must outlive the index, and the index
  // is read-only; shared, they must outlive own_arrays(), which every edit
  // needs first.
  // A centered index's center comes first, by set_center (null norms_sq
  // where the store keeps none).
  void adopt(size_t count, int64_t next_default_id, const int64_t* ids, const uint8_t* codes,
             const uint8_t* coarse_blocks, size_t coarse_bytes, const uint16_t* coarse_norms,
             const float* vectors, Adoption how, const float* norms_sq = nullptr);
  // Copies shared arrays; true when there were any.
  bool own_arrays() { return store_.own_arrays(); }

 private:
  IndexOptions options_;
  VantorelSpace space_;
  CodeStore store_;
  IdMap ids_;
  std::vector<float> center_;  // empty: none
};

// Encodes n rows of `dim` floats on `threads` threads (the encoder's
// scratch is per thread), each less `center` (dim floats, in float32)
// when it is given.  The shift is made a row at a time in the thread's
// scratch: a shifted copy of the whole input took as long again as the
// encoding of a small-dim batch and doubled its memory.
std::vector<uint8_t> encode_rows(const VantorelSpace& space, const float* x, size_t n, int threads,
                                 const float* center = nullptr);

}  // namespace vantorel
