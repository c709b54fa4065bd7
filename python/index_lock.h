// The readers-writer lock of an index, with edits served before the
// searches and long reads that arrive while they wait.
//
// glibc's std::shared_mutex lets a reader in whenever other readers hold it,
// so threads that search an index back to back kept an edit waiting for as
// long as they searched (20 removals beside three searching threads took
// 35 s).  So an edit takes a turn (EditTurn) before it waits for the mutex,
// and a search or a long read (a save's) first waits for the turns taken
// before it arrived: the readers already inside finish, those edits go, then
// the readers that waited.  Edits that arrive later do not lengthen that
// wait, so a stream of edits cannot hold a search off either.
//
// Only searches and long reads wait for turns, both with the GIL released.
// The short reads (a length, the ids, a pickle's copy) ask for the lock with
// the GIL held (see read_hold), and one of them waiting for turns could
// deadlock with a long read that needs the GIL to finish; they are short, so
// letting them by costs an edit little.  A reader on a thread that holds a
// long read of the same index passes at once too, as the edits it would wait
// for wait for that very read; an edit there is refused, as it would wait for
// itself.  A reader on a thread that holds a long read of another index
// passes as well: an edit of that index may wait for its read.  A forked
// child starts with no turns and no holds but its own thread's long reads:
// the others belong to threads the child does not have, and releasing one
// of their long reads there does nothing.
//
// A fork waits for the changes under way (see Change), and for nothing else,
// so that a child holds every index as it was before a change or after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <utility>

namespace vantorel_py {

// The long reads one thread holds (see LongRead).
struct HeldReads;

class IndexLock {
 public:
  IndexLock();
  ~IndexLock();
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

  // The SharedMutex calls, for std::unique_lock and std::shared_lock.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  void lock_shared() { mutex_.lock_shared(); }
  bool try_lock_shared() { return mutex_.try_lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }

  // A shared hold for a search or a long read, taken without the GIL: after
  // the edits that had taken their turn when it was asked for.
  void lock_shared_after_edits();

  // Whether this thread holds a long read of this lock (see LongRead).
  bool read_long_here() const;

 private:
  friend class EditTurn;
  friend class LongRead;
  friend void mend_locks_after_fork();

  std::shared_mutex mutex_;
  // Turns taken and turns ended; a reader waits until `ended_` reaches the
  // `taken_` it saw.  Counts wrap: only their difference is compared.
  std::atomic<uint32_t> taken_{0};
  std::atomic<uint32_t> ended_{0};
};

// An edit's turn: taken with the GIL held, before the edit lets it go, so
// that no search asked for after the edit can pass it; ended once the edit
// has released the lock.
class EditTurn {
 public:
  explicit EditTurn(IndexLock& lock);
  ~EditTurn() { end(); }
  EditTurn(const EditTurn&) = delete;
  EditTurn& operator=(const EditTurn&) = delete;
  void end();

 private:
  IndexLock* lock_;
};

// A long read's shared hold of a lock (a save's, held while Python runs),
// counted for the thread that takes it until it is released, on any thread
// (Python may drop a guard that holds one on another thread).
class LongRead {
 public:
  explicit LongRead(IndexLock& lock);
  ~LongRead() { release(); }
  LongRead(LongRead&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), taker_(std::move(other.taker_)) {}
  LongRead& operator=(LongRead&&) = delete;
  void release();
  bool held() const { return lock_ != nullptr; }

 private:
  IndexLock* lock_;
  std::shared_ptr<HeldReads> taker_;  // the reads of the thread that took it
};

// An edit's change of an index: begun once the edit holds the lock
// exclusive, ended before it takes the GIL back.  A fork waits for every
// change under way (but the forking thread's own), and a change asked for
// while a fork is under way waits until it is done.  A fork never waits for
// a lock: the thread that forks holds the GIL, which a search, a short read
// or a save's long read may need before it lets its lock go, and an edit
// may wait for such a reader; a change needs nothing but its lock.
class Change {
 public:
  Change();
  ~Change();
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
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
