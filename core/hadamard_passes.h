#pragma once

#include <cstddef>

namespace vantorel {

// The rotation's passes over memory for half-widths from 32 on, written
// once for every register width.  `Lanes` supplies the register type V, its
// width kLanes (at most 32, so that it divides every half-width here) and
// load, store, add, sub and mul; each level's rotation instantiates them
// with its own, so every value meets the same partners in the same order
// at every level.

// Optional final scaling, fused into the last pass over memory: (a + b) * c
// rounds exactly as the sum stored and scaled in a separate pass would.
template <class Lanes>
struct Scaling {
  using V = typename Lanes::V;
  bool apply;
  V factor;
  V operator()(V x) const { return apply ? Lanes::mul(x, factor) : x; }
};

// Stages h and 2h in one pass over memory; the per-pair operations and their
// order are those of two separate stages.
template <class Lanes>
void two_stages(float* v, size_t n, size_t h, Scaling<Lanes> scale) {
  using L = Lanes;
  for (size_t block = 0; block < n; block += 4 * h) {
    float* p = v + block;
    for (size_t j = 0; j < h; j += L::kLanes) {
      const auto a = L::load(p + j), b = L::load(p + j + h);
      const auto c = L::load(p + j + 2 * h), d = L::load(p + j + 3 * h);
      const auto ab_sum = L::add(a, b), ab_diff = L::sub(a, b);
      const auto cd_sum = L::add(c, d), cd_diff = L::sub(c, d);
      L::store(p + j, scale(L::add(ab_sum, cd_sum)));
      L::store(p + j + h, scale(L::add(ab_diff, cd_diff)));
      L::store(p + j + 2 * h, scale(L::sub(ab_sum, cd_sum)));
      L::store(p + j + 3 * h, scale(L::sub(ab_diff, cd_diff)));
    }
  }
}

template <class Lanes>
void one_stage(float* v, size_t n, size_t h, Scaling<Lanes> scale) {
  using L = Lanes;
  for (size_t block = 0; block < n; block += 2 * h) {
    float* p = v + block;
    for (size_t j = 0; j < h; j += L::kLanes) {
      const auto a = L::load(p + j), b = L::load(p + j + h);
      L::store(p + j, scale(L::add(a, b)));
      L::store(p + j + h, scale(L::sub(a, b)));
    }
  }
}

// Half-widths 32 and up (the earlier ones are the caller's, in registers,
// with the scaling when n <= 32), the scaling on whichever pass is last.
template <class Lanes>
void later_stages(float* v, size_t n, typename Lanes::V factor) {
  size_t h = 32;
  for (; 2 * h < n; h *= 4) two_stages<Lanes>(v, n, h, {4 * h == n, factor});
  if (h < n) one_stage<Lanes>(v, n, h, {true, factor});
}

}  // namespace vantorel
