// The waiting rules of the bindings' index lock, step by step: a search or
// long read waits for the edits that had taken their turn when it asked,
// and for no later one; a thread that holds a long read passes; a fork
// waits for the changes under way; a forked child drops its parent's other
// threads' turns and holds.

#include "index_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace {

using vantorel_py::Change;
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

// Whether body, run on a thread of its own, returns within a minute; one
// that hangs is left behind, with what it holds.
template <class Body>
bool returns_in_a_minute(Body body) {
  auto returned = std::make_shared<std::promise<void>>();
  auto future = returned->get_future();
  std::thread([returned, body] {
    body();
    returned->set_value();
  }).detach();
  return future.wait_for(60s) == std::future_status::ready;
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

TEST(IndexLock, LongReadsWaitForTurns) {
  IndexLock lock;
  auto turn = std::make_unique<EditTurn>(lock);
  auto read = std::async(std::launch::async, [&lock] { LongRead held(lock); });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  turn.reset();
  EXPECT_EQ(read.wait_for(60s), std::future_status::ready);
}

TEST(IndexLock, AThreadThatHoldsALongReadPassesTurns) {
  // Of the same index, the turn waits for the thread's read; of another, an
  // edit of the first index may wait for that read while the turn's edit
  // waits for the thread that edits the first.  Either way it must pass.
  auto locks = std::make_shared<std::pair<IndexLock, IndexLock>>();
  EXPECT_TRUE(returns_in_a_minute([locks] {
    auto& [lock, other] = *locks;
    const LongRead held(lock);
    const EditTurn waiting(lock), waiting_other(other);
    lock.lock_shared_after_edits();
    lock.unlock_shared();
    other.lock_shared_after_edits();
    other.unlock_shared();
  }));
}

TEST(IndexLock, ALongReadIsCountedOnItsOwnThreadAndLockOnly) {
  IndexLock lock, other;
  const LongRead held(lock);
  EXPECT_TRUE(lock.read_long_here());
  EXPECT_FALSE(other.read_long_here());
  EXPECT_FALSE(std::async(std::launch::async, [&lock] { return lock.read_long_here(); }).get());
}

TEST(IndexLock, ALongReadReleasedOnAnotherThreadIsNoLongerCountedOnItsOwn) {
  // Python may drop the guard that holds it on any thread.  Counted still,
  // the taking thread would pass edits' turns and have its edits refused.
  IndexLock lock;
  std::promise<std::unique_ptr<LongRead>> taken;
  std::promise<void> released;
  auto taker = std::async(std::launch::async, [&] {
    taken.set_value(std::make_unique<LongRead>(lock));
    released.get_future().wait();
    const bool counted = lock.read_long_here();
    lock.lock_shared_after_edits();
    lock.unlock_shared();
    return counted;
  });
  taken.get_future().get().reset();  // released here
  auto turn = std::make_unique<EditTurn>(lock);
  released.set_value();
  EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout);  // it waits for the turn
  turn.reset();
  ASSERT_EQ(taker.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(taker.get());
}

TEST(IndexLock, ForkedChildKeepsItsThreadsLongReadsAndVoidsTheOthers) {
  // The other thread's read reaches the forking thread, as a Python object
  // may; released in the child, it must not release the child's new mutex.
  IndexLock own, other;
  auto mine = std::make_unique<LongRead>(own);
  auto theirs = std::async(std::launch::async, [&other] {
                  return std::make_unique<LongRead>(other);
                }).get();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);  // a lock left in a bad state hangs the child until SIGALRM
    theirs.reset();
    other.lock();  // free: its read was of a thread the child does not have
    other.unlock();
    const bool kept = own.read_long_here() && !other.read_long_here();
    mine.reset();
    own.lock();  // free once the kept read is released
    own.unlock();
    _exit(kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(IndexLock, ForkedChildDropsWhatItsParentsOtherThreadsHeld) {
  IndexLock lock;
  std::promise<void> holding, done;
  std::thread searching([&] {  // a search in the parent, under way at the fork
    lock.lock_shared();
    holding.set_value();
    done.get_future().wait();
    lock.unlock_shared();
  });
  holding.get_future().wait();
  auto waiting = std::make_unique<EditTurn>(lock);  // an edit in the parent, waiting
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);  // a child that waits for its parent's threads ends by SIGALRM
    {
      const EditTurn edit(lock);
      lock.lock();
      lock.unlock();
    }
    lock.lock_shared_after_edits();
    lock.unlock_shared();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  waiting.reset();
  done.set_value();
  searching.join();
}

// The exit status of a child forked now that runs child() and exits with
// its result, or -1 if it ends otherwise.
template <class Body>
int forked_child_status(Body child) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);  // a child left waiting for its parent's threads ends by SIGALRM
    _exit(child());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(IndexLock, AForkWaitsForAChangeUnderWay) {
  std::atomic<bool> changed{false};
  std::promise<void> begun;
  std::thread editing([&] {
    const Change change;
    begun.set_value();
    std::this_thread::sleep_for(200ms);  // the fork is asked for meanwhile
    changed = true;
  });
  begun.get_future().wait();
  EXPECT_EQ(forked_child_status([&] { return changed ? 0 : 1; }), 0);
  editing.join();
}

TEST(IndexLock, AForkOnAThreadThatChangesWaitsForItsOwnChangeNot) {
  // And the child may change an index again, its count of changes kept.
  EXPECT_TRUE(returns_in_a_minute([] {
    const Change change;
    EXPECT_EQ(forked_child_status([] {
                const Change again;
                return 0;
              }),
              0);
  }));
}

}  // namespace
