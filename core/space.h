#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel {

class VantorelSpace;
class VantorelPreparedQuery;
class EncodeScratch;
struct Kernels;

// Distance of a prepared query to one code.
using AsymKernel = float (*)(const VantorelPreparedQuery& query,
                             const uint8_t* code, const VantorelSpace& space);
// Distance between two codes.
using SymKernel = float (*)(const uint8_t* code_a, const uint8_t* code_b,
                            const VantorelSpace& space);
// Distances of several prepared queries to a run of consecutive codes,
// out[q * out_stride + c]; each entry bit-identical to AsymKernel's.  Unlike
// the single-pair kernels they allocate working memory, so they may throw
// std::bad_alloc (as may SymBlockKernel).
using AsymBlockKernel = void (*)(const VantorelPreparedQuery* queries, size_t num_queries,
                                 const uint8_t* codes, size_t num_codes, float* out,
                                 size_t out_stride, const VantorelSpace& space);
// Distances between two runs of consecutive codes, out[a * out_stride + b];
// each entry bit-identical to SymKernel's.
using SymBlockKernel = void (*)(const uint8_t* codes_a, size_t num_a, const uint8_t* codes_b,
                                size_t num_b, float* out, size_t out_stride,
                                const VantorelSpace& space);

// The immutable configuration of one quantizer.  Built once, then only read,
// so any number of threads may share it without locking.  Fields are public
// for the encoder, query preparation and kernels; the six whose names are
// taken by the accessors carry a trailing underscore.
class VantorelSpace {
 public:
  // A padded dim writes a warning line to file descriptor 2, unless the
  // caller reports the padding its own way (announce_padding = false).
  VantorelSpace(size_t dim, int bits_per_coord, uint64_t rot_seed,
                uint64_t qjl_seed, int num_threads, bool announce_padding = true);

  // The cached pointers below point into this object's own vectors.
  VantorelSpace(const VantorelSpace&) = delete;
  VantorelSpace& operator=(const VantorelSpace&) = delete;

  size_t dim() const { return dim_; }
  size_t padded_dim() const { return padded_dim_; }
  bool padded() const { return padded_; }
  int num_threads() const { return num_threads_; }
  size_t code_size_bytes() const { return code_size_bytes_; }
  int bits_per_coord() const { return bits_per_coord_; }

  // Writes the code of the dim floats at x into code_size_bytes bytes at
  // code.  The code bytes are written only after all computation.
  void encode(const float* x, uint8_t* code) const;
  // Same, with caller-owned scratch so that batch workers allocate once.
  void encode(const float* x, uint8_t* code, EncodeScratch& scratch) const;

  VantorelPreparedQuery prepare_query(const float* query) const;

  std::vector<float> boundaries;
  std::vector<float> levels;
  const float* boundaries_ptr = nullptr;
  uint16_t num_boundaries = 0;
  const float* levels_ptr = nullptr;
  std::vector<float> rot_signs;
  std::vector<float> qjl_signs;
  uint64_t rot_seed;
  uint64_t qjl_seed;
  size_t dim_;
  size_t padded_dim_;
  bool padded_;
  int32_t bits_per_coord_;
  bool is_4bit;
  size_t index_bytes;
  size_t code_size_bytes_;
  int32_t num_levels;
  float qjl_scale;
  int32_t num_threads_;
  AsymKernel asym_kernel;
  SymKernel sym_kernel;

  // The batched forms of the two kernels, chosen with them, for the scans
  // (the asymmetric one from the level in use, `simd`).
  AsymBlockKernel asym_block_kernel;
  SymBlockKernel sym_block_kernel;
  // The kernels of the instruction-set level in use, chosen once, when the
  // space is built (kernel_table.h).
  const Kernels* simd;

  // The levels padded with 0.0f to every index a field of the code layout
  // can hold (8 in the 4-bit layout, 128 in the 8-bit one).  Kernels look
  // levels up here, so a code not made by our encoder whose index reaches
  // num_levels reads 0.0 instead of memory outside the codebook.
  std::vector<float> level_table;
  // The boundaries regrouped for the encoder's binary search (level_search.h).
  std::vector<float> search_table;
};

// Sign vector of n entries (+1.0f / -1.0f) from the SplitMix64 stream of seed.
std::vector<float> generate_signs(uint64_t seed, size_t n);

// Smallest power of two that is >= max(dim, 4).  Throws std::length_error
// when no 64-bit power of two reaches dim.
size_t padded_dim_for(size_t dim);

}  // namespace vantorel
