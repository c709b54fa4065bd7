// The search engine's own parts against plain references: the blocked
// layout gives back every standard code byte for byte, the AVX2 first pass
// adds exactly the table entries of the scanned coordinates a scalar loop
// adds (including past the 16-bit flush at 256 rows), its tables stay within
// their bound, and the float32 refinement kernel agrees with a
// double-precision sum.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "blocked_codes.h"
#include "code_corpus.h"
#include "code_fields.h"
#include "first_pass.h"
#include "l2_kernel.h"
#include "prepared_query.h"
#include "space.h"
#include "test_support.h"

namespace vantorel_test {
namespace {

using vantorel::BlockedCodes;
using vantorel::FirstPassQuery;
using vantorel::kBlockCodes;

// (bits_per_coord, dim): both layouts, the 5-bit split whose low
// plane holds one bit, one nibble pair per code (4), and dims past one flush
// of the 16-bit sums (512 and 1024 rows of nibble pairs).
// Dims are padded dims, except 100 (scans 50 of 64 rows) and 1500 (750 of
// 1024, past a flush).
const auto kLayoutCases = testing::Combine(testing::Values(2, 3, 4, 5, 6, 8),
                                           testing::Values(4, 16, 100, 128, 1024, 1500, 2048));

class BlockedLayout : public testing::TestWithParam<KernelCase> {};

// Encoded codes of random vectors: what an index holds (foreign fields are
// refused before they reach the layout).
std::vector<uint8_t> encoded_block(const VantorelSpace& space, size_t count, uint64_t seed) {
  std::vector<uint8_t> codes(count * space.code_size_bytes());
  for (size_t i = 0; i < count; ++i) {
    const auto code = encoded(space, random_normal(space.padded_dim(), seed + i));
    std::copy(code.begin(), code.end(), codes.begin() + i * space.code_size_bytes());
  }
  return codes;
}

TEST_P(BlockedLayout, RebuildsEveryCodeAfterAppendsMovesAndTruncation) {
  const VantorelSpace& space = kernel_space(GetParam());
  const size_t size = space.code_size_bytes(), n = 2 * kBlockCodes + 7;
  std::vector<uint8_t> codes = encoded_block(space, n, 40);
  BlockedCodes blocked(space);
  blocked.reserve(n);
  blocked.append(codes.data(), 5);  // appends that end and start mid-block
  blocked.append(codes.data() + 5 * size, n - 5);
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(vantorel::fields_fit(codes.data() + i * size, space));
    blocked.rebuild(i, out.data());
    ASSERT_EQ(first_byte_difference(out.data(), codes.data() + i * size, size), "") << "code " << i;
  }
  blocked.move(n - 1, 3);
  blocked.truncate(n - 1);
  blocked.rebuild(3, out.data());
  EXPECT_EQ(first_byte_difference(out.data(), codes.data() + (n - 1) * size, size), "");
  // The freed slot reads as zero again, so a later append starts clean.
  blocked.append(codes.data(), 1);
  blocked.rebuild(n - 1, out.data());
  EXPECT_EQ(first_byte_difference(out.data(), codes.data(), size), "");
}

// The nibble the first pass reads for coordinate j of a standard code.
unsigned first_pass_nibble(const uint8_t* code, size_t j, const VantorelSpace& space) {
  const unsigned field = vantorel::field_at(code, j, space.is_4bit);
  return space.is_4bit ? field : field >> (space.bits_per_coord() - 4);
}

TEST_P(BlockedLayout, FirstPassSumsEqualAScalarSumOfTableEntries) {
  const VantorelSpace& space = kernel_space(GetParam());
  const size_t size = space.code_size_bytes(), n = (vantorel::kFirstPassBlocks + 1) * kBlockCodes;
  const std::vector<uint8_t> codes = encoded_block(space, n, 70);
  BlockedCodes blocked(space);
  blocked.append(codes.data(), n);

  std::vector<vantorel::VantorelPreparedQuery> prepared;
  std::vector<FirstPassQuery> tables;
  for (size_t q = 0; q < vantorel::kFirstPassGroup; ++q) {
    prepared.push_back(space.prepare_query(random_normal(space.dim(), 90 + q).data()));
    tables.push_back(vantorel::build_first_pass_query(prepared.back(), space, 0.3f * q));
  }
  for (const FirstPassQuery& t : tables)
    for (uint8_t entry : t.tables) ASSERT_LE(entry, vantorel::kMaxTableEntry);

  for (size_t group = 1; group <= vantorel::kFirstPassGroup; ++group) {
    const FirstPassQuery* queries[vantorel::kFirstPassGroup];
    for (size_t q = 0; q < group; ++q) queries[q] = &tables[q];
    // One block at a time, then as many as a call takes and the one left
    // over (a single query shares each table load between blocks).
    for (size_t step : {size_t{1}, vantorel::kFirstPassBlocks}) {
      for (size_t b0 = 0; b0 < blocked.num_blocks(); b0 += step) {
        const size_t blocks = std::min(step, blocked.num_blocks() - b0);
        uint32_t sums[vantorel::kFirstPassBlocks * vantorel::kFirstPassGroup * kBlockCodes];
        vantorel::first_pass_sums(queries, group, blocked.block(b0), blocks, blocked.geometry(),
                                  sums);
        for (size_t b = 0; b < blocks; ++b) {
          for (size_t q = 0; q < group; ++q) {
            for (size_t c = 0; c < kBlockCodes; ++c) {
              const size_t pos = (b0 + b) * kBlockCodes + c;
              const uint8_t* code = codes.data() + pos * size;
              uint32_t expected = 0;
              for (size_t j = 0; j < 2 * blocked.geometry().scan_rows; ++j)
                expected += tables[q].tables[j * 16 + first_pass_nibble(code, j, space)];
              ASSERT_EQ(sums[(b * group + q) * kBlockCodes + c], expected)
                  << "group " << group << " blocks " << blocks << " query " << q << " code " << pos;
            }
          }
        }
      }
    }
  }
}

TEST_P(BlockedLayout, TablesStandForTheirEntriesWithinHalfAStep) {
  const VantorelSpace& space = kernel_space(GetParam());
  const auto prepared = space.prepare_query(random_normal(space.dim(), 5).data());
  const float sign_weight = space.is_4bit ? 0.25f : 0.0f;
  const FirstPassQuery t = vantorel::build_first_pass_query(prepared, space, sign_weight);
  // A code's table sum, scaled back, is the sum of its entries' values over
  // the scanned coordinates, scaled up to all of them.
  const auto code = encoded(space, random_normal(space.dim(), 6));
  const size_t scanned = 2 * vantorel::BlockGeometry(space).scan_rows;
  const double whole = static_cast<double>(space.padded_dim()) / scanned;
  double exact = 0.0;
  uint32_t units = 0;
  for (size_t j = 0; j < scanned; ++j) {
    const unsigned v = first_pass_nibble(code.data(), j, space);
    units += t.tables[j * 16 + v];
    double level = 0.0;
    if (space.is_4bit) {
      level = space.levels[v >> 1];
      exact += sign_weight * ((v & 1) ? 1.0 : -1.0) * prepared.projected[j];
    } else {
      const unsigned low_bits = static_cast<unsigned>(space.bits_per_coord() - 4);
      const size_t first = (v << low_bits) >> 1, count = (size_t{1} << low_bits) >> 1;
      for (size_t i = first; i < first + count; ++i) level += space.levels[i] / count;
    }
    exact += prepared.rotated[j] * level;
  }
  const double approx = t.offset + static_cast<double>(t.step) * units;
  EXPECT_NEAR(approx, whole * exact, 0.5 * t.step * scanned + 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Layouts, BlockedLayout, kLayoutCases, kernel_case_name);

TEST(RefineKernel, AgreesWithADoubleSumWithinFloat32Rounding) {
  for (size_t n : {1, 3, 7, 8, 9, 15, 16, 17, 100, 384, 1000}) {
    const auto a = random_normal(n, n), b = random_normal(n, n + 1000);
    double expected = 0.0;
    for (size_t i = 0; i < n; ++i) expected += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
    const float got = vantorel::l2_squared_f32_avx2(a.data(), b.data(), n);
    EXPECT_NEAR(got, expected, expected * n * 0x1p-23) << "n = " << n;
  }
}

}  // namespace
}  // namespace vantorel_test
