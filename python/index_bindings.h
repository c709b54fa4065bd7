// The calls the native cores of vantorel.Index and vantorel.IVFIndex share:
// argument handling and the calls that work alike on both kinds (add,
// search, remove, ids, codes, and the file and pickle sections of
// index_sections.h).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../core/index.h"
#include "../core/ivf_index.h"
#include "../core/row_mean.h"
#include "float_rows.h"
#include "index_core.h"
#include "index_sections.h"
#include "parallel_rows.h"

namespace vantorel_py {

namespace py = pybind11;

// ids given by the caller, already int64 1-D (the Python layer converts them).
inline const int64_t* id_data(const std::optional<py::array_t<int64_t>>& ids, size_t n) {
  if (!ids) return nullptr;
  if (ids->ndim() != 1 || static_cast<size_t>(ids->shape(0)) != n)
    throw py::value_error("ids: expected " + std::to_string(n) + " ids in a 1-D array");
  return ids->data();
}

// The stored code of an id, or null.
inline const uint8_t* code_of(const vantorel::Index& index, int64_t id) {
  size_t pos;
  return index.position_of(id, &pos) ? index.store().code(pos) : nullptr;
}
inline const uint8_t* code_of(const vantorel::IVFIndex& index, int64_t id) {
  size_t l, pos;
  return index.place_of(id, &l, &pos) ? index.list(l).code(pos) : nullptr;
}

// Blocks of codes a search of m queries reads.
inline size_t scanned_blocks(const vantorel::Index& index, size_t m, size_t) {
  return m * index.store().coarse().num_blocks();
}
inline size_t scanned_blocks(const vantorel::IVFIndex& index, size_t m, size_t nprobe) {
  size_t blocks = 0;
  for (size_t l = 0; l < index.nlist(); ++l) blocks += index.list(l).coarse().num_blocks();
  return m * blocks / index.nlist() * std::min(nprobe, index.nlist()) + m;
}

inline void run_search(const vantorel::Index& index, const vantorel::SearchRequest& r, size_t) {
  index.search(r);
}
inline void run_search(const vantorel::IVFIndex& index, const vantorel::SearchRequest& r,
                       size_t nprobe) {
  index.search(r, nprobe);
}

// The engine's choice for the rows the search scans (see threads_for_scan),
// made here too as a partitioned index chooses its probes on as many.
template <class Engine>
int search_threads(const Core<Engine>& core, size_t m, size_t nprobe) {
  const size_t rows = scanned_blocks(*core.index, m, nprobe) * vantorel::kBlockCodes;
  if (in_forked_child()) return 1;
  return vantorel::threads_for_scan(rows, requested_threads(rows, core.index->space().num_threads()));
}

// Readies an index for all n rows of an add (checked, as float32) before
// the first is stored: room for all of them, so that every store grows
// once.  A centered flat index without a center takes the mean of the rows
// (scaled to unit norm under cosine, as they are stored); an add of none
// sets nothing.  An untrained partitioned index trains on the rows first; it
// then assigns them to their lists, and returns the assignment for the
// appends.
inline std::vector<uint32_t> prepare_add(vantorel::Index& index, FloatRows& rows, size_t n,
                                         size_t step, int) {
  if (index.awaits_center() && n > 0) {
    const size_t dim = index.options().dim;
    vantorel::RowMean mean(dim);
    std::vector<float> unit;
    for (size_t begin = 0; begin < n; begin += step) {
      const size_t end = std::min(n, begin + step);
      mean.add(vantorel::rows_for_metric(index.options().metric, rows.read(begin, end), end - begin,
                                         dim, unit),
               end - begin);
    }
    index.set_center(mean.mean().data());
  }
  index.reserve(n);
  return {};
}
inline std::vector<uint32_t> prepare_add(vantorel::IVFIndex& index, FloatRows& rows, size_t n,
                                         size_t step, int threads) {
  // No rows leave an untrained index untrained, as they leave a flat one empty.
  if (!index.trained() && n > 0) index.train(rows.read(0, n), n, threads);
  std::vector<uint32_t> lists(n);
  for (size_t begin = 0; begin < n; begin += step) {
    const size_t end = std::min(n, begin + step);
    index.assign(rows.read(begin, end), end - begin, threads, lists.data() + begin);
  }
  index.reserve(lists.data(), n);
  return lists;
}

// Stores rows [begin, begin + count) of an add, x being those rows.
inline void append_chunk(vantorel::Index& index, const std::vector<uint32_t>&, const float* x,
                         size_t, size_t count, const int64_t* ids, int threads) {
  index.append_vectors(x, count, ids, threads);
}
inline void append_chunk(vantorel::IVFIndex& index, const std::vector<uint32_t>& lists,
                         const float* x, size_t begin, size_t count, const int64_t* ids,
                         int threads) {
  index.append_vectors(x, count, ids, lists.data() + begin, threads);
}

// After a successful add: a partitioned index packs its lists once it has
// doubled (see IVFIndex::pack_if_grown).
inline void finish_add(vantorel::Index&) {}
inline void finish_add(vantorel::IVFIndex& index) { index.pack_if_grown(); }

// Stores the rows of X under ids.  Every error leaves the index as it was.
template <class Engine>
void add_rows(Core<Engine>& core, const py::array& X, std::optional<py::array_t<int64_t>> ids,
              std::string name, size_t first_row) {
  Engine& index = *core.index;
  FloatRows rows(X, index.options().dim, std::move(name), false, first_row);
  const size_t n = rows.rows();
  const int64_t* id = id_data(ids, n);
  const int threads =
      in_forked_child() ? 1 : requested_threads(n, index.space().num_threads());
  const Edit<Engine> edit(core);
  translating([&] { index.check_new_ids(id, n); });
  // Every row is checked before anything is encoded or stored; a failure
  // after that (memory) rolls the index back to what it held.
  const size_t step = conversion_rows(index.options().dim);
  for (size_t begin = 0; begin < n; begin += step) {
    const size_t end = std::min(n, begin + step);
    rows.check(rows.read(begin, end), begin, end, index.options().metric);
  }
  const auto before = index.checkpoint();
  try {
    const std::vector<uint32_t> lists =
        translating([&] { return prepare_add(index, rows, n, step, threads); });
    for (size_t begin = 0; begin < n; begin += step) {
      const size_t end = std::min(n, begin + step);
      append_chunk(index, lists, rows.read(begin, end), begin, end - begin,
                   id ? id + begin : nullptr, threads);
    }
  } catch (...) {
    index.rollback(before);
    throw;
  }
  finish_add(index);
}

// Every row of a search's queries (or of training rows) as float32,
// checked as FloatRows::check says.
inline const float* checked_rows(FloatRows& rows, vantorel::Metric metric) {
  const size_t m = rows.rows();
  const float* q = rows.read(0, m);
  rows.check(q, 0, m, metric);
  return q;
}

// `allow`: ids already int64, 1-D and contiguous (the Python layer converts them).
template <class Engine>
py::tuple search(const Core<Engine>& core, const py::array& queries, size_t k, size_t candidates,
                 bool refine, size_t nprobe, std::string name, size_t first_row,
                 const std::optional<py::array_t<int64_t>>& allow) {
  const Engine& index = *core.index;
  if (refine && !index.options().keep_vectors)
    throw py::value_error("refine: the index keeps no vectors (make it with keep_vectors=True)");
  if (allow && allow->ndim() != 1) throw py::value_error("allow: expected a 1-D array of ids");
  FloatRows rows(queries, index.options().dim, std::move(name), true, first_row);
  const size_t m = rows.rows();
  const float* q = checked_rows(rows, index.options().metric);
  std::vector<py::ssize_t> shape{extent(m), extent(k)};
  if (rows.is_vector()) shape = {extent(k)};
  py::array_t<float> D(shape);
  py::array_t<int64_t> I(shape);
  vantorel::SearchRequest request;
  request.queries = q;
  request.m = m;
  request.k = k;
  request.candidates = candidates;
  request.refine = refine;
  request.distances = D.mutable_data();
  request.labels = I.mutable_data();
  {
    GilRelease release;
    const SearchHold hold(core.lock);
    std::optional<vantorel::AllowFilter> filter;
    if (allow) {
      filter.emplace(index.allow_filter(allow->data(), static_cast<size_t>(allow->shape(0))));
      request.allow = &*filter;
    }
    request.threads = search_threads(core, m, nprobe);
    run_search(index, request, nprobe);
  }
  return py::make_tuple(D, I);
}

// One search of one query with its stages timed (seconds), for the
// benchmarks' per-stage split.  Runs on the calling thread.
template <class Engine>
py::dict stage_times(const Core<Engine>& core, const py::array& query, size_t k,
                     size_t candidates, size_t nprobe) {
  const Engine& index = *core.index;
  FloatRows rows(query, index.options().dim, "queries", true, 0);
  const size_t m = rows.rows();
  const float* q = checked_rows(rows, index.options().metric);
  std::vector<float> d(m * k);
  std::vector<int64_t> l(m * k);
  vantorel::SearchStageTimes times;
  std::vector<size_t> reranked(m);
  vantorel::SearchRequest request;
  request.queries = q;
  request.m = m;
  request.k = k;
  request.candidates = candidates;
  request.threads = 1;
  request.distances = d.data();
  request.labels = l.data();
  request.times = &times;
  request.reranked = reranked.data();
  {
    GilRelease release;
    const SearchHold hold(core.lock);
    run_search(index, request, nprobe);
  }
  py::dict out;
  out["probe"] = times.probe;
  out["prepare"] = times.prepare;
  out["tables"] = times.tables;
  out["first_pass"] = times.first_pass;
  out["rerank"] = times.rerank;
  out["reranked"] = m == 0 ? 0.0
                           : static_cast<double>(std::accumulate(reranked.begin(), reranked.end(),
                                                                 size_t{0})) /
                                 static_cast<double>(m);
  return out;
}

template <class Engine>
size_t remove_ids(Core<Engine>& core, const py::array_t<int64_t>& ids) {
  if (ids.ndim() != 1) throw py::value_error("ids: expected a 1-D array");
  const int64_t* id = ids.data();
  const size_t n = static_cast<size_t>(ids.shape(0));
  const Edit<Engine> edit(core);
  return core.index->remove(id, n);
}

// The stored ids in storage order (list after list).
template <class Engine>
py::array_t<int64_t> ids(const Core<Engine>& core) {
  const auto hold = read_hold(core.lock);
  const Engine& index = *core.index;
  py::array_t<int64_t> out(extent(index.size()));
  int64_t* at = out.mutable_data();
  for (size_t l = 0; l < list_count(index); ++l)
    at = std::copy_n(list_at(index, l).ids(), list_at(index, l).size(), at);
  return out;
}

template <class Engine>
py::array_t<uint8_t> codes(const Core<Engine>& core, std::optional<py::array_t<int64_t>> which) {
  const Engine& index = *core.index;
  const size_t size = index.space().code_size_bytes();
  const auto hold = read_hold(core.lock);
  const size_t n = which ? static_cast<size_t>(which->size()) : index.size();
  py::array_t<uint8_t> out({extent(n), extent(size)});
  uint8_t* data = out.mutable_data();
  if (!which) {
    for (size_t l = 0; l < list_count(index); ++l)
      data = std::copy_n(list_at(index, l).codes(), list_at(index, l).size() * size, data);
    return out;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* code = code_of(index, which->data()[i]);
    if (code == nullptr)
      throw py::value_error("ids: id " + std::to_string(which->data()[i]) + " is not in the index");
    std::copy_n(code, size, data + i * size);
  }
  return out;
}

// The metrics by the names the package gives them, in the engine's order.
constexpr const char* kMetricNames[] = {"l2", "ip", "cosine"};

inline vantorel::Metric metric_named(const std::string& name) {
  for (size_t i = 0; i < std::size(kMetricNames); ++i)
    if (name == kMetricNames[i]) return static_cast<vantorel::Metric>(i);
  throw py::value_error("metric: expected 'l2', 'ip' or 'cosine', got '" + name + "'");
}

// The checks both constructors share.
inline vantorel::IndexOptions index_options(size_t dim, int bits_per_coord, uint64_t rot_seed,
                                            uint64_t qjl_seed, int num_threads, bool keep_vectors,
                                            const std::string& metric, bool centered = false) {
  // Rows of no columns would reach divisions by the dimension.
  if (dim < 1) throw py::value_error("dim: must be at least 1, got 0");
  if (bits_per_coord < 2 || bits_per_coord > 8)
    throw py::value_error("bits_per_coord must be between 2 and 8, got " +
                          std::to_string(bits_per_coord));
  return {dim,          bits_per_coord,       rot_seed, qjl_seed, num_threads,
          keep_vectors, metric_named(metric), centered};
}

// The engine make() returns, for an index of `dim` dimensions (`what`
// names it in full): an allocation that fails raises a MemoryError naming
// the dimension and what its rotation alone takes, where the bare
// std::bad_alloc named nothing.
template <class Make>
auto made_in_memory(size_t dim, const std::string& what, Make&& make) -> decltype(make()) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    const size_t padded = vantorel::padded_dim_for(dim);
    const std::string message =
        what + ": cannot allocate the index (its rotation alone takes " +
        std::to_string(2 * padded * sizeof(float)) + " bytes at the padded dim " +
        std::to_string(padded) + ")";
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
  }
}

