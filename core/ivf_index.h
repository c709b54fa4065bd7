#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "centroid_bounds.h"
#include "centroids.h"
#include "kmeans.h"
#include "code_store.h"
#include "column.h"
#include "id_map.h"
#include "index.h"
#include "residual_centers.h"
#include "search_engine.h"
#include "space.h"

namespace vantorel {

// Codes of many vectors under int64 ids, partitioned into `nlist` lists by
// the nearest of nlist trained centroids; a search scans only the lists
// whose centroids lie nearest each query.  A residual index stores the
// space's code of x - c, c the centroid of x's list (under cosine x at unit
// norm first), and scans list l with q - c_l: the codes then spend their
// levels and the first pass its sign bits on where a vector lies in its
// list, not on the offset that all of the list's rows share.  A plain index
// (files from before residuals) stores the codes of x itself, so scanning
// every list gives exactly what a flat Index of the same vectors gives.
// Same concurrency rules as Index.
class IVFIndex {
 public:
  IVFIndex(const IndexOptions& options, size_t nlist, uint64_t train_seed, bool residual);
  ~IVFIndex();
  IVFIndex(const IVFIndex&) = delete;
  IVFIndex& operator=(const IVFIndex&) = delete;

  const IndexOptions& options() const { return options_; }
  const VantorelSpace& space() const { return space_; }
  size_t nlist() const { return lists_.size(); }
  uint64_t train_seed() const { return train_seed_; }
  bool trained() const { return trained_; }
  size_t size() const { return count_; }
  bool read_only() const { return borrowed_; }
  bool residual() const { return residual_; }
  // Whether the lists keep each row's |x|^2 beside its code: a residual
  // code lacks the |x| an inner product needs (see
  // inner_product_from_distance).
  bool keeps_norms_sq() const { return residual_ && ranks_by_similarity(options_.metric); }
  // nlist x dim, row-major; meaningful once trained.
  const float* centroids() const { return centroids_.data(); }
  const CodeStore& list(size_t l) const { return *lists_[l]; }
  int64_t next_default_id() const { return ids_.next_default_id(); }

  // Trains the centroids on n rows (k-means, seeded by train_seed).  Throws
  // std::invalid_argument when the index holds vectors or n < nlist.
  void train(const float* x, size_t n, int threads);

  void check_new_ids(const int64_t* ids, size_t n) const { ids_.check_new(ids, n, size()); }
  // The list and position of an id, or false when it is not stored.
  bool place_of(int64_t id, size_t* list, size_t* pos) const;

  // Changes, as for Index: callers validate first, and an add that fails
  // half-way is undone by rollback() to the checkpoint() taken before it.
  struct Checkpoint {
    std::vector<size_t> sizes;
    IdMap::Checkpoint ids;
    bool trained;
  };
  Checkpoint checkpoint() const;
  void rollback(const Checkpoint& checkpoint);
  // The list of each of n rows, its nearest centroid (the index must be
  // trained): where an add stores it.
  void assign(const float* x, size_t n, int threads, uint32_t* lists) const;
  // Room in each list for the rows an add will store there (`lists` as
  // assign() gives them), made before the first is stored, so that a list
  // grows once, to its size: lists grown chunk by chunk left the memory they
  // outgrew scattered over the heap, a quarter more than the index held.
  void reserve(const uint32_t* lists, size_t n);
  // Encodes n rows and stores each in its list (as assign() gave them);
  // ids may be null: then the default ids.
  void append_vectors(const float* x, size_t n, const int64_t* ids, const uint32_t* lists,
                      int threads);
  size_t remove(const int64_t* ids, size_t n);
  // After an add: when the index holds twice the rows it held at its last
  // packing (a load's copy counts as one), its lists' arrays are copied
  // into one array per section (see PackedLists), which they then share,
  // and the memory the lists held is handed back.  Doubling keeps the
  // copies to about twice the rows added; the lists stay as they are when
  // that memory cannot be had.
  void pack_if_grown();

  // The k best of each query among the lists of its `nprobe` nearest
  // centroids (nprobe at most nlist): nearest by distance, or under the
  // inner-product metric by the largest inner product.  A query whose lists
  // hold fewer than k vectors (allowed ones, with a filter) probes the next
  // nearest lists too, until they hold k or none are left.  A selective
  // filter is scanned directly instead: every allowed vector of every list,
  // as a flat index scans it.  An untrained index has no lists to search:
  // every row is padding.
  void search(const SearchRequest& request, size_t nprobe) const;
  // The stored ones among n ids, for request.allow.
  AllowFilter allow_filter(const int64_t* ids, size_t n) const;

  // Takes the arrays of a stored index: the centroids (null: untrained),
  // the size of each list, and ids, codes, coarse plane blocks and norms,
  // vectors and squared norms (exactly where keeps_norms_sq) of every list
  // one after another (each list's plane starting at a block of its own), as
  // `how` says (see Index::adopt).
  void adopt(int64_t next_default_id, const float* centroids, const int64_t* list_sizes,
             const int64_t* ids, const uint8_t* codes, const uint8_t* coarse_blocks,
             size_t coarse_bytes, const uint16_t* coarse_norms, const float* vectors,
             const float* norms_sq, Adoption how);
  // Copies the arrays lists share with the caller (an unpickled index's
  // bytes), as an edit needs first; true when there were any.  Lists that
  // share the index's own packed arrays keep them: each edit copies out
  // only the lists it changes (see own_list), so that removing one id from
  // a loaded index copies one list, not the whole index.
  bool own_arrays() {
    if (packed_) return false;
    bool any = false;
    for (auto& list : lists_) any |= list->own_arrays();
    return any;
  }

