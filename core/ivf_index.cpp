#include "ivf_index.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include <malloc.h>

#include "parallel_blocks.h"

namespace vantorel {

IVFIndex::IVFIndex(const IndexOptions& options, size_t nlist, uint64_t train_seed,
                   bool residual)
    : options_(options),
      space_(options.dim, options.bits_per_coord, options.rot_seed, options.qjl_seed,
             options.num_threads, /*announce_padding=*/false),
      train_seed_(train_seed),
      residual_(residual),
      empty_list_(space_, options.dim, options.keep_vectors, keeps_norms_sq()),
      ids_(
          [this](const IdMap::Visit& visit) {
            for (size_t l = 0; l < lists_.size(); ++l)
              for (size_t i = 0; i < lists_[l]->size(); ++i) visit(lists_[l]->ids()[i], place(l, i));
          },
          /*dense_allowed=*/false) {
  if (nlist < 1) throw std::invalid_argument("nlist: must be at least 1");
  lists_.assign(nlist, &empty_list_);
}

IVFIndex::~IVFIndex() {
  for (size_t l = 0; l < lists_.size(); ++l) empty_list(l);
}

CodeStore& IVFIndex::writable_list(size_t l) {
  if (lists_[l] == &empty_list_)
    lists_[l] =
        std::make_unique<CodeStore>(space_, options_.dim, options_.keep_vectors, keeps_norms_sq())
            .release();
  return *lists_[l];
}

void IVFIndex::empty_list(size_t l) noexcept {
  if (lists_[l] != &empty_list_) delete lists_[l];
  lists_[l] = &empty_list_;
}

void IVFIndex::set_centroids(const float* centroids) {
  centroids_.assign(centroids, centroids + nlist() * options_.dim);
  panels_ = CentroidPanels(centroids_.data(), nlist(), options_.dim);
  probe_panels_ = CentroidPanels(centroids_.data(), nlist(), options_.dim,
                                 options_.metric == Metric::inner_product);
  if (residual_) centers_ = std::make_unique<ResidualCenters>(space_, centroids_.data(), nlist());
  const std::lock_guard<std::mutex> lock(bounds_mutex_);
  bounds_built_ = false;
  probe_bounds_.reset();
  trained_ = true;
}

const CentroidBounds* IVFIndex::probe_bounds() const {
  const std::lock_guard<std::mutex> lock(bounds_mutex_);
  // The flag is kept apart from the pointer because null is a valid outcome: without it, each call
  // would try the build again. The lock covers the build, so of several first searches one builds
  // and the rest wait.
  if (!bounds_built_ && options_.metric != Metric::inner_product)
    probe_bounds_ = CentroidBounds::build(centroids_.data(), nlist(), options_.dim);
  bounds_built_ = true;
  return probe_bounds_.get();
}

void IVFIndex::train(const float* x, size_t n, int threads) {
  // An empty index may be trained again, but stored rows sit in lists chosen by the present
  // centroids and would not match new ones.
  if (count_ > 0)
    throw std::invalid_argument("X: the index holds vectors; it is trained once, before any add");
  if (n < nlist())
    throw std::invalid_argument("X: " + std::to_string(n) + " rows cannot train " +
                                std::to_string(nlist()) + " lists (nlist); give at least nlist rows");
  KMeansOptions k;
  k.seed = train_seed_;
  k.threads = threads;
  std::vector<float> unit;
  const float* rows = rows_for_metric(options_.metric, x, n, options_.dim, unit);
  const std::vector<float> trained = train_kmeans(rows, n, options_.dim, nlist(), k);
  if (options_.metric == Metric::inner_product) {
    set_centroids(trained.data());
    return;
  }
  // Neighbouring centroids are numbered together, so that the few a probe's
  // bounds leave fill few panels (see compact_order; probing by inner
  // product takes no bounds).
  const std::vector<uint32_t> order = compact_order(trained.data(), nlist(), options_.dim);
  std::vector<float> ordered(trained.size());
  // order[c] is the old number of the centroid that becomes number c: an order of {2, 0, 1} puts
  // old centroid 2 first.
  for (size_t c = 0; c < nlist(); ++c)
    std::copy_n(trained.begin() + static_cast<std::ptrdiff_t>(order[c] * options_.dim), options_.dim,
                ordered.begin() + static_cast<std::ptrdiff_t>(c * options_.dim));
  set_centroids(ordered.data());
}

// Undoes the packing of place(): 0x300000005 is list 3, position 5. The outputs are left untouched
// when the id is not found.
bool IVFIndex::place_of(int64_t id, size_t* list, size_t* pos) const {
  uint64_t p;
  if (!ids_.find(id, size(), &p)) return false;
  *list = static_cast<size_t>(p >> 32);
  *pos = static_cast<size_t>(p & 0xFFFFFFFFu);
  return true;
}

// Sizes are enough because an add only appends to the ends of lists. A removal after the
// checkpoint moves rows and cannot be undone from it.
IVFIndex::Checkpoint IVFIndex::checkpoint() const {
  Checkpoint c{std::vector<size_t>(nlist()), ids_.checkpoint(), trained_};
  for (size_t l = 0; l < nlist(); ++l) c.sizes[l] = lists_[l]->size();
  return c;
}

void IVFIndex::rollback(const Checkpoint& checkpoint) {
  // Counted afresh from the lists, since an add that threw between two lists has stored rows
  // without raising count_.
  count_ = 0;
  for (size_t l = 0; l < nlist(); ++l) {
    lists_[l]->truncate(checkpoint.sizes[l]);
    count_ += lists_[l]->size();
  }
  ids_.rollback(checkpoint.ids);
  // search() and assign() go by this flag, so once it is false again, centroids set since the
  // checkpoint are not used.
  trained_ = checkpoint.trained;
}

void IVFIndex::assign(const float* x, size_t n, int threads, uint32_t* lists) const {
  if (!trained_) throw std::logic_error("vectors assigned by an untrained partitioned index");
  std::vector<float> unit;
  // The probing bounds serve here too: rows go to their nearest centroid by
  // distance (an index by inner product has none, see probe_bounds).
  nearest_centroids(rows_for_metric(options_.metric, x, n, options_.dim, unit), n, panels_, threads,
                    lists, probe_bounds());
}

void IVFIndex::reserve(const uint32_t* lists, size_t n) {
  std::vector<size_t> count(nlist(), 0);
  for (size_t i = 0; i < n; ++i) ++count[lists[i]];
  for (size_t l = 0; l < nlist(); ++l) {
    if (count[l] == 0) continue;
    own_list(l);
    lists_[l]->reserve(count[l]);
  }
}

void IVFIndex::append_vectors(const float* x, size_t n, const int64_t* ids, const uint32_t* lists,
                              int threads) {
  if (!trained_) throw std::logic_error("vectors added to an untrained partitioned index");
  if (std::any_of(lists, lists + n, [this](uint32_t l) { return l >= nlist(); }))
    throw std::logic_error("vectors added to a list the index does not have");
  const size_t dim = options_.dim, code_size = space_.code_size_bytes_;
  std::vector<float> unit;
  x = rows_for_metric(options_.metric, x, n, dim, unit);
  // The rows of each list in their order: a counting sort by list.
  std::vector<size_t> start(nlist() + 1, 0);
  for (size_t i = 0; i < n; ++i) ++start[lists[i] + 1];
  for (size_t l = 0; l < nlist(); ++l) start[l + 1] += start[l];
  std::vector<size_t> order(n), fill(start.begin(), start.end() - 1);
  for (size_t i = 0; i < n; ++i) order[fill[lists[i]]++] = i;
  std::vector<float> residuals;
  const std::vector<uint8_t> encoded =
      encode_rows(space_, encoded_rows(x, n, lists, residuals), n, threads);

  std::vector<uint64_t> places(n);
  std::vector<uint8_t> codes;
  std::vector<int64_t> list_ids;
  std::vector<float> vectors, norms_sq;
  for (size_t l = 0; l < nlist(); ++l) {
    const size_t count = start[l + 1] - start[l];
    if (count == 0) continue;
    codes.resize(count * code_size);
    list_ids.resize(count);
    vectors.resize(options_.keep_vectors ? count * dim : 0);
    norms_sq.resize(keeps_norms_sq() ? count : 0);
    const size_t before = lists_[l]->size();
    for (size_t j = 0; j < count; ++j) {
      const size_t i = order[start[l] + j];
      std::copy_n(encoded.data() + i * code_size, code_size, codes.data() + j * code_size);
      list_ids[j] = ids_.new_id(ids, i);
      if (options_.keep_vectors) std::copy_n(x + i * dim, dim, vectors.data() + j * dim);
      if (keeps_norms_sq()) norms_sq[j] = row_norm_sq(x + i * dim, dim);
      places[i] = place(l, before + j);
    }
    own_list(l);
    lists_[l]->append(codes.data(), options_.keep_vectors ? vectors.data() : nullptr,
                      list_ids.data(), count, keeps_norms_sq() ? norms_sq.data() : nullptr);
  }
  ids_.add(ids, n, count_, [&places](size_t i) { return places[i]; });
  count_ += n;
}

size_t IVFIndex::remove(const int64_t* ids, size_t n) {
  size_t removed = 0, l, pos;
  // The lists that lose rows get arrays of their own before any row goes,
  // so that memory running out for them leaves every list as it was.
  for (size_t i = 0; i < n; ++i)
    if (place_of(ids[i], &l, &pos)) own_list(l);
  for (size_t i = 0; i < n; ++i) {
    if (!place_of(ids[i], &l, &pos)) continue;
    CodeStore& store = *lists_[l];
    const size_t last = store.size() - 1;
    const int64_t moved = store.ids()[last];
    ids_.erase(ids[i]);
    store.remove_at(pos);
    if (pos != last) ids_.move(moved, place(l, pos));
    --count_;
    ++removed;
  }
  return removed;
}

namespace {

// Packed arrays of at least this size hand memory that nothing reads back
// to the system (see pack_if_grown and own_list).  Below it the memory is
// left to the process to reuse: handing it back would only have the process
// fault the same pages in again.
constexpr size_t kHandBackBytes = size_t{64} << 20;

// Hands back the whole pages of [p, p + n) that lie inside the packed array
// `section`: a list's part of it, which nothing reads once that list has
// arrays of its own.  A list whose copy failed half-way has some arrays of
// its own already; those lie outside and are kept.
template <class T>
void release_part(const LargeVector<T>& section, const T* p, size_t n) {
  const auto at = reinterpret_cast<uintptr_t>(p), begin = reinterpret_cast<uintptr_t>(section.data());
  if (n == 0 || at < begin || at + n * sizeof(T) > begin + section.size() * sizeof(T)) return;
  advise_whole_pages(p, n * sizeof(T), kBasePage, MADV_DONTNEED);
}

// Keeps the kernel from making huge pages of `section` again: its
// khugepaged fills a 2 MiB range that still holds one page in use (the edge
// of a list's part) back up with zeros, and over minutes returned what the
// released parts had given back (72 MiB of 384 in 100 s).  The huge pages
// the section has stay.
template <class T>
void keep_small_pages(const LargeVector<T>& section) {
  advise_whole_pages(section.data(), section.size() * sizeof(T), kBasePage, MADV_NOHUGEPAGE);
}

}  // namespace

void IVFIndex::own_list(size_t l) {
  CodeStore& list = writable_list(l);
  const size_t n = list.size(), code_size = space_.code_size_bytes_;
  const int64_t* ids = list.ids();
  const uint8_t* codes = list.codes();
  const uint8_t* blocks = list.coarse().blocks();
  const size_t block_bytes = list.coarse().block_array_bytes();
  const uint16_t* norms = list.coarse().norms();
  const float* vectors = list.vectors();
  const float* norms_sq = list.norms_sq();
  if (!list.own_arrays() || !packed_) return;
  // The list's part of the packed arrays goes back to the system now, not
  // when the last list leaves them: one list that is never edited would
  // otherwise keep the whole of them beside the copies of all the others.
  if (packed_->bytes() >= kHandBackBytes) {
    if (!packed_->releasing) {
      keep_small_pages(packed_->ids);
      keep_small_pages(packed_->codes);
      keep_small_pages(packed_->coarse_blocks);
      keep_small_pages(packed_->coarse_norms);
      keep_small_pages(packed_->vectors);
      keep_small_pages(packed_->norms_sq);
      packed_->releasing = true;
    }
    release_part(packed_->ids, ids, n);
    release_part(packed_->codes, codes, n * code_size);
    release_part(packed_->coarse_blocks, blocks, block_bytes);
    release_part(packed_->coarse_norms, norms, n);
    if (vectors != nullptr) release_part(packed_->vectors, vectors, n * options_.dim);
    if (norms_sq != nullptr) release_part(packed_->norms_sq, norms_sq, n);
  }
  if (--packed_lists_ == 0) packed_.reset();
}

size_t IVFIndex::adopt_lists(const size_t* sizes, const int64_t* ids, const uint8_t* codes,
                             const uint8_t* coarse_blocks, const uint16_t* coarse_norms,
                             const float* vectors, const float* norms_sq, Adoption how) {
  const size_t dim = options_.dim, code_size = space_.code_size_bytes_;
  const size_t block_bytes = lists_[0]->coarse().geometry().block_bytes;
  size_t at = 0, block = 0, sharing = 0;
  for (size_t l = 0; l < nlist(); ++l) {
    const size_t n = sizes[l], b = (n + kBlockCodes - 1) / kBlockCodes;
    if (n == 0) {
      empty_list(l);
      continue;
    }
    writable_list(l).adopt(n, ids + at, codes + at * code_size, coarse_blocks + block * block_bytes,
                           b * block_bytes, coarse_norms + at, vectors ? vectors + at * dim : nullptr,
                           how, norms_sq ? norms_sq + at : nullptr);
    sharing += how == Adoption::share ? 1 : 0;
    at += n;
    block += b;
  }
  return sharing;
}

void IVFIndex::pack_if_grown() {
  if (count_ == 0 || count_ < 2 * packed_count_) return;
  const size_t dim = options_.dim, code_size = space_.code_size_bytes_;
  const size_t block_bytes = lists_[0]->coarse().geometry().block_bytes;
  size_t blocks = 0;
  for (const auto& list : lists_) blocks += list->coarse().num_blocks();
  std::unique_ptr<PackedLists> packed;
  std::vector<size_t> sizes;
  try {
    // All the room first: nothing after it allocates, so a list is never
    // left half moved, and an add that took effect never reports a failure.
    packed = std::make_unique<PackedLists>();
    sizes.resize(nlist());
    packed->ids.reserve(count_);
    packed->codes.reserve(count_ * code_size);
    packed->coarse_blocks.reserve(blocks * block_bytes);
    packed->coarse_norms.reserve(count_);
    if (options_.keep_vectors) packed->vectors.reserve(count_ * dim);
    if (keeps_norms_sq()) packed->norms_sq.reserve(count_);
  } catch (const std::bad_alloc&) {
    return;
  }
  auto append = [](auto& to, const auto* from, size_t n) { to.insert(to.end(), from, from + n); };
  for (size_t l = 0; l < nlist(); ++l) {
    const CodeStore& list = *lists_[l];
    const size_t n = sizes[l] = list.size();
    append(packed->ids, list.ids(), n);
    append(packed->codes, list.codes(), n * code_size);
    append(packed->coarse_blocks, list.coarse().blocks(), list.coarse().num_blocks() * block_bytes);
    append(packed->coarse_norms, list.coarse().norms(), n);
    if (options_.keep_vectors) append(packed->vectors, list.vectors(), n * dim);
    if (keeps_norms_sq()) append(packed->norms_sq, list.norms_sq(), n);
  }
  packed_lists_ = adopt_lists(sizes.data(), packed->ids.data(), packed->codes.data(),
                              packed->coarse_blocks.data(), packed->coarse_norms.data(),
                              options_.keep_vectors ? packed->vectors.data() : nullptr,
                              keeps_norms_sq() ? packed->norms_sq.data() : nullptr,
                              Adoption::share);
  // The arrays packed before, which no list reads now, go first.
  packed_.swap(packed);
  packed.reset();
  packed_count_ = count_;
  // The lists' own arrays, freed above, lay on the heap between other
  // allocations, where glibc keeps freed memory for the process: a process
  // that built its index in one add held twice the index's memory after it
  // (976 MiB resident for 513 MiB of lists, 463 MiB once trimmed).
#ifdef __GLIBC__
  if (packed_->bytes() >= kHandBackBytes) malloc_trim(0);
#endif
}

namespace {

// Whether a filtered search scans every allowed row of every list, which
// finds every allowed neighbour as the flat index does and probes no
// centroid, rather than the nprobe lists nearest each query: when the
// allowed rows are no more than the probed search reads, its nprobe lists
// (of the average size) or, where those hold fewer than k allowed rows, as
// many as hold k (it widens to them).  Timed on MiniLM (444 lists, one
// thread, batches of 1,000 queries, 2 % to 30 % allowed, the two ways in
// turns): the direct scan was the faster up to 0.85 times the probed rows
// at nprobe 56 and 128 and up to about twice them at nprobe 16.  The rule
// does not weigh the queries of the call, so that a query finds the same
// alone as in a batch: one query alone scans the filter's blocks in place
// (copying them out does not pay), as fast as a flat index's query, which
// between 0.5 % allowed and the switch is up to half the probed rate.
bool scans_allowed_directly(size_t allowed, size_t k, size_t stored, size_t nprobe, size_t nlist) {
  if (allowed == 0) return true;  // nothing to find anywhere
  const double rows = static_cast<double>(stored);
  const double probed = std::max(rows * static_cast<double>(nprobe) / static_cast<double>(nlist),
                                 rows * static_cast<double>(k) / static_cast<double>(allowed));
  return static_cast<double>(allowed) <= probed;
}

}  // namespace

const float* IVFIndex::encoded_rows(const float* x, size_t n, const uint32_t* lists,
                                   std::vector<float>& buffer) const {
  if (!residual_) return x;
  const size_t dim = options_.dim;
  buffer.resize(n * dim);
  for (size_t i = 0; i < n; ++i) centers_->residual(x + i * dim, lists[i], buffer.data() + i * dim);
  return buffer.data();
}

bool IVFIndex::ranks_allowed_exactly(const SearchRequest& r) const {
  // Only a selective filter, of at most a 16th of the rows: a lax one,
  // such as one that allows every id, keeps the default's own ranking, so
  // that allowing everything changes nothing.  On MiniLM (444 lists, one
  // thread, 1,000 queries, 1 % allowed) the first pass's tables per list
  // took the search to 0.09x the flat index's rate, the exact ranking to
  // 0.23x, with recall@10 0.954 and 0.955.
  if (!residual_ || r.candidates != 0 || r.refine) return false;
  return r.allow->allowed() <= count_ / 16;
}

void IVFIndex::search(const SearchRequest& request, size_t nprobe) const {
  if (!trained_ || count_ == 0) {
    const float worst = ranks_by_similarity(options_.metric) ? -INFINITY : INFINITY;
    std::fill(request.distances, request.distances + request.m * request.k, worst);
    std::fill(request.labels, request.labels + request.m * request.k, int64_t{-1});
    return;
  }
  std::vector<float> unit;
  SearchRequest r = request;
  r.queries = rows_for_metric(options_.metric, request.queries, request.m, options_.dim, unit);
  nprobe = std::min(nprobe, nlist());
  SearchLists lists;
  lists.lists.assign(lists_.begin(), lists_.end());
  lists.total = count_;
  lists.metric = options_.metric;
  lists.centers = centers_.get();
  std::vector<uint32_t> probes;
  std::vector<size_t> offsets;
  if (r.allow != nullptr &&
      scans_allowed_directly(r.allow->allowed(), r.k, count_, nprobe, nlist())) {
    // Every list, probed by no centroid: the engine copies the allowed rows
    // out of their lists when that pays, as for a flat index.
    lists.nprobe = nlist();
    // A residual code is scored against its own list's centroid, so every
    // list that holds an allowed row costs the first pass a table; a
    // selective filter leaves a row or two a list, and by default every
    // allowed row is ranked exactly instead, which is then both cheaper and
    // exact (see ranks_allowed_exactly).
    if (ranks_allowed_exactly(r)) r.candidates = count_;
    search_lists(space_, lists, r);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  choose_probes(r.queries, r.m, nprobe, r, probes, offsets);
  if (r.times)
    r.times->probe += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  lists.probes = probes.data();
  lists.probe_offsets = offsets.empty() ? nullptr : offsets.data();
  lists.nprobe = nprobe;
  search_lists(space_, lists, r);
}

void IVFIndex::choose_probes(const float* queries, size_t m, size_t nprobe,
                             const SearchRequest& request, std::vector<uint32_t>& probes,
                             std::vector<size_t>& offsets) const {
  const size_t dim = options_.dim;
  probes.resize(m * nprobe);
  const CentroidBounds* bounds = bounds_may_pay(probe_panels_, nprobe) ? probe_bounds() : nullptr;
  run_in_blocks(m, request.threads, [&](size_t, size_t q0, size_t q1) {
    probe_centroids(queries + q0 * dim, q1 - q0, probe_panels_, nprobe, probes.data() + q0 * nprobe,
                    ProbeOrder::nearest_first, bounds);
  });
  if (nprobe == nlist()) return;
  // A query's nearest lists may hold fewer than k vectors (small lists, or a
  // filter that leaves most of their vectors out): such a query takes lists
  // in centroid order until its lists hold k (or every list is taken), so
  // that it pads only where fewer than k are stored or allowed.
  const AllowFilter* allow = request.allow;
  auto held = [&](uint32_t l) { return allow ? allow->allowed(l) : lists_[l]->size(); };
  const size_t available = allow ? allow->allowed() : count_;
  auto widens = [&](const uint32_t* order) {
    size_t found = 0;
    for (size_t i = 0; i < nprobe; ++i) found += held(order[i]);
    return found < request.k && found < available;
  };
  std::vector<size_t> wide;
  for (size_t q = 0; q < m; ++q)
    if (widens(probes.data() + q * nprobe)) wide.push_back(q);
  if (wide.empty()) return;
  // Each widening query's whole centroid order, one query at a time: a
  // batch's worth of them would not fit.  Its nearest nprobe come first,
  // as before (the order is total).
  std::vector<std::vector<uint32_t>> taken(wide.size());
  std::vector<uint32_t> order(nlist());
  for (size_t w = 0; w < wide.size(); ++w) {
    probe_centroids(queries + wide[w] * dim, 1, probe_panels_, nlist(), order.data(),
                    ProbeOrder::sorted);
    size_t count = 0, found = 0;
    while (count < nlist() && (count < nprobe || found < request.k))
      found += held(order[count++]);
    taken[w].assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count));
  }
  std::vector<uint32_t> merged;
  offsets.assign(m + 1, 0);
  for (size_t q = 0, w = 0; q < m; ++q) {
    const bool widened = w < wide.size() && wide[w] == q;
    const uint32_t* from = widened ? taken[w].data() : probes.data() + q * nprobe;
    const size_t count = widened ? taken[w++].size() : nprobe;
    merged.insert(merged.end(), from, from + count);
    offsets[q + 1] = merged.size();
  }
  probes.swap(merged);
}

