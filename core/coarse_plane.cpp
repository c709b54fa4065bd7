/*
 * Keeps the one-bit-per-coordinate plane of a set of codes, packed in interleaved blocks of 32,
 * beside a bfloat16 norm per code. A new code goes through top_bits into a scratch row of bytes,
 * which copy_rows scatters into the code's slot. Entries taken from another plane skip the
 * extraction and go from slot to slot. Edits share count_, which addresses the next free slot and
 * so changes only after the entries are written. The last block is stored whole, with its unused
 * slots zero.
 */
#include "coarse_plane.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "code_fields.h"
#include "code_format.h"

namespace vantorel {

// Members initialise in declaration order, so rows can use coords. With dim 100 padded to 128,
// coords is 104, rows 13 and block_bytes 416; with both 4, the min keeps coords at 4 and rows is
// still 1.
CoarseGeometry::CoarseGeometry(const VantorelSpace& space)
    : coords(std::min((space.dim_ + 7) / 8 * 8, space.padded_dim_)),
      rows((coords + 7) / 8),
      block_bytes(rows * kRowBytes) {}

uint16_t to_bfloat16(float value) {
  uint32_t word;
  std::memcpy(&word, &value, sizeof word);
  // The addend carries into the upper half when the lower half exceeds 0x8000, or equals it and
  // the upper half is odd. So 0x3F808000 stays 0x3F80, while 0x3F818000 becomes 0x3F82.
  const uint32_t rounded = word + 0x7FFFu + ((word >> 16) & 1u);
  // A value within half a step of the largest float would round to
  // infinity: keep it finite by truncating instead.
  if ((rounded & 0x7F800000u) == 0x7F800000u && (word & 0x7F800000u) != 0x7F800000u)
    return static_cast<uint16_t>(word >> 16);
  return static_cast<uint16_t>(rounded >> 16);
}

CoarsePlane::CoarsePlane(const VantorelSpace& space) : space_(space), geometry_(space) {}

void CoarsePlane::top_bits(const uint8_t* code, uint8_t* out) const {
  const size_t coords = geometry_.coords;
  const unsigned top = static_cast<unsigned>(space_.bits_per_coord_ - 1);
  // The tail loop ORs single bits in, so its bytes must start at zero.
  std::fill(out, out + geometry_.rows, uint8_t{0});
  size_t j = 0;
  // 32 coordinates at a time: the top bit of each field moved to bit 7 of
  // its own byte, then one movemask.  A 16-bit shift by at most 7 brings no
  // bit of the neighbouring byte to bit 7.
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(7 - top));
  if (space_.is_4bit) {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    for (; j + 32 <= coords; j += 32) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(code + j / 2));
      const __m128i even = _mm_and_si128(bytes, nibble);
      const __m128i odd = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
      // Interleaving restores coordinate order: the low lane gets j .. j+15, the high lane j+16 ..
      // j+31, so mask bit i belongs to coordinate j+i.
      const __m256i fields = _mm256_setr_m128i(_mm_unpacklo_epi8(even, odd),
                                               _mm_unpackhi_epi8(even, odd));
      const uint32_t mask = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_sll_epi16(fields, shift)));
      std::memcpy(out + j / 8, &mask, 4);
    }
  } else {
    for (; j + 32 <= coords; j += 32) {
      const __m256i fields = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(code + j));
      const uint32_t mask = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_sll_epi16(fields, shift)));
      std::memcpy(out + j / 8, &mask, 4);
    }
  }
  // Takes what is left below 32: with 104 coords, coordinates 96 to 103, which fill out[12].
  for (; j < coords; ++j) {
    const unsigned bit = (field_at(code, j, space_.is_4bit) >> top) & 1u;
    out[j / 8] = static_cast<uint8_t>(out[j / 8] | (bit << (j % 8)));
  }
}

void CoarsePlane::reserve(size_t extra) {
  const size_t blocks = (count_ + extra + kBlockCodes - 1) / kBlockCodes;
  blocks_.owned().reserve(blocks * geometry_.block_bytes);
  norms_.owned().reserve(count_ + extra);
}

// Position 50 is code 18 of block 1, so its bytes start at block_bytes + 5.
uint8_t* CoarsePlane::slot(size_t pos) {
  return blocks_.owned().data() + (pos / kBlockCodes) * geometry_.block_bytes +
         block_slot(pos % kBlockCodes);
}

