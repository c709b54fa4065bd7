#include "index.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "encode_scratch.h"
#include "parallel_blocks.h"

namespace vantorel {

Index::Index(const IndexOptions& options)
    : options_(options),
      space_(options.dim, options.bits_per_coord, options.rot_seed, options.qjl_seed,
             options.num_threads, /*announce_padding=*/false),
      coarse_(space_) {}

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

[[noreturn]] void duplicate(int64_t id, const std::string& where) {
  throw std::invalid_argument("ids: duplicate id " + std::to_string(id) + where);
}

}  // namespace

void Index::check_new_ids(const int64_t* ids, size_t n) const {
  size_t pos;
  if (ids == nullptr) {
    if (ids_are_positions_) return;  // the defaults continue the positions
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
    if (!seen.emplace(ids[i], i).second) duplicate(ids[i], " within the call");
    if (position_of(ids[i], &pos)) duplicate(ids[i], " already in the index");
  }
}

void Index::reserve(size_t n) {
  codes_.owned().reserve((size() + n) * space_.code_size_bytes_);
  coarse_.reserve(n);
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
  codes_.owned().insert(codes_.owned().end(), codes, codes + n * space_.code_size_bytes_);
  coarse_.append(codes, n);
  ids_are_positions_ =
      append_ids(ids_.owned(), ids, n, next_default_id_, ids_are_positions_);
  next_default_id_ += static_cast<int64_t>(n);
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
    codes_.owned().resize(n * space_.code_size_bytes_);
    coarse_.truncate(n);
    ids_.owned().resize(n);
    if (options_.keep_vectors) vectors_.owned().resize(n * options_.dim);
    forget_position_map();
  }
  next_default_id_ = checkpoint.next_default_id;
  ids_are_positions_ = checkpoint.ids_are_positions;
}

size_t Index::remove(const int64_t* ids, size_t n) {
  const size_t code_size = space_.code_size_bytes_;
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
      uint8_t* c = codes_.owned().data();
      std::copy(c + last * code_size, c + (last + 1) * code_size, c + pos * code_size);
      coarse_.move(last, pos);
      id_array[pos] = id_array[last];
      positions_[id_array[pos]] = pos;
      if (options_.keep_vectors) {
        float* v = vectors_.owned().data();
        std::copy(v + last * options_.dim, v + (last + 1) * options_.dim, v + pos * options_.dim);
      }
    }
    codes_.owned().resize(last * code_size);
    coarse_.truncate(last);
    id_array.pop_back();
    if (options_.keep_vectors) vectors_.owned().resize(last * options_.dim);
    ++removed;
  }
  return removed;
}

void Index::adopt(size_t count, int64_t next_default_id, const int64_t* ids,
                  const uint8_t* codes, const uint8_t* coarse_blocks, size_t coarse_bytes,
                  const uint16_t* coarse_norms, const float* vectors, bool borrow) {
  if (options_.keep_vectors != (vectors != nullptr))
    throw std::invalid_argument("vectors given for an index that keeps none, or missing");
  const size_t code_bytes = count * space_.code_size_bytes_;
  if (coarse_blocks != nullptr) {
    coarse_.adopt(count, coarse_blocks, coarse_bytes, coarse_norms, borrow);
  } else {
    if (borrow) throw std::invalid_argument("a borrowed index needs its coarse plane");
    coarse_.build(codes, count);
  }
  if (borrow) {
    codes_.borrow(codes, code_bytes);
    ids_.borrow(ids, count);
    if (vectors) vectors_.borrow(vectors, count * options_.dim);
  } else {
    codes_.assign(codes, code_bytes);
    ids_.assign(ids, count);
    if (vectors) vectors_.assign(vectors, count * options_.dim);
  }
  next_default_id_ = next_default_id;
  // Whether ids are positions is not known without reading them all, which
  // a memory-mapped load must not do: assume not, and build the map lazily.
  ids_are_positions_ = count == 0;
  forget_position_map();
}

}  // namespace vantorel
