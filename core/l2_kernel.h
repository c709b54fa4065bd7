#pragma once

#include <cstddef>

namespace vantorel {

// Squared Euclidean distance of two float32 vectors of n values, summed in
// eight interleaved float32 partial sums with fused multiply-adds: the
// float32 rounding a re-ranking by the original vectors accepts.
float l2_squared_f32_avx2(const float* a, const float* b, size_t n);

}  // namespace vantorel
