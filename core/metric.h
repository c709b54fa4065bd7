#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel {

// What a search ranks by.  l2: the estimated squared distance, smallest
// first.  inner_product: the estimated inner product, largest first.
// cosine: the inner product of vectors and queries scaled to unit norm
// before they are encoded or scored.  The numbers are those of files.
enum class Metric : uint32_t { l2 = 0, inner_product = 1, cosine = 2 };

inline bool ranks_by_similarity(Metric metric) { return metric != Metric::l2; }

// The inner product a squared-distance estimate d^2 of |q - x|^2 stands
// for:
//   <q, x> = (|q|^2 + |x|^2 - d^2) / 2.
// For a plain code the estimator's own terms give |q|^2 (the prepared
// query's) and |x|^2 (the code's stored norm, squared), so each code gets
// one consistent pair of values.  A code of x - c scored for q - c
// estimates the same |q - x|^2; its |q|^2 and |x|^2 are then those of q and
// x themselves (row_norm_sq), which the code lacks.
inline float inner_product_from_distance(float query_norm_sq, float row_norm_sq, float distance) {
  return 0.5f * (query_norm_sq + row_norm_sq - distance);
}

// |x|^2 of one row, summed in double and rounded to float: the squared
// norm kept beside a code of a centered row, and taken of the query it is
// compared with.
float row_norm_sq(const float* x, size_t dim);

// The first of n rows of `dim` floats that is all zeros (no direction to
// scale to unit norm), or n.
size_t first_zero_row(const float* x, size_t n, size_t dim);

// The rows a metric encodes or scores: under cosine the rows scaled to unit
// norm (written to `buffer`), else x itself.  Throws std::invalid_argument
// for a zero row under cosine.
const float* rows_for_metric(Metric metric, const float* x, size_t n, size_t dim,
                             std::vector<float>& buffer);

}  // namespace vantorel
