#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vantorel_py {

namespace py = pybind11;

// A validated view of a caller's buffer.  The view stays held while the core
// reads or writes through `data`, so exporters that hand out temporary
// memory per view stay correct too.
template <class T>
struct CheckedBuffer {
  py::buffer_info view;
  T* data;
  size_t rows = 0;  // float32 matrices only
};

// float32 vector (ndim 1, `dim` values) or matrix (ndim 2, rows x `dim`),
// C-contiguous; read-only views are accepted.
CheckedBuffer<const float> check_float32(const py::buffer& obj, size_t dim, const char* name,
                                         int ndim);

// Exactly `expected` one-byte elements in one dense block.
CheckedBuffer<uint8_t> check_uint8(const py::buffer& obj, size_t expected, const char* name,
                                   bool writable);

// Blocks of whole codes for the batched distances; `rows` is the code count.
// All buffers are requested first, then each test runs over all of them, so
// the element-size error wins over the size error whichever argument has it.
std::vector<CheckedBuffer<const uint8_t>> check_codes(std::initializer_list<py::buffer> objs,
                                                      size_t code_size_bytes);

// Chooses the kernels (kernel_table.h) or raises ImportError with the
// one-line reason: what the processor lacks, or what is wrong with
// VANTOREL_SIMD.  Each module's init calls it before anything else.
void require_kernels();

// "(150, 47)", "(48,)": a shape as NumPy prints it.
std::string shape_text(const py::ssize_t* shape, size_t ndim);

// The codes an index stores (`name` in errors): one-byte elements in one
// dense block, shaped (n, code_size_bytes), or 1-D holding whole codes, so
// that codes of another size are never cut anew; `rows` is the code count.
CheckedBuffer<const uint8_t> check_code_rows(const py::buffer& obj, size_t code_size_bytes,
                                             const char* name);

}  // namespace vantorel_py
