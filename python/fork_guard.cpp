/*
 * Lets code tell whether it runs in a forked child, through a flag that a pthread_atfork child
 * handler sets.
 */
#include <pthread.h>

#include <atomic>

#include "parallel_rows.h"

namespace vantorel_py {

namespace {

std::atomic<bool> forked_child{false};

void mark_forked_child() { forked_child.store(true, std::memory_order_relaxed); }

}  // namespace

bool in_forked_child() { return forked_child.load(std::memory_order_relaxed); }

void install_fork_guard() {
  // The static makes repeated calls register the handler once.
  static const bool installed = (pthread_atfork(nullptr, nullptr, mark_forked_child), true);
  (void)installed;
}

}  // namespace vantorel_py
