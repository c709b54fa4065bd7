// vantorel._index: the native halves of vantorel.Index and vantorel.IVFIndex.
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "../core/coarse_plane.h"
#include "../core/kernel_table.h"
#include "../core/kmeans.h"
#include "checks.h"
#include "index_bindings.h"
#include "section_writer.h"

namespace py = pybind11;
using vantorel::Index;
using vantorel::IVFIndex;
using namespace vantorel_py;

namespace {

using IndexCore = Core<Index>;
using IVFCore = Core<IVFIndex>;

// Each row's |x|^2 for add_codes, given (n finite values, at least 0) or
// null; only a store that keeps them takes them.
const float* given_norms_sq(const Index& index, const std::optional<py::array_t<float>>& norms_sq,
                            size_t n) {
  if (!norms_sq) return nullptr;
  if (!index.store().keeps_norms_sq())
    throw py::value_error(
        "norms_sq: only a centered index under \"ip\" or \"cosine\" keeps the rows' |x|**2");
  // ndim() is tested first, and || stops there when it fails, so shape(0) is not asked of a 0-d
  // array, which has no first axis.
  if (norms_sq->ndim() != 1 || static_cast<size_t>(norms_sq->shape(0)) != n)
    throw py::value_error("norms_sq: expected " + std::to_string(n) + " values in a 1-D array");
  const float* v = norms_sq->data();
  // The isfinite test is needed beside the sign test: NaN < 0 is false, so NaN would otherwise
  // pass. Zero is accepted.
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i]) || v[i] < 0.0f)
      throw py::value_error("norms_sq: value " + std::to_string(i) +
                            " is not a finite number of at least 0");
  // Points into the array's own memory; nothing is copied. The caller must keep norms_sq alive for
  // as long as it uses the pointer, as add_codes does until the rows are appended.
  return v;
}

// Appends n ready-made codes. Shapes and arguments are checked first, then, with the edit held,
// whatever depends on what the index holds now. All checks come before reserve and append_codes,
// so a refused call has added no row. A store that keeps norms gets the caller's, or else ones
// worked out from the codes; a store that keeps none gets null.
void add_codes(IndexCore& core, const py::buffer& codes, std::optional<py::array_t<int64_t>> ids,
               const std::optional<py::array_t<float>>& norms_sq) {
  Index& index = *core.index;
  const auto& space = index.space();
  const auto block = check_code_rows(codes, space.code_size_bytes(), "codes");
  const size_t n = block.rows;
  const uint8_t* data = block.data;
  const int64_t* id = id_data(ids, n);
  if (index.options().keep_vectors)
    throw py::value_error(
        "codes: this index keeps the original vectors (keep_vectors=True), which codes lack; "
        "add the vectors instead");
  const float* given = given_norms_sq(index, norms_sq, n);
  // Made before the checks that read changeable state: whether the center is still awaited, and
  // which ids are taken. Another thread's add could alter both. It lives until the function
  // returns, so what was checked still holds when the rows go in.
  const Edit<Index> edit(core);
  if (index.awaits_center())
    throw py::value_error(
        "center: this index takes its center from the mean of its first add, which codes do "
        "not show; give center= the center the codes were made relative to (or center=None "
        "for plain codes)");
  // Goes before the norms are derived, so that norms_sq_of_codes works on codes whose trailers are
  // finite and whose level indices are in range.
  check_codes_fit(data, n, space);
  translating([&] { index.check_new_ids(id, n); });
  // Declared outside the if because given points into its memory until append_codes returns;
  // inside the block it would be freed too early.
  std::vector<float> derived;
  if (index.store().keeps_norms_sq() && given == nullptr) {
    derived = index.norms_sq_of_codes(data, n);
    given = derived.data();
  }
  index.reserve(n);
  index.append_codes(data, n, id, nullptr, given);
}

