#include "index_lock.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace vantorel_py {

// Ends, in a forked child, the turns its parent's threads had taken.
void forget_turns_after_fork();

namespace {

// The long reads this thread holds, a lock each (see LongRead).
std::vector<const IndexLock*>& long_reads_here() {
  thread_local std::vector<const IndexLock*> held;
  return held;
}

// Every live lock, for the fork handler to clear their turns in the child.
// The registry's mutex is held across fork() so that the child's copy of it
// is not held by a thread the child does not have.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_set<IndexLock*>& registry() {
  static std::unordered_set<IndexLock*> locks;
  return locks;
}

void before_fork() { registry_mutex().lock(); }
void after_fork_in_parent() { registry_mutex().unlock(); }
void after_fork_in_child() {
  forget_turns_after_fork();
  registry_mutex().unlock();
}

}  // namespace

void forget_turns_after_fork() {
  for (IndexLock* lock : registry())
    lock->ended_.store(lock->taken_.load(std::memory_order_relaxed), std::memory_order_relaxed);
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
  if (!read_long_here()) {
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
