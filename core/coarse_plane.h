#pragma once

#include <cstddef>
#include <cstdint>

#include "column.h"
#include "space.h"

namespace vantorel {

// What the first pass of a search reads: for every code, the top bit of the
// level index of each scanned rotated coordinate (the sign of that
// coordinate: the codebook is symmetric and its upper half is positive), and
// the code's norm rounded to bfloat16.  A quarter of a 4-bit code's bits
// (an eighth of an 8-bit code's) give a one-bit estimate of the dot product
// good enough to choose the few hundred candidates the exact estimate ranks.
//
// Blocks of kBlockCodes codes, coordinate-major inside a block: row r holds,
// for each code, the bits of coordinates 8r .. 8r + 7 (bit t for coordinate
// 8r + t), so its low nibble is the group of coordinates 8r .. 8r + 3 and
// its high nibble the next group of four, and one 256-bit byte shuffle looks
// a group up for 32 codes.  Code c of a block sits at byte block_slot(c) of
// each row: codes 0..15 on the even bytes, 16..31 on the odd ones, so that
// 16-bit sums of even and odd bytes come out in code order.
constexpr size_t kBlockCodes = 32;
constexpr size_t kRowBytes = 32;

inline size_t block_slot(size_t c) { return c < 16 ? 2 * c : 2 * (c - 16) + 1; }

// The plane covers the first `dim` rotated coordinates, rounded up to a
// whole row (all of them when dim is a power of two).  The rotation spreads a
// padded vector over every coordinate, so the rest add little that ranks:
// skipping them costs a padded dim no more lookups than an unpadded one.
struct CoarseGeometry {
  explicit CoarseGeometry(const VantorelSpace& space);

  size_t coords;       // scanned coordinates: min(dim rounded up to 8, padded_dim)
  size_t rows;         // coords / 8, rounded up
  size_t block_bytes;  // rows * kRowBytes
};

// bfloat16 (the top half of a float32, rounded to nearest even): 8 bits of
// precision over the whole float32 range, which is all a first-pass score
// needs of a norm, in 2 bytes a code.
uint16_t to_bfloat16(float value);
inline float from_bfloat16(uint16_t bits) {
  const uint32_t word = static_cast<uint32_t>(bits) << 16;
  float value;
  __builtin_memcpy(&value, &word, sizeof value);
  return value;
}

class CoarsePlane {
 public:
  explicit CoarsePlane(const VantorelSpace& space);

  const CoarseGeometry& geometry() const { return geometry_; }
  size_t size() const { return count_; }
  size_t num_blocks() const { return (count_ + kBlockCodes - 1) / kBlockCodes; }
  bool borrowed() const { return blocks_.borrowed(); }

  const uint8_t* block(size_t b) const { return blocks_.data() + b * geometry_.block_bytes; }
  const uint8_t* blocks() const { return blocks_.data(); }
  size_t block_array_bytes() const { return blocks_.size(); }
  const uint16_t* norms() const { return norms_.data(); }

  // Room for `extra` more codes, allocated now so that the appends that
  // follow cannot run out of memory half-way.
  void reserve(size_t extra);
  // Appends the top bits and norms of n standard codes whose fields fit the
  // space (see fields_fit), code_size_bytes apart.
  void append(const uint8_t* codes, size_t n);
  // Keeps the first n codes; the freed slots of the last block are zeroed.
  void truncate(size_t n);
  // Puts the entry of position `from` at position `to`, overwriting it.
  void move(size_t from, size_t to);
  // Appends the entries at n positions of another plane of the same space.
  void append_entries(const CoarsePlane& source, const size_t* positions, size_t n);

  // Takes arrays laid out as blocks() and norms() describe them, as `how`
  // says.  Sizes must agree (checked).
  void adopt(size_t count, const uint8_t* blocks, size_t block_array_bytes,
             const uint16_t* norms, Adoption how);
  // Copies shared arrays (see Column::own); true when there were any.
  bool own_arrays() { return blocks_.own() | norms_.own(); }

  // Replaces the contents with the entries of n standard codes (as append).
  void build(const uint8_t* codes, size_t n);

  // The bytes a code's scanned top bits make (geometry().rows of them, bit t
  // of byte r for coordinate 8r + t): what append writes into the rows.
  void top_bits(const uint8_t* code, uint8_t* out) const;

 private:
  // Byte 0 of position pos's rows, kRowBytes apart (the writable one takes
  // the blocks as the plane's own).
  const uint8_t* slot(size_t pos) const {
    return block(pos / kBlockCodes) + block_slot(pos % kBlockCodes);
  }
  uint8_t* slot(size_t pos);
  // Room for n more entries, taken before an append writes any.  Edits
  // allocate nothing once they have begun to write, so that running out of
  // memory leaves the plane as it was (a removal or an add torn half-way
  // would leave a list's ids and codes out of step with its plane).
  void grow_to_hold(size_t n);

  const VantorelSpace& space_;
  CoarseGeometry geometry_;
  size_t count_ = 0;
  Column<uint8_t> blocks_;
  Column<uint16_t> norms_;
};

// True when every field of the standard code holds a level index below the
// space's level count: what our encoder writes.  Only then is the top bit of
// the level index the sign of its coordinate.
bool fields_fit(const uint8_t* code, const VantorelSpace& space);

}  // namespace vantorel
