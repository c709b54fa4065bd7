#pragma once

#include <cstddef>

namespace vantorel {

// Kernels over two float32 vectors of n values, summed in sixteen interleaved
// float32 partial sums with fused multiply-adds (value i into sum i mod 16
// while 16 remain, then 8 more into sums 0..7, the rest one by one after
// the partial sums are added up): the float32 rounding a re-ranking by the
// original vectors accepts.  Callers take them from kernel_table.h.  The
// AVX-512 level runs these too: the same order in 16-lane registers measured
// 0.97 to 1.13 times their speed, two chains of FMAs being what bounds both.

// Squared Euclidean distance.
float l2_squared_f32_avx2(const float* a, const float* b, size_t n);

// Inner product.
float dot_f32_avx2(const float* a, const float* b, size_t n);

}  // namespace vantorel
