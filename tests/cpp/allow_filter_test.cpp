// The filter a search applies: one bit per stored position, a word per
// coarse block, with the counts the engine chooses its path by.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "allow_filter.h"

namespace vantorel_test {
namespace {

using vantorel::AllowFilter;

// Two lists of 40 and 5 positions; id = 100 * list + position.
bool locate(int64_t id, size_t* list, size_t* pos) {
  const size_t sizes[] = {40, 5};
  if (id < 0) return false;
  *list = static_cast<size_t>(id / 100);
  *pos = static_cast<size_t>(id % 100);
  return *list < 2 && *pos < sizes[*list];
}

TEST(AllowFilter, SetsTheBitsOfStoredIdsOnceAndCountsThem) {
  // Unknown ids (position past the list, list past the last, negative) are
  // ignored; a repeated id counts once.
  const std::vector<int64_t> ids = {0, 33, 33, 39, 104, 41, 250, -1, 1};
  const AllowFilter filter({40, 5}, ids.data(), ids.size(), locate);
  ASSERT_EQ(filter.lists(), 2u);
  EXPECT_EQ(filter.allowed(), 5u);
  EXPECT_EQ(filter.allowed(0), 4u);
  EXPECT_EQ(filter.allowed(1), 1u);
  EXPECT_EQ(filter.mask(0)[0], 0b11u);
  EXPECT_EQ(filter.mask(0)[1], (1u << 1) | (1u << 7));
  EXPECT_EQ(filter.mask(1)[0], 1u << 4);
  EXPECT_EQ(filter.occupied_blocks(), 3u);
  for (size_t pos = 0; pos < 40; ++pos)
    EXPECT_EQ(filter.allows(0, pos), pos == 0 || pos == 1 || pos == 33 || pos == 39) << pos;
}

TEST(AllowFilter, EmptyListsAndNoIds) {
  const AllowFilter filter({0, 5}, nullptr, 0, locate);
  EXPECT_EQ(filter.allowed(), 0u);
  EXPECT_EQ(filter.occupied_blocks(), 0u);
  EXPECT_EQ(filter.mask(1)[0], 0u);
}

}  // namespace
}  // namespace vantorel_test
