// How a store's arrays grow: an add into an empty store gets exactly its
// room up front (no array moves while it appends), and a run of small adds
// into a store that holds entries moves its arrays a few times per doubling,
// not once per add (each move copies the whole store).  And what an edit
// that runs out of memory leaves: the store as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "code_store.h"
#include "test_support.h"

namespace vantorel_test {
namespace {

using vantorel::CodeStore;

constexpr size_t kDim = 16;

// The arrays' addresses: a change means the store moved them.
std::vector<const void*> addresses(const CodeStore& store) {
  return {store.ids(), store.codes(), store.coarse().blocks(), store.coarse().norms(),
          store.vectors()};
}

// n encoded rows with their vectors, under ids first, first + 1, ...
struct Rows {
  std::vector<float> x;
  std::vector<uint8_t> codes;
  std::vector<int64_t> ids;
};

Rows rows(const vantorel::VantorelSpace& space, size_t n, uint64_t seed, size_t first) {
  Rows r{random_normal(n * kDim, seed), std::vector<uint8_t>(n * space.code_size_bytes()),
         std::vector<int64_t>(n)};
  for (size_t i = 0; i < n; ++i) {
    space.encode(r.x.data() + i * kDim, r.codes.data() + i * space.code_size_bytes());
    r.ids[i] = static_cast<int64_t>(first + i);
  }
  return r;
}

void append(CodeStore& store, const Rows& r) {
  store.append(r.codes.data(), r.x.data(), r.ids.data(), r.ids.size());
}

class StoreGrowth : public testing::TestWithParam<bool> {};  // keep_vectors

TEST_P(StoreGrowth, AFirstAddFitsItsRoomAndSmallAddsMoveTheArraysAFewTimesPerDoubling) {
  const auto& space = shared_space(kDim, 4);
  CodeStore store(space, kDim, GetParam());
  store.reserve(1000);
  const auto reserved = addresses(store);
  for (size_t i = 0; i < 10; ++i) append(store, rows(space, 100, 40 + i, store.size()));
  ASSERT_EQ(store.size(), 1000u);
  EXPECT_EQ(addresses(store), reserved) << "the first add's room was not enough for it";

  // A thousand one-row adds double the store: growing by a quarter at least,
  // its arrays move four times (1,000 -> 1,250 -> 1,562 -> 1,952 -> 2,440).
  size_t moves = 0;
  for (size_t i = 0; i < 1000; ++i) {
    const auto was = addresses(store);
    store.reserve(1);
    append(store, rows(space, 1, 1000 + i, store.size()));
    moves += addresses(store) != was ? 1 : 0;
  }
  EXPECT_EQ(store.size(), 2000u);
  EXPECT_LE(moves, 5u);
  EXPECT_GE(moves, 1u);
}

INSTANTIATE_TEST_SUITE_P(KeepVectors, StoreGrowth, testing::Bool());

// Every array of a store, as bytes: what a file of it would hold.
std::vector<std::vector<uint8_t>> contents(const CodeStore& store, const vantorel::VantorelSpace& space) {
  auto bytes = [](const void* p, size_t n) {
    std::vector<uint8_t> out(n);
    if (n > 0) std::memcpy(out.data(), p, n);
    return out;
  };
  const size_t n = store.size();
  return {bytes(store.ids(), n * sizeof(int64_t)), bytes(store.codes(), n * space.code_size_bytes()),
          bytes(store.coarse().blocks(), store.coarse().block_array_bytes()),
          bytes(store.coarse().norms(), n * sizeof(uint16_t)),
          bytes(store.vectors(), store.vectors() ? n * kDim * sizeof(float) : 0)};
}

// An append, and removals, that run out of memory at any of their
// allocations leave every array as it was: ids and codes never out of step
// with the plane (a torn list pairs ids with other rows' codes, and its
// rollback, which goes by the plane's count, does not mend it).  Each run
// fails one allocation later, until the edit needs no more.
TEST_P(StoreGrowth, AnEditThatRunsOutOfMemoryLeavesTheStoreAsItWas) {
  const auto& space = shared_space(kDim, 4);
  const Rows held = rows(space, 45, 7, 0), added = rows(space, 30, 8, 100);
  auto edits_until_done = [&](auto&& edit) {
    for (long failing = 0;; ++failing) {
      CodeStore store(space, kDim, GetParam());
      append(store, held);
      const auto before = contents(store, space);
      fail_allocation_after(failing);
      bool failed = false;
      try {
        edit(store);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      fail_allocation_after(-1);
      if (!failed) return failing;
      EXPECT_EQ(contents(store, space), before) << "failing allocation " << failing;
    }
  };
  EXPECT_GT(edits_until_done([&](CodeStore& store) { append(store, added); }), 0);
  // Removals move rows within the arrays they hold: they need none.
  EXPECT_EQ(edits_until_done([](CodeStore& store) {
              for (size_t pos : {3u, 40u, 0u}) store.remove_at(pos);
              store.truncate(30);
            }),
            0);
}

}  // namespace
}  // namespace vantorel_test
