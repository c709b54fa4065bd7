#include "index_lock.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

namespace vantorel_py {

// Mends, in a forked child, what its parent's other threads held.
void mend_locks_after_fork();

namespace {

// The long reads this thread holds, a lock each (see LongRead).
std::vector<const IndexLock*>& long_reads_here() {
  thread_local std::vector<const IndexLock*> held;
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

void before_fork() { registry_mutex().lock(); }
void after_fork_in_parent() { registry_mutex().unlock(); }
void after_fork_in_child() {
  mend_locks_after_fork();
  registry_mutex().unlock();
}

}  // namespace

// The child has only the thread that forked, which held the GIL and so no
// search, edit or short read: every hold of a lock but that thread's long
// reads was of a thread the child does not have, and so is every turn.  A
// lock such a thread held gets a new mutex (the old one is left as it is:
// destroying a held mutex is undefined, and it owns nothing to free).
void mend_locks_after_fork() {
  for (IndexLock* lock : registry()) {
    lock->ended_.store(lock->taken_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (!lock->read_long_here()) new (&lock->mutex_) std::shared_mutex;
  }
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
  if (long_reads_here().empty()) {
    const uint32_t turn = taken_.load(std::memory_order_acquire);
    for (uint32_t e = ended_.load(std::memory_order_acquire); static_cast<int32_t>(turn - e) > 0;
         e = ended_.load(std::memory_order_acquire))
      ended_.wait(e, std::memory_order_acquire);
  }
  mutex_.lock_shared();
}

bool IndexLock::read_long_here() const {
  const auto& held = long_reads_here();
  return std::find(held.begin(), held.end(), this) != held.end();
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

LongRead::LongRead(IndexLock& lock) : lock_(&lock) {
  auto& held = long_reads_here();
  held.reserve(held.size() + 1);  // so that the push below cannot throw with the lock held
  lock.lock_shared_after_edits();
  held.push_back(&lock);
}

void LongRead::release() {
  if (lock_ == nullptr) return;
  lock_->unlock_shared();
  auto& held = long_reads_here();
  const auto at = std::find(held.begin(), held.end(), lock_);
  if (at != held.end()) held.erase(at);
  lock_ = nullptr;
}

}  // namespace vantorel_py
