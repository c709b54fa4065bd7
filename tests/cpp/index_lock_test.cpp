// The waiting rules of the bindings' index lock, step by step: a search or
// long read waits for the edits that had taken their turn when it asked,
// and for no later one; a long read's own thread passes; a forked child
// forgets its parent's turns.

#include "index_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

namespace {

using vantorel_py::EditTurn;
using vantorel_py::IndexLock;
using vantorel_py::LongRead;
using namespace std::chrono_literals;

// A search's shared hold taken on a thread of its own; ready once it holds.
std::future<void> search_on_its_own_thread(IndexLock& lock) {
  return std::async(std::launch::async, [&lock] {
    lock.lock_shared_after_edits();
    lock.unlock_shared();
  });
}

TEST(IndexLock, SearchWaitsForEarlierTurnsOnly) {
  IndexLock lock;
  auto earlier = std::make_unique<EditTurn>(lock);
  auto search = search_on_its_own_thread(lock);
  EXPECT_EQ(search.wait_for(50ms), std::future_status::timeout);
  const EditTurn later(lock);  // taken after the search asked: it must not wait for it
  earlier.reset();
  EXPECT_EQ(search.wait_for(60s), std::future_status::ready);
}

TEST(IndexLock, ShortReadsAndSearchesWithoutTurnsPassAtOnce) {
  IndexLock lock;
  search_on_its_own_thread(lock).get();
  const EditTurn turn(lock);
  ASSERT_TRUE(lock.try_lock_shared());  // short reads never wait for turns
  lock.unlock_shared();
}

TEST(IndexLock, LongReadsWaitForTurnsButNotOnTheirOwnThread) {
  IndexLock lock;
  auto turn = std::make_unique<EditTurn>(lock);
  auto read = std::async(std::launch::async, [&lock] { LongRead held(lock); });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  turn.reset();
  EXPECT_EQ(read.wait_for(60s), std::future_status::ready);

  const LongRead held(lock);
  EXPECT_TRUE(lock.read_long_here());
  const EditTurn waiting(lock);  // waits for `held`, so this thread must pass
  lock.lock_shared_after_edits();
  lock.unlock_shared();
  EXPECT_FALSE(std::async(std::launch::async, [&lock] { return lock.read_long_here(); }).get());
}

TEST(IndexLock, ForkedChildForgetsItsParentsTurns) {
  IndexLock lock;
  const EditTurn parents(lock);  // its edit never ends in the child
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);  // a child that waits for the parent's edit ends by SIGALRM
    lock.lock_shared_after_edits();
    lock.unlock_shared();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
