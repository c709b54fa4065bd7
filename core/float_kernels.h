#pragma once

#include <cstddef>

namespace vantorel {

// Kernels over two float32 vectors of n values, summed in eight interleaved
// float32 partial sums with fused multiply-adds: the float32 rounding a
// re-ranking by the original vectors accepts.

// Squared Euclidean distance.
float l2_squared_f32_avx2(const float* a, const float* b, size_t n);

// Inner product.
float dot_f32_avx2(const float* a, const float* b, size_t n);

}  // namespace vantorel
