/*
 * Lays the boundaries out breadth-first, one run per search step, in the order search_levels reads
 * them.
 */
#include "level_search.h"

#include <bit>

namespace vantorel {

std::vector<float> build_search_table(const std::vector<float>& boundaries) {
  const int levels = static_cast<int>(boundaries.size()) + 1;
  // Needs a power of two: 6 levels would give one step.
  const int steps = std::countr_zero(static_cast<unsigned>(levels));
  std::vector<float> table;
  for (int q = 0; q < steps; ++q) {
    const int half = levels >> (q + 1);
    const size_t start = table.size();
    table.resize(start + search_run(q), 0.0f);
    // With 8 levels, step 1 stores boundaries[1] and boundaries[5].
    for (int k = 0; k < (1 << q); ++k) table[start + k] = boundaries[k * 2 * half + half - 1];
  }
  return table;
}

}  // namespace vantorel
