// The search engine's own parts against plain references: the coarse plane
// holds the top bit of every scanned coordinate's level index (the sign of
// that level) and the bfloat16 norm of every code through appends, moves and
// truncation; the AVX2 first pass adds exactly the table entries a scalar loop
// adds (including past the 16-bit flush at 256 rows); its tables stand for
// the one-bit dot product within half a step a group; and the float32
// refinement kernel agrees with a double-precision sum.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <tuple>
#include <string>
#include <vector>

#include "code_corpus.h"
#include "code_fields.h"
#include "code_format.h"
#include "coarse_plane.h"
#include "first_pass.h"
#include "prepared_query.h"
#include "space.h"
#include "test_support.h"

namespace vantorel_test {
namespace {

using vantorel::CoarseGeometry;
using vantorel::CoarsePlane;
using vantorel::FirstPassQuery;
using vantorel::kBlockCodes;

// (bits_per_coord, dim): both layouts at every width class, a padded dim of
// 4 (half a row), dims the plane covers only in part (100 of 128, 1500 of
// 2048), and dims past one flush of the 16-bit sums (4096: 512 rows; 2056:
// 257 rows, an odd row after the flush; 100: 13 rows, an odd row before).
const auto kLayoutCases = testing::Combine(
    testing::Values(2, 3, 4, 5, 6, 8), testing::Values(4, 16, 100, 128, 1500, 2048, 2056, 4096));

class CoarseLayout : public testing::TestWithParam<KernelCase> {};

// Encoded codes of random vectors: what an index holds (foreign fields are
// refused before they reach the plane).
std::vector<uint8_t> encoded_codes(const VantorelSpace& space, size_t count, uint64_t seed) {
  std::vector<uint8_t> codes(count * space.code_size_bytes());
  for (size_t i = 0; i < count; ++i) {
    const auto code = encoded(space, random_normal(space.dim(), seed + i));
    std::copy(code.begin(), code.end(), codes.begin() + i * space.code_size_bytes());
  }
  return codes;
}

// The reference: bit j is the top bit of coordinate j's level index, for the
// scanned coordinates.
std::vector<uint8_t> reference_top_bits(const uint8_t* code, const VantorelSpace& space) {
  const CoarseGeometry g(space);
  std::vector<uint8_t> bits(g.rows, 0);
  for (size_t j = 0; j < g.coords; ++j) {
    const unsigned index = vantorel::field_at(code, j, space.is_4bit) >> 1;
    const unsigned top = index >> (space.bits_per_coord() - 2);
    bits[j / 8] = static_cast<uint8_t>(bits[j / 8] | (top << (j % 8)));
  }
  return bits;
}

// What the plane holds at a position: its byte of every row.
std::vector<uint8_t> plane_bits(const CoarsePlane& plane, size_t pos) {
  std::vector<uint8_t> bits(plane.geometry().rows);
  const uint8_t* base = plane.block(pos / kBlockCodes) + vantorel::block_slot(pos % kBlockCodes);
  for (size_t r = 0; r < bits.size(); ++r) bits[r] = base[r * vantorel::kRowBytes];
  return bits;
}

TEST_P(CoarseLayout, TopBitsAreTheSignsOfTheLevels) {
  const VantorelSpace& space = kernel_space(GetParam());
  const std::vector<uint8_t> codes = encoded_codes(space, 3, 10);
  const CoarsePlane plane(space);
  std::vector<uint8_t> got(plane.geometry().rows);
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* code = codes.data() + i * space.code_size_bytes();
    plane.top_bits(code, got.data());
    ASSERT_EQ(got, reference_top_bits(code, space)) << "code " << i;
    for (size_t j = 0; j < plane.geometry().coords; ++j) {
      const float level = space.levels[vantorel::field_at(code, j, space.is_4bit) >> 1];
      ASSERT_EQ((got[j / 8] >> (j % 8)) & 1, level > 0.0f ? 1 : 0) << "coordinate " << j;
    }
  }
}

TEST_P(CoarseLayout, HoldsEveryCodeAfterAppendsMovesAndTruncation) {
  const VantorelSpace& space = kernel_space(GetParam());
  const size_t size = space.code_size_bytes(), n = 2 * kBlockCodes + 7;
  const std::vector<uint8_t> codes = encoded_codes(space, n, 40);
  auto code = [&](size_t i) { return codes.data() + i * size; };
  auto norm = [&](size_t i) {
    return vantorel::to_bfloat16(vantorel::load_trailer(code(i) + space.index_bytes).norm);
  };
  CoarsePlane plane(space);
  plane.reserve(n);
  plane.append(code(0), 5);  // appends that end and start mid-block
  plane.append(code(5), n - 5);
  ASSERT_EQ(plane.block_array_bytes(), plane.num_blocks() * plane.geometry().block_bytes);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(vantorel::fields_fit(code(i), space));
    ASSERT_EQ(plane_bits(plane, i), reference_top_bits(code(i), space)) << "code " << i;
    ASSERT_EQ(plane.norms()[i], norm(i));
  }
  plane.move(n - 1, 3);
  plane.truncate(n - 1);
  EXPECT_EQ(plane_bits(plane, 3), reference_top_bits(code(n - 1), space));
  EXPECT_EQ(plane.norms()[3], norm(n - 1));
  EXPECT_EQ(plane_bits(plane, n - 1), std::vector<uint8_t>(plane.geometry().rows, 0));
  // The freed slot reads as zero again, so a later append starts clean.
  plane.append(code(0), 1);
  EXPECT_EQ(plane_bits(plane, n - 1), reference_top_bits(code(0), space));
  // Built at once from codes, the plane is the same as appended.
  CoarsePlane built(space);
  built.build(codes.data(), n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(plane_bits(built, i), reference_top_bits(code(i), space));
}

// The nibble of group g (coordinates 4g .. 4g + 3) of a code's top bits.
unsigned group_nibble(const std::vector<uint8_t>& bits, size_t g) {
  return (bits[g / 2] >> (4 * (g % 2))) & 0x0F;
}

TEST_P(CoarseLayout, FirstPassSumsEqualAScalarSumOfTableEntries) {
  const VantorelSpace& space = kernel_space(GetParam());
  const size_t size = space.code_size_bytes(), n = (vantorel::kFirstPassBlocks + 1) * kBlockCodes - 5;
  const std::vector<uint8_t> codes = encoded_codes(space, n, 70);
  CoarsePlane plane(space);
  plane.append(codes.data(), n);
  const size_t groups = 2 * plane.geometry().rows;

  std::vector<FirstPassQuery> tables;
  for (size_t q = 0; q < vantorel::kFirstPassGroup; ++q) {
    const auto prepared = space.prepare_query(random_normal(space.dim(), 90 + q).data());
    tables.push_back(vantorel::build_first_pass_query(prepared, space));
    ASSERT_EQ(tables.back().tables.size(), 16 * groups);
    for (uint8_t entry : tables.back().tables) ASSERT_LE(entry, vantorel::kMaxTableEntry);
  }

  for (size_t group = 1; group <= vantorel::kFirstPassGroup; ++group) {
    const FirstPassQuery* queries[vantorel::kFirstPassGroup];
    for (size_t q = 0; q < group; ++q) queries[q] = &tables[q];
    // At every level, one block at a time, then two and three (a pair of
    // blocks a register, and a block without a partner) and as many as a
    // call takes with the one left over (a single query shares each table
    // load between blocks).
    for (const auto level : levels())
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, vantorel::kFirstPassBlocks}) {
      SCOPED_TRACE(vantorel::simd_level_name(level));
      for (size_t b0 = 0; b0 < plane.num_blocks(); b0 += step) {
        const size_t blocks = std::min(step, plane.num_blocks() - b0);
        // Whatever the sums held before (a call writes them, not adds to them).
        uint32_t sums[vantorel::kFirstPassBlocks * vantorel::kFirstPassGroup * kBlockCodes];
        std::fill(std::begin(sums), std::end(sums), 0xA5A5A5A5u);
        vantorel::kernels_at(level).first_pass_sums(queries, group, plane.block(b0), blocks,
                                                    plane.geometry(), sums);
        for (size_t b = 0; b < blocks; ++b) {
          for (size_t q = 0; q < group; ++q) {
            for (size_t c = 0; c < kBlockCodes; ++c) {
              const size_t pos = (b0 + b) * kBlockCodes + c;
              // Slots past the last code hold zero bits.
              const std::vector<uint8_t> bits =
                  pos < n ? reference_top_bits(codes.data() + pos * size, space)
                          : std::vector<uint8_t>(plane.geometry().rows, 0);
              uint32_t expected = 0;
              for (size_t g = 0; g < groups; ++g)
                expected += tables[q].tables[g * 16 + group_nibble(bits, g)];
              ASSERT_EQ(sums[(b * group + q) * kBlockCodes + c], expected)
                  << "group " << group << " blocks " << blocks << " query " << q << " code " << pos;
            }
          }
        }
      }
    }
  }
}

