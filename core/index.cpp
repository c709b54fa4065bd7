#include "index.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "encode_scratch.h"
#include "parallel_blocks.h"

namespace vantorel {

namespace {

// Codes sign_weight() averages over at most.
constexpr size_t kSignWeightSample = 4096;

}  // namespace

Index::Index(const IndexOptions& options)
    : options_(options),
      space_(options.dim, options.bits_per_coord, options.rot_seed, options.qjl_seed,
             options.num_threads, /*announce_padding=*/false),
      codes_(space_) {}

void Index::index_ids(size_t from) const {
  const int64_t* ids = ids_.data();
  for (size_t i = from; i < size(); ++i) positions_.emplace(ids[i], i);
}

void Index::forget_position_map() {
  positions_.clear();
  map_built_ = false;
}

void Index::ensure_position_map() const {
  std::lock_guard<std::mutex> lock(map_mutex_);
  if (map_built_) return;
  positions_.reserve(size());
  index_ids(0);
  map_built_ = true;
}

bool Index::position_of(int64_t id, size_t* pos) const {
  if (ids_are_positions_) {
    if (id < 0 || static_cast<uint64_t>(id) >= size()) return false;
    *pos = static_cast<size_t>(id);
    return true;
  }
  ensure_position_map();
  const auto it = positions_.find(id);
  if (it == positions_.end()) return false;
  *pos = it->second;
  return true;
}

namespace {

constexpr int64_t kLargestId = std::numeric_limits<int64_t>::max();

// One past the largest of `next` and the n ids (or the n defaults from
// `next` when ids is null), stopping at the largest id.
int64_t next_default_after(const int64_t* ids, size_t n, int64_t next) {
  if (ids == nullptr)
    return static_cast<uint64_t>(kLargestId - next) < n ? kLargestId
                                                        : next + static_cast<int64_t>(n);
  for (size_t i = 0; i < n; ++i)
    if (ids[i] >= next) next = ids[i] == kLargestId ? kLargestId : ids[i] + 1;
  return next;
}

[[noreturn]] void duplicate(int64_t id, const std::string& where) {
  throw std::invalid_argument("ids: duplicate id " + std::to_string(id) + where);
}

}  // namespace

void Index::check_new_ids(const int64_t* ids, size_t n) const {
  size_t pos;
  if (ids == nullptr) {
    if (n > 0 && next_default_id_ > kLargestId - static_cast<int64_t>(n - 1))
      throw std::invalid_argument("ids: the default ids of " + std::to_string(n) +
                                  " rows would pass the largest id, 2**63 - 1; give ids");
    if (ids_are_positions_) return;  // the defaults continue the positions
    // Defaults start past every id stored, so only an index that stored the
    // largest id (where next_default_id_ stops) can hold one of them.
    for (size_t i = 0; i < n; ++i) {
      const int64_t id = next_default_id_ + static_cast<int64_t>(i);
      if (position_of(id, &pos))
        duplicate(id, " already in the index (the default id of row " + std::to_string(i) + ")");
    }
    return;
  }
  std::unordered_map<int64_t, size_t> seen;
  seen.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // search pads its results with id -1, which must not be a stored id.
    if (ids[i] < 0)
      throw std::invalid_argument("ids: negative id " + std::to_string(ids[i]) +
                                  " (ids must be at least 0: search returns -1 for no result)");
    if (!seen.emplace(ids[i], i).second) duplicate(ids[i], " within the call");
    if (position_of(ids[i], &pos)) duplicate(ids[i], " already in the index");
  }
}

void Index::reserve(size_t n) {
  codes_.reserve(n);
  ids_.owned().reserve(size() + n);
  if (options_.keep_vectors) vectors_.owned().reserve((size() + n) * options_.dim);
  // The map grows with the appends; reserving it too keeps them from failing.
  if (map_built_) positions_.reserve(size() + n);
}

namespace {

// Appends ids (or the defaults from `next`) and says whether every id still
// equals its position.
bool append_ids(LargeVector<int64_t>& out, const int64_t* ids, size_t n, int64_t next,
                bool were_positions) {
  bool positions = were_positions;
  for (size_t i = 0; i < n; ++i) {
    const int64_t id = ids ? ids[i] : next + static_cast<int64_t>(i);
    positions = positions && id == static_cast<int64_t>(out.size());
    out.push_back(id);
  }
  return positions;
}

}  // namespace

