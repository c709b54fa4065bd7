// The readers-writer lock of an index, with edits served before new
// searches.
//
// glibc's std::shared_mutex lets a reader in whenever other readers hold it,
// so threads that search an index back to back kept an edit waiting for as
// long as they searched (20 removals beside three searching threads took
// 35 s).  An edit waiting for the lock therefore closes a gate that searches
// pass before they take their shared hold: the searches already inside
// finish, the edit goes, and then the searches that waited.
//
// Only searches wait at the gate.  The other readers hold the GIL when they
// ask for the lock (see read_hold), or hold the lock while Python runs (a
// save), and one of them waiting at the gate could deadlock with a reader
// that needs the GIL to finish; they are short, so letting them by costs an
// edit little.  A search
// on a thread that already holds a long read (a ReadGuard) passes too, as
// the edit it would wait for waits for that very read; so does one in a
// forked child, where the edits the gate counted may be of threads that
// were not copied.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "parallel_rows.h"

namespace vantorel_py {

class IndexLock {
 public:
  // The SharedMutex calls, for std::unique_lock and std::shared_lock.
  void lock() {
    edits_.fetch_add(1, std::memory_order_acq_rel);
    mutex_.lock();
  }
  void unlock() {
    mutex_.unlock();
    if (edits_.fetch_sub(1, std::memory_order_acq_rel) == 1) edits_.notify_all();
  }
  void lock_shared() { mutex_.lock_shared(); }
  bool try_lock_shared() { return mutex_.try_lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }

  // A search's shared hold, taken without the GIL: after the edits that
  // wait for the lock, or hold it.
  void lock_shared_after_edits() {
    if (long_reads_here() == 0 && !in_forked_child())
      for (uint32_t e = edits_.load(std::memory_order_acquire); e != 0;
           e = edits_.load(std::memory_order_acquire))
        edits_.wait(e, std::memory_order_acquire);
    mutex_.lock_shared();
  }

  // Long reads this thread holds, of any index (see ReadGuard).
  static int& long_reads_here() {
    thread_local int held = 0;
    return held;
  }

 private:
  std::shared_mutex mutex_;
  std::atomic<uint32_t> edits_{0};  // waiting for the lock or holding it
};

// A search's hold of an index's lock (see lock_shared_after_edits).
class SearchHold {
 public:
  explicit SearchHold(IndexLock& lock) : lock_(lock) { lock_.lock_shared_after_edits(); }
  ~SearchHold() { lock_.unlock_shared(); }
  SearchHold(const SearchHold&) = delete;
  SearchHold& operator=(const SearchHold&) = delete;

 private:
  IndexLock& lock_;
};

}  // namespace vantorel_py