TEST_P(CoarseLayout, TablesStandForTheOneBitDotProductWithinHalfAStepAGroup) {
  const VantorelSpace& space = kernel_space(GetParam());
  const auto prepared = space.prepare_query(random_normal(space.dim(), 5).data());
  const FirstPassQuery t = vantorel::build_first_pass_query(prepared, space);
  const CoarseGeometry g(space);
  const auto code = encoded(space, random_normal(space.dim(), 6));
  const std::vector<uint8_t> bits = reference_top_bits(code.data(), space);
  // sum_j rotated[j] sign_j over the scanned coordinates, scaled as the
  // first pass scales it to a cosine.
  const double padded = static_cast<double>(space.padded_dim());
  const double scale = padded / g.coords / std::sqrt(2.0 * padded / M_PI);
  double exact = 0.0;
  uint32_t units = 0;
  for (size_t j = 0; j < g.coords; ++j)
    exact += prepared.rotated[j] * (((bits[j / 8] >> (j % 8)) & 1) ? 1.0 : -1.0);
  for (size_t i = 0; i < 2 * g.rows; ++i) units += t.tables[i * 16 + group_nibble(bits, i)];
  const double approx = t.offset + static_cast<double>(t.step) * units;
  EXPECT_NEAR(approx, scale * exact, 0.5 * t.step * 2 * g.rows + 1e-5);
  EXPECT_EQ(t.query_norm, prepared.query_norm);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CoarseLayout, kLayoutCases, kernel_case_name);

