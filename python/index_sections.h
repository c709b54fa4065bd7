// The arrays of an index's file or pickle, both ways: read out of a core
// (copied into arrays or bytes, or shown in place under a read guard), and
// checked when given back.  They take arrays, not an index class, so one
// format serves both kinds.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../core/coarse_plane.h"
#include "../core/code_format.h"
#include "../core/column.h"
#include "index_core.h"

namespace vantorel_py {

// Any C-contiguous buffer, held: an array of a file, the bytes or buffer of
// a pickle, a part of a section to write.
inline py::buffer_info contiguous_buffer(const py::handle section, const char* what) {
  if (!PyObject_CheckBuffer(section.ptr()))
    throw py::value_error(std::string(what) + ": expected an array or bytes");
  py::buffer_info b = py::reinterpret_borrow<py::buffer>(section).request();
  py::ssize_t step = b.itemsize;
  for (py::ssize_t d = b.ndim; d-- > 0; step *= b.shape[d])
    if (b.shape[d] > 1 && b.strides[d] != step)
      throw py::value_error(std::string(what) + ": expected contiguous data");
  return b;
}

inline size_t byte_count(const py::buffer_info& b) {
  return static_cast<size_t>(b.size * b.itemsize);
}

// The bytes of a contiguous buffer that its owner keeps alive and unchanged.
inline std::pair<const uint8_t*, size_t> buffer_bytes(const py::object& section, const char* what) {
  const py::buffer_info b = contiguous_buffer(section, what);
  return {static_cast<const uint8_t*>(b.ptr), byte_count(b)};
}

template <class T>
const T* dense(const py::object& section, size_t count, const char* what) {
  const auto [data, bytes] = buffer_bytes(section, what);
  if (bytes != count * sizeof(T) || reinterpret_cast<uintptr_t>(data) % alignof(T) != 0)
    throw py::value_error(std::string(what) + ": size does not match the count");
  return reinterpret_cast<const T*>(data);
}

// Arrays as `state` gives them, checked against `count` vectors.
struct ListArrays {
  const int64_t* ids;
  const uint8_t* codes;
  const uint8_t* coarse = nullptr;  // null with coarse_norms: build from the codes
  size_t coarse_bytes = 0;
  const uint16_t* coarse_norms = nullptr;
  const float* vectors = nullptr;
  const float* norms_sq = nullptr;
};

inline ListArrays checked_arrays(size_t count, size_t code_size, size_t dim,
                                 const py::object& ids, const py::object& codes,
                                 const py::object& coarse, const py::object& coarse_norms,
                                 const py::object& vectors, const py::object& norms_sq) {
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
  if (!norms_sq.is_none()) a.norms_sq = dense<float>(norms_sq, count, "norms_sq");
  return a;
}

// Refuses n standard codes, code_size_bytes apart, that no encoder of
// `space` writes: a trailer (norm, residual norm, scale) that is NaN or
// infinite, whose estimates would be NaN, or a level index at or above the
// space's level count.  Codes an index is given pass it, whether added as
// codes or adopted from a file or a pickle.
inline void check_codes_fit(const uint8_t* codes, size_t n, const vantorel::VantorelSpace& space) {
  const size_t size = space.code_size_bytes();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* code = codes + i * size;
    const auto t = vantorel::load_trailer(code + space.index_bytes);
    if (!std::isfinite(t.norm) || !std::isfinite(t.residual_norm) || !std::isfinite(t.scale))
      throw py::value_error("codes: row " + std::to_string(i) +
                            " holds NaN or infinity in its trailer");
    if (!vantorel::fields_fit(code, space))
      throw py::value_error("codes: row " + std::to_string(i) +
                            " holds a level index at or above the space's level count");
  }
}