// Takes the sections of a file or pickle, arrays or bytes (coarse and
// coarse_norms may be None: the plane is then built from the codes), as
// adoption() says; what is not copied is kept alive by the index.
// A centered index's center (None: not set) comes with its lists.  The
// index is empty (a load, an unpickling); `checked`: its ids and codes are
// checked first (see check_contents).
void index_adopt(IndexCore& core, size_t count, int64_t next_default_id, const py::object& ids,
                 const py::object& codes, const py::object& coarse, const py::object& coarse_norms,
                 const py::object& vectors, bool borrow, const py::object& norms_sq,
                 const py::object& center, bool checked) {
  Index& index = *core.index;
  // Fixes every size before the lock is taken. With count 3 and dim 8, ids must be 24 bytes and
  // vectors 3 * 8 * 4 = 96. The coarse plane is the exception: its length is not compared with
  // count here but handed to adopt as coarse_bytes. The pointers in a lead into the Python
  // objects, not into copies.
  const ListArrays a = checked_arrays(count, index.space().code_size_bytes(), index.options().dim,
                                      ids, codes, coarse, coarse_norms, vectors, norms_sq);
  const float* c = center.is_none() ? nullptr : dense<float>(center, index.options().dim, "center");
  if (c != nullptr && !index.options().centered)
    throw py::value_error("center: given for an index of plain codes");
  // One choice covers all the sections: without borrow, a single one that is not exactly a bytes
  // object, such as an array of codes beside bytes ids, makes it copy for all of them. None
  // sections do not count. The center has no part in the choice.
  const auto how = adoption(borrow, {ids, codes, coarse, coarse_norms, vectors, norms_sq});
  const auto hold = adoption_hold(core.lock);
  // Comes before set_center and adopt, so that contents refused here leave the index with neither
  // a new center nor rows.
  if (checked) check_contents(index, a, count);
  translating([&] {
    if (c != nullptr) index.set_center(c);
    index.adopt(count, next_default_id, a.ids, a.codes, a.coarse, a.coarse_bytes, a.coarse_norms,
                a.vectors, how, a.norms_sq);
  });
  // Set only once adopt has returned, and while the hold is still in place. Unless the data was
  // copied, the index goes on reading memory that these objects own, so dropping the tuple early
  // would leave it with dangling pointers.
  core.keepalive = how == vantorel::Adoption::copy
                       ? py::object()
                       : py::make_tuple(ids, codes, coarse, coarse_norms, vectors, norms_sq);
}

// Sets the center of a centered index that stores nothing yet: dim finite
// floats (the package checks them).
void set_center(IndexCore& core, const py::array_t<float, py::array::c_style | py::array::forcecast>& center) {
  Index& index = *core.index;
  // The parameter's c_style and forcecast flags turn what Python passes into contiguous floats, so
  // after this check data() shows exactly dim values in a row.
  if (center.ndim() != 1 || static_cast<size_t>(center.shape(0)) != index.options().dim)
    throw py::value_error("center: expected " + std::to_string(index.options().dim) + " values");
  const Edit<Index> edit(core);
  // Tested with the edit held, as another thread's add may change size() until then. Codes are
  // made relative to the center, so changing it under stored rows would falsify them.
  if (index.size() > 0 || !index.options().centered)
    throw py::value_error("center: set only on an empty centered index");
  index.set_center(center.data());
}