// Tables of nothing but the largest entry, the sums' worst case: the bytes
// that add two rows' entries and the 16-bit sums of a flush hold it at any
// row count, so every sum is that entry times the groups.
class FirstPassLimits : public testing::TestWithParam<size_t> {};

TEST_P(FirstPassLimits, SumsOfTheLargestEntriesDoNotOverflow) {
  const VantorelSpace space(GetParam(), 4, 1, 2, 1, false);
  CoarsePlane plane(space);
  const size_t n = vantorel::kFirstPassBlocks * kBlockCodes;
  const std::vector<uint8_t> codes = encoded_codes(space, n, 3);
  plane.append(codes.data(), n);
  const size_t groups = 2 * plane.geometry().rows;
  std::vector<FirstPassQuery> tables(vantorel::kFirstPassGroup);
  const FirstPassQuery* queries[vantorel::kFirstPassGroup];
  for (size_t q = 0; q < tables.size(); ++q) {
    tables[q].tables.assign(16 * groups, static_cast<uint8_t>(vantorel::kMaxTableEntry));
    queries[q] = &tables[q];
  }
  for (size_t group = 1; group <= vantorel::kFirstPassGroup; ++group) {
    for (const auto level : levels())
    for (size_t blocks : {size_t{1}, size_t{3}, vantorel::kFirstPassBlocks}) {
      SCOPED_TRACE(vantorel::simd_level_name(level));
      uint32_t sums[vantorel::kFirstPassBlocks * vantorel::kFirstPassGroup * kBlockCodes];
      std::fill(std::begin(sums), std::end(sums), 0xA5A5A5A5u);
      vantorel::kernels_at(level).first_pass_sums(queries, group, plane.block(0), blocks,
                                                  plane.geometry(), sums);
      for (size_t i = 0; i < blocks * group * kBlockCodes; ++i)
        ASSERT_EQ(sums[i], vantorel::kMaxTableEntry * groups) << "group " << group << " sum " << i;
    }
  }
}

// 256 rows (one flush), 257, 512 and 1024.
INSTANTIATE_TEST_SUITE_P(Rows, FirstPassLimits, testing::Values(2048, 2056, 4096, 8192));