void Index::append_codes(const uint8_t* codes, size_t n, const int64_t* ids) {
  const size_t before = size();
  codes_.append(codes, n);
  ids_are_positions_ =
      append_ids(ids_.owned(), ids, n, next_default_id_, ids_are_positions_);
  next_default_id_ = next_default_after(ids, n, next_default_id_);
  if (map_built_) index_ids(before);
}

void Index::append_vectors(const float* x, size_t n, const int64_t* ids, int threads) {
  const size_t code_size = space_.code_size_bytes_, dim = options_.dim;
  std::vector<uint8_t> encoded(n * code_size);
  run_in_blocks(n, threads, [&](size_t, size_t begin, size_t end) {
    EncodeScratch scratch(space_.padded_dim_);
    for (size_t i = begin; i < end; ++i)
      space_.encode(x + i * dim, encoded.data() + i * code_size, scratch);
  });
  if (options_.keep_vectors) vectors_.owned().insert(vectors_.owned().end(), x, x + n * dim);
  append_codes(encoded.data(), n, ids);
}

void Index::rollback(const Checkpoint& checkpoint) {
  const size_t n = checkpoint.size;
  if (n < size()) {
    codes_.truncate(n);
    ids_.owned().resize(n);
    if (options_.keep_vectors) vectors_.owned().resize(n * options_.dim);
    forget_position_map();
  }
  next_default_id_ = checkpoint.next_default_id;
  ids_are_positions_ = checkpoint.ids_are_positions;
}

size_t Index::remove(const int64_t* ids, size_t n) {
  size_t removed = 0, pos;
  for (size_t i = 0; i < n; ++i) {
    if (!position_of(ids[i], &pos)) continue;
    // From here on ids are not positions, so the map is needed either way.
    ids_are_positions_ = false;
    ensure_position_map();
    const size_t last = size() - 1;
    auto& id_array = ids_.owned();
    positions_.erase(ids[i]);
    if (pos != last) {
      codes_.move(last, pos);
      id_array[pos] = id_array[last];
      positions_[id_array[pos]] = pos;
      if (options_.keep_vectors) {
        float* v = vectors_.owned().data();
        std::copy(v + last * options_.dim, v + (last + 1) * options_.dim, v + pos * options_.dim);
      }
    }
    codes_.truncate(last);
    id_array.pop_back();
    if (options_.keep_vectors) vectors_.owned().resize(last * options_.dim);
    ++removed;
  }
  return removed;
}

void Index::adopt(size_t count, int64_t next_default_id, const int64_t* ids,
                  const uint8_t* blocks, size_t block_array_bytes, const float* norms,
                  const float* residual_norms, const float* scales, const float* vectors,
                  bool borrow) {
  if (options_.keep_vectors != (vectors != nullptr))
    throw std::invalid_argument("vectors given for an index that keeps none, or missing");
  codes_.adopt(count, blocks, block_array_bytes, norms, residual_norms, scales, borrow);
  if (borrow) {
    ids_.borrow(ids, count);
    if (vectors) vectors_.borrow(vectors, count * options_.dim);
  } else {
    ids_.assign(ids, count);
    if (vectors) vectors_.assign(vectors, count * options_.dim);
  }
  // A copy is read whole anyway: it also moves the counter past every id,
  // which files and pickles written before it did so may not have.  (A
  // borrowed index is read-only and never hands out default ids.)
  next_default_id_ = borrow ? next_default_id : next_default_after(ids, count, next_default_id);
  // Whether ids are positions is not known without reading them all, which
  // a memory-mapped load must not do: assume not, and build the map lazily.
  ids_are_positions_ = count == 0;
  forget_position_map();
}

float Index::sign_weight() const {
  if (!space_.is_4bit || size() == 0) return 0.0f;
  // A few thousand codes spread over the index pin the mean down well
  // enough for a ranking weight, at a cost that does not grow with n.
  const size_t stride = std::max<size_t>(1, size() / kSignWeightSample);
  const float* r = codes_.residual_norms();
  const float* s = codes_.scales();
  double sum = 0.0;
  size_t used = 0;
  for (size_t i = 0; i < size(); i += stride) {
    if (s[i] > 0.0f) {
      sum += static_cast<double>(r[i]) / s[i];
      ++used;
    }
  }
  return used ? static_cast<float>(sum / static_cast<double>(used)) * space_.qjl_scale : 0.0f;
}

}  // namespace vantorel
