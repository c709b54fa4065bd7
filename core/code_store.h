#pragma once

#include <cstddef>
#include <cstdint>

#include "coarse_plane.h"
#include "column.h"
#include "space.h"

namespace vantorel {

// The stored vectors of a flat index, or of one list of a partitioned one,
// at positions 0 .. size() - 1: their ids, their standard codes one after
// another (so a candidate's exact estimate reads one contiguous code), the
// coarse plane the first pass scans, the float32 vectors when kept, and
// when kept each vector's squared norm |x|^2 (a similarity search of codes
// of x - c, which lack |x|, needs it; see Engine::key_of).  Borrowed arrays (a memory-mapped file) make the store read-only; shared
// ones are copied by own_arrays before an edit.
class CodeStore {
 public:
  CodeStore(const VantorelSpace& space, size_t dim, bool keep_vectors, bool keep_norms_sq = false);

  size_t size() const { return coarse_.size(); }
  bool borrowed() const { return coarse_.borrowed(); }
  const int64_t* ids() const { return ids_.data(); }
  const uint8_t* codes() const { return codes_.data(); }
  const uint8_t* code(size_t pos) const { return codes_.data() + pos * code_size_; }
  const CoarsePlane& coarse() const { return coarse_; }
  // Null when the vectors are not kept.
  const float* vectors() const { return keep_vectors_ ? vectors_.data() : nullptr; }
  // Null when the squared norms are not kept.
  const float* norms_sq() const { return keep_norms_sq_ ? norms_sq_.data() : nullptr; }
  bool keeps_norms_sq() const { return keep_norms_sq_; }

  // Room for `extra` more vectors, so that the appends that follow cannot
  // run out of memory half-way: exactly that in an empty store, and a
  // quarter more than it holds at least when a store that holds entries
  // must grow.
  void reserve(size_t extra);
  // Appends n standard codes (fields as the encoder writes them), their ids
  // and, when the store keeps them, their vectors and squared norms.
  void append(const uint8_t* codes, const float* vectors, const int64_t* ids, size_t n,
              const float* norms_sq = nullptr);
  // Appends the entries at n positions of another store of the same space
  // (with their vectors and squared norms, when this store keeps them).
  void append_entries(const CodeStore& source, const size_t* positions, size_t n);
  // Keeps the first n entries.
  void truncate(size_t n);
  // Removes position pos by moving the last entry into it.
  void remove_at(size_t pos);

  // Takes the arrays of a stored list as `how` says: the coarse plane's
  // blocks and norms, or null for both to build them from the codes (not
  // when borrowing).  Arrays not copied must outlive the store, or its
  // own_arrays().  norms_sq is given exactly when the store keeps them.
  void adopt(size_t count, const int64_t* ids, const uint8_t* codes, const uint8_t* coarse_blocks,
             size_t coarse_bytes, const uint16_t* coarse_norms, const float* vectors, Adoption how,
             const float* norms_sq = nullptr);
  // Copies shared arrays into memory of the store's own, as every edit
  // needs; true when there were any.
  bool own_arrays() {
    return ids_.own() | codes_.own() | coarse_.own_arrays() | vectors_.own() | norms_sq_.own();
  }

 private:
  size_t code_size_, dim_;
  bool keep_vectors_, keep_norms_sq_;
  Column<int64_t> ids_;
  Column<uint8_t> codes_;
  CoarsePlane coarse_;
  Column<float> vectors_;
  Column<float> norms_sq_;
};

}  // namespace vantorel