// Scores of one block from its sums and bfloat16 norms, for groups of one to
// kFirstPassGroup queries that differ in every field and bound: the
// squared-distance form (norm^2 weight 1) and the inner-product form
// (weight 0), with and without rows' squared norms subtracted (the form of
// codes of centered rows), a partial block's missing codes never passing.
class FirstPassScores : public ::testing::TestWithParam<std::tuple<float, bool>> {};

TEST_P(FirstPassScores, FollowTheSumsAndNormsAndMaskTheBound) {
  constexpr size_t kGroup = vantorel::kFirstPassGroup, kCodes = vantorel::kBlockCodes;
  vantorel::FirstPassQuery queries[kGroup];
  const vantorel::FirstPassQuery* group[kGroup];
  float bounds[kGroup];
  uint32_t sums[kGroup * kCodes];
  for (size_t q = 0; q < kGroup; ++q) {
    const float f = static_cast<float>(q);
    queries[q].step = 0.01f + 0.002f * f;
    queries[q].offset = -0.3f + 0.05f * f;
    queries[q].query_norm = 1.5f - 0.25f * f;
    queries[q].query_norm_sq = queries[q].query_norm * queries[q].query_norm;
    queries[q].norm_sq_weight = std::get<0>(GetParam());
    group[q] = &queries[q];
    for (size_t c = 0; c < kCodes; ++c) sums[q * kCodes + c] = static_cast<uint32_t>((c * 37 + q * 11) % 61);
  }
  uint16_t norms[kCodes];
  for (size_t c = 0; c < kCodes; ++c)
    norms[c] = vantorel::to_bfloat16(0.5f + 0.05f * static_cast<float>(c));
  float rows_sq[kCodes];
  for (size_t c = 0; c < kCodes; ++c) rows_sq[c] = 0.8f + 0.03f * static_cast<float>(c % 7);
  const float* norms_sq = std::get<1>(GetParam()) ? rows_sq : nullptr;
  auto expected = [&](size_t q, size_t c) {
    const vantorel::FirstPassQuery& query = queries[q];
    const double norm = vantorel::from_bfloat16(norms[c]);
    const double cos = query.offset + query.step * sums[q * kCodes + c];
    return query.query_norm_sq + query.norm_sq_weight * norm * norm -
           2.0 * query.query_norm * norm * cos - (norms_sq ? norms_sq[c] : 0.0);
  };
  // Each query's bound lies between its codes 0..12's sixth and seventh
  // smallest expected scores, so that some codes pass and some fail in full
  // and partial blocks alike.
  for (size_t q = 0; q < kGroup; ++q) {
    std::vector<double> first(13);
    for (size_t c = 0; c < first.size(); ++c) first[c] = expected(q, c);
    std::sort(first.begin(), first.end());
    bounds[q] = static_cast<float>((first[5] + first[6]) / 2);
  }
  for (size_t count : {kCodes, size_t{13}}) {
    for (size_t n = 1; n <= kGroup; ++n) {
      float scores[kGroup * kCodes];
      uint32_t passing[kGroup];
      vantorel::first_pass_scores(group, n, sums, norms, norms_sq, count, bounds, scores, passing);
      for (size_t q = 0; q < n; ++q) {
        for (size_t c = 0; c < count; ++c) {
          const float score = scores[q * kCodes + c];
          EXPECT_NEAR(score, expected(q, c), 1e-5) << q << " " << c;
          EXPECT_EQ((passing[q] >> c) & 1u, score <= bounds[q] ? 1u : 0u) << q << " " << c;
        }
        if (count < kCodes) {
          EXPECT_EQ(passing[q] >> count, 0u) << q;
        }
        EXPECT_NE(passing[q], 0u) << q;
        EXPECT_NE(passing[q], count < kCodes ? (1u << count) - 1 : ~0u) << q;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(NormWeights, FirstPassScores,
                         ::testing::Combine(::testing::Values(1.0f, 0.0f), ::testing::Bool()));

TEST(Bfloat16, RoundsToNearestEvenAndStaysFinite) {
  EXPECT_EQ(vantorel::from_bfloat16(vantorel::to_bfloat16(1.0f)), 1.0f);
  EXPECT_EQ(vantorel::from_bfloat16(vantorel::to_bfloat16(0.0f)), 0.0f);
  // 1 + 2^-8 lies halfway between 1 and 1 + 2^-7: to the even one, 1.
  EXPECT_EQ(vantorel::from_bfloat16(vantorel::to_bfloat16(1.0f + 0x1p-8f)), 1.0f);
  EXPECT_EQ(vantorel::from_bfloat16(vantorel::to_bfloat16(1.0f + 0x1p-8f + 0x1p-20f)),
            1.0f + 0x1p-7f);
  EXPECT_TRUE(std::isfinite(vantorel::from_bfloat16(vantorel::to_bfloat16(FLT_MAX))));
  for (float x : {3e-30f, 0.37f, 1.7f, 123.456f, 6.5e4f, 2e30f}) {
    const float back = vantorel::from_bfloat16(vantorel::to_bfloat16(x));
    EXPECT_LE(std::fabs(back - x), x * 0x1p-8f) << x;  // half a step of 8 bits
  }
}

// Each refine kernel at each level against a serial double sum, and bit for
// bit against the order of operations float_kernels.h sets out: the
// product of one pair of coordinates, and the kernel's place in the table.
struct RefineKernelCase {
  const char* name;
  double (*term)(double a, double b);
  bool difference;  // the factors are a - b twice, not a and b
  decltype(&vantorel::Kernels::dot_f32) kernel;
};

// Sixteen partial sums by fused multiply-add, 8 more values into the first
// eight, the partial sums added in the AVX2 reduction's pattern, then the
// rest one by one.
float ordered_sum_of_products(const float* a, const float* b, size_t n, bool difference) {
  auto factor = [&](size_t i, bool second) { return difference ? a[i] - b[i] : second ? b[i] : a[i]; };
  float part[16] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (size_t k = 0; k < 16; ++k) part[k] = std::fma(factor(i + k, false), factor(i + k, true), part[k]);
  if (i + 8 <= n) {
    for (size_t k = 0; k < 8; ++k) part[k] = std::fma(factor(i + k, false), factor(i + k, true), part[k]);
    i += 8;
  }
  float lanes[8], quarter[4];
  for (size_t k = 0; k < 8; ++k) lanes[k] = part[k] + part[k + 8];
  for (size_t k = 0; k < 4; ++k) quarter[k] = lanes[k] + lanes[k + 4];
  float s = (quarter[0] + quarter[2]) + (quarter[1] + quarter[3]);
  for (; i < n; ++i) s += factor(i, false) * factor(i, true);
  return s;
}

class RefineKernel
    : public ::testing::TestWithParam<std::tuple<RefineKernelCase, vantorel::SimdLevel>> {};

TEST_P(RefineKernel, AgreesWithADoubleSumAndTheOrderedSum) {
  const auto& [c, level] = GetParam();
  const auto kernel = vantorel::kernels_at(level).*c.kernel;
  for (size_t n : {1, 3, 7, 8, 9, 15, 16, 17, 24, 31, 40, 100, 384, 1000}) {
    const auto a = random_normal(n, n), b = random_normal(n, n + 1000);
    double expected = 0.0, magnitude = 0.0;
    for (size_t i = 0; i < n; ++i) {
      expected += c.term(a[i], b[i]);
      magnitude += std::fabs(c.term(a[i], b[i]));
    }
    const float got = kernel(a.data(), b.data(), n);
    EXPECT_NEAR(got, expected, magnitude * static_cast<double>(n) * 0x1p-23) << "n = " << n;
    const float ordered = ordered_sum_of_products(a.data(), b.data(), n, c.difference);
    EXPECT_EQ(first_bit_difference(&got, &ordered, 1), "") << "n = " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, RefineKernel,
    ::testing::Combine(
        ::testing::Values(
            RefineKernelCase{"l2_squared", [](double a, double b) { return (a - b) * (a - b); },
                             true, &vantorel::Kernels::l2_squared_f32},
            RefineKernelCase{"dot", [](double a, double b) { return a * b; }, false,
                             &vantorel::Kernels::dot_f32}),
        ::testing::ValuesIn(levels())),
    [](const auto& info) {
      return concat(std::get<0>(info.param).name, "_",
                    vantorel::simd_level_name(std::get<1>(info.param)));
    });

}  // namespace
}  // namespace vantorel_test
