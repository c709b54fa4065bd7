/*
 * One double-precision sum of squares serves the row norms, the zero-row test and the cosine
 * scaling, so the test and the scaling reject the same rows.
 */
#include "metric.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vantorel {

namespace {

// |x|^2 in double: squares of float32 values neither overflow nor vanish
// there, so only a row of zeros has none.
double norm_sq(const float* x, size_t dim) {
  double s = 0.0;
  for (size_t j = 0; j < dim; ++j) s += double{x[j]} * x[j];
  return s;
}

}  // namespace

float row_norm_sq(const float* x, size_t dim) { return static_cast<float>(norm_sq(x, dim)); }

size_t first_zero_row(const float* x, size_t n, size_t dim) {
  for (size_t i = 0; i < n; ++i)
    if (norm_sq(x + i * dim, dim) == 0.0) return i;
  return n;
}

const float* rows_for_metric(Metric metric, const float* x, size_t n, size_t dim,
                             std::vector<float>& buffer) {
  // Here the result is the caller's own array and buffer stays untouched; under cosine it points
  // into buffer, valid only until that is resized or destroyed.
  if (metric != Metric::cosine) return x;
  buffer.resize(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const double s = norm_sq(x + i * dim, dim);
    if (s == 0.0)
      throw std::invalid_argument("row " + std::to_string(i) +
                                  " is a zero vector, which has no cosine with any other");
    // Row (3, 4) has s = 25 and scale 0.2, giving (0.6, 0.8).
    const double scale = 1.0 / std::sqrt(s);
    for (size_t j = 0; j < dim; ++j)
      buffer[i * dim + j] = static_cast<float>(x[i * dim + j] * scale);
  }
  return buffer.data();
}

}  // namespace vantorel
