#include "index_lock.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

namespace vantorel_py {

// Mends, in a forked child, what its parent's other threads held.
void mend_locks_after_fork();

namespace {

// Forks this process descends by: a forked child counts one more than its
// parent.  Written only in a child's fork handler, before any other thread
// of the child runs.
std::atomic<uint32_t> fork_generation{0};

// Changes under way in the process, forks under way (threads in fork()),
// and the changes of this thread.
std::atomic<uint32_t> changes_running{0};
std::atomic<uint32_t> forks_running{0};
thread_local uint32_t changes_here = 0;

// A fork's wait for the changes of other threads to end; those asked for
// from now on wait for the fork (see Change::Change).
void wait_for_changes() {
  forks_running.fetch_add(1);
  for (uint32_t c = changes_running.load(); c != changes_here; c = changes_running.load())
    changes_running.wait(c);
}

void let_changes_go() {
  forks_running.fetch_sub(1);
  forks_running.notify_all();
}

}  // namespace

// The locks of one thread's long reads (one entry for each read), shared by
// the thread and the LongReads it took: one may be released on another
// thread, which then takes its lock off this list.  `generation` is the fork generation in
// which the thread lives; in a forked child every other thread's reads are
// void, as the threads are gone and the child gave their locks new mutexes.
struct HeldReads {
  std::mutex mutex;
  std::vector<IndexLock*> locks;
  uint32_t generation = fork_generation.load(std::memory_order_relaxed);

  bool holds_any() {
    const std::lock_guard<std::mutex> guard(mutex);
    return !locks.empty();
  }
};

namespace {

// The long reads this thread holds.
const std::shared_ptr<HeldReads>& long_reads_here() {
  thread_local const auto held = std::make_shared<HeldReads>();
  return held;
}

// Every live lock, for the fork handler to mend them in the child.  The
// registry's mutex is held across fork() so that the child's copy of it is
// not held by a thread the child does not have.  Both are never destroyed:
// a lock may outlive the statics of this file at exit.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::unordered_set<IndexLock*>& registry() {
  static auto* locks = new std::unordered_set<IndexLock*>;
  return *locks;
}

void before_fork() {
  wait_for_changes();
  registry_mutex().lock();
}
void after_fork_in_parent() {
  registry_mutex().unlock();
  let_changes_go();
}
// The child has only the forking thread: no other fork and no change but
// that thread's own.
void after_fork_in_child() {
  mend_locks_after_fork();
  registry_mutex().unlock();
  changes_running.store(changes_here);
  forks_running.store(0);
}

}  // namespace

// The child has only the thread that forked, which held the GIL and so no
// search, edit or short read: every hold of a lock but that thread's long
// reads was of a thread the child does not have, and so is every turn.  No
// change was under way (the fork waited for them), so what an edit held
// exclusive is whole: the edit either had not begun its change or waited
// for the fork to begin it.  So
// every lock gets a new mutex (the old one is left as it is: destroying a
// held mutex is undefined, and it owns nothing to free), held again for
// each of the forking thread's long reads, and the other threads' reads
// become void.
void mend_locks_after_fork() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  HeldReads& mine = *long_reads_here();
  new (&mine.mutex) std::mutex;  // another thread may have been releasing one
  mine.generation = fork_generation.load(std::memory_order_relaxed);
  for (IndexLock* lock : registry()) {
    lock->ended_.store(lock->taken_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    new (&lock->mutex_) std::shared_mutex;
  }
  for (IndexLock* lock : mine.locks) lock->mutex_.lock_shared();
}

IndexLock::IndexLock() {
  static const bool handlers_installed =
      pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  (void)handlers_installed;
  const std::lock_guard<std::mutex> guard(registry_mutex());
  registry().insert(this);
}

IndexLock::~IndexLock() {
  const std::lock_guard<std::mutex> guard(registry_mutex());
  registry().erase(this);
}

void IndexLock::lock_shared_after_edits() {
  // A thread that holds a long read of any index passes: of this one, the
  // turns it would wait for wait for it; of another, one of them may, through
  // an edit of that index that waits for this thread's read.
  if (!long_reads_here()->holds_any()) {
    const uint32_t turn = taken_.load(std::memory_order_acquire);
    for (uint32_t e = ended_.load(std::memory_order_acquire); static_cast<int32_t>(turn - e) > 0;
         e = ended_.load(std::memory_order_acquire))
      ended_.wait(e, std::memory_order_acquire);
  }
  mutex_.lock_shared();
}

bool IndexLock::read_long_here() const {
  HeldReads& held = *long_reads_here();
  const std::lock_guard<std::mutex> guard(held.mutex);
  return std::find(held.locks.begin(), held.locks.end(), this) != held.locks.end();
}

EditTurn::EditTurn(IndexLock& lock) : lock_(&lock) {
  lock.taken_.fetch_add(1, std::memory_order_acq_rel);
}

void EditTurn::end() {
  if (lock_ == nullptr) return;
  lock_->ended_.fetch_add(1, std::memory_order_acq_rel);
  lock_->ended_.notify_all();
  lock_ = nullptr;
}

Change::Change() {
  // Counted first, then the forks checked: a fork that counts itself first
  // then sees this change and waits for it; one that counts itself later
  // is seen here, and this change steps back until it is done.
  for (;;) {
    changes_running.fetch_add(1);
    if (forks_running.load() == 0) break;
    changes_running.fetch_sub(1);
    changes_running.notify_all();
    for (uint32_t f = forks_running.load(); f != 0; f = forks_running.load()) forks_running.wait(f);
  }
  ++changes_here;
}

Change::~Change() {
  --changes_here;
  changes_running.fetch_sub(1);
  changes_running.notify_all();
}

LongRead::LongRead(IndexLock& lock) : lock_(&lock), taker_(long_reads_here()) {
  {
    // So that the push below cannot throw with the lock held.
    const std::lock_guard<std::mutex> guard(taker_->mutex);
    taker_->locks.reserve(taker_->locks.size() + 1);
  }
  lock.lock_shared_after_edits();
  const std::lock_guard<std::mutex> guard(taker_->mutex);
  taker_->locks.push_back(&lock);
}

void LongRead::release() {
  if (lock_ == nullptr) return;
  // A read taken in a parent process by a thread this child does not have
  // held the mutex its lock no longer has.
  if (taker_->generation == fork_generation.load(std::memory_order_relaxed)) {
    {
      const std::lock_guard<std::mutex> guard(taker_->mutex);
      auto& locks = taker_->locks;
      const auto at = std::find(locks.begin(), locks.end(), lock_);
      if (at != locks.end()) locks.erase(at);
    }
    lock_->unlock_shared();
  }
  lock_ = nullptr;
  taker_.reset();
}

}  // namespace vantorel_py
