/*
 * Turns Python buffers into checked pointers that native code can use without testing them again.
 * Each checker requests a view, tests element type or size, then shape or byte count, then memory
 * layout, and throws a Python exception at the first test that fails. On success the view moves
 * into the returned CheckedBuffer beside the data pointer taken from it, so the memory stays held
 * as long as the result lives.
 */
#include "checks.h"

#include "../core/kernel_table.h"

#include <stdexcept>
#include <string>

namespace vantorel_py {

namespace {

// The suffix brings its own punctuation, since some messages follow the name with a colon and
// others read on as a sentence.
[[noreturn]] void reject(const char* name, const char* suffix) {
  throw py::value_error(std::string(name) + suffix);
}

// A view without dimensions counts as one element, and any extent of 0 makes the total 0.
size_t element_count(const py::buffer_info& view) {
  size_t total = 1;
  for (py::ssize_t extent : view.shape) total *= static_cast<size_t>(extent);
  return total;
}

// The core reads and writes codes as consecutive bytes, so a one-byte buffer
// must be C-contiguous in memory (extents of 1 may carry any stride).  A
// strided or reversed view would otherwise be read as if it were dense.
bool bytes_are_dense(const py::buffer_info& view) {
  // With no elements nothing is read, so the strides do not matter.
  if (element_count(view) == 0) return true;
  py::ssize_t expected = 1;
  // Walks from the last axis, whose stride must be 1, outwards: shape (3, 16) needs strides (16,
  // 1).
  for (size_t d = view.shape.size(); d-- > 0;) {
    if (view.shape[d] != 1 && view.strides[d] != expected) return false;
    expected *= view.shape[d];
  }
  return true;
}

}  // namespace

std::string shape_text(const py::ssize_t* shape, size_t ndim) {
  std::string text = "(";
  for (size_t d = 0; d < ndim; ++d) text += (d ? ", " : "") + std::to_string(shape[d]);
  // One dimension takes the trailing comma of a Python tuple; none gives "()".
  return text + (ndim == 1 ? ",)" : ")");
}

CheckedBuffer<const float> check_float32(const py::buffer& obj, size_t dim, const char* name,
                                         int ndim) {
  py::buffer_info view = obj.request();
  if (view.format != "f") reject(name, ": expected float32");
  if (view.ndim != ndim) reject(name, ": wrong ndim");
  // Indexing by ndim - 1 relies on the ndim test above.
  const size_t last_extent = static_cast<size_t>(view.shape[ndim - 1]);
  size_t rows = 0;
  if (ndim == 1) {
    if (last_extent != dim) reject(name, ": wrong length");
  } else {
    if (last_extent != dim) reject(name, ": wrong dim");
    rows = static_cast<size_t>(view.shape[0]);
  }
  const bool last_dense = view.strides[ndim - 1] == 4;
  // With at most one row the row stride is never used to step, so any value passes. Otherwise rows
  // must adjoin: dim 8 needs a stride of 32 bytes.
  const bool rows_dense = ndim == 1 || rows <= 1 ||
                          static_cast<size_t>(view.strides[0]) == 4 * dim;
  if (!last_dense || !rows_dense) reject(name, ": must be C-contiguous float32");
  const auto* data = static_cast<const float*>(view.ptr);
  return {std::move(view), data, rows};
}

CheckedBuffer<uint8_t> check_uint8(const py::buffer& obj, size_t expected, const char* name,
                                   bool writable) {
  // A writable request makes an exporter of read-only memory fail here, before the other tests.
  py::buffer_info view = obj.request(writable);
  if (view.itemsize != 1) reject(name, ": must be uint8");
  if (element_count(view) != expected) reject(name, ": wrong byte size");
  if (!bytes_are_dense(view)) reject(name, ": must be contiguous");
  auto* data = static_cast<uint8_t*>(view.ptr);
  return {std::move(view), data, 0};
}

CheckedBuffer<const uint8_t> check_code_rows(const py::buffer& obj, size_t code_size_bytes,
                                             const char* name) {
  py::buffer_info view = obj.request();
  if (view.itemsize != 1) reject(name, " must be uint8");
  const size_t total = element_count(view);
  // A 2-D shape must match by its columns, not its total: with 48-byte codes, (48, 47) is refused
  // although its 2256 bytes would divide into 47 codes.
  const bool whole = view.ndim == 2 ? static_cast<size_t>(view.shape[1]) == code_size_bytes
                                    : view.ndim == 1 && total % code_size_bytes == 0;
  if (!whole) {
    const std::string size = std::to_string(code_size_bytes);
    throw py::value_error(std::string(name) + ": expected shape (n, " + size + ") or (n * " +
                          size + ",): whole codes of code_size_bytes, got " +
                          shape_text(view.shape.data(), view.shape.size()));
  }
  if (!bytes_are_dense(view)) reject(name, " must be contiguous");
  const auto* data = static_cast<const uint8_t*>(view.ptr);
  return {std::move(view), data, total / code_size_bytes};
}

std::vector<CheckedBuffer<const uint8_t>> check_codes(std::initializer_list<py::buffer> objs,
                                                      size_t code_size_bytes) {
  std::vector<CheckedBuffer<const uint8_t>> blocks;
  for (const py::buffer& obj : objs) {
    py::buffer_info view = obj.request();
    const auto* data = static_cast<const uint8_t*>(view.ptr);
    // The 0 holds the place of the row count until the size test below has passed.
    blocks.push_back({std::move(view), data, 0});
  }
  for (const auto& block : blocks) {
    if (block.view.itemsize != 1) throw py::value_error("codes must be uint8");
  }
  for (auto& block : blocks) {
    const size_t total = element_count(block.view);
    // Only the total counts here, whatever the shape: 96 bytes at 48 per code give 2 rows.
    if (total % code_size_bytes != 0) {
      throw py::value_error("codes size not a multiple of code_size_bytes");
    }
    block.rows = total / code_size_bytes;
  }
  for (const auto& block : blocks) {
    if (!bytes_are_dense(block.view)) throw py::value_error("codes must be contiguous");
  }
  return blocks;
}

void require_kernels() {
  try {
    vantorel::kernels();
  } catch (const std::runtime_error& e) {
    throw py::import_error(e.what());
  }
}

}  // namespace vantorel_py