// The partitioned counterpart of index_adopt. The total count is not passed in but summed from
// list_sizes, and the other arrays are then checked against it. centroids and list_sizes stay out
// of both the adoption choice and the keepalive tuple.
void ivf_adopt(IVFCore& core, int64_t next_default_id, const py::object& centroids,
               const py::object& list_sizes, const py::object& ids, const py::object& codes,
               const py::object& coarse, const py::object& coarse_norms, const py::object& vectors,
               const py::object& norms_sq, bool borrow, bool checked) {
  IVFIndex& index = *core.index;
  const int64_t* sizes = dense<int64_t>(list_sizes, index.nlist(), "list_sizes");
  size_t count = 0;
  // A negative size counts as 0; cast directly to size_t it would wrap round. Sizes 3, -1, 2 give
  // a count of 5, where a plain cast would give 4. adopt still receives the sizes as they were
  // given.
  for (size_t l = 0; l < index.nlist(); ++l) count += static_cast<size_t>(std::max<int64_t>(sizes[l], 0));
  const ListArrays a = checked_arrays(count, index.space().code_size_bytes(), index.options().dim,
                                      ids, codes, coarse, coarse_norms, vectors, norms_sq);
  // Testing the plane alone is enough: checked_arrays has already refused a plane without its
  // norms and norms without their plane.
  if (a.coarse == nullptr) throw py::value_error("coarse: a partitioned index needs its plane");
  // None passes on as null, the form an untrained index's centroids take. Otherwise nlist 4 and
  // dim 8 need 32 floats, 128 bytes.
  const float* c = centroids.is_none()
                       ? nullptr
                       : dense<float>(centroids, index.nlist() * index.options().dim, "centroids");
  const auto how = adoption(borrow, {ids, codes, coarse, coarse_norms, vectors, norms_sq});
  const auto hold = adoption_hold(core.lock);
  if (checked) check_contents(index, a, count);
  translating([&] {
    index.adopt(next_default_id, c, sizes, a.ids, a.codes, a.coarse, a.coarse_bytes, a.coarse_norms,
                a.vectors, a.norms_sq, how);
  });
  core.keepalive = how == vantorel::Adoption::copy
                       ? py::object()
                       : py::make_tuple(ids, codes, coarse, coarse_norms, vectors, norms_sq);
}

void ivf_train(IVFCore& core, const py::array& X, std::string name) {
  IVFIndex& index = *core.index;
  FloatRows rows(X, index.options().dim, std::move(name), false, 0);
  const size_t n = rows.rows();
  // fork() carries only the calling thread into the child, so training there keeps to one thread
  // whatever number was asked for.
  const int threads = in_forked_child() ? 1 : requested_threads(n, index.space().num_threads());
  const Edit<IVFIndex> edit(core);
  const float* x = checked_rows(rows, index.options().metric);
  translating([&] { index.train(x, n, threads); });
}

// write_sections (section_writer.h) for Python, without the GIL: each
// section an (offset, parts) pair, each part a contiguous buffer held until
// the writing is done.  A failed write raises the OSError of its errno; a
// signal handler's exception ends the writing and is raised.
std::vector<uint64_t> write_file_sections(int fd, uint64_t start,
                                          const std::vector<std::pair<uint64_t, py::sequence>>& given) {
  // Declared outside the block that releases the GIL, because releasing a Python buffer needs the
  // GIL. Each entry also holds a reference to its exporter, so a part made on the fly by its
  // sequence outlives the loop.
  std::vector<py::buffer_info> held;
  std::vector<SectionParts> sections;
  for (const auto& [offset, parts] : given) {
    // The reference stays valid through the inner loop, since sections grows only here.
    SectionParts& section = sections.emplace_back();
    section.offset = offset;
    for (const py::object part : parts) {  // a reference of its own: items may be new objects
      const py::buffer_info& b = held.emplace_back(contiguous_buffer(part, "parts"));
      // b.ptr is the exporter's memory, so it remains right when held grows and moves its entries.
      // A (3, 8) float32 array gives 24 * 4 = 96 bytes.
      section.parts.push_back({b.ptr, byte_count(b)});
    }
  }
  std::vector<uint64_t> sums;
  int error = 0;
  {
    GilRelease release;
    try {
      // The callback takes the GIL back to run pending signal handlers, which Python does only on
      // its main thread. error_already_set must be built with the GIL, as it fetches the pending
      // Python error. Neither catch below matches it, so it leaves the function and ends the
      // writing.
      sums = write_sections(fd, start, sections, [&release] {
        release.with_gil([] {
          if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        });
      });
    } catch (const std::system_error& failure) {
      // Only the number is kept: this handler runs without the GIL, and raising the OSError needs
      // it.
      error = failure.code().value();
    } catch (const std::invalid_argument& failure) {
      // Can be thrown without the GIL, being a plain C++ exception; pybind11 makes the Python
      // ValueError from it after unwinding has destroyed release.
      throw py::value_error(failure.what());
    }
  }
  if (error != 0) {
    // Set again because taking back the GIL may have changed errno. PyErr_SetFromErrno reads it to
    // pick the subclass, for example BrokenPipeError for EPIPE.
    errno = error;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  return sums;
}

}  // namespace