// The calls both core classes have, under the same names.
template <class Engine, class Class>
void bind_common(Class& cls) {
  using C = Core<Engine>;
  cls.def("__len__",
          [](const C& c) {
            const auto hold = read_hold(c.lock);
            return c.index->size();
          })
      .def_property_readonly("padded_dim", [](const C& c) { return c.index->space().padded_dim(); })
      .def_property_readonly("code_size_bytes",
                             [](const C& c) { return c.index->space().code_size_bytes(); })
      .def_property_readonly("coarse_coords",
                             [](const C& c) { return list_at(*c.index, 0).coarse().geometry().coords; })
      .def_property_readonly(
          "coarse_block_bytes",
          [](const C& c) { return list_at(*c.index, 0).coarse().geometry().block_bytes; })
      .def_property_readonly("read_only", [](const C& c) { return c.index->read_only(); })
      .def(
          "default_rerank",
          [](const C& c, size_t k, size_t allowed, size_t stored) {
            const vantorel::DefaultRerank rule =
                vantorel::default_rerank(c.index->space(), k, allowed, stored);
            return py::make_tuple(rule.first, rule.cap);
          },
          py::arg("k"), py::arg("allowed"), py::arg("stored"))
      .def_property_readonly("metric",
                             [](const C& c) {
                               return kMetricNames[static_cast<size_t>(c.index->options().metric)];
                             })
      // The index's own space, built without the padding line on descriptor
      // 2 (the index warns in Python); it lives as long as the core does.
      .def_property_readonly(
          "space", [](const C& c) -> const vantorel::VantorelSpace& { return c.index->space(); },
          py::return_value_policy::reference_internal)
      .def("read", [](py::object self) {
        return ReadGuard(self.cast<const C&>(), self);
      })
      .def("section_views", &section_views<Engine>, py::arg("guard"))
      .def("state", &state<Engine>)
      .def("pickle_state", &pickle_state<Engine>, py::arg("protocol"))
      .def("ids", &ids<Engine>)
      .def("codes", &codes<Engine>, py::arg("ids"))
      .def("remove", &remove_ids<Engine>, py::arg("ids"));
}

}  // namespace vantorel_py