namespace {

// Copies a position's `rows` bytes, read `from_step` and written `to_step`
// bytes apart: between a plane's slots (kRowBytes) and a code's top bits (1).
void copy_rows(const uint8_t* from, size_t from_step, uint8_t* to, size_t to_step, size_t rows) {
  for (size_t r = 0; r < rows; ++r) to[r * to_step] = from[r * from_step];
}

}  // namespace

void CoarsePlane::grow_to_hold(size_t n) {
  norms_.owned().reserve(count_ + n);
  auto& blocks = blocks_.owned();
  // Counts whole blocks over the total, so free slots of the last block are used first: 30 entries
  // plus 5 need 2 blocks.
  const size_t needed = (count_ + n + kBlockCodes - 1) / kBlockCodes * geometry_.block_bytes;
  if (blocks.size() < needed) blocks.resize(needed, 0);
}

void CoarsePlane::append(const uint8_t* codes, size_t n) {
  // Allocated before the plane is touched, so a failure here changes nothing.
  std::vector<uint8_t> bits(geometry_.rows);
  grow_to_hold(n);
  const size_t code_size = space_.code_size_bytes_;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* code = codes + i * code_size;
    top_bits(code, bits.data());
    copy_rows(bits.data(), 1, slot(count_ + i), kRowBytes, geometry_.rows);
    norms_.owned().push_back(to_bfloat16(load_trailer(code + space_.index_bytes).norm));
  }
  count_ += n;
}

// Cutting 100 entries to 40 keeps 2 blocks and clears positions 40 to 63; the rest went with the
// resize. The loop needs the old count_, hence its late update.
void CoarsePlane::truncate(size_t n) {
  if (n >= count_) return;
  const size_t blocks = (n + kBlockCodes - 1) / kBlockCodes;
  blocks_.owned().resize(blocks * geometry_.block_bytes);
  norms_.owned().resize(n);
  // Slots past the end of the last block must read as zero again.
  for (size_t pos = n; pos < std::min(count_, blocks * kBlockCodes); ++pos) {
    uint8_t* base = slot(pos);
    for (size_t r = 0; r < geometry_.rows; ++r) base[r * kRowBytes] = 0;
  }
  count_ = n;
}

// The entry count stays the same; CodeStore::remove_at truncates the duplicate last entry
// afterwards.
void CoarsePlane::move(size_t from, size_t to) {
  uint8_t* target = slot(to);
  copy_rows(slot(from), kRowBytes, target, kRowBytes, geometry_.rows);
  norms_.owned()[to] = norms_.owned()[from];
}

void CoarsePlane::append_entries(const CoarsePlane& source, const size_t* positions, size_t n) {
  grow_to_hold(n);
  for (size_t i = 0; i < n; ++i) {
    copy_rows(source.slot(positions[i]), kRowBytes, slot(count_ + i), kRowBytes, geometry_.rows);
    // Already bfloat16, so the norm is copied without a second rounding.
    norms_.owned().push_back(source.norms()[positions[i]]);
  }
  count_ += n;
}

void CoarsePlane::adopt(size_t count, const uint8_t* blocks, size_t block_array_bytes,
                        const uint16_t* norms, Adoption how) {
  // Checked before any member changes, so a mismatch leaves the plane intact. The length of norms
  // is not passed in: the caller must supply count of them.
  const size_t expected = (count + kBlockCodes - 1) / kBlockCodes * geometry_.block_bytes;
  if (block_array_bytes != expected) throw std::invalid_argument("coarse plane size mismatch");
  blocks_.adopt(blocks, block_array_bytes, how);
  norms_.adopt(norms, count, how);
  count_ = count;
}

void CoarsePlane::build(const uint8_t* codes, size_t n) {
  blocks_.adopt(nullptr, 0, Adoption::copy);
  norms_.adopt(nullptr, 0, Adoption::copy);
  // Must precede reserve and append, which both work from count_.
  count_ = 0;
  reserve(n);
  append(codes, n);
}

bool fields_fit(const uint8_t* code, const VantorelSpace& space) {
  const unsigned limit = static_cast<unsigned>(space.num_levels);
  // Covers the padded coordinates too, beyond those the plane scans. The shift drops the residual
  // sign bit: field 9 is level 4, rejected when num_levels is 4.
  for (size_t j = 0; j < space.padded_dim_; ++j)
    if ((field_at(code, j, space.is_4bit) >> 1) >= limit) return false;
  return true;
}

}  // namespace vantorel
