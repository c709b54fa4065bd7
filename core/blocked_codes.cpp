/*
 * Converts standard codes to and from the blocked scan layout. Appending scatters a code's index
 * bytes over the rows of its block and its trailer floats into parallel arrays; rebuilding gathers
 * them back by position. The arrays must stay in step with count_, and append and truncate keep
 * the unused slots of the last block zero. write_fields and rebuild mirror each other, so a change
 * to one needs the other.
 */
#include "blocked_codes.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "code_fields.h"
#include "code_format.h"

namespace vantorel {

// An odd dim rounds up so that its last coordinate is still read: dim 5 padded to 8 has 4 rows,
// and the first pass reads 3.
BlockGeometry::BlockGeometry(const VantorelSpace& space)
    : padded_dim(space.padded_dim_),
      rows(space.padded_dim_ / 2),
      scan_rows(std::min(rows, (space.dim_ + 1) / 2)),
      planes(space.is_4bit ? 1 : 2),
      low_bits(space.is_4bit ? 0u : static_cast<unsigned>(space.bits_per_coord_ - 4)),
      plane_bytes(rows * kRowBytes),
      block_bytes(planes * rows * kRowBytes),
      index_bytes(space.index_bytes) {}

BlockedCodes::BlockedCodes(const VantorelSpace& space)
    : geometry_(space), code_size_(space.code_size_bytes_) {}

void BlockedCodes::reserve(size_t extra) {
  // Rounds up to whole blocks, as append does: 30 codes plus 5 need two.
  const size_t blocks = (count_ + extra + kBlockCodes - 1) / kBlockCodes;
  blocks_.owned().reserve(blocks * geometry_.block_bytes);
  norms_.owned().reserve(count_ + extra);
  residual_norms_.owned().reserve(count_ + extra);
  scales_.owned().reserve(count_ + extra);
}

void BlockedCodes::write_fields(size_t pos, const uint8_t* code) {
  const BlockGeometry& g = geometry_;
  // Position 50 is code 18 of block 1, so its bytes start at slot 5 and recur every kRowBytes.
  uint8_t* base = blocks_.owned().data() + (pos / kBlockCodes) * g.block_bytes +
                  block_slot(pos % kBlockCodes);
  if (g.planes == 1) {
    for (size_t r = 0; r < g.rows; ++r) base[r * kRowBytes] = code[r];
    return;
  }
  const unsigned low_mask = (1u << g.low_bits) - 1;
  uint8_t* low = base + g.plane_bytes;
  for (size_t r = 0; r < g.rows; ++r) {
    const unsigned a = code[2 * r], b = code[2 * r + 1];
    // With low_bits 3, field 0x5D puts 0xB in plane 0 and 5 in plane 1; a wider even field would
    // spill into its neighbour's nibble.
    base[r * kRowBytes] = static_cast<uint8_t>((a >> g.low_bits) | ((b >> g.low_bits) << 4));
    low[r * kRowBytes] = static_cast<uint8_t>((a & low_mask) | ((b & low_mask) << 4));
  }
}

void BlockedCodes::append(const uint8_t* codes, size_t n) {
  auto& blocks = blocks_.owned();
  const size_t needed = (count_ + n + kBlockCodes - 1) / kBlockCodes * geometry_.block_bytes;
  // Growth is zero-filled, so slots without a code read as zero.
  if (blocks.size() < needed) blocks.resize(needed, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* code = codes + i * code_size_;
    write_fields(count_ + i, code);
    const CodeTrailer t = load_trailer(code + geometry_.index_bytes);
    norms_.owned().push_back(t.norm);
    residual_norms_.owned().push_back(t.residual_norm);
    scales_.owned().push_back(t.scale);
  }
  count_ += n;
}

void BlockedCodes::truncate(size_t n) {
  if (n >= count_) return;
  const size_t blocks = (n + kBlockCodes - 1) / kBlockCodes;
  blocks_.owned().resize(blocks * geometry_.block_bytes);
  norms_.owned().resize(n);
  residual_norms_.owned().resize(n);
  scales_.owned().resize(n);
  // Slots past the end of the last block must read as zero again.
  const size_t old_count = count_;
  count_ = n;
  std::vector<uint8_t> zero(code_size_, 0);
  // Cutting 70 codes to 40 keeps two blocks and clears positions 40 to 63; cutting 50 to 40 stops
  // after 49, the last code held.
  for (size_t pos = n; pos < std::min(old_count, blocks * kBlockCodes); ++pos)
    write_fields(pos, zero.data());
}

void BlockedCodes::move(size_t from, size_t to) {
  std::vector<uint8_t> code(code_size_);
  // write_fields ignores the trailer, so the floats are copied separately below; size() does not
  // change.
  rebuild(from, code.data());
  write_fields(to, code.data());
  norms_.owned()[to] = norms_.owned()[from];
  residual_norms_.owned()[to] = residual_norms_.owned()[from];
  scales_.owned()[to] = scales_.owned()[from];
}

void BlockedCodes::rebuild(size_t pos, uint8_t* code) const {
  const BlockGeometry& g = geometry_;
  const uint8_t* base = block(pos / kBlockCodes) + block_slot(pos % kBlockCodes);
  if (g.planes == 1) {
    for (size_t r = 0; r < g.rows; ++r) code[r] = base[r * kRowBytes];
  } else {
    const uint8_t* low = base + g.plane_bytes;
    for (size_t r = 0; r < g.rows; ++r) {
      const unsigned high = base[r * kRowBytes], lo = low[r * kRowBytes];
      // Undoes the split: 0xB shifted left by 3, or 5, gives 0x5D again.
      code[2 * r] = static_cast<uint8_t>(((high & 0x0F) << g.low_bits) | (lo & 0x0F));
      code[2 * r + 1] = static_cast<uint8_t>(((high >> 4) << g.low_bits) | (lo >> 4));
    }
  }
  store_trailer(code + g.index_bytes, {norms()[pos], residual_norms()[pos], scales()[pos]});
}

void BlockedCodes::prefetch(size_t pos) const {
  const uint8_t* base = block(pos / kBlockCodes) + block_slot(pos % kBlockCodes);
  // The planes lie back to back, so one loop covers both.
  const size_t bytes = geometry_.planes * geometry_.plane_bytes;
  for (size_t offset = 0; offset < bytes; offset += 64)
    _mm_prefetch(reinterpret_cast<const char*>(base + offset), _MM_HINT_T0);
}

void BlockedCodes::adopt(size_t count, const uint8_t* blocks, size_t block_array_bytes,
                         const float* norms, const float* residual_norms, const float* scales,
                         bool borrow) {
  const size_t expected = (count + kBlockCodes - 1) / kBlockCodes * geometry_.block_bytes;
  // Checked before anything changes, so a mismatch leaves the store as it was. The float arrays
  // come without sizes: each must hold count entries.
  if (block_array_bytes != expected) throw std::invalid_argument("block array size mismatch");
  if (borrow) {
    blocks_.borrow(blocks, block_array_bytes);
    norms_.borrow(norms, count);
    residual_norms_.borrow(residual_norms, count);
    scales_.borrow(scales, count);
  } else {
    blocks_.assign(blocks, block_array_bytes);
    norms_.assign(norms, count);
    residual_norms_.assign(residual_norms, count);
    scales_.assign(scales, count);
  }
  count_ = count;
}

bool fields_fit(const uint8_t* code, const VantorelSpace& space) {
  const unsigned limit = static_cast<unsigned>(space.num_levels);
  // The shift drops the residual sign bit, leaving the level index; padding coordinates are
  // checked too.
  for (size_t j = 0; j < space.padded_dim_; ++j)
    if ((field_at(code, j, space.is_4bit) >> 1) >= limit) return false;
  return true;
}

}  // namespace vantorel
