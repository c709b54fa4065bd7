#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorel {

class VantorelSpace;

// Estimated squared Euclidean distance between two encoded vectors, from
// their level indices, norms and scales only.  Never negative, never NaN.
float sym_distance_4bit(const uint8_t* code_a, const uint8_t* code_b,
                        const VantorelSpace& space);
float sym_distance_8bit(const uint8_t* code_a, const uint8_t* code_b,
                        const VantorelSpace& space);

// The same distances for every pair of `num_a` consecutive codes at codes_a
// and `num_b` at codes_b: out[a * out_stride + b].  Each entry is
// bit-identical to the single-pair kernel; the codes are decoded into memory
// a block at a time (memory that may run out: std::bad_alloc).
void sym_distances_4bit(const uint8_t* codes_a, size_t num_a, const uint8_t* codes_b,
                        size_t num_b, float* out, size_t out_stride, const VantorelSpace& space);
void sym_distances_8bit(const uint8_t* codes_a, size_t num_a, const uint8_t* codes_b,
                        size_t num_b, float* out, size_t out_stride, const VantorelSpace& space);

}  // namespace vantorel
