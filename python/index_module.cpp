// vantorel._index: the native half of vantorel.Index.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "../core/coarse_plane.h"
#include "../core/code_format.h"
#include "../core/index.h"
#include "checks.h"
#include "float_rows.h"
#include "parallel_rows.h"

namespace py = pybind11;
using vantorel::Index;
using vantorel::IndexOptions;

namespace {

// Searches take the lock shared and run without the GIL, so Python threads
// that share an index search in parallel; every change takes it exclusive.
// The GIL is always released before the lock is taken, never the other way
// round, so the two cannot deadlock.
struct IndexCore {
  std::unique_ptr<Index> index;
  mutable std::shared_mutex lock;
  // Owners of borrowed arrays (a memory-mapped file), kept alive with us.
  py::object keepalive;
};

py::ssize_t extent(size_t n) { return static_cast<py::ssize_t>(n); }

int search_threads(const IndexCore& core, size_t m) {
  // One query's blocks or a batch's queries: both split well past a few
  // dozen blocks of work, so small searches stay on the calling thread.
  const size_t work = m * core.index->store().coarse().num_blocks();
  if (vantorel_py::in_forked_child() || work < 64) return 1;
  return vantorel_py::requested_threads(std::max<size_t>(work, 65),
                                        core.index->space().num_threads());
}

void refuse_if_read_only(const Index& index) {
  if (index.read_only())
    throw py::value_error(
        "the index is memory-mapped and read-only: load it with mmap=False to change it");
}

// ids given by the caller, already int64 1-D (the Python layer converts them).
const int64_t* id_data(const std::optional<py::array_t<int64_t>>& ids, size_t n) {
  if (!ids) return nullptr;
  if (ids->ndim() != 1 || static_cast<size_t>(ids->shape(0)) != n)
    throw py::value_error("ids: expected " + std::to_string(n) + " ids in a 1-D array");
  return ids->data();
}

template <class F>
auto translating(F&& body) {
  try {
    return body();
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
}

void add(IndexCore& core, const py::array& X, std::optional<py::array_t<int64_t>> ids,
         std::string name, size_t first_row) {
  Index& index = *core.index;
  vantorel_py::FloatRows rows(X, index.options().dim, std::move(name), false, first_row);
  const size_t n = rows.rows();
  const int64_t* id = id_data(ids, n);
  const int threads = vantorel_py::in_forked_child()
                          ? 1
                          : vantorel_py::requested_threads(n, index.space().num_threads());
  py::gil_scoped_release release;
  std::unique_lock<std::shared_mutex> guard(core.lock);
  refuse_if_read_only(index);
  translating([&] { index.check_new_ids(id, n); });
  // Every row is checked before anything is encoded or stored; a failure
  // after that (memory) rolls the index back to what it held.
  const size_t step = vantorel_py::conversion_rows(index.options().dim);
  for (size_t begin = 0; begin < n; begin += step) {
    const size_t end = std::min(n, begin + step);
    rows.check_finite(rows.read(begin, end), begin, end);
  }
  const Index::Checkpoint before = index.checkpoint();
  try {
    index.reserve(n);
    for (size_t begin = 0; begin < n; begin += step) {
      const size_t end = std::min(n, begin + step);
      index.append_vectors(rows.read(begin, end), end - begin, id ? id + begin : nullptr, threads);
    }
  } catch (...) {
    index.rollback(before);
    throw;
  }
}

void add_codes(IndexCore& core, const py::buffer& codes, std::optional<py::array_t<int64_t>> ids) {
  Index& index = *core.index;
  const auto& space = index.space();
  const auto blocks = vantorel_py::check_codes({codes}, space.code_size_bytes());
  const size_t n = blocks[0].rows, size = space.code_size_bytes();
  const uint8_t* data = blocks[0].data;
  const int64_t* id = id_data(ids, n);
  if (index.options().keep_vectors)
    throw py::value_error(
        "codes: this index keeps the original vectors (keep_vectors=True), which codes lack; "
        "add the vectors instead");
  py::gil_scoped_release release;
  std::unique_lock<std::shared_mutex> guard(core.lock);
  refuse_if_read_only(index);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* code = data + i * size;
    const auto t = vantorel::load_trailer(code + space.index_bytes);
    if (!std::isfinite(t.norm) || !std::isfinite(t.residual_norm) || !std::isfinite(t.scale))
      throw py::value_error("codes: row " + std::to_string(i) +
                            " holds NaN or infinity in its trailer");
    if (!vantorel::fields_fit(code, space))
      throw py::value_error("codes: row " + std::to_string(i) +
                            " holds a level index at or above the space's level count");
  }
  translating([&] { index.check_new_ids(id, n); });
  index.reserve(n);
  index.append_codes(data, n, id);
}

py::array_t<int64_t> ids(const IndexCore& core) {
  std::shared_lock<std::shared_mutex> guard(core.lock);
  const Index& index = *core.index;
  py::array_t<int64_t> out(extent(index.size()));
  std::copy_n(index.store().ids(), index.size(), out.mutable_data());
  return out;
}

py::array_t<uint8_t> codes(const IndexCore& core, std::optional<py::array_t<int64_t>> which) {
  const Index& index = *core.index;
  const size_t size = index.space().code_size_bytes();
  std::shared_lock<std::shared_mutex> guard(core.lock);
  const size_t n = which ? static_cast<size_t>(which->size()) : index.size();
  std::vector<size_t> positions(n);
  for (size_t i = 0; i < n; ++i) {
    if (!which) {
      positions[i] = i;
    } else if (!index.position_of(which->data()[i], &positions[i])) {
      throw py::value_error("ids: id " + std::to_string(which->data()[i]) +
                            " is not in the index");
    }
  }
  py::array_t<uint8_t> out({extent(n), extent(size)});
  uint8_t* data = out.mutable_data();
  for (size_t i = 0; i < n; ++i)
    std::copy_n(index.store().code(positions[i]), size, data + i * size);
  return out;
}

py::tuple search(const IndexCore& core, const py::array& queries, size_t k, size_t candidates,
                 bool refine, std::string name, size_t first_row) {
  const Index& index = *core.index;
  if (refine && !index.options().keep_vectors)
    throw py::value_error("refine: the index keeps no vectors (make it with keep_vectors=True)");
  vantorel_py::FloatRows rows(queries, index.options().dim, std::move(name), true, first_row);
  const size_t m = rows.rows();
  const float* q = rows.read(0, m);
  rows.check_finite(q, 0, m);
  std::vector<py::ssize_t> shape{extent(m), extent(k)};
  if (rows.is_vector()) shape = {extent(k)};
  py::array_t<float> D(shape);
  py::array_t<int64_t> I(shape);
  float* d = D.mutable_data();
  int64_t* l = I.mutable_data();
  {
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> guard(core.lock);
    vantorel::SearchRequest request;
    request.queries = q;
    request.m = m;
    request.k = k;
    request.candidates = candidates;
    request.refine = refine;
    request.threads = search_threads(core, m);
    request.distances = d;
    request.labels = l;
    index.search(request);
  }
  return py::make_tuple(D, I);
}

size_t remove_ids(IndexCore& core, const py::array_t<int64_t>& ids) {
  if (ids.ndim() != 1) throw py::value_error("ids: expected a 1-D array");
  const int64_t* id = ids.data();
  const size_t n = static_cast<size_t>(ids.shape(0));
  py::gil_scoped_release release;
  std::unique_lock<std::shared_mutex> guard(core.lock);
  refuse_if_read_only(*core.index);
  return core.index->remove(id, n);
}

// The arrays that make up an index, copied under the lock: what a file or a
// pickle holds.
py::dict state(const IndexCore& core) {
  std::shared_lock<std::shared_mutex> guard(core.lock);
  const Index& index = *core.index;
  const auto& store = index.store();
  const auto& coarse = store.coarse();
  const size_t n = index.size(), dim = index.options().dim;
  auto copy = [](const auto* p, std::vector<py::ssize_t> shape) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(p)>>;
    py::array_t<T> a(shape);
    std::copy_n(p, a.size(), a.mutable_data());
    return a;
  };
  py::dict out;
  out["next_default_id"] = index.next_default_id();
  out["ids"] = copy(store.ids(), {extent(n)});
  out["codes"] = copy(store.codes(), {extent(n), extent(index.space().code_size_bytes())});
  out["coarse"] = copy(coarse.blocks(), {extent(coarse.block_array_bytes())});
  out["coarse_norms"] = copy(coarse.norms(), {extent(n)});
  out["vectors"] = store.vectors() ? py::object(copy(store.vectors(), {extent(n), extent(dim)}))
                                   : py::object(py::none());
  return out;
}

