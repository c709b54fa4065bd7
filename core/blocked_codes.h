#pragma once

#include <cstddef>
#include <cstdint>

#include "column.h"
#include "space.h"

namespace vantorel {

// Codes kept for scanning: blocks of kBlockCodes codes, coordinate-major
// inside a block, so that one 32-byte row holds one nibble pair of every code
// of the block and a 256-bit byte shuffle looks up 32 codes at once.
//
// A row r of a plane holds, for each code, the nibble of coordinate 2r in
// its low half and of coordinate 2r + 1 in its high half; in the 4-bit
// layout that is byte r of the standard code, unchanged.  The 8-bit layout
// splits each field into two planes: plane 0 holds its top four bits (what
// the first pass reads), plane 1 the bits below them.  The trailer floats of
// every code live in their own arrays, so the standard code of any position
// can be rebuilt byte for byte.
//
// Code c of a block sits at byte slot(c) of each row: codes 0..15 on the even
// bytes, 16..31 on the odd ones, so that 16-bit sums of even and odd bytes
// come out in code order.
constexpr size_t kBlockCodes = 32;
constexpr size_t kRowBytes = 32;

inline size_t block_slot(size_t c) { return c < 16 ? 2 * c : 2 * (c - 16) + 1; }

struct BlockGeometry {
  explicit BlockGeometry(const VantorelSpace& space);

  size_t padded_dim;
  size_t rows;         // nibble pairs per plane: padded_dim / 2
  size_t scan_rows;    // the rows the first pass reads (see below)
  size_t planes;       // 1 in the 4-bit layout, 2 in the 8-bit one
  unsigned low_bits;   // 8-bit layout: field bits kept in plane 1
  size_t plane_bytes;  // rows * kRowBytes
  size_t block_bytes;  // planes * plane_bytes
  size_t index_bytes;  // of a standard code
};

// The first pass reads the rows of the first `dim` rotated coordinates (all
// of them when dim is a power of two).  The rotation spreads a padded vector
// over every coordinate, so the rest add precision but little that ranks:
// skipping them costs a padded dim no more table lookups than an unpadded
// one, for a few more candidates to re-rank exactly.

class BlockedCodes {
 public:
  explicit BlockedCodes(const VantorelSpace& space);

  const BlockGeometry& geometry() const { return geometry_; }
  size_t size() const { return count_; }
  size_t num_blocks() const { return (count_ + kBlockCodes - 1) / kBlockCodes; }
  bool borrowed() const { return blocks_.borrowed(); }

  const uint8_t* block(size_t b) const { return blocks_.data() + b * geometry_.block_bytes; }
  const uint8_t* blocks() const { return blocks_.data(); }
  size_t block_array_bytes() const { return blocks_.size(); }
  const float* norms() const { return norms_.data(); }
  const float* residual_norms() const { return residual_norms_.data(); }
  const float* scales() const { return scales_.data(); }

  // Room for `extra` more codes, allocated now so that the appends that
  // follow cannot run out of memory half-way.
  void reserve(size_t extra);
  // Appends standard codes whose fields fit the layout (see fields_fit).
  void append(const uint8_t* codes, size_t n);
  // Keeps the first n codes; the freed slots of the last block are zeroed.
  void truncate(size_t n);
  // Puts the code at position `from` at position `to`, overwriting it.
  void move(size_t from, size_t to);
  // Writes the standard code of position pos (code_size_bytes bytes).
  void rebuild(size_t pos, uint8_t* code) const;
  // Asks for the cache lines rebuild(pos) will read: a code's bytes lie one
  // per row, on a line of their own every two rows, so a rebuild that waits
  // for each in turn is slow.
  void prefetch(size_t pos) const;

  // Takes arrays laid out as blocks() and the trailer arrays describe them,
  // either copied or borrowed (read-only).  Sizes must agree (checked).
  void adopt(size_t count, const uint8_t* blocks, size_t block_array_bytes, const float* norms,
             const float* residual_norms, const float* scales, bool borrow);

 private:
  void write_fields(size_t pos, const uint8_t* code);

  BlockGeometry geometry_;
  size_t code_size_;
  size_t count_ = 0;
  Column<uint8_t> blocks_;
  Column<float> norms_, residual_norms_, scales_;
};

// True when every field of the standard code holds a level index below the
// space's level count: what our encoder writes, and what the blocked layout
// of the 8-bit family can hold in its two nibbles.
bool fields_fit(const uint8_t* code, const VantorelSpace& space);

}  // namespace vantorel
