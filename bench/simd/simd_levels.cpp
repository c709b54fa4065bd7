// Each kernel of the table at every level this processor runs, interleaved
// (one timing of each level in turn, many rounds) so that load on a shared
// host falls on all levels alike; prints each level's median time and its
// speed against AVX2 measured in the same rounds.
//
//   build/bench-simd/simd_levels [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "coarse_plane.h"
#include "first_pass.h"
#include "kernel_table.h"
#include "prepared_query.h"
#include "space.h"

namespace {

using vantorel::Kernels;

std::vector<float> random_floats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// A kernel's work for one timing, at the level of the table it is given;
// returns something derived from the results so that none is optimised away.
struct Case {
  std::string name;
  std::function<double(const Kernels&)> run;
};

Case rotation_case(size_t n) {
  auto signs = std::make_shared<std::vector<float>>(random_floats(n, 3));
  auto v = std::make_shared<std::vector<float>>(random_floats(n, 4));
  for (float& s : *signs) s = s < 0 ? -1.0f : 1.0f;
  return {"hadamard_rotate n=" + std::to_string(n), [=](const Kernels& k) {
            for (int rep = 0; rep < 20000; ++rep) k.hadamard_rotate(v->data(), signs->data(), n);
            return static_cast<double>((*v)[0]);
          }};
}

// The first pass's table sums: `queries` queries (one, or a full group)
// over a list of 2,048 blocks of random bits in calls of kFirstPassBlocks,
// as the scan makes them.
Case first_pass_case(size_t dim, size_t queries) {
  constexpr size_t kBlocks = 2048;
  auto space = std::make_shared<vantorel::VantorelSpace>(dim, 4, 1, 2, 1, false);
  auto geometry = std::make_shared<vantorel::CoarseGeometry>(*space);
  std::mt19937 rng(5);
  auto blocks = std::make_shared<std::vector<uint8_t>>(kBlocks * geometry->block_bytes);
  for (uint8_t& b : *blocks) b = static_cast<uint8_t>(rng());
  auto tables = std::make_shared<std::vector<vantorel::FirstPassQuery>>(queries);
  for (auto& t : *tables) {
    t.tables.resize(32 * geometry->rows);
    for (uint8_t& e : t.tables) e = static_cast<uint8_t>(rng() % (vantorel::kMaxTableEntry + 1));
  }
  return {"first_pass_sums d=" + std::to_string(dim) + " q=" + std::to_string(queries),
          [=](const Kernels& k) {
            const vantorel::FirstPassQuery* group[vantorel::kFirstPassGroup];
            for (size_t q = 0; q < queries; ++q) group[q] = &(*tables)[q];
            std::vector<uint32_t> sums(vantorel::kFirstPassBlocks * queries * vantorel::kBlockCodes);
            double s = 0;
            for (int rep = 0; rep < 4; ++rep)
              for (size_t b = 0; b < kBlocks; b += vantorel::kFirstPassBlocks) {
                k.first_pass_sums(group, queries, blocks->data() + b * geometry->block_bytes,
                                  vantorel::kFirstPassBlocks, *geometry, sums.data());
                s += sums[0];
              }
            return s;
          }};
}

// The re-rank block kernel: `queries` prepared queries (one, as a search
// re-ranks its candidates, or a batch, as an exact scan scores a chunk)
// against 2,048 codes of random vectors, in calls of 256 codes; fewer
// queries repeat the pass, so that every case times about the same work.
Case rerank_case(size_t dim, int bits, size_t queries) {
  constexpr size_t kCodes = 2048, kCall = 256;
  auto space = std::make_shared<vantorel::VantorelSpace>(dim, bits, 1, 2, 1, false);
  const size_t size = space->code_size_bytes_;
  auto codes = std::make_shared<std::vector<uint8_t>>(kCodes * size);
  for (size_t c = 0; c < kCodes; ++c) {
    const std::vector<float> v = random_floats(dim, 10 + static_cast<unsigned>(c));
    space->encode(v.data(), codes->data() + c * size);
  }
  auto prepared = std::make_shared<std::vector<vantorel::VantorelPreparedQuery>>();
  for (size_t q = 0; q < queries; ++q)
    prepared->push_back(space->prepare_query(random_floats(dim, 7 + static_cast<unsigned>(q)).data()));
  return {"asym_distances d=" + std::to_string(dim) + " b=" + std::to_string(bits) +
              " q=" + std::to_string(queries),
          [=](const Kernels& k) {
            const auto kernel = space->is_4bit ? k.asym_distances_4bit : k.asym_distances_8bit;
            std::vector<float> out(queries * kCall);
            double s = 0;
            for (size_t rep = 0; rep < std::max<size_t>(1, 16 / queries); ++rep)
              for (size_t c = 0; c < kCodes; c += kCall) {
                kernel(prepared->data(), queries, codes->data() + c * size, kCall, out.data(),
                       kCall, *space);
                s += out[0];
              }
            return s;
          }};
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
  const std::vector<vantorel::SimdLevel> levels = vantorel::available_levels();
  const std::vector<Case> cases = {
      rotation_case(512),
      rotation_case(1024),
      rotation_case(4096),
      first_pass_case(384, 1),
      first_pass_case(384, 4),
      first_pass_case(768, 1),
      first_pass_case(768, 4),
      rerank_case(384, 4, 1),
      rerank_case(384, 4, 4),
      rerank_case(384, 4, 16),
      rerank_case(384, 8, 1),
      rerank_case(384, 8, 16),
      rerank_case(768, 4, 1),
      rerank_case(768, 4, 16),
      rerank_case(768, 8, 1),
      rerank_case(768, 8, 16),
  };
  std::printf("%-34s", "kernel (median ms)");
  for (auto level : levels) std::printf("%10s", vantorel::simd_level_name(level));
  std::printf("%12s\n", "vs avx2");
  double sink = 0;
  for (const Case& c : cases) {
    std::vector<std::vector<double>> times(levels.size());
    for (int round = 0; round < rounds; ++round)
      for (size_t l = 0; l < levels.size(); ++l) {
        const Kernels& k = vantorel::kernels_at(levels[l]);
        const auto start = std::chrono::steady_clock::now();
        sink += c.run(k);
        times[l].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
      }
    std::printf("%-34s", c.name.c_str());
    for (const auto& t : times) std::printf("%10.3f", median(t));
    std::printf("%11.2fx\n", median(times[0]) / median(times.back()));
  }
  return sink == 12345.0;  // never: keeps the results alive
}
