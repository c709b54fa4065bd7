/*
 * Keeps a running sum per coordinate and a row count; taking the mean changes neither, so more
 * rows may be added afterwards.
 */
#include "row_mean.h"

namespace vantorel {

void RowMean::add(const float* x, size_t n) {
  const size_t dim = sum_.size();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < dim; ++j) sum_[j] += double{x[i * dim + j]};
  count_ += n;
}

std::vector<float> RowMean::mean() const {
  std::vector<float> out(sum_.size(), 0.0f);
  // Dividing here would give 0/0, a NaN.
  if (count_ == 0) return out;
  for (size_t j = 0; j < out.size(); ++j)
    out[j] = static_cast<float>(sum_[j] / static_cast<double>(count_));
  return out;
}

}  // namespace vantorel
