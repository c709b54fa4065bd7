/*
 * Computes squared distance and inner product with one shared loop, which asks a small functor for
 * each product's two factors and accumulates them.
 */
#include "float_kernels.h"

#include <immintrin.h>

#include <utility>

#include "simd_sum.h"

namespace vantorel {

namespace {

// sum_i term(a_i, b_i) * term(a_i, b_i) or a_i * b_i: `Term` gives the two
// factors of each product, eight lanes or one value at a time.
template <class Term>
float sum_of_products(const float* a, const float* b, size_t n, const Term& term) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const auto [x0, y0] = term(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    const auto [x1, y1] = term(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    acc0 = _mm256_fmadd_ps(x0, y0, acc0);
    acc1 = _mm256_fmadd_ps(x1, y1, acc1);
  }
  // At most 15 values remain, so one step of eight is enough: n = 29 takes 16, then 8, and leaves
  // 5 to the scalar loop.
  if (i + 8 <= n) {
    const auto [x, y] = term(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc0 = _mm256_fmadd_ps(x, y, acc0);
    i += 8;
  }
  // Adding the accumulators lane by lane first fixes the rounding; the AVX-512 kernel folds its
  // halves the same way to match bit for bit.
  float s = horizontal_sum(_mm256_add_ps(acc0, acc1));
  for (; i < n; ++i) {
    const auto [x, y] = term(a[i], b[i]);
    s += x * y;
  }
  return s;
}

struct Difference {
  template <class V>
  auto operator()(V x, V y) const {
    V d;
    // A lone float marks the scalar tail; the intrinsic would not compile for it.
    if constexpr (sizeof(V) == sizeof(float)) {
      d = x - y;
    } else {
      d = _mm256_sub_ps(x, y);
    }
    return std::pair<V, V>{d, d};
  }
};

struct Factors {
  template <class V>
  auto operator()(V x, V y) const { return std::pair<V, V>{x, y}; }
};

}  // namespace

float l2_squared_f32_avx2(const float* a, const float* b, size_t n) {
  return sum_of_products(a, b, n, Difference{});
}

float dot_f32_avx2(const float* a, const float* b, size_t n) {
  return sum_of_products(a, b, n, Factors{});
}

}  // namespace vantorel
