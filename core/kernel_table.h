#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

struct CoarseGeometry;
struct FirstPassQuery;
class VantorelPreparedQuery;
class VantorelSpace;

// The instruction-set levels kernels are built for: AVX2 with FMA, which
// every path needs, and AVX-512 (F, BW, DQ and VL) where the processor has
// it.  Every level computes the same values to the bit; a wider one only
// computes them faster.
enum class SimdLevel { avx2, avx512 };

// "avx2" or "avx512", as VANTOREL_SIMD names them.
const char* simd_level_name(SimdLevel level);

// The kernels of one level.  Intrinsics stay in the kernels' own translation
// units; this table holds only their addresses.
struct Kernels {
  SimdLevel level;
  // Squared Euclidean distance and inner product of two float32 vectors of
  // n values (float_kernels.h).
  float (*l2_squared_f32)(const float* a, const float* b, size_t n);
  float (*dot_f32)(const float* a, const float* b, size_t n);
  // The randomised Walsh-Hadamard rotation (hadamard.h).
  void (*hadamard_rotate)(float* v, const float* signs, size_t n);
  // The first pass's table sums of a few blocks for a few queries (first_pass.h).
  void (*first_pass_sums)(const FirstPassQuery* const* queries, size_t num_queries,
                          const uint8_t* blocks, size_t num_blocks,
                          const CoarseGeometry& geometry, uint32_t* sums);
  // The asymmetric block kernels of the two code layouts (asym_kernels.h).
  void (*asym_distances_4bit)(const VantorelPreparedQuery* queries, size_t num_queries,
                              const uint8_t* codes, size_t num_codes, float* out,
                              size_t out_stride, const VantorelSpace& space);
  void (*asym_distances_8bit)(const VantorelPreparedQuery* queries, size_t num_queries,
                              const uint8_t* codes, size_t num_codes, float* out,
                              size_t out_stride, const VantorelSpace& space);
};

// The kernels in use, chosen once from the processor and VANTOREL_SIMD on
// the first call: the widest level the processor has unless the variable
// names one.  Throws std::runtime_error with a one-line message when the
// processor lacks AVX2 or FMA, or lacks the level VANTOREL_SIMD names, or
// the variable (if set and not empty) names no level; the modules call it first on import, so
// that a refusal comes before any AVX2 instruction runs.
const Kernels& kernels();

// The kernels of one level, for tests and benchmarks that compare levels.
// The level must be one available_levels() lists.
const Kernels& kernels_at(SimdLevel level);

// The levels this processor runs, AVX2 first; none without AVX2 and FMA.
std::vector<SimdLevel> available_levels();

}  // namespace vantorel