 private:
  struct PackedLists;
  static uint64_t place(size_t list, size_t pos) { return (uint64_t{list} << 32) | pos; }
  // List l's store of its own, made now if it read the shared empty one:
  // what every change of a list takes first.
  CodeStore& writable_list(size_t l);
  // List l back to the shared empty store, its own (if any) freed.
  void empty_list(size_t l) noexcept;
  void set_centroids(const float* centroids);
  // The rows an add encodes, x being stored in lists[i]: x itself, or for
  // residual codes x - c (written to `buffer`).
  const float* encoded_rows(const float* x, size_t n, const uint32_t* lists,
                            std::vector<float>& buffer) const;
  // Gives list l arrays of its own before an edit changes it (reserve,
  // append_vectors and remove call it first), hands back its part of large
  // packed arrays, and frees the packed arrays once no list reads them.
  void own_list(size_t l);
  // Points list after list at arrays laid out as a file holds them
  // (sizes[l] rows each, each list's plane from a block of its own), as
  // `how` says; returns how many lists share them.  A list of no rows
  // reads the shared empty store, so that it never holds packed arrays
  // alive.  Nothing here allocates but the copies `how` asks for, once every
  // list of rows has a store of its own (see writable_list).
  size_t adopt_lists(const size_t* sizes, const int64_t* ids, const uint8_t* codes,
                     const uint8_t* coarse_blocks, const uint16_t* coarse_norms,
                     const float* vectors, const float* norms_sq, Adoption how);
  // Whether a search that scans a filter's allowed rows directly ranks
  // them all exactly: by default, over residual codes, when they are few.
  bool ranks_allowed_exactly(const SearchRequest& r) const;
  // The lists each of m queries probes, as SearchLists holds them: nprobe
  // each, or from offsets[q] below offsets[q + 1] (left empty when every
  // query probes nprobe).
  void choose_probes(const float* queries, size_t m, size_t nprobe, const SearchRequest& request,
                     std::vector<uint32_t>& probes, std::vector<size_t>& offsets) const;

  IndexOptions options_;
  VantorelSpace space_;
  uint64_t train_seed_;
  bool residual_;
  bool trained_ = false;
  bool borrowed_ = false;
  size_t count_ = 0;
  std::vector<float> centroids_;
  CentroidPanels panels_;        // assignment: by distance
  CentroidPanels probe_panels_;  // probing: by the metric's order
  // The centroids' rotations, for residual codes (null: plain codes, or
  // untrained).
  std::unique_ptr<ResidualCenters> centers_;
  // Bounds that spare probing most centroid scores (null by inner product,
  // which they do not bound, or where they cannot pay), built by the first
  // search that can take them: a load or a build that is not searched so
  // does not pay for them (about 25 ms at 2,000 centroids of 384 floats).
  const CentroidBounds* probe_bounds() const;
  mutable std::mutex bounds_mutex_;
  mutable bool bounds_built_ = false;
  mutable std::unique_ptr<CentroidBounds> probe_bounds_;
  // Each list's store.  A list that never held a vector reads
  // `empty_list_`, which every such list shares and nothing writes: an
  // index costs a pointer a list until its lists fill (2**24 stores of
  // their own made an empty index of 2**24 lists take 5 GB and 8 s).  The
  // others are the index's own, freed by its destructor.
  CodeStore empty_list_;
  std::vector<CodeStore*> lists_;
  // Every list's arrays one after another, each section one array on huge
  // pages where the kernel grants them, which the lists share until an edit
  // gives a list arrays of its own (see own_list).  A list of a few hundred
  // codes in arrays of its own lies on 4 KiB pages: the first pass and the
  // re-ranking then miss the TLB at about every list and every candidate,
  // and a search at a million vectors took 1.05 to 1.10 times as long on
  // one thread.  While it is set, every list that shares arrays shares
  // these (an index that shares the caller's memory is never packed).
  struct PackedLists {
    LargeVector<int64_t> ids;
    LargeVector<uint8_t> codes, coarse_blocks;
    LargeVector<uint16_t> coarse_norms;
    LargeVector<float> vectors, norms_sq;
    bool releasing = false;  // lists' parts are being handed back (see own_list)
    size_t bytes() const {
      return ids.size() * sizeof(int64_t) + codes.size() + coarse_blocks.size() +
             coarse_norms.size() * sizeof(uint16_t) +
             (vectors.size() + norms_sq.size()) * sizeof(float);
    }
  };
  std::unique_ptr<PackedLists> packed_;
  size_t packed_count_ = 0;  // rows at the last packing
  size_t packed_lists_ = 0;  // lists that still read packed_
  IdMap ids_;
};

}  // namespace vantorel