template <class T>
const T* dense(const py::array& a, size_t count, const char* what) {
  if (!(a.flags() & py::array::c_style) || a.itemsize() != sizeof(T) ||
      static_cast<size_t>(a.size()) != count ||
      reinterpret_cast<uintptr_t>(a.data()) % alignof(T) != 0)
    throw py::value_error(std::string(what) + ": size does not match the count");
  return static_cast<const T*>(a.data());
}

// Takes arrays as state() gives them (coarse and coarse_norms may be None:
// the plane is then built from the codes); with borrow they are used in
// place and kept alive by the index, which is then read-only.
void adopt(IndexCore& core, size_t count, int64_t next_default_id, const py::array& id_array,
           const py::array& codes, const py::object& coarse, const py::object& coarse_norms,
           const py::object& vectors, bool borrow) {
  Index& index = *core.index;
  const size_t dim = index.options().dim;
  const int64_t* id = dense<int64_t>(id_array, count, "ids");
  const uint8_t* code = dense<uint8_t>(codes, count * index.space().code_size_bytes(), "codes");
  const uint8_t* plane = nullptr;
  size_t plane_bytes = 0;
  const uint16_t* norms = nullptr;
  if (coarse.is_none() != coarse_norms.is_none())
    throw py::value_error("coarse: give the plane and its norms together, or neither");
  if (!coarse.is_none()) {
    const auto blocks = coarse.cast<py::array>();
    if (blocks.itemsize() != 1 || !(blocks.flags() & py::array::c_style))
      throw py::value_error("coarse: expected contiguous bytes");
    plane = static_cast<const uint8_t*>(blocks.data());
    plane_bytes = static_cast<size_t>(blocks.size());
    norms = dense<uint16_t>(coarse_norms.cast<py::array>(), count, "coarse_norms");
  }
  const float* v = nullptr;
  if (!vectors.is_none()) v = dense<float>(vectors.cast<py::array>(), count * dim, "vectors");
  std::unique_lock<std::shared_mutex> guard(core.lock);
  translating([&] {
    index.adopt(count, next_default_id, id, code, plane, plane_bytes, norms, v, borrow);
  });
  core.keepalive =
      borrow ? py::make_tuple(id_array, codes, coarse, coarse_norms, vectors) : py::object();
}