// Refuses the contents of a file or pickle that no index holds, before an
// empty index adopts them: ids that are negative or repeat (as an add
// refuses them), and codes check_codes_fit refuses.  Linear in the count.
template <class Engine>
void check_contents(const Engine& empty, const ListArrays& a, size_t count) {
  translating([&] { empty.check_new_ids(a.ids, count); });
  check_codes_fit(a.codes, count, empty.space());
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

// A read of an index's arrays in place, for writing a file without copying
// them first: it holds the index's lock shared until release(), so no change
// can move the memory its views show.  A long read (see IndexLock): it waits
// for the edits that wait, with the GIL released, and may be released on
// any thread.  Holding the lock while Python runs is safe as no
// thread waits for the lock with the GIL held (see read_hold).  The views
// must not be used after release().
class ReadGuard {
 public:
  template <class Engine>
  explicit ReadGuard(const Core<Engine>& core, py::object owner) : owner_(std::move(owner)) {
    GilRelease release;
    read_.emplace(core.lock);
    release.on_stop([this] { read_->release(); });
  }
  void release() {
    if (read_) read_->release();
    owner_ = py::none();
  }
  bool held() const { return read_ && read_->held(); }

 private:
  // The core, alive while its memory is shown: declared first, so that a
  // guard dropped unreleased lets go of the lock before the core can go.
  py::object owner_;
  std::optional<LongRead> read_;
};

// A partitioned index's list sizes, int64 (nlist,), and centroids,
// float32 (nlist, dim) or None untrained: copies, taken under the caller's
// hold.
inline py::array_t<int64_t> list_sizes(const vantorel::IVFIndex& index) {
  py::array_t<int64_t> sizes(extent(index.nlist()));
  for (size_t l = 0; l < index.nlist(); ++l)
    sizes.mutable_data()[l] = static_cast<int64_t>(index.list(l).size());
  return sizes;
}

inline std::optional<py::array_t<float>> centroids(const vantorel::IVFIndex& index) {
  if (!index.trained()) return std::nullopt;
  py::array_t<float> out({extent(index.nlist()), extent(index.options().dim)});
  std::copy_n(index.centroids(), out.size(), out.mutable_data());
  return out;
}

// What a file of an index holds besides its lists: small, so copied.  A
// flat index's center, float32 (dim,) or None.
inline std::optional<py::array_t<float>> center(const vantorel::Index& index) {
  if (index.center() == nullptr) return std::nullopt;
  py::array_t<float> out(extent(index.options().dim));
  std::copy_n(index.center(), out.size(), out.mutable_data());
  return out;
}
inline void add_partition(const vantorel::Index& index, py::dict& out) {
  out["center"] = py::cast(center(index));
}
inline void add_partition(const vantorel::IVFIndex& index, py::dict& out) {
  out["list_sizes"] = list_sizes(index);
  out["centroids"] = py::cast(centroids(index));
}

// The sections of a file or pickle, in the order they are written.
constexpr const char* kListSections[] = {"ids",          "codes",   "coarse",
                                         "coarse_norms", "vectors", "norms_sq"};
// The sections a store may lack (None when it does).
constexpr size_t kVectorsSection = 4, kNormsSqSection = 5;

template <class Engine>
bool lacks(const Engine& index, size_t section) {
  if (section == kVectorsSection) return !index.options().keep_vectors;
  return section == kNormsSqSection && !list_at(index, 0).keeps_norms_sq();
}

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

// Appends `bytes` at p to a section's parts, as part of the last one where
// it follows on in memory: the lists of a packed index lie one after another,
// and a few parts a section write, checksum and copy faster than thousands.
inline void add_part(Parts& parts, const void* p, size_t bytes) {
  if (!parts.empty() &&
      static_cast<const uint8_t*>(parts.back().first) + parts.back().second == p) {
    parts.back().second += bytes;
  } else {
    parts.emplace_back(p, bytes);
  }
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
    add_part(parts[0], s.ids(), s.size() * sizeof(int64_t));
    add_part(parts[1], s.codes(), s.size() * code_size);
    add_part(parts[2], s.coarse().blocks(), s.coarse().block_array_bytes());
    add_part(parts[3], s.coarse().norms(), s.size() * sizeof(uint16_t));
    if (s.vectors()) add_part(parts[4], s.vectors(), s.size() * dim * sizeof(float));
    if (s.norms_sq()) add_part(parts[5], s.norms_sq(), s.size() * sizeof(float));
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
  const auto hold = read_hold(core.lock);
  const Engine& index = *core.index;
  const size_t n = index.size(), dim = index.options().dim;
  const std::vector<py::ssize_t> shapes[] = {
      {extent(n)}, {extent(n), extent(index.space().code_size_bytes())}, {}, {extent(n)},
      {extent(n), extent(dim)}, {extent(n)}};
  const py::dtype types[] = {py::dtype::of<int64_t>(),  py::dtype::of<uint8_t>(),
                             py::dtype::of<uint8_t>(),  py::dtype::of<uint16_t>(),
                             py::dtype::of<float>(),    py::dtype::of<float>()};
  return sections_of(index, [&](size_t i, const Parts& parts) -> py::object {
    if (lacks(index, i)) return py::none();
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
  const auto hold = read_hold(core.lock);
  const Engine& index = *core.index;
  return sections_of(index, [&](size_t i, const Parts& parts) -> py::object {
    if (lacks(index, i)) return py::none();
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

}  // namespace vantorel_py
