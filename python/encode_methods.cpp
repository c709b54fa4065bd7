/*
 * These functions encode float32 vectors into byte codes, one at a time or in batches. Each comes
 * in two forms: one allocates and returns a new array, the other writes into a buffer the caller
 * supplies. The input is checked first, since the batch forms take their row count from it, and
 * both batch forms then share encode_rows, which spreads the rows over workers.
 */
#include "../core/encode_scratch.h"
#include "checks.h"
#include "methods.h"
#include "parallel_rows.h"

namespace vantorel_py {

namespace {

using vantorel::VantorelSpace;

// Each worker allocates its scratch once and reuses it for all its rows.
void encode_rows(const VantorelSpace& space, const float* x, size_t rows, uint8_t* out) {
  const size_t dim = space.dim(), code_size = space.code_size_bytes();
  for_each_row_block(rows, space.num_threads(), [&](size_t begin, size_t end) {
    vantorel::EncodeScratch scratch(space.padded_dim());
    // Input steps in floats and output in bytes: with dim 128 and 20-byte codes, row 3 reads from
    // float 384 and writes from byte 60. Rows share no output bytes, so workers need no locking.
    for (size_t i = begin; i < end; ++i) space.encode(x + i * dim, out + i * code_size, scratch);
  });
}

py::array_t<uint8_t> encode(const VantorelSpace& space, const py::buffer& x) {
  const auto input = check_float32(x, space.dim(), "input", 1);
  py::array_t<uint8_t> code(static_cast<py::ssize_t>(space.code_size_bytes()));
  space.encode(input.data, code.mutable_data());
  return code;
}

void encode_into(const VantorelSpace& space, const py::buffer& x, const py::buffer& out) {
  const auto input = check_float32(x, space.dim(), "input", 1);
  // Requested as writable, so a read-only buffer is refused before anything is encoded.
  const auto code = check_uint8(out, space.code_size_bytes(), "code", true);
  space.encode(input.data, code.data);
}

py::array_t<uint8_t> encode_batch(const VantorelSpace& space, const py::buffer& X) {
  const auto input = check_float32(X, space.dim(), "input", 2);
  py::array_t<uint8_t> codes({static_cast<py::ssize_t>(input.rows),
                              static_cast<py::ssize_t>(space.code_size_bytes())});
  encode_rows(space, input.data, input.rows, codes.mutable_data());
  return codes;
}

void encode_batch_into(const VantorelSpace& space, const py::buffer& X, const py::buffer& out) {
  const auto input = check_float32(X, space.dim(), "input", 2);
  // Only the total size is compared: 10 rows of 20-byte codes need 200 bytes, whether shaped (10,
  // 20) or (200,).
  const auto codes = check_uint8(out, input.rows * space.code_size_bytes(), "codes", true);
  encode_rows(space, input.data, input.rows, codes.data);
}

}  // namespace

// The same argument names, x or X and out, serve as Python keywords and are part of the interface.
void add_encode_methods(SpaceClass& cls) {
  cls.def("encode", &encode, py::arg("x"))
      .def("encode_into", &encode_into, py::arg("x"), py::arg("out"))
      .def("encode_batch", &encode_batch, py::arg("X"))
      .def("encode_batch_into", &encode_batch_into, py::arg("X"), py::arg("out"));
}

}  // namespace vantorel_py
