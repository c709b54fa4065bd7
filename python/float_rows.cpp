#include "float_rows.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace vantorel_py {

namespace {

[[noreturn]] void reject(const char* name, const std::string& what) {
  throw py::value_error(std::string(name) + what);
}

template <class T>
T load(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

}  // namespace

size_t conversion_rows(size_t dim) { return std::max<size_t>(1, (size_t{4} << 20) / (4 * dim)); }

FloatRows::FloatRows(const py::array& array, size_t dim, const char* name, bool allow_vector)
    : array_(array), name_(name), dim_(dim) {
  const py::dtype dtype = array.dtype();
  kind_ = dtype.char_();
  if (dtype.kind() != 'f' || (kind_ != 'e' && kind_ != 'f' && kind_ != 'd') ||
      !(dtype.byteorder() == '=' || dtype.byteorder() == '<' || dtype.byteorder() == '|'))
    reject(name, ": expected float16, float32 or float64");
  const py::ssize_t ndim = array.ndim();
  if (ndim == 1 && allow_vector) {
    if (static_cast<size_t>(array.shape(0)) != dim) reject(name, ": wrong length");
    vector_ = true;
    rows_ = 1;
    col_stride_ = array.strides(0);
  } else if (ndim == 2) {
    if (static_cast<size_t>(array.shape(1)) != dim) reject(name, ": wrong dim");
    rows_ = static_cast<size_t>(array.shape(0));
    row_stride_ = array.strides(0);
    col_stride_ = array.strides(1);
  } else {
    reject(name, ": wrong ndim");
  }
  const bool dense = col_stride_ == 4 && (rows_ <= 1 || row_stride_ == static_cast<py::ssize_t>(4 * dim));
  const bool aligned = reinterpret_cast<uintptr_t>(array.data()) % alignof(float) == 0;
  in_place_ = kind_ == 'f' && dense && aligned;
}

const float* FloatRows::read(size_t begin, size_t end) {
  const char* base = static_cast<const char*>(array_.data());
  if (in_place_) return reinterpret_cast<const float*>(base) + begin * dim_;
  buffer_.resize((end - begin) * dim_);
  float* out = buffer_.data();
  for (size_t i = begin; i < end; ++i) {
    const char* row = base + static_cast<py::ssize_t>(i) * row_stride_;
    for (size_t j = 0; j < dim_; ++j) {
      const char* p = row + static_cast<py::ssize_t>(j) * col_stride_;
      switch (kind_) {
        case 'e': *out++ = _cvtsh_ss(load<uint16_t>(p)); break;
        case 'f': *out++ = load<float>(p); break;
        default: *out++ = static_cast<float>(load<double>(p)); break;
      }
    }
  }
  return buffer_.data();
}

void FloatRows::check_finite(const float* rows, size_t begin, size_t end) const {
  for (size_t i = begin; i < end; ++i) {
    const float* row = rows + (i - begin) * dim_;
    // The sum of x * 0 is NaN exactly when some x is NaN or infinite.
    float probe = 0.0f;
    for (size_t j = 0; j < dim_; ++j) probe += row[j] * 0.0f;
    if (probe != 0.0f) {
      throw py::value_error(std::string(name_) + ": row " + std::to_string(i) +
                            " holds NaN or infinity");
    }
  }
}

}  // namespace vantorel_py
