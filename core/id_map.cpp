#include "id_map.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace vantorel {

namespace {

constexpr int64_t kLargestId = std::numeric_limits<int64_t>::max();

[[noreturn]] void duplicate(int64_t id, const std::string& where) {
  throw std::invalid_argument("ids: duplicate id " + std::to_string(id) + where);
}

}  // namespace

IdMap::IdMap(Enumerate enumerate, bool dense_allowed)
    : enumerate_(std::move(enumerate)), dense_allowed_(dense_allowed), dense_(dense_allowed) {}

int64_t IdMap::next_default_after(const int64_t* ids, size_t n, int64_t next) {
  if (ids == nullptr)
    return static_cast<uint64_t>(kLargestId - next) < n ? kLargestId : next + static_cast<int64_t>(n);
  for (size_t i = 0; i < n; ++i)
    if (ids[i] >= next) next = ids[i] == kLargestId ? kLargestId : ids[i] + 1;
  return next;
}

void IdMap::ensure_built() const {
  // Checked before locking: a search's filter looks up every id it allows.
  if (built_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (built_.load(std::memory_order_relaxed)) return;
  enumerate_([this](int64_t id, uint64_t place) { places_.emplace(id, place); });
  built_.store(true, std::memory_order_release);
}

void IdMap::forget() {
  places_.clear();
  built_ = false;
}

bool IdMap::find(int64_t id, size_t count, uint64_t* place) const {
  if (dense_) {
    if (id < 0 || static_cast<uint64_t>(id) >= count) return false;
    *place = static_cast<uint64_t>(id);
    return true;
  }
  ensure_built();
  const auto it = places_.find(id);
  if (it == places_.end()) return false;
  *place = it->second;
  return true;
}

void IdMap::check_new(const int64_t* ids, size_t n, size_t count) const {
  uint64_t place;
  if (ids == nullptr) {
    // Defaults start past every id stored; the counter stops at the largest
    // id, so once that id is stored the next default would pass it.  Only
    // that case looks ids up: the map from ids to places, some 40 bytes a
    // vector, is then not built for an add of default ids to an index whose
    // ids are not its positions.
    const bool past = n > 0 && (next_default_ > kLargestId - static_cast<int64_t>(n - 1) ||
                                (next_default_ == kLargestId && find(kLargestId, count, &place)));
    if (past)
      throw std::invalid_argument(
          (n == 1 ? std::string("ids: the default id of 1 row")
                  : "ids: the default ids of " + std::to_string(n) + " rows") +
          " would pass the largest id, 2**63 - 1; give ids");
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
    if (find(ids[i], count, &place)) duplicate(ids[i], " already in the index");
  }
}

void IdMap::add(const int64_t* ids, size_t n, size_t count_before,
                const std::function<uint64_t(size_t)>& place_of) {
  for (size_t i = 0; i < n; ++i) {
    const int64_t id = new_id(ids, i);
    dense_ = dense_ && id == static_cast<int64_t>(count_before + i);
    if (built_) places_.emplace(id, place_of(i));
  }
  next_default_ = next_default_after(ids, n, next_default_);
}

void IdMap::move(int64_t id, uint64_t place) {
  ensure_built();
  places_[id] = place;
  dense_ = false;
}

void IdMap::erase(int64_t id) {
  ensure_built();
  places_.erase(id);
  dense_ = false;
}

void IdMap::rollback(const Checkpoint& checkpoint) {
  next_default_ = checkpoint.next_default;
  dense_ = checkpoint.dense;
  forget();
}

void IdMap::reset(int64_t next_default, size_t count) {
  next_default_ = next_default;
  // Whether ids are places is not known without reading them all, which a
  // memory-mapped load must not do: assume not, and build the map lazily.
  dense_ = dense_allowed_ && count == 0;
  forget();
}

}  // namespace vantorel
