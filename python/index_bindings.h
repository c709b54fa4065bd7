// What the native cores of vantorel.Index and vantorel.IVFIndex share: the
// lock, argument handling, and the calls that work alike on both kinds (add,
// search, remove, ids, codes, the arrays of a file or pickle).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../core/column.h"
#include "../core/index.h"
#include "../core/ivf_index.h"
#include "float_rows.h"
#include "parallel_rows.h"

namespace vantorel_py {

namespace py = pybind11;

// Searches take the lock shared and run without the GIL, so Python threads
// that share an index search in parallel; every change takes it exclusive.
// The GIL is always released before the lock is taken, never the other way
// round, so the two cannot deadlock.
template <class Engine>
struct Core {
  std::unique_ptr<Engine> index;
  mutable std::shared_mutex lock;
  // Owners of the arrays the index reads in place: a memory-mapped file,
  // kept alive with us, or the bytes it was unpickled from, until its first
  // edit has copied them.
  py::object keepalive;
};

inline py::ssize_t extent(size_t n) { return static_cast<py::ssize_t>(n); }

template <class F>
auto translating(F&& body) {
  try {
    return body();
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
}

// An edit's hold of an index: the GIL released, the lock exclusive, the
// index writable and in memory of its own.  An unpickled index reads the
// bytes it came from in place until here; it copies them first (so an edit
// that fails half-way cannot leave some arrays copied and edited, others
// not), and lets them go once the GIL is back.
template <class Engine>
class Edit {
 public:
  explicit Edit(Core<Engine>& core) : core_(core), lock_(core.lock) {
    if (core.index->read_only())
      throw py::value_error(
          "the index is memory-mapped and read-only: load it with mmap=False to change it");
    copied_ = core.index->own_arrays();
  }
  ~Edit() {
    lock_.unlock();
    release_.reset();
    if (copied_) core_.keepalive = py::object();
  }
  Edit(const Edit&) = delete;
  Edit& operator=(const Edit&) = delete;

 private:
  Core<Engine>& core_;
  std::optional<py::gil_scoped_release> release_{std::in_place};
  std::unique_lock<std::shared_mutex> lock_;
  bool copied_ = false;
};

// ids given by the caller, already int64 1-D (the Python layer converts them).
inline const int64_t* id_data(const std::optional<py::array_t<int64_t>>& ids, size_t n) {
  if (!ids) return nullptr;
  if (ids->ndim() != 1 || static_cast<size_t>(ids->shape(0)) != n)
    throw py::value_error("ids: expected " + std::to_string(n) + " ids in a 1-D array");
  return ids->data();
}

// The bytes of any C-contiguous buffer: an array of a file, the bytes or
// buffer of a pickle.
inline std::pair<const uint8_t*, size_t> buffer_bytes(const py::object& section, const char* what) {
  if (!PyObject_CheckBuffer(section.ptr()))
    throw py::value_error(std::string(what) + ": expected an array or bytes");
  const py::buffer_info b = py::reinterpret_borrow<py::buffer>(section).request();
  py::ssize_t step = b.itemsize;
  for (py::ssize_t d = b.ndim; d-- > 0; step *= b.shape[d])
    if (b.shape[d] > 1 && b.strides[d] != step)
      throw py::value_error(std::string(what) + ": expected contiguous data");
  return {static_cast<const uint8_t*>(b.ptr), static_cast<size_t>(b.size * b.itemsize)};
}

template <class T>
const T* dense(const py::object& section, size_t count, const char* what) {
  const auto [data, bytes] = buffer_bytes(section, what);
  if (bytes != count * sizeof(T) || reinterpret_cast<uintptr_t>(data) % alignof(T) != 0)
    throw py::value_error(std::string(what) + ": size does not match the count");
  return reinterpret_cast<const T*>(data);
}

// The two kinds' lists of stored vectors: one, or nlist.
inline size_t list_count(const vantorel::Index&) { return 1; }
inline const vantorel::CodeStore& list_at(const vantorel::Index& index, size_t) { return index.store(); }
inline size_t list_count(const vantorel::IVFIndex& index) { return index.nlist(); }
inline const vantorel::CodeStore& list_at(const vantorel::IVFIndex& index, size_t l) {
  return index.list(l);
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

template <class Engine>
int search_threads(const Core<Engine>& core, size_t m, size_t nprobe) {
  // One query's blocks or a batch's queries: both split well past a few
  // dozen blocks of work, so small searches stay on the calling thread.
  const size_t work = scanned_blocks(*core.index, m, nprobe);
  if (in_forked_child() || work < 64) return 1;
  return requested_threads(std::max<size_t>(work, 65), core.index->space().num_threads());
}

// Stores the rows of X under ids; `before_append(rows)` runs once every row
// is checked, with all of them as float32 (an untrained partitioned index
// trains there).  Every error leaves the index as it was.
template <class Engine, class BeforeAppend>
void add_rows(Core<Engine>& core, const py::array& X, std::optional<py::array_t<int64_t>> ids,
              std::string name, size_t first_row, const BeforeAppend& before_append) {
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
  const bool cosine = index.options().metric == vantorel::Metric::cosine;
  for (size_t begin = 0; begin < n; begin += step) {
    const size_t end = std::min(n, begin + step);
    const float* x = rows.read(begin, end);
    rows.check_finite(x, begin, end);
    if (cosine) rows.check_nonzero(x, begin, end);
  }
  const auto before = index.checkpoint();
  try {
    translating([&] { before_append(rows, n, threads); });
    for (size_t begin = 0; begin < n; begin += step) {
      const size_t end = std::min(n, begin + step);
      index.append_vectors(rows.read(begin, end), end - begin, id ? id + begin : nullptr, threads);
    }
  } catch (...) {
    index.rollback(before);
    throw;
  }
  index.release_spare(before);
}

// Every row of a search's queries (or of training rows) as float32,
// checked: finite, and under cosine not zero.
inline const float* checked_rows(FloatRows& rows, vantorel::Metric metric) {
  const size_t m = rows.rows();
  const float* q = rows.read(0, m);
  rows.check_finite(q, 0, m);
  if (metric == vantorel::Metric::cosine) rows.check_nonzero(q, 0, m);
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
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> guard(core.lock);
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
  vantorel::SearchRequest request;
  request.queries = q;
  request.m = m;
  request.k = k;
  request.candidates = candidates;
  request.threads = 1;
  request.distances = d.data();
  request.labels = l.data();
  request.times = &times;
  {
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> guard(core.lock);
    run_search(index, request, nprobe);
  }
  py::dict out;
  out["probe"] = times.probe;
  out["prepare"] = times.prepare;
  out["tables"] = times.tables;
  out["first_pass"] = times.first_pass;
  out["rerank"] = times.rerank;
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
  std::shared_lock<std::shared_mutex> guard(core.lock);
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
  std::shared_lock<std::shared_mutex> guard(core.lock);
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

// Arrays as `state` gives them, checked against `count` vectors.
struct ListArrays {
  const int64_t* ids;
  const uint8_t* codes;
  const uint8_t* coarse = nullptr;  // null with coarse_norms: build from the codes
  size_t coarse_bytes = 0;
  const uint16_t* coarse_norms = nullptr;
  const float* vectors = nullptr;
};

inline ListArrays checked_arrays(size_t count, size_t code_size, size_t dim,
                                 const py::object& ids, const py::object& codes,
                                 const py::object& coarse, const py::object& coarse_norms,
                                 const py::object& vectors) {
  ListArrays a;
  a.ids = dense<int64_t>(ids, count, "ids");
  a.codes = dense<uint8_t>(codes, count * code_size, "codes");
  if (coarse.is_none() != coarse_norms.is_none())
    throw py::value_error("coarse: give the plane and its norms together, or neither");
  if (!coarse.is_none()) {
    std::tie(a.coarse, a.coarse_bytes) = buffer_bytes(coarse, "coarse");
    a.coarse_norms = dense<uint16_t>(coarse_norms, count, "coarse_norms");
  }
  if (!vectors.is_none()) a.vectors = dense<float>(vectors, count * dim, "vectors");
  return a;
}

// How an index takes the sections it is given (see vantorel::Adoption):
// borrowed when asked (a memory-mapped file); shared when every one is a
// bytes object, which nothing can change (an unpickled index); else copied.
inline vantorel::Adoption adoption(bool borrow, std::initializer_list<py::handle> sections) {
  if (borrow) return vantorel::Adoption::borrow;
  for (const py::handle section : sections)
    if (!section.is_none() && !PyBytes_CheckExact(section.ptr())) return vantorel::Adoption::copy;
  return vantorel::Adoption::share;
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
                                            const std::string& metric) {
  // Rows of no columns would reach divisions by the dimension.
  if (dim < 1) throw py::value_error("dim: must be at least 1, got 0");
  if (bits_per_coord < 2 || bits_per_coord > 8)
    throw py::value_error("bits_per_coord must be between 2 and 8, got " +
                          std::to_string(bits_per_coord));
  return {dim, bits_per_coord, rot_seed, qjl_seed, num_threads, keep_vectors, metric_named(metric)};
}

// A read of an index's arrays in place, for writing a file without copying
// them first: it holds the index's lock shared until release(), so no change
// can move the memory its views show.  Taken without the GIL, as every lock
// here is; held with the GIL, which is safe because no thread holds the lock
// while waiting for the GIL.  The views must not be used after release().
class ReadGuard {
 public:
  template <class Engine>
  explicit ReadGuard(const Core<Engine>& core, py::object owner) : owner_(std::move(owner)) {
    py::gil_scoped_release release;
    lock_ = std::shared_lock<std::shared_mutex>(core.lock);
  }
  void release() {
    lock_ = {};
    owner_ = py::none();
  }
  bool held() const { return lock_.owns_lock(); }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  py::object owner_;  // the core, alive while its memory is shown
};

// What a file of a partitioned index holds besides its lists: small, so
// copied.  A flat index has nothing more.
inline void add_partition(const vantorel::Index&, py::dict&) {}
inline void add_partition(const vantorel::IVFIndex& index, py::dict& out) {
  py::array_t<int64_t> sizes(extent(index.nlist()));
  for (size_t l = 0; l < index.nlist(); ++l)
    sizes.mutable_data()[l] = static_cast<int64_t>(index.list(l).size());
  out["list_sizes"] = sizes;
  if (index.trained()) {
    py::array_t<float> centroids({extent(index.nlist()), extent(index.options().dim)});
    std::copy_n(index.centroids(), centroids.size(), centroids.mutable_data());
    out["centroids"] = centroids;
  } else {
    out["centroids"] = py::none();
  }
}

// The sections of a file or pickle, in the order they are written.
constexpr const char* kListSections[] = {"ids", "codes", "coarse", "coarse_norms", "vectors"};

// A section's pieces, list after list: (pointer, bytes) pairs.
using Parts = std::vector<std::pair<const void*, size_t>>;

inline size_t total_bytes(const Parts& parts) {
  size_t bytes = 0;
  for (const auto& part : parts) bytes += part.second;
  return bytes;
}

inline void copy_parts(const Parts& parts, void* out) {
  auto* at = static_cast<uint8_t*>(out);
  for (const auto& part : parts)
    at = std::copy_n(static_cast<const uint8_t*>(part.first), part.second, at);
}

// Where each list's piece of each section lies, list after list (each
// list's coarse plane starting a block of its own).
template <class Engine>
std::vector<Parts> list_parts(const Engine& index) {
  const size_t dim = index.options().dim, code_size = index.space().code_size_bytes();
  std::vector<Parts> parts(std::size(kListSections));
  for (size_t l = 0; l < list_count(index); ++l) {
    const vantorel::CodeStore& s = list_at(index, l);
    if (s.size() == 0) continue;
    parts[0].emplace_back(s.ids(), s.size() * sizeof(int64_t));
    parts[1].emplace_back(s.codes(), s.size() * code_size);
    parts[2].emplace_back(s.coarse().blocks(), s.coarse().block_array_bytes());
    parts[3].emplace_back(s.coarse().norms(), s.size() * sizeof(uint16_t));
    if (s.vectors()) parts[4].emplace_back(s.vectors(), s.size() * dim * sizeof(float));
  }
  return parts;
}

// Every section as made by `section(index, parts)`, with the next default
// id and, partitioned, the list sizes and centroids.
template <class Engine, class Section>
py::dict sections_of(const Engine& index, const Section& section) {
  const auto parts = list_parts(index);
  py::dict out;
  out["next_default_id"] = index.next_default_id();
  for (size_t i = 0; i < parts.size(); ++i) out[kListSections[i]] = section(i, parts[i]);
  add_partition(index, out);
  return out;
}

// Copies of every section, each one contiguous array (vectors as (n, dim),
// or None when not kept), taken under the lock: what the index holds, as
// arrays.
template <class Engine>
py::dict state(const Core<Engine>& core) {
  std::shared_lock<std::shared_mutex> guard(core.lock);
  const Engine& index = *core.index;
  const size_t n = index.size(), dim = index.options().dim;
  const std::vector<py::ssize_t> shapes[] = {
      {extent(n)}, {extent(n), extent(index.space().code_size_bytes())}, {}, {extent(n)},
      {extent(n), extent(dim)}};
  const py::dtype types[] = {py::dtype::of<int64_t>(), py::dtype::of<uint8_t>(),
                             py::dtype::of<uint8_t>(), py::dtype::of<uint16_t>(),
                             py::dtype::of<float>()};
  return sections_of(index, [&](size_t i, const Parts& parts) -> py::object {
    if (i == 4 && !index.options().keep_vectors) return py::none();
    std::vector<py::ssize_t> shape = shapes[i];
    if (shape.empty()) shape = {extent(total_bytes(parts))};  // the coarse plane: bytes
    py::array out(types[i], shape);
    copy_parts(parts, out.mutable_data());
    return out;
  });
}

// What a pickle holds, as state() has it but every section one new bytes
// object, copied under the lock: the one copy a pickle needs, as pickle
// writes bytes as they are (an array would be copied into bytes first).
// Its pages are huge where the kernel grants them, so that the copy runs at
// memory speed.  From protocol 5 on each is in a PickleBuffer, which the
// pickler may hand to a buffer_callback instead of writing it.  Unpickled,
// the bytes are shared by the new index until its first edit (see adoption).
template <class Engine>
py::dict pickle_state(const Core<Engine>& core, int protocol) {
  std::shared_lock<std::shared_mutex> guard(core.lock);
  const Engine& index = *core.index;
  return sections_of(index, [&](size_t i, const Parts& parts) -> py::object {
    if (i == 4 && !index.options().keep_vectors) return py::none();
    const size_t bytes = total_bytes(parts);
    auto out = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, extent(bytes)));
    if (!out) throw py::error_already_set();
    vantorel::advise_huge_pages(PyBytes_AS_STRING(out.ptr()), bytes);
    copy_parts(parts, PyBytes_AS_STRING(out.ptr()));
    if (protocol < 5) return out;
    auto buffer = py::reinterpret_steal<py::object>(PyPickleBuffer_FromObject(out.ptr()));
    if (!buffer) throw py::error_already_set();
    return buffer;
  });
}

// Read-only views of every section (each a list of byte views, list after
// list): what a file holds, without a copy.  Valid while `guard` is held.
template <class Engine>
py::dict section_views(const Core<Engine>& core, const ReadGuard& guard) {
  if (!guard.held()) throw py::value_error("the read guard was released");
  return sections_of(*core.index, [](size_t, const Parts& parts) -> py::object {
    py::list views;
    for (const auto& part : parts)
      views.append(py::memoryview::from_memory(part.first, static_cast<py::ssize_t>(part.second)));
    return views;
  });
}

// The calls both core classes have, under the same names.
template <class Engine, class Class>
void bind_common(Class& cls) {
  using C = Core<Engine>;
  cls.def("__len__",
          [](const C& c) {
            std::shared_lock<std::shared_mutex> guard(c.lock);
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
