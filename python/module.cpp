#include <pybind11/pybind11.h>

#include <string>

#include "../core/prepared_query.h"
#include "../core/space.h"
#include "checks.h"
#include "methods.h"
#include "parallel_rows.h"

namespace py = pybind11;
using vantorel::VantorelPreparedQuery;
using vantorel::VantorelSpace;

namespace {

// A code field holds a 1..7-bit level index beside the residual sign bit, so
// only 2..8 bits per coordinate produce codes in our format.  1 is left to
// the codebook builder, which reports that a single level has no boundaries.
void check_bits_per_coord(int bits_per_coord) {
  if (bits_per_coord != 1 && (bits_per_coord < 2 || bits_per_coord > 8)) {
    throw py::value_error("bits_per_coord must be between 2 and 8, got " +
                          std::to_string(bits_per_coord));
  }
}

}  // namespace

PYBIND11_MODULE(_vantorel, m, py::multiple_interpreters::not_supported()) {
  vantorel_py::require_kernels();
  vantorel_py::install_fork_guard();
  m.doc() = "Vantorel — SIMD-accelerated 4/8-bit quantization for ANN";

  py::class_<VantorelPreparedQuery>(m, "PreparedQuery");

  vantorel_py::SpaceClass space(m, "VantorelSpace");
  space
      .def(py::init([](size_t dim, int bits_per_coord, uint64_t rot_seed, uint64_t qjl_seed,
                       int num_threads) {
             check_bits_per_coord(bits_per_coord);
             return std::make_unique<VantorelSpace>(dim, bits_per_coord, rot_seed, qjl_seed,
                                                    num_threads);
           }),
           py::arg("dim"), py::arg("bits_per_coord") = 4, py::arg("rot_seed") = 42,
           py::arg("qjl_seed") = 137, py::arg("num_threads") = 0)
      .def("dim", &VantorelSpace::dim)
      .def("padded_dim", &VantorelSpace::padded_dim)
      .def("padded", &VantorelSpace::padded)
      .def("num_threads", &VantorelSpace::num_threads)
      .def("code_size_bytes", &VantorelSpace::code_size_bytes)
      .def("bits_per_coord", &VantorelSpace::bits_per_coord);
  vantorel_py::add_encode_methods(space);
  vantorel_py::add_distance_methods(space);
}
