/*
 * Keeps encoded vectors in one flat store, with an id map beside it that turns a caller's id into
 * a position in that store. Added rows are fitted to the metric, measured where norms are kept,
 * shifted by the center and encoded; the codes then go into the store and their positions into the
 * map. Edits must change both, or lookups return another vector's row. Searches hand the store to
 * the engine as a single list, so queries must get the same scaling and center as the rows did.
 */
#include "index.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "encode_scratch.h"
#include "prepared_query.h"
#include "parallel_blocks.h"

namespace vantorel {

Index::Index(const IndexOptions& options)
    : options_(options),
      space_(options.dim, options.bits_per_coord, options.rot_seed, options.qjl_seed,
             options.num_threads, /*announce_padding=*/false),
      store_(space_, options.dim, options.keep_vectors,
             options.centered && ranks_by_similarity(options.metric)),
      ids_(
          [this](const IdMap::Visit& visit) {
            // Reads store_ at the time of the visit, through the captured this, so it reports the
            // positions as they then are.
            for (size_t i = 0; i < store_.size(); ++i) visit(store_.ids()[i], i);
          },
          /*dense_allowed=*/true) {}

void Index::set_center(const float* center) {
  // Stored codes are differences from the old center, so changing it under them would shift every
  // distance. While the index is empty a second call simply replaces the first center.
  if (!options_.centered || size() > 0)
    throw std::logic_error("a center set for plain codes or after codes were stored");
  center_.assign(center, center + options_.dim);
}

bool Index::position_of(int64_t id, size_t* pos) const {
  uint64_t place;
  if (!ids_.find(id, size(), &place)) return false;
  *pos = static_cast<size_t>(place);
  return true;
}

std::vector<uint8_t> encode_rows(const VantorelSpace& space, const float* x, size_t n, int threads,
                                 const float* center) {
  const size_t code_size = space.code_size_bytes_, dim = space.dim_;
  std::vector<uint8_t> encoded(n * code_size);
  // Each block writes only its own rows' bytes of encoded, so the threads need no lock: with
  // 40-byte codes, row 3 fills bytes 120 to 159.
  run_in_blocks(n, threads, [&](size_t, size_t begin, size_t end) {
    EncodeScratch scratch(space.padded_dim_);
    std::vector<float> shifted(center != nullptr ? dim : 0);
    for (size_t i = begin; i < end; ++i) {
      const float* row = x + i * dim;
      if (center != nullptr) {
        for (size_t j = 0; j < dim; ++j) shifted[j] = row[j] - center[j];
        row = shifted.data();
      }
      space.encode(row, encoded.data() + i * code_size, scratch);
    }
  });
  return encoded;
}

void Index::append_codes(const uint8_t* codes, size_t n, const int64_t* ids, const float* vectors,
                         const float* norms_sq) {
  // Taken before the append, which changes size(): with 10 codes stored, new code i = 2 lands at
  // position 12.
  const size_t before = size();
  std::vector<int64_t> defaults;
  if (ids == nullptr) {
    defaults.resize(n);
    for (size_t i = 0; i < n; ++i) defaults[i] = ids_.new_id(nullptr, i);
  }
  store_.append(codes, vectors, ids ? ids : defaults.data(), n, norms_sq);
  ids_.add(ids, n, before, [before](size_t i) { return uint64_t{before + i}; });
}

void Index::append_vectors(const float* x, size_t n, const int64_t* ids, int threads) {
  std::vector<float> unit;
  // rows may point into unit, which therefore has to live until the append is done.
  const float* rows = rows_for_metric(options_.metric, x, n, options_.dim, unit);
  if (awaits_center()) throw std::logic_error("rows added to a centered index without its center");
  const size_t dim = options_.dim;
  std::vector<float> norms_sq;
  if (store_.keeps_norms_sq()) {
    norms_sq.resize(n);
    // Measured on the rows before the center is subtracted, since the similarity needs the norm of
    // x and not of x - c.
    for (size_t i = 0; i < n; ++i) norms_sq[i] = row_norm_sq(rows + i * dim, dim);
  }
  const std::vector<uint8_t> encoded = encode_rows(space_, rows, n, threads, center());
  append_codes(encoded.data(), n, ids, options_.keep_vectors ? rows : nullptr,
               norms_sq.empty() ? nullptr : norms_sq.data());
}

std::vector<float> Index::norms_sq_of_codes(const uint8_t* codes, size_t n) const {
  std::vector<float> out(n, 1.0f);
  // Returning early for n == 0 also keeps an index without a center from reading center_ below;
  // with codes given, the center must be set.
  if (options_.metric == Metric::cosine || n == 0) return out;
  std::vector<float> opposite(options_.dim, 0.0f);
  for (size_t j = 0; j < opposite.size(); ++j) opposite[j] = -center_[j];
  const VantorelPreparedQuery query = space_.prepare_query(opposite.data());
  // For x = (3, 4) and c = (1, 1) the code holds (2, 3); against (-1, -1) the difference is (3,
  // 4), whose square is 25 = |x|^2.
  space_.asym_block_kernel(&query, 1, codes, n, out.data(), 0, space_);
  for (float& v : out) v = std::max(v, 0.0f);
  return out;
}

void Index::rollback(const Checkpoint& checkpoint) {
  store_.truncate(checkpoint.size);
  ids_.rollback(checkpoint.ids);
  // A center set since the checkpoint goes too, so the index awaits one again and a retried add
  // can choose another.
  if (!checkpoint.had_center) center_.clear();
}

size_t Index::remove(const int64_t* ids, size_t n) {
  size_t removed = 0, pos;
  for (size_t i = 0; i < n; ++i) {
    // An id listed twice is gone by its second turn, so it is skipped and counted once.
    if (!position_of(ids[i], &pos)) continue;
    const size_t last = size() - 1;
    // Read before remove_at, which ends that slot. Removing position 1 of 4 puts the row from
    // position 3 there, and the map must then send its id to 1; removing position 3 itself moves
    // nothing.
    const int64_t moved = store_.ids()[last];
    ids_.erase(ids[i]);
    store_.remove_at(pos);
    if (pos != last) ids_.move(moved, pos);
    ++removed;
  }
  return removed;
}

void Index::search(const SearchRequest& request) const {
  std::vector<float> unit;
  // A shallow copy: only the query pointer changes, and results still go to the caller's arrays.
  SearchRequest r = request;
  r.queries = rows_for_metric(options_.metric, request.queries, request.m, options_.dim, unit);
  SearchLists lists;
  lists.lists = {&store_};
  lists.nprobe = 1;
  lists.total = size();
  lists.metric = options_.metric;
  lists.center = center();
  search_lists(space_, lists, r);
}

AllowFilter Index::allow_filter(const int64_t* ids, size_t n) const {
  // Ids that are their positions need no lookup: a filter of a million
  // ids is built per search call.
  if (ids_.dense()) {
    const uint64_t count = size();
    return AllowFilter({size()}, ids, n, [count](int64_t id, size_t* list, size_t* pos) {
      *list = 0;
      *pos = static_cast<size_t>(id);
      // The sign is tested first, as a negative id cast to unsigned would be huge; with 5 stored,
      // ids 0 to 4 pass.
      return id >= 0 && static_cast<uint64_t>(id) < count;
    });
  }
  return AllowFilter({size()}, ids, n, [this](int64_t id, size_t* list, size_t* pos) {
    *list = 0;
    return position_of(id, pos);
  });
}

void Index::adopt(size_t count, int64_t next_default_id, const int64_t* ids, const uint8_t* codes,
                  const uint8_t* coarse_blocks, size_t coarse_bytes, const uint16_t* coarse_norms,
                  const float* vectors, Adoption how, const float* norms_sq) {
  store_.adopt(count, ids, codes, coarse_blocks, coarse_bytes, coarse_norms, vectors, how, norms_sq);
  // A copy is read whole anyway: it also moves the counter past every id,
  // which files and pickles written before it did so may not have.  (A
  // borrowed index is read-only and never hands out default ids.)
  ids_.reset(how == Adoption::borrow ? next_default_id
                                     : IdMap::next_default_after(ids, count, next_default_id),
             count);
}

}  // namespace vantorel
