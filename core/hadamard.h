#pragma once

#include <cstddef>

namespace vantorel {

// In place: v <- (1/sqrt(n)) * H * diag(signs) * v, with H the unnormalised
// Sylvester-ordered Walsh-Hadamard matrix.  n is a power of two >= 4.  The
// butterfly stages run in increasing half-width and every pair becomes
// (a + b, a - b), so the result is bit-identical to the plain definition.
void hadamard_rotate(float* v, const float* signs, size_t n);

}  // namespace vantorel
