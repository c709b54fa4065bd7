// The native core of an index as the bindings hold it (the index, its
// readers-writer lock, what keeps its borrowed arrays alive), the hold an
// edit takes of it, and what the two index kinds have alike.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "../core/code_store.h"
#include "../core/index.h"
#include "../core/ivf_index.h"
#include "gil_release.h"
#include "index_lock.h"

namespace vantorel_py {

namespace py = pybind11;

// Searches take the lock shared and run without the GIL, so Python threads
// that share an index search in parallel; every change takes it exclusive,
// ahead of searches that come later (see index_lock.h).  No thread waits for
// the lock with the GIL held, so a thread that holds the lock may take the
// GIL back without a deadlock.
template <class Engine>
struct Core {
  std::unique_ptr<Engine> index;
  mutable IndexLock lock;
  // Owners of the arrays the index reads in place: a memory-mapped file,
  // kept alive with us, or the bytes it was unpickled from, until its first
  // edit has copied them.
  py::object keepalive;
};

// Takes `hold`'s lock (a std::shared_lock or std::unique_lock of it) with
// the GIL released, for code that then runs with the GIL held.
template <class Hold>
void lock_without_gil(Hold& hold) {
  GilRelease release;
  hold.lock();
  release.on_stop([&hold] { hold.unlock(); });
}

// A shared hold of `lock` for a short read that runs with the GIL held (a
// length, the ids, the copy a pickle makes): at once beside searches and
// other reads; only while an edit holds the lock does it wait, and then with
// the GIL released, so that an edit that runs for seconds does not stop
// every other Python thread behind this one.
inline std::shared_lock<IndexLock> read_hold(IndexLock& lock) {
  std::shared_lock<IndexLock> hold(lock, std::try_to_lock);
  if (!hold.owns_lock()) lock_without_gil(hold);
  return hold;
}

// The exclusive hold of a load that adopts its arrays with the GIL held,
// waited for with the GIL released as read_hold's.
inline std::unique_lock<IndexLock> adoption_hold(IndexLock& lock) {
  std::unique_lock<IndexLock> hold(lock, std::defer_lock);
  lock_without_gil(hold);
  return hold;
}

inline py::ssize_t extent(size_t n) { return static_cast<py::ssize_t>(n); }

template <class F>
auto translating(F&& body) {
  try {
    return body();
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
}

// An edit's hold of an index: its turn taken (see IndexLock), the GIL
// released, the lock exclusive, its change begun (which a fork waits for:
// see Change), the index writable and in memory of its
// own.  An unpickled index reads the bytes it came from in place until here;
// it copies them first (so an edit that fails half-way cannot leave some
// arrays copied and edited, others not), and lets them go once the GIL is
// back.
template <class Engine>
class Edit {
 public:
  explicit Edit(Core<Engine>& core) : core_(core), turn_(refusing_self_wait(core.lock)) {
    release_.emplace();
    lock_ = std::unique_lock<IndexLock>(core.lock);
    change_.emplace();
    if (core.index->read_only())
      throw py::value_error(
          "the index is memory-mapped and read-only: load it with mmap=False to change it");
    copied_ = core.index->own_arrays();
  }
  ~Edit() {
    change_.reset();
    lock_.unlock();
    turn_.end();
    release_.reset();
    if (copied_) core_.keepalive = py::object();
  }
  Edit(const Edit&) = delete;
  Edit& operator=(const Edit&) = delete;

 private:
  // A thread that saves an index and changes it meanwhile (from a signal
  // handler, say) would wait for its own save.
  static IndexLock& refusing_self_wait(IndexLock& lock) {
    if (lock.read_long_here())
      throw std::runtime_error("the index is being saved on this thread: change it once the save has returned");
    return lock;
  }

  // In this order so that an edit refused once it holds the lock (read-only,
  // out of memory) ends its change, lets the lock go and ends its turn
  // before it waits for the GIL, as the destructor does: a fork on the
  // thread that holds the GIL waits for the change.
  Core<Engine>& core_;
  std::optional<GilRelease> release_;
  EditTurn turn_;
  std::unique_lock<IndexLock> lock_;
  std::optional<Change> change_;
  bool copied_ = false;
};

// The two kinds' lists of stored vectors: one, or nlist.
inline size_t list_count(const vantorel::Index&) { return 1; }
inline const vantorel::CodeStore& list_at(const vantorel::Index& index, size_t) { return index.store(); }
inline size_t list_count(const vantorel::IVFIndex& index) { return index.nlist(); }
inline const vantorel::CodeStore& list_at(const vantorel::IVFIndex& index, size_t l) {
  return index.list(l);
}

}  // namespace vantorel_py
