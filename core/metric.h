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

// The inner product a squared-distance estimate stands for, in the
// estimator's own terms: it estimates d^2 = |q|^2 + |x|^2 - 2 <q, x> from
// the query's |q|^2 and the code's stored norm |x|, so
//   <q, x> = (|q|^2 + |x|^2 - d^2) / 2
// gives each code one consistent pair of values.
inline float inner_product_from_distance(float query_norm_sq, float norm, float distance) {
  return 0.5f * (query_norm_sq + norm * norm - distance);
}

// The first of n rows of `dim` floats that is all zeros (no direction to
// scale to unit norm), or n.
size_t first_zero_row(const float* x, size_t n, size_t dim);

// The rows a metric encodes or scores: under cosine the rows scaled to unit
// norm (written to `buffer`), else x itself.  Throws std::invalid_argument
// for a zero row under cosine.
const float* rows_for_metric(Metric metric, const float* x, size_t n, size_t dim,
                             std::vector<float>& buffer);

}  // namespace vantorel
