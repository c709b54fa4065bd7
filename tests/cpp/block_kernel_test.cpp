// The batched kernels behind the scans (the space's asym_block_kernel and
// sym_block_kernel) against the single-pair kernels, bit for bit: they decode
// codes into memory a block at a time and visit them in groups of queries,
// so shapes that end mid-group and mid-block, and padded dims whose blocks
// hold only a few codes, are where they could go wrong.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "code_corpus.h"
#include "kernel_table.h"
#include "prepared_query.h"
#include "space.h"
#include "test_support.h"

namespace vantorel_test {
namespace {

using vantorel::VantorelPreparedQuery;

// (bits_per_coord, padded_dim): both layouts, the short path, the first dim
// whose steps come in pairs, and dims where a block of decoded codes holds
// only a few codes (4096: 3 asymmetric, 8 symmetric) or one (32768, where
// the symmetric chunk of first codes is a single code too).
const auto kBlockCases = testing::Combine(testing::Values(3, 4, 5, 8),
                                          testing::Values(4, 8, 16, 64, 1024, 4096, 32768));

// (first count, second count): queries or first codes, then codes.
struct Shape {
  size_t first, second;
};
const Shape kShapes[] = {{1, 7}, {4, 5}, {5, 13}, {9, 0}, {9, 11}, {0, 5}, {23, 26}};

// Codes of random vectors with a few foreign ones among them.
std::vector<uint8_t> code_block(const VantorelSpace& space, size_t count, uint64_t seed) {
  const size_t size = space.code_size_bytes();
  std::vector<uint8_t> block(count * size);
  for (size_t i = 0; i < count; ++i) {
    const std::vector<uint8_t> code =
        i % 5 == 3 ? code_with_index_bytes(space, random_bytes(space.index_bytes, seed + i), seed + i)
                   : encoded(space, random_normal(space.padded_dim(), seed + i));
    std::copy(code.begin(), code.end(), block.begin() + i * size);
  }
  return block;
}

// Runs a block kernel into rows wider than a result row and compares every
// entry with the single-pair kernel, bit for bit; the gap at the end of each
// row must keep its sentinel.
template <class Block, class Pair>
void expect_block_matches_pairs(const Shape& shape, Block run_block, Pair pair) {
  const size_t stride = shape.second + 3;
  const float sentinel = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> out(shape.first * stride, sentinel);
  run_block(out.data(), stride);
  std::vector<float> expected(shape.second);
  for (size_t r = 0; r < shape.first; ++r) {
    for (size_t c = 0; c < shape.second; ++c) expected[c] = pair(r, c);
    ASSERT_EQ(first_bit_difference(out.data() + r * stride, expected.data(), shape.second), "")
        << "row " << r;
    for (size_t c = shape.second; c < stride; ++c)
      ASSERT_TRUE(std::isnan(out[r * stride + c])) << "row " << r << ", column " << c;
  }
}

class BlockKernels : public testing::TestWithParam<KernelCase> {
 protected:
  const VantorelSpace& space() const { return kernel_space(GetParam()); }
};

// At every level, and the level in use (the space's): a wider level holds
// several codes a register, so odd counts of codes are its edges too.
TEST_P(BlockKernels, AsymmetricEntriesEqualTheSinglePairKernel) {
  const VantorelSpace& s = space();
  std::vector<std::pair<std::string, vantorel::AsymBlockKernel>> kernels = {
      {"in use", s.asym_block_kernel}};
  for (const auto level : levels()) {
    const vantorel::Kernels& k = vantorel::kernels_at(level);
    kernels.emplace_back(vantorel::simd_level_name(level),
                         s.is_4bit ? k.asym_distances_4bit : k.asym_distances_8bit);
  }
  for (const auto& [name, kernel] : kernels) {
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(concat(name, ": ", shape.first, " queries x ", shape.second, " codes"));
      std::vector<VantorelPreparedQuery> queries;
      for (size_t q = 0; q < shape.first; ++q)
        queries.push_back(s.prepare_query(random_normal(s.dim(), 700 + q).data()));
      const std::vector<uint8_t> codes = code_block(s, shape.second, 800);
      expect_block_matches_pairs(
          shape,
          [&](float* out, size_t stride) {
            kernel(queries.data(), queries.size(), codes.data(), shape.second, out, stride, s);
          },
          [&](size_t q, size_t c) {
            return s.asym_kernel(queries[q], codes.data() + c * s.code_size_bytes(), s);
          });
    }
  }
}

TEST_P(BlockKernels, SymmetricEntriesEqualTheSinglePairKernel) {
  const VantorelSpace& s = space();
  const size_t size = s.code_size_bytes();
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(concat(shape.first, " first codes x ", shape.second, " second codes"));
    const std::vector<uint8_t> first = code_block(s, shape.first, 900);
    const std::vector<uint8_t> second = code_block(s, shape.second, 1000);
    expect_block_matches_pairs(
        shape,
        [&](float* out, size_t stride) {
          s.sym_block_kernel(first.data(), shape.first, second.data(), shape.second, out,
                             stride, s);
        },
        [&](size_t a, size_t b) {
          return s.sym_kernel(first.data() + a * size, second.data() + b * size, s);
        });
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, BlockKernels, kBlockCases, kernel_case_name);

}  // namespace
}  // namespace vantorel_test