// List sizes are read now, so a filter made before an add or a removal does not describe the lists
// after it.
AllowFilter IVFIndex::allow_filter(const int64_t* ids, size_t n) const {
  std::vector<size_t> sizes(nlist());
  for (size_t l = 0; l < nlist(); ++l) sizes[l] = lists_[l]->size();
  return AllowFilter(sizes, ids, n, [this](int64_t id, size_t* list, size_t* pos) {
    return place_of(id, list, pos);
  });
}

void IVFIndex::adopt(int64_t next_default_id, const float* centroids, const int64_t* list_sizes,
                     const int64_t* ids, const uint8_t* codes, const uint8_t* coarse_blocks,
                     size_t coarse_bytes, const uint16_t* coarse_norms, const float* vectors,
                     const float* norms_sq, Adoption how) {
  const size_t block_bytes = lists_[0]->coarse().geometry().block_bytes;
  size_t count = 0, blocks = 0;
  for (size_t l = 0; l < nlist(); ++l) {
    if (list_sizes[l] < 0 || list_sizes[l] > int64_t{0xFFFFFFFF})
      throw std::invalid_argument("list_sizes: a list size out of range");
    count += static_cast<size_t>(list_sizes[l]);
    blocks += (static_cast<size_t>(list_sizes[l]) + kBlockCodes - 1) / kBlockCodes;
  }
  if (centroids == nullptr && count > 0)
    throw std::invalid_argument("centroids: an untrained index holds no vectors");
  if (coarse_bytes != blocks * block_bytes)
    throw std::invalid_argument("coarse plane size mismatch");
  if (options_.keep_vectors != (vectors != nullptr))
    throw std::invalid_argument("vectors given for an index that keeps none, or missing");
  if (keeps_norms_sq() != (norms_sq != nullptr))
    throw std::invalid_argument("squared norms given for an index that keeps none, or missing");
  const size_t dim = options_.dim, code_size = space_.code_size_bytes_;
  std::vector<size_t> sizes(list_sizes, list_sizes + nlist());
  // A copy is packed: each section copied whole, which the lists share.
  std::unique_ptr<PackedLists> packed;
  if (how == Adoption::copy && count > 0) {
    packed = std::make_unique<PackedLists>();
    packed->ids.assign(ids, ids + count);
    packed->codes.assign(codes, codes + count * code_size);
    packed->coarse_blocks.assign(coarse_blocks, coarse_blocks + coarse_bytes);
    packed->coarse_norms.assign(coarse_norms, coarse_norms + count);
    if (vectors) packed->vectors.assign(vectors, vectors + count * dim);
    if (norms_sq) packed->norms_sq.assign(norms_sq, norms_sq + count);
    ids = packed->ids.data();
    codes = packed->codes.data();
    coarse_blocks = packed->coarse_blocks.data();
    coarse_norms = packed->coarse_norms.data();
    if (vectors) vectors = packed->vectors.data();
    if (norms_sq) norms_sq = packed->norms_sq.data();
  }
  // What can fail (memory) fails before a list is pointed at new arrays:
  // the lists that will hold rows get stores of their own first.
  for (size_t l = 0; l < nlist(); ++l)
    if (sizes[l] > 0) writable_list(l);
  if (centroids) {
    set_centroids(centroids);
  } else {
    trained_ = false;
  }
  const size_t sharing = adopt_lists(sizes.data(), ids, codes, coarse_blocks, coarse_norms, vectors,
                                     norms_sq, packed ? Adoption::share : how);
  // Arrays packed before, which no list reads now, go with `packed`.
  packed_.swap(packed);
  packed_lists_ = packed_ ? sharing : 0;
  packed_count_ = count;
  count_ = count;
  borrowed_ = how == Adoption::borrow;
  ids_.reset(how == Adoption::borrow ? next_default_id
                                     : IdMap::next_default_after(ids, count, next_default_id),
             count);
}

}  // namespace vantorel
