#include "float_rows.h"

#include <immintrin.h>

#include <cmath>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "checks.h"

namespace vantorel_py {

namespace {

[[noreturn]] void reject(const std::string& name, const std::string& what) {
  throw py::value_error(name + what);
}

// Copies the bytes because p may not be aligned for T, where a direct dereference would be
// undefined.
template <class T>
T load(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Three significant digits: "1.23e+19".
std::string short_text(double x) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, x, std::chars_format::general, 3);
  return std::string(text, written.ptr);
}

// What a row of too large a norm is told, after its name.
std::string norm_refusal(const float* row, size_t dim) {
  double s = 0.0;  // float64 holds the square of every float32 norm
  for (size_t j = 0; j < dim; ++j) s += double{row[j]} * row[j];
  return "'s norm overflows float32 in distances (" + short_text(std::sqrt(s)) +
         "; norms must stay below 2**" + std::to_string(std::ilogb(kLargestNorm)) + ", " +
         short_text(kLargestNorm) + ", under metric 'l2' or 'ip')";
}

}  // namespace

// For dim 384 this is 4194304 / 1536 = 2730 rows. The minimum of 1 keeps a caller moving forward
// when a single row exceeds the budget; dim must not be 0.
size_t conversion_rows(size_t dim) { return std::max<size_t>(1, (size_t{4} << 20) / (4 * dim)); }

FloatRows::FloatRows(const py::array& array, size_t dim, std::string name, bool allow_vector,
                     size_t first_row)
    : array_(array), name_(std::move(name)), dim_(dim), first_row_(first_row) {
  const py::dtype dtype = array.dtype();
  kind_ = dtype.char_();
  if (dtype.kind() != 'f' || (kind_ != 'e' && kind_ != 'f' && kind_ != 'd') ||
      !(dtype.byteorder() == '=' || dtype.byteorder() == '<' || dtype.byteorder() == '|'))
    reject(name_, ": expected float16, float32 or float64");
  const std::string d = std::to_string(dim);
  const std::string expected = allow_vector ? "(m, " + d + ") or (" + d + ",)" : "(n, " + d + ")";
  const std::string wrong_shape = ": expected shape " + expected + ", got " + shape_text(array.shape(), static_cast<size_t>(array.ndim()));
  const py::ssize_t ndim = array.ndim();
  if (ndim == 1 && allow_vector) {
    if (static_cast<size_t>(array.shape(0)) != dim) reject(name_, wrong_shape);
    vector_ = true;
    rows_ = 1;
    col_stride_ = array.strides(0);
  } else if (ndim == 2) {
    if (static_cast<size_t>(array.shape(1)) != dim) reject(name_, wrong_shape);
    rows_ = static_cast<size_t>(array.shape(0));
    row_stride_ = array.strides(0);
    col_stride_ = array.strides(1);
  } else {
    reject(name_, wrong_shape);
  }
  const bool dense = col_stride_ == 4 && (rows_ <= 1 || row_stride_ == static_cast<py::ssize_t>(4 * dim));
  const bool aligned = reinterpret_cast<uintptr_t>(array.data()) % alignof(float) == 0;
  in_place_ = kind_ == 'f' && dense && aligned;
}

