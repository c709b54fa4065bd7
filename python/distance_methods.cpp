/*
 * These functions compute distances between float queries and codes, or between codes and codes,
 * for Python callers. Each validates its buffers first, then allocates the result, and passes raw
 * pointers to a kernel chosen by the space. Float queries must go through prepare_query before a
 * kernel sees them, while code-to-code distances need no preparation. The batched forms split
 * their rows into blocks with for_each_row_block, and each block writes only its own part of the
 * result.
 */
#include <algorithm>
#include <vector>

#include "checks.h"
#include "methods.h"
#include "parallel_rows.h"

namespace vantorel_py {

namespace {

using vantorel::VantorelPreparedQuery;
using vantorel::VantorelSpace;

// A worker holds at most this many bytes of prepared queries at once (but
// always at least one group of four): enough queries to share each block of
// codes widely, without holding memory for all m of them.
constexpr size_t kPreparedChunkBytes = 1 << 20;
// Upper limit on a chunk, which applies when prepared queries are small.
constexpr size_t kMaxQueryChunk = 64;

// The byte budget divided by the size of one prepared query, held between 4 and 64. At 4096 bytes
// each, 256 would fit and the result is 64; at 32768 it is 32; at 524288 only 2 would fit, and it
// is raised to 4.
size_t query_chunk(const VantorelSpace& space) {
  return std::clamp<size_t>(kPreparedChunkBytes / vantorel::prepared_query_bytes(space.padded_dim()),
                            4, kMaxQueryChunk);
}

py::ssize_t extent(size_t n) { return static_cast<py::ssize_t>(n); }

float distance(const VantorelSpace& space, const py::buffer& query, const py::buffer& code) {
  // q and c must outlive the kernel call, because they hold the buffers that their data pointers
  // refer to.
  const auto q = check_float32(query, space.dim(), "query", 1);
  const auto c = check_uint8(code, space.code_size_bytes(), "code", false);
  const VantorelPreparedQuery prepared = space.prepare_query(q.data);
  return space.asym_kernel(prepared, c.data, space);
}

float distance_symmetric(const VantorelSpace& space, const py::buffer& code_a,
                         const py::buffer& code_b) {
  const auto a = check_uint8(code_a, space.code_size_bytes(), "code_a", false);
  const auto b = check_uint8(code_b, space.code_size_bytes(), "code_b", false);
  return space.sym_kernel(a.data, b.data, space);
}

VantorelPreparedQuery prepare_query(const VantorelSpace& space, const py::buffer& query) {
  const auto q = check_float32(query, space.dim(), "query", 1);
  return space.prepare_query(q.data);
}

py::array_t<float> distance_1_to_n(const VantorelSpace& space, const py::buffer& query,
                                   const py::buffer& codes) {
  const auto q = check_float32(query, space.dim(), "query", 1);
  const auto blocks = check_codes({codes}, space.code_size_bytes());
  const size_t n = blocks[0].rows, code_size = space.code_size_bytes();
  const uint8_t* code_data = blocks[0].data;

  py::array_t<float> result(extent(n));
  float* out = result.mutable_data();
  // Prepared once before the split, and then only read by the blocks.
  const VantorelPreparedQuery prepared = space.prepare_query(q.data);
  // The split is over codes here, not queries. The body works on raw pointers taken beforehand and
  // touches no Python object.
  for_each_row_block(n, space.num_threads(), [&](size_t begin, size_t end) {
    // The 0 stands where distance_m_to_n passes n, the step between output rows; with a single
    // query there is no second row to step to.
    space.asym_block_kernel(&prepared, 1, code_data + begin * code_size, end - begin,
                            out + begin, 0, space);
  });
  return result;
}

py::array_t<float> distance_m_to_n(const VantorelSpace& space, const py::buffer& queries,
                                   const py::buffer& codes) {
  const auto q = check_float32(queries, space.dim(), "queries", 2);
  const auto blocks = check_codes({codes}, space.code_size_bytes());
  const size_t m = q.rows, n = blocks[0].rows;
  const size_t dim = space.dim();
  const uint8_t* code_data = blocks[0].data;

  // Row i of the result holds the distances from query i to all n codes, so it starts at out + i *
  // n.
  py::array_t<float> result({extent(m), extent(n)});
  float* out = result.mutable_data();
  // Queries are prepared a chunk at a time, so that every code read from
  // memory (and decoded) serves all of the chunk.
  const size_t chunk = query_chunk(space);
  for_each_row_block(m, space.num_threads(), [&](size_t begin, size_t end) {
    // One vector per block, reused for each chunk. It is never larger than the block itself, so a
    // block of 10 queries allocates 10 entries even if chunk is 64.
    std::vector<VantorelPreparedQuery> prepared(std::min(chunk, end - begin));
    // A block of 150 queries with a chunk of 64 runs as 64, 64 and 22. The last pass leaves stale
    // entries behind in prepared, which is why count is passed and not the vector's size.
    for (size_t i = begin; i < end; i += chunk) {
      const size_t count = std::min(chunk, end - i);
      for (size_t g = 0; g < count; ++g)
        prepared[g] = space.prepare_query(q.data + (i + g) * dim);
      space.asym_block_kernel(prepared.data(), count, code_data, n, out + i * n, n, space);
    }
  });
  return result;
}

py::array_t<float> distance_m_to_n_symmetric(const VantorelSpace& space,
                                             const py::buffer& codes_a,
                                             const py::buffer& codes_b) {
  // Both arguments go into one call, and the blocks come back in the same order: blocks[0] gives
  // the rows of the result, blocks[1] its columns.
  const auto blocks = check_codes({codes_a, codes_b}, space.code_size_bytes());
  const size_t m = blocks[0].rows, n = blocks[1].rows, code_size = space.code_size_bytes();
  const uint8_t* a = blocks[0].data;
  const uint8_t* b = blocks[1].data;

  py::array_t<float> result({extent(m), extent(n)});
  float* out = result.mutable_data();
  for_each_row_block(m, space.num_threads(), [&](size_t begin, size_t end) {
    // Codes in a advance by code_size bytes a row, the output by n floats a row, so blocks never
    // overlap in the result.
    space.sym_block_kernel(a + begin * code_size, end - begin, b, n, out + begin * n, n, space);
  });
  return result;
}

}  // namespace

// The py::arg names are the keywords Python callers may use, so renaming one breaks them.
void add_distance_methods(SpaceClass& cls) {
  cls.def("distance", &distance, py::arg("query"), py::arg("code"))
      .def("distance_symmetric", &distance_symmetric, py::arg("code_a"), py::arg("code_b"))
      .def("distance_1_to_n", &distance_1_to_n, py::arg("query"), py::arg("codes"))
      .def("distance_m_to_n", &distance_m_to_n, py::arg("queries"), py::arg("codes"))
      .def("distance_m_to_n_symmetric", &distance_m_to_n_symmetric, py::arg("codes_a"),
           py::arg("codes_b"))
      .def("prepare_query", &prepare_query, py::arg("query"));
}

}  // namespace vantorel_py
