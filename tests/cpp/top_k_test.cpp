// The selections a search keeps its candidates and results in, against a
// full sort of the same entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "rank_within_bound.h"
#include "test_support.h"
#include "top_k.h"

namespace vantorel_test {
namespace {

using vantorel::BoundedHeap;
using vantorel::rank_within_bound;
using vantorel::Scored;
using vantorel::SelectionBuffer;

// n keys drawn from `distinct` values (few values: long runs of ties), with
// some infinities among them.
std::vector<float> keys_with_ties(size_t n, size_t distinct, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<float> keys(n);
  for (float& key : keys)
    key = rng() % 17 == 0 ? INFINITY : static_cast<float>(rng() % distinct) - 3.0f;
  return keys;
}

struct SelectionCase {
  size_t n, distinct;
};

class Selection : public testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, KthSmallestIsTheSortedKeyAtK) {
  const auto [n, distinct] = GetParam();
  for (uint64_t seed = 0; seed < 4; ++seed) {
    const std::vector<float> keys = keys_with_ties(n, distinct, seed);
    std::vector<float> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    for (size_t k : {size_t{0}, n / 3, n / 2, n - 1}) {
      std::vector<float> work = keys, spare(n);
      EXPECT_EQ(float_bits(vantorel::kth_smallest(work.data(), spare.data(), n, k)),
                float_bits(sorted[k]))
          << concat("n ", n, " k ", k, " seed ", seed);
    }
  }
}

TEST_P(Selection, BufferKeepsWhatAHeapKeeps) {
  // Offered in runs of up to 32 keys under masks, over several rounds (each
  // run also meets the bound tightened by the shrinks before it), the
  // buffer and a heap offered the same masked entries end with the same
  // entries: the `capacity` smallest by (key, tag).
  const auto [n, distinct] = GetParam();
  for (size_t capacity : {size_t{1}, size_t{10}, n / 4 + 1}) {
    const std::vector<float> keys = keys_with_ties(n, distinct, capacity);
    std::mt19937_64 rng(capacity);
    SelectionBuffer<uint64_t> buffer(capacity);
    BoundedHeap<uint64_t> heap(capacity);
    for (uint64_t round = 0; round < 3; ++round)
      for (size_t i0 = 0; i0 < n; i0 += 32) {
        const size_t run = std::min<size_t>(32, n - i0);
        // Full runs, empty ones and sparse ones; tags unique across runs.
        const uint32_t draw = static_cast<uint32_t>(rng());
        const uint32_t drawn = draw % 5 == 0   ? ~0u
                               : draw % 5 == 1 ? 0u
                                               : draw & static_cast<uint32_t>(rng());
        const uint32_t mask = drawn & (run == 32 ? ~0u : (1u << run) - 1);
        const uint64_t first = (round * n + i0) * 3;
        // Keys the mask leaves out, and those past the run, would win: a
        // leak through the mask would show in the result.
        float run_keys[32];
        for (size_t c = 0; c < 32; ++c)
          run_keys[c] = c < run && ((mask >> c) & 1u) ? keys[i0 + c] + static_cast<float>(round)
                                                      : -INFINITY;
        buffer.offer_run(run_keys, mask, first);
        for (size_t c = 0; c < run; ++c)
          if ((mask >> c) & 1u) heap.offer(run_keys[c], first + c);
      }
    std::vector<Scored<uint64_t>> kept = buffer.take();
    std::sort(kept.begin(), kept.end());
    const std::vector<Scored<uint64_t>> expected = heap.take_sorted();
    ASSERT_EQ(kept.size(), expected.size()) << concat("capacity ", capacity);
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(float_bits(kept[i].key), float_bits(expected[i].key)) << i;
      EXPECT_EQ(kept[i].tag, expected[i].tag) << i;
    }
  }
}

TEST_P(Selection, BoundedRankingTakesTheFirstAndWhatTheirKthKeyAdmits) {
  // Against a serial reference: the `first` least entries by (key, tag) are
  // ranked first, then, with the k-th value they gave, every other entry
  // whose key is at most limit(k-th); in any input order.
  const auto [n, distinct] = GetParam();
  const size_t k = 3;
  for (size_t first : {size_t{1}, size_t{4}, n / 3 + 1, n + 2}) {
    const std::vector<float> keys = keys_with_ties(n, distinct, first);
    std::mt19937_64 rng(first);
    std::vector<Scored<uint64_t>> chosen(n);
    std::vector<float> value(n);  // the "exact" value of entry tag t
    for (size_t i = 0; i < n; ++i) {
      chosen[i] = {keys[i], 5 * i};
      value[i] = keys[i] + static_cast<float>(rng() % 7) - 3.0f;
    }
    std::shuffle(chosen.begin(), chosen.end(), rng);
    std::vector<Scored<uint64_t>> sorted = chosen;
    std::sort(sorted.begin(), sorted.end());
    const size_t head = std::min(first, n);
    BoundedHeap<uint64_t> reference(k);
    for (size_t i = 0; i < head; ++i) reference.offer(value[sorted[i].tag / 5], sorted[i].tag);
    const float most = reference.bound() + 1.0f;
    std::vector<uint64_t> expected;
    for (size_t i = 0; i < n; ++i)
      if (i < head || sorted[i].key <= most) expected.push_back(sorted[i].tag);

    BoundedHeap<uint64_t> heap(k);
    std::vector<size_t> calls;
    const size_t ranked = rank_within_bound(
        chosen, first,
        [&](const Scored<uint64_t>* c, size_t count) {
          calls.push_back(count);
          for (size_t i = 0; i < count; ++i) heap.offer(value[c[i].tag / 5], c[i].tag);
          return heap.bound();
        },
        [](float kth) { return kth + 1.0f; });
    std::vector<uint64_t> got;
    for (size_t i = 0; i < ranked; ++i) got.push_back(chosen[i].tag);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << concat("first ", first);
    EXPECT_EQ(calls.front(), head) << concat("first ", first);
    EXPECT_EQ(calls.size(), first < n ? 2u : 1u) << concat("first ", first);
  }
}

TEST(BoundedHeapTest, AHeapOfNoCapacityAdmitsNothing) {
  BoundedHeap<uint64_t> heap(0);
  EXPECT_EQ(heap.bound(), -INFINITY);
  heap.offer(-1e30f, 1);
  EXPECT_TRUE(heap.take_sorted().empty());
}

TEST(SelectionBufferTest, NaNKeysNeverEnter) {
  SelectionBuffer<uint64_t> buffer(4);
  float keys[32];
  for (size_t c = 0; c < 32; ++c) keys[c] = c % 2 == 0 ? NAN : static_cast<float>(c);
  buffer.offer_run(keys, ~0u, 100);
  std::vector<Scored<uint64_t>> kept = buffer.take();
  std::sort(kept.begin(), kept.end());
  ASSERT_EQ(kept.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(kept[i].tag, 100 + 2 * i + 1) << i;
}

INSTANTIATE_TEST_SUITE_P(TopK, Selection,
                         testing::Values(SelectionCase{5, 1000}, SelectionCase{16, 2}, SelectionCase{17, 3},
                                         SelectionCase{300, 1}, SelectionCase{300, 2},
                                         SelectionCase{300, 40}, SelectionCase{2000, 100000},
                                         // a capacity whose buffer outgrows its first room
                                         SelectionCase{20000, 50}));

}  // namespace
}  // namespace vantorel_test
