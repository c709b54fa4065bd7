#pragma once

#include <immintrin.h>

#include <utility>
#include <vector>

#include "table_lookup.h"

namespace vantorel {

// The encoder's level index of a scaled coordinate t is the number of
// codebook boundaries strictly below t.  With L levels the L - 1 ascending
// boundaries allow a branch-free binary search of log2(L) steps: at step q
// (half-width h = L >> (q + 1)) the position pos, a multiple of 2h, moves up
// by h when boundary[pos + h - 1] < t.  Ties therefore take the lower level,
// and a NaN t compares false everywhere and takes level 0, exactly as
// counting would.
//
// The search table regroups the boundaries by step: step q's 2^q candidates
// boundary[k * 2h + h - 1], k = pos / 2h, padded to at least 8 floats.
std::vector<float> build_search_table(const std::vector<float>& boundaries);

constexpr int search_run(int step) { return (1 << step) < 8 ? 8 : (1 << step); }

// Searches U groups of 8 coordinates side by side: each step is a chain of
// dependent lookups and compares, and interleaving independent groups keeps
// the processor busy while one group waits on its chain.
template <int Levels, int U>
inline void search_levels(const float* search_table, const __m256 (&t)[U], __m256i (&pos)[U]) {
  constexpr int kSteps = __builtin_ctz(Levels);
  for (int u = 0; u < U; ++u) pos[u] = _mm256_setzero_si256();
  [&]<int... Q>(std::integer_sequence<int, Q...>) {
    const float* run = search_table;
    (
        [&] {
          constexpr int kHalf = Levels >> (Q + 1);
          for (int u = 0; u < U; ++u) {
            const __m256i slot = _mm256_srli_epi32(pos[u], kSteps - Q);
            const __m256 candidate = table_lookup<search_run(Q)>(run, slot);
            const __m256 below = _mm256_cmp_ps(candidate, t[u], _CMP_LT_OQ);
            pos[u] = _mm256_add_epi32(
                pos[u], _mm256_and_si256(_mm256_castps_si256(below), _mm256_set1_epi32(kHalf)));
          }
          run += search_run(Q);
        }(),
        ...);
  }(std::make_integer_sequence<int, kSteps>{});
}

}  // namespace vantorel
