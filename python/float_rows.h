#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <string>
#include <vector>

#include "../core/metric.h"

namespace vantorel_py {

namespace py = pybind11;

// Rows of a caller's real floating-point array (float16, float32 or float64,
// any strides, aligned or not), read as float32.  A C-contiguous aligned
// float32 array is read in place; anything else is converted a run of rows
// at a time into a buffer this object owns.  Errors name the array `name`
// and give its row i as first_row + i: a caller that passes one chunk of a
// larger array (a file, a Dask array) has them count rows as its user does.
class FloatRows {
 public:
  // ndim 2 (rows x dim), or with allow_vector also ndim 1 (one row of dim).
  FloatRows(const py::array& array, size_t dim, std::string name, bool allow_vector,
            size_t first_row);

  size_t rows() const { return rows_; }
  bool is_vector() const { return vector_; }

  // Rows [begin, end) as dense float32; valid until the next call.  Needs no
  // GIL: the array is held by this object.
  const float* read(size_t begin, size_t end);

  // Throws ValueError naming the argument and the first of the given rows
  // (numbered in the whole array) that `metric` cannot score: one holding
  // NaN or an infinity (or a float64 value beyond the float32 range), then
  // one whose norm reaches kLargestNorm under "l2" or "ip", then under
  // cosine one that is all zeros (it has no direction).
  void check(const float* rows, size_t begin, size_t end, vantorel::Metric metric) const;

 private:
  void check_finite(const float* rows, size_t begin, size_t end) const;
  void check_norms(const float* rows, size_t begin, size_t end) const;
  void check_nonzero(const float* rows, size_t begin, size_t end) const;
  [[noreturn]] void reject_row(size_t i, const float* row) const;

  py::array array_;
  std::string name_;
  size_t dim_, first_row_, rows_ = 0;
  bool vector_ = false, in_place_ = false;
  char kind_;  // 'e', 'f' or 'd'
  py::ssize_t row_stride_ = 0, col_stride_ = 0;
  std::vector<float> buffer_;
};

// The norm a row or query must stay below under "l2" and "ip": 2**62.  Any
// two such vectors have |q - x|^2 <= (|q| + |x|)^2 < 2**126, a quarter of
// float32's range, so no squared norm, distance or inner product the engine
// forms from them overflows (at 2**64 a squared norm alone does).  Cosine
// scales rows to unit norm in float64 first and needs no limit.
inline constexpr float kLargestNorm = 0x1p62f;

// Rows a converting reader takes at a time: about 4 MiB of float32.
size_t conversion_rows(size_t dim);

}  // namespace vantorel_py