PYBIND11_MODULE(_index, m, py::multiple_interpreters::not_supported()) {
  // These run before anything is registered, so an exception from either makes the import fail
  // with no class defined.
  vantorel_py::require_kernels();
  vantorel_py::install_fork_guard();
  m.doc() = "Native engine of vantorel.Index and vantorel.IVFIndex: coarse plane, first pass, top-k search";

  // No constructor is bound, so Python gets a guard only from a binding that returns one.
  py::class_<ReadGuard>(m, "ReadGuard").def("release", &ReadGuard::release);
  m.def("write_sections", &write_file_sections, py::arg("fd"), py::arg("start"),
        py::arg("sections"));
  m.def("simd_level", [] { return vantorel::simd_level_name(vantorel::kernels().level); });
  // Read from a default-constructed KMeansOptions, so the Python constant follows the C++ default
  // instead of repeating its number.
  m.attr("TRAINING_ROWS_PER_LIST") = vantorel::KMeansOptions{}.max_rows_per_centroid;
  m.attr("LARGEST_NORM") = vantorel_py::kLargestNorm;

  py::class_<IndexCore> index_core(m, "IndexCore");
  index_core
      .def(py::init([](size_t dim, int bits_per_coord, uint64_t rot_seed, uint64_t qjl_seed,
                       int num_threads, bool keep_vectors, const std::string& metric,
                       bool centered) {
             // If building the index throws, this core is destroyed with its unique_ptr and Python
             // gets no object. The other bindings can therefore dereference core.index without a
             // null test.
             auto core = std::make_unique<IndexCore>();
             const auto options = index_options(dim, bits_per_coord, rot_seed, qjl_seed,
                                                num_threads, keep_vectors, metric, centered);
             core->index = made_in_memory(dim, "dim " + std::to_string(dim),
                                          [&] { return std::make_unique<Index>(options); });
             return core;
           }),
           py::arg("dim"), py::arg("bits_per_coord"), py::arg("rot_seed"), py::arg("qjl_seed"),
           py::arg("num_threads"), py::arg("keep_vectors"), py::arg("metric"),
           py::arg("centered"))
      .def_property_readonly("center",
                             [](const IndexCore& c) {
                               // The hold lasts until the returned copy has been built, as locals
                               // are destroyed after the return value is made.
                               const auto hold = read_hold(c.lock);
                               return center(*c.index);
                             })
      .def("set_center", &set_center, py::arg("center"))
      .def(
          "add",
          [](IndexCore& c, const py::array& X, std::optional<py::array_t<int64_t>> ids,
             std::string name, size_t first_row) {
            add_rows(c, X, std::move(ids), std::move(name), first_row);
          },
          py::arg("X"), py::arg("ids"), py::arg("name"), py::arg("first_row"))
      .def("add_codes", &add_codes, py::arg("codes"), py::arg("ids"), py::arg("norms_sq"))
      .def(
          "search",
          [](const IndexCore& c, const py::array& queries, size_t k, size_t candidates, bool refine,
             std::string name, size_t first_row, std::optional<py::array_t<int64_t>> allow) {
            // The 1 stands where the IVFCore binding passes nprobe; both kinds go through the same
            // search.
            return search(c, queries, k, candidates, refine, 1, std::move(name), first_row, allow);
          },
          py::arg("queries"), py::arg("k"), py::arg("candidates"), py::arg("refine"),
          py::arg("name"), py::arg("first_row"), py::arg("allow"))
      .def("adopt", &index_adopt, py::arg("count"), py::arg("next_default_id"), py::arg("ids"),
           py::arg("codes"), py::arg("coarse"), py::arg("coarse_norms"), py::arg("vectors"),
           py::arg("borrow"), py::arg("norms_sq"), py::arg("center"), py::arg("checked"))
      .def(
          "stage_times",
          [](const IndexCore& c, const py::array& queries, size_t k, size_t candidates) {
            return stage_times(c, queries, k, candidates, 1);
          },
          py::arg("queries"), py::arg("k"), py::arg("candidates"));
  bind_common<Index>(index_core);

  py::class_<IVFCore> ivf_core(m, "IVFCore");
  ivf_core
      .def(py::init([](size_t dim, size_t nlist, int bits_per_coord, uint64_t rot_seed,
                       uint64_t qjl_seed, int num_threads, bool keep_vectors, uint64_t train_seed,
                       const std::string& metric, bool residual) {
             auto core = std::make_unique<IVFCore>();
             // No centered argument is passed for this kind; its own choice is residual, which
             // goes to the IVFIndex constructor.
             const auto options = index_options(dim, bits_per_coord, rot_seed, qjl_seed,
                                                num_threads, keep_vectors, metric);
             core->index = made_in_memory(
                 dim, "dim " + std::to_string(dim) + ", nlist " + std::to_string(nlist), [&] {
                   return translating(
                       [&] { return std::make_unique<IVFIndex>(options, nlist, train_seed,
                                                                        residual); });
                 });
             return core;
           }),
           py::arg("dim"), py::arg("nlist"), py::arg("bits_per_coord"), py::arg("rot_seed"),
           py::arg("qjl_seed"), py::arg("num_threads"), py::arg("keep_vectors"),
           py::arg("train_seed"), py::arg("metric"), py::arg("residual"))
      .def_property_readonly("nlist", [](const IVFCore& c) { return c.index->nlist(); })
      .def_property_readonly("residual", [](const IVFCore& c) { return c.index->residual(); })
      .def_property_readonly("is_trained", [](const IVFCore& c) {
        // Needs the hold because train, or the first add, changes the answer. nlist and residual
        // are constructor arguments and are read without it.
        const auto hold = read_hold(c.lock);
        return c.index->trained();
      })
      .def("centroids", [](const IVFCore& c) {
        const auto hold = read_hold(c.lock);
        return centroids(*c.index);
      })
      .def("list_sizes", [](const IVFCore& c) {
        // Separate calls take separate holds, so an add may fall between centroids() and
        // list_sizes(). state() reads both under one hold.
        const auto hold = read_hold(c.lock);
        return list_sizes(*c.index);
      })
      .def("train", &ivf_train, py::arg("X"), py::arg("name"))
      .def(
          "add",
          [](IVFCore& c, const py::array& X, std::optional<py::array_t<int64_t>> ids,
             std::string name, size_t first_row) {
            // An untrained index trains on the rows it is given first.
            add_rows(c, X, std::move(ids), std::move(name), first_row);
          },
          py::arg("X"), py::arg("ids"), py::arg("name"), py::arg("first_row"))
      .def(
          "search",
          [](const IVFCore& c, const py::array& queries, size_t k, size_t candidates, bool refine,
             size_t nprobe, std::string name, size_t first_row,
             std::optional<py::array_t<int64_t>> allow) {
            return search(c, queries, k, candidates, refine, nprobe, std::move(name), first_row,
                          allow);
          },
          py::arg("queries"), py::arg("k"), py::arg("candidates"), py::arg("refine"),
          py::arg("nprobe"), py::arg("name"), py::arg("first_row"), py::arg("allow"))
      .def("adopt", &ivf_adopt, py::arg("next_default_id"), py::arg("centroids"),
           py::arg("list_sizes"), py::arg("ids"), py::arg("codes"), py::arg("coarse"),
           py::arg("coarse_norms"), py::arg("vectors"), py::arg("norms_sq"), py::arg("borrow"),
           py::arg("checked"))
      .def(
          "stage_times",
          [](const IVFCore& c, const py::array& queries, size_t k, size_t candidates,
             size_t nprobe) { return stage_times(c, queries, k, candidates, nprobe); },
          py::arg("queries"), py::arg("k"), py::arg("candidates"), py::arg("nprobe"));
  bind_common<IVFIndex>(ivf_core);
}