// One search of one query with its first-pass stages timed (seconds), for
// the benchmarks' per-stage split.  Runs on the calling thread.
py::dict stage_times(const IndexCore& core, const py::array& query, size_t k, size_t candidates) {
  const Index& index = *core.index;
  vantorel_py::FloatRows rows(query, index.options().dim, "queries", true, 0);
  const size_t m = rows.rows();
  const float* q = rows.read(0, m);
  rows.check_finite(q, 0, m);
  std::vector<float> d(m * k);
  std::vector<int64_t> l(m * k);
  vantorel::SearchStageTimes times;
  {
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> guard(core.lock);
    vantorel::SearchRequest request;
    request.queries = q;
    request.m = m;
    request.k = k;
    request.candidates = candidates;
    request.threads = 1;
    request.distances = d.data();
    request.labels = l.data();
    request.times = &times;
    index.search(request);
  }
  py::dict out;
  out["prepare"] = times.prepare;
  out["tables"] = times.tables;
  out["first_pass"] = times.first_pass;
  out["rerank"] = times.rerank;
  return out;
}

}  // namespace

PYBIND11_MODULE(_index, m, py::multiple_interpreters::not_supported()) {
  vantorel_py::install_fork_guard();
  m.doc() = "Native engine of vantorel.Index: coarse plane, first pass, top-k search";

  py::class_<IndexCore>(m, "IndexCore")
      .def(py::init([](size_t dim, int bits_per_coord, uint64_t rot_seed, uint64_t qjl_seed,
                       int num_threads, bool keep_vectors) {
             // Rows of no columns would reach divisions by the dimension.
             if (dim < 1) throw py::value_error("dim: must be at least 1, got 0");
             if (bits_per_coord < 2 || bits_per_coord > 8)
               throw py::value_error("bits_per_coord must be between 2 and 8, got " +
                                     std::to_string(bits_per_coord));
             auto core = std::make_unique<IndexCore>();
             core->index = std::make_unique<Index>(
                 IndexOptions{dim, bits_per_coord, rot_seed, qjl_seed, num_threads, keep_vectors});
             return core;
           }),
           py::arg("dim"), py::arg("bits_per_coord"), py::arg("rot_seed"), py::arg("qjl_seed"),
           py::arg("num_threads"), py::arg("keep_vectors"))
      .def("__len__", [](const IndexCore& c) {
        std::shared_lock<std::shared_mutex> guard(c.lock);
        return c.index->size();
      })
      .def_property_readonly("padded_dim", [](const IndexCore& c) { return c.index->space().padded_dim(); })
      .def_property_readonly("code_size_bytes",
                             [](const IndexCore& c) { return c.index->space().code_size_bytes(); })
      .def_property_readonly("coarse_coords",
                             [](const IndexCore& c) { return c.index->store().coarse().geometry().coords; })
      .def_property_readonly("coarse_block_bytes",
                             [](const IndexCore& c) { return c.index->store().coarse().geometry().block_bytes; })
      .def_property_readonly("read_only", [](const IndexCore& c) { return c.index->read_only(); })
      // The index's own space, built without the padding line on descriptor
      // 2 (the index warns in Python); it lives as long as the core does.
      .def_property_readonly(
          "space",
          [](const IndexCore& c) -> const vantorel::VantorelSpace& { return c.index->space(); },
          py::return_value_policy::reference_internal)
      .def("add", &add, py::arg("X"), py::arg("ids"), py::arg("name"), py::arg("first_row"))
      .def("add_codes", &add_codes, py::arg("codes"), py::arg("ids"))
      .def("ids", &ids)
      .def("codes", &codes, py::arg("ids"))
      .def("search", &search, py::arg("queries"), py::arg("k"), py::arg("candidates"),
           py::arg("refine"), py::arg("name"), py::arg("first_row"))
      .def("remove", &remove_ids, py::arg("ids"))
      .def("state", &state)
      .def("adopt", &adopt, py::arg("count"), py::arg("next_default_id"), py::arg("ids"),
           py::arg("codes"), py::arg("coarse"), py::arg("coarse_norms"), py::arg("vectors"),
           py::arg("borrow"))
      .def("stage_times", &stage_times, py::arg("queries"), py::arg("k"),
           py::arg("candidates"));
}
