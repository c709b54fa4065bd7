/*
 * Turns a dimension, a bit width and two seeds into the full read-only state that encoding, query
 * preparation and the distance kernels share. The constructor first fixes the padded dimension,
 * from which the code size, the scale and the sign vectors follow. It then picks kernels for the
 * 4-bit or 8-bit layout and derives the lookup tables from one codebook.
 */
#include "space.h"

#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "asym_kernels.h"
#include "kernel_table.h"
#include "codebook.h"
#include "level_search.h"
#include "splitmix.h"
#include "sym_kernels.h"

namespace vantorel {

namespace {

// The largest power of two a 64-bit size_t holds; for a larger dim the doubling in padded_dim_for
// would wrap to 0 and never end.
constexpr size_t kMaxPaddableDim = size_t{1} << 63;
constexpr float kSqrtHalfPi = 1.2533141f;  // bit pattern 0x3FA06C99

// Written straight to file descriptor 2 so it reaches the terminal whatever
// Python has done to sys.stderr.
void warn_padding(size_t dim, size_t padded_dim) {
  const std::string line = "[VantorelSpace] warning: input dim " + std::to_string(dim) +
                           " is not a power of 2 (or < 4); padding to " +
                           std::to_string(padded_dim) +
                           " with zeros for internal computation.\n";
  size_t written = 0;
  // write may accept only part of the line, so the rest is sent again from where it stopped.
  while (written < line.size()) {
    const ssize_t n = ::write(2, line.data() + written, line.size() - written);
    if (n <= 0) return;  // a closed stderr must not stop construction
    written += static_cast<size_t>(n);
  }
}

std::vector<float> padded_level_table(const std::vector<float>& levels, bool is_4bit) {
  std::vector<float> table(is_4bit ? 8 : 128, 0.0f);
  for (size_t i = 0; i < levels.size() && i < table.size(); ++i) table[i] = levels[i];
  return table;
}

}  // namespace

size_t padded_dim_for(size_t dim) {
  if (dim > kMaxPaddableDim) {
    throw std::length_error("dim " + std::to_string(dim) +
                            " is too large: no power of two up to 2**63 holds it");
  }
  // Dims 0 to 3 become 4, 5 becomes 8, and 8 stays 8.
  const size_t m = dim < 4 ? 4 : dim;
  size_t p = 1;
  while (p < m) p *= 2;
  return p;
}

std::vector<float> generate_signs(uint64_t seed, size_t n) {
  std::vector<float> signs(n);
  SplitMix64 stream(seed);
  // One draw per entry, of which only the lowest bit counts, so a shorter vector is a prefix of a
  // longer one from the same seed.
  for (size_t i = 0; i < n; ++i) signs[i] = (stream.next() & 1) ? 1.0f : -1.0f;
  return signs;
}

VantorelSpace::VantorelSpace(size_t dim, int bits_per_coord, uint64_t rot_seed,
                             uint64_t qjl_seed, int num_threads, bool announce_padding)
    : rot_seed(rot_seed), qjl_seed(qjl_seed), dim_(dim) {
  padded_dim_ = padded_dim_for(dim);
  bits_per_coord_ = bits_per_coord;
  padded_ = padded_dim_ != dim_;
  is_4bit = bits_per_coord_ <= 4;
  index_bytes = is_4bit ? padded_dim_ / 2 : padded_dim_;
  // The packed fields come first, then a 12-byte trailer: dim 100 at 4 bits pads to 128, giving 64
  // + 12 = 76 bytes.
  code_size_bytes_ = index_bytes + 12;
  // The level index takes all but one bit of a field, so 4 bits give 8 levels; bits_per_coord must
  // be at least 1 for this shift.
  num_levels = static_cast<int32_t>(1u << static_cast<unsigned>(bits_per_coord_ - 1));
  qjl_scale = kSqrtHalfPi / std::sqrt(static_cast<float>(padded_dim_));
  num_threads_ = num_threads < 1 ? omp_get_max_threads() : num_threads;

  if (padded_ && announce_padding) warn_padding(dim_, padded_dim_);

  asym_kernel = is_4bit ? asym_distance_4bit : asym_distance_8bit;
  sym_kernel = is_4bit ? sym_distance_4bit : sym_distance_8bit;
  simd = &kernels();
  asym_block_kernel = is_4bit ? simd->asym_distances_4bit : simd->asym_distances_8bit;
  sym_block_kernel = is_4bit ? sym_distances_4bit : sym_distances_8bit;

  auto codebook = build_codebook(bits_per_coord_ - 1);
  boundaries = std::move(codebook.first);
  levels = std::move(codebook.second);
  // Taken only after the move, since these pointers follow the member's storage: resizing
  // boundaries or levels later would leave them dangling.
  boundaries_ptr = boundaries.data();
  num_boundaries = static_cast<uint16_t>(boundaries.size());
  levels_ptr = levels.data();
  level_table = padded_level_table(levels, is_4bit);
  search_table = build_search_table(boundaries);

  rot_signs = generate_signs(rot_seed, padded_dim_);
  qjl_signs = generate_signs(qjl_seed, padded_dim_);
}

}  // namespace vantorel
