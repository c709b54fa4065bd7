#pragma once

#include <cstddef>

namespace vantorel {

// In place: v <- (1/sqrt(n)) * H * diag(signs) * v, with H the unnormalised
// Sylvester-ordered Walsh-Hadamard matrix.  n is a power of two >= 4.  The
// butterfly stages run in increasing half-width and every pair becomes
// (a + b, a - b), so the result is bit-identical to the plain definition,
// and the same at every level (callers take it from kernel_table.h).
void hadamard_rotate_avx2(float* v, const float* signs, size_t n);
void hadamard_rotate_avx512(float* v, const float* signs, size_t n);

}  // namespace vantorel
