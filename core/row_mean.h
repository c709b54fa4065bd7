#pragma once

#include <cstddef>
#include <vector>

namespace vantorel {

// The mean of rows added in any number of runs, summed in double (so that
// the order and count of the runs move it by no more than float rounding)
// and rounded to float once: the center a centered index takes from its
// first add.
class RowMean {
 public:
  explicit RowMean(size_t dim) : sum_(dim, 0.0) {}
  void add(const float* x, size_t n);
  size_t count() const { return count_; }
  // The mean of the rows added so far (zeros when none were).
  std::vector<float> mean() const;

 private:
  std::vector<double> sum_;
  size_t count_ = 0;
};

}  // namespace vantorel
