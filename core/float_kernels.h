#pragma once

#include <cstddef>

namespace vantorel {

// Kernels over two float32 vectors of n values, summed in sixteen interleaved
// float32 partial sums with fused multiply-adds (value i into sum i mod 16
// while 16 remain, then 8 more into sums 0..7, the rest one by one after
// the partial sums are added up): the float32 rounding a re-ranking by the
// original vectors accepts.  Every level adds in this order, so they agree
// to the bit; callers take them from kernel_table.h.

// Squared Euclidean distance.
float l2_squared_f32_avx2(const float* a, const float* b, size_t n);
float l2_squared_f32_avx512(const float* a, const float* b, size_t n);

// Inner product.
float dot_f32_avx2(const float* a, const float* b, size_t n);
float dot_f32_avx512(const float* a, const float* b, size_t n);

}  // namespace vantorel
