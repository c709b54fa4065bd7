#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorel {

class VantorelSpace;
class VantorelPreparedQuery;

// Estimated squared Euclidean distance between the query and the vector
// encoded in `code`: |q|^2 + |x|^2 - 2 |q| |x| cos, with cos estimated from the
// quantised levels plus a one-bit (QJL) estimate of the residual.  Never
// negative and never NaN (both become +0.0).
float asym_distance_4bit(const VantorelPreparedQuery& query, const uint8_t* code,
                         const VantorelSpace& space);
float asym_distance_8bit(const VantorelPreparedQuery& query, const uint8_t* code,
                         const VantorelSpace& space);

// The same distances for every pair of `num_queries` prepared queries and
// `num_codes` consecutive codes: out[q * out_stride + c] is the distance of
// query q to code c.  Each entry is bit-identical to the single-pair kernel
// at every level; groups of queries share the decoding of each code, and
// with several groups blocks of codes are decoded into memory (memory that
// may run out: std::bad_alloc) once for all of them.  The kernel table
// (kernel_table.h) holds the level in use (AsymBlockKernel, space.h).
void asym_distances_4bit_avx2(const VantorelPreparedQuery* queries, size_t num_queries,
                              const uint8_t* codes, size_t num_codes, float* out,
                              size_t out_stride, const VantorelSpace& space);
void asym_distances_8bit_avx2(const VantorelPreparedQuery* queries, size_t num_queries,
                              const uint8_t* codes, size_t num_codes, float* out,
                              size_t out_stride, const VantorelSpace& space);
void asym_distances_4bit_avx512(const VantorelPreparedQuery* queries, size_t num_queries,
                                const uint8_t* codes, size_t num_codes, float* out,
                                size_t out_stride, const VantorelSpace& space);
void asym_distances_8bit_avx512(const VantorelPreparedQuery* queries, size_t num_queries,
                                const uint8_t* codes, size_t num_codes, float* out,
                                size_t out_stride, const VantorelSpace& space);

}  // namespace vantorel