namespace {

// One row of n values at p, each `stride` bytes apart, into float32.  Rows
// whose values are adjacent (the common case: C-contiguous float16 or
// float64) convert eight at a time.
template <class T>
void convert_row(const char* p, py::ssize_t stride, size_t n, float* out) {
  size_t j = 0;
  if (stride == static_cast<py::ssize_t>(sizeof(T))) {
    // The bound keeps each load of eight within the row. With n = 10 one pass converts values 0 to
    // 7, and the loop below finishes 8 and 9.
    for (; j + 8 <= n; j += 8, p += 8 * sizeof(T)) {
      if constexpr (std::is_same_v<T, uint16_t>) {
        _mm256_storeu_ps(out + j, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
      } else if constexpr (std::is_same_v<T, double>) {
        // A 256-bit register holds four doubles, so two halves are narrowed and joined, with
        // values 0 to 3 in the low lanes.
        const __m128 lo = _mm256_cvtpd_ps(_mm256_loadu_pd(reinterpret_cast<const double*>(p)));
        const __m128 hi = _mm256_cvtpd_ps(_mm256_loadu_pd(reinterpret_cast<const double*>(p) + 4));
        _mm256_storeu_ps(out + j, _mm256_set_m128(hi, lo));
      } else {
        std::memcpy(out + j, p, 8 * sizeof(float));
      }
    }
  }
  // Handles the tail of an adjacent row, or the whole row when the values are spread out. The
  // stride is signed, so reversed arrays work too.
  for (; j < n; ++j, p += stride) {
    if constexpr (std::is_same_v<T, uint16_t>) {
      out[j] = _cvtsh_ss(load<uint16_t>(p));
    } else {
      out[j] = static_cast<float>(load<T>(p));
    }
  }
}

}  // namespace

const float* FloatRows::read(size_t begin, size_t end) {
  const char* base = static_cast<const char*>(array_.data());
  if (in_place_) return reinterpret_cast<const float*>(base) + begin * dim_;
  // May move the buffer, which ends the life of pointers from earlier calls.
  buffer_.resize((end - begin) * dim_);
  for (size_t i = begin; i < end; ++i) {
    // The index is made signed before multiplying, because a row stride can be negative: with -32,
    // row 2 begins 64 bytes before base.
    const char* row = base + static_cast<py::ssize_t>(i) * row_stride_;
    float* out = buffer_.data() + (i - begin) * dim_;
    switch (kind_) {
      case 'e': convert_row<uint16_t>(row, col_stride_, dim_, out); break;
      case 'f': convert_row<float>(row, col_stride_, dim_, out); break;
      // Only 'd' can arrive here, as the constructor admits no other kind.
      default: convert_row<double>(row, col_stride_, dim_, out); break;
    }
  }
  return buffer_.data();
}

void FloatRows::check(const float* rows, size_t begin, size_t end, vantorel::Metric metric) const {
  check_finite(rows, begin, end);
  if (metric == vantorel::Metric::cosine) {
    check_nonzero(rows, begin, end);
  } else {
    check_norms(rows, begin, end);
  }
}

void FloatRows::check_finite(const float* rows, size_t begin, size_t end) const {
  for (size_t i = begin; i < end; ++i) {
    // rows points at row begin, not at row 0 of the array, hence the subtraction.
    const float* row = rows + (i - begin) * dim_;
    // NaN and the infinities are the floats whose exponent bits are all set.
    // Tested on the bits, the lanes are independent and the loop vectorizes,
    // where the float sum it replaces (x * 0 summed is NaN exactly then) is
    // one chain of dependent additions, which cost 0.7 us a 384-float row, 3 %
    // of a query's search.
    uint32_t non_finite = 0;
    for (size_t j = 0; j < dim_; ++j) {
      uint32_t bits;
      std::memcpy(&bits, row + j, sizeof bits);
      // 1.0f has the bits 0x3F800000, which fail the comparison, while infinity is 0x7F800000 and
      // passes. Results are gathered with OR rather than leaving early, which keeps the loop free
      // of branches out.
      non_finite |= (bits & 0x7F800000u) == 0x7F800000u ? 1u : 0u;
    }
    if (non_finite != 0) reject_row(i, row);
  }
}

void FloatRows::check_norms(const float* rows, size_t begin, size_t end) const {
  constexpr float limit = kLargestNorm * kLargestNorm;
  for (size_t i = begin; i < end; ++i) {
    const float* row = rows + (i - begin) * dim_;
    // Eight partial sums: they vectorize, and a square beyond float32 sums
    // to infinity, which the limit refuses too.
    __m256 lanes = _mm256_setzero_ps();
    size_t j = 0;
    for (; j + 8 <= dim_; j += 8) {
      const __m256 x = _mm256_loadu_ps(row + j);
      lanes = _mm256_fmadd_ps(x, x, lanes);
    }
    alignas(32) float partial[8];
    _mm256_store_ps(partial, lanes);
    float s = 0.0f;
    for (float p : partial) s += p;
    for (; j < dim_; ++j) s += row[j] * row[j];
    if (s >= limit) reject(name_, ": row " + std::to_string(first_row_ + i) + norm_refusal(row, dim_));
  }
}

void FloatRows::check_nonzero(const float* rows, size_t begin, size_t end) const {
  // A result of end - begin or more means no zero row was found. It counts from begin, so with
  // first_row_ 1000, begin 200 and result 5 the message names row 1205.
  const size_t zero = vantorel::first_zero_row(rows, end - begin, dim_);
  if (zero < end - begin)
    reject(name_, ": row " + std::to_string(first_row_ + begin + zero) +
                      " is a zero vector, which has no cosine with any other (metric 'cosine')");
}

void FloatRows::reject_row(size_t i, const float* row) const {
  const std::string where = name_ + ": row " + std::to_string(first_row_ + i);
  // Finds the first non-finite value. The search stops at the last column without testing it,
  // since the caller has already found one in this row, so it must be there if nowhere earlier.
  size_t j = 0;
  while (j + 1 < dim_ && std::isfinite(row[j])) ++j;
  // A finite float64 beyond the float32 range became an infinity when read.
  if (kind_ == 'd') {
    // Goes back to the source array, because the converted row holds only the infinity and not the
    // number that caused it, such as 1e300.
    const char* value = static_cast<const char*>(array_.data()) +
                        static_cast<py::ssize_t>(i) * row_stride_ +
                        static_cast<py::ssize_t>(j) * col_stride_;
    const double x = load<double>(value);
    if (std::isfinite(x)) {
      // The shortest exact form of a double takes at most 24 characters, so 32 are enough and the
      // conversion cannot run out of room.
      char text[32];
      const auto written = std::to_chars(text, text + sizeof text, x);  // shortest exact form
      reject(where, " holds " + std::string(text, written.ptr) + ", which overflows float32");
    }
  }
  reject(where, " holds NaN or infinity");
}

}  // namespace vantorel_py
