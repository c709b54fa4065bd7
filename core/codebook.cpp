/*
 * Finds the positive half of a symmetric quantizer by fixed-point iteration and mirrors it.
 * build_codebook seeds evenly spaced levels and calls lloyd_step until they settle, then narrows
 * the result to float. The three buffers are allocated once and reused by every step.
 */
#include "codebook.h"

#include <cmath>
#include <stdexcept>

namespace vantorel {

namespace {

constexpr double kStartSpan = 3.5;
constexpr double kMinusInvSqrt2 = -0.7071067811865476;
constexpr double kHalfNormalDensity = 0.7978845608028654;  // sqrt(2/pi)
constexpr double kMinMass = 2e-15;
constexpr double kFirstIntervalMinFhi = 1.000000000000002;  // 1 + 2e-15
constexpr double kLastUpperEdge = 1e10;
constexpr double kTolerance = 1e-12;
constexpr int kMaxIterations = 1000;

// One simultaneous Lloyd update of the h positive levels of the half-normal
// distribution; returns the largest level movement.
double lloyd_step(std::vector<double>& c, std::vector<double>& m,
                  std::vector<double>& next) {
  const size_t h = c.size();
  for (size_t i = 0; i + 1 < h; ++i) m[i] = (c[i + 1] + c[i]) * 0.5;

  double delta = 0.0;
  for (size_t i = 0; i < h; ++i) {
    const bool first = (i == 0);
    const bool last = (i == h - 1);
    const double lo = first ? 0.0 : m[i - 1];
    const double hi = last ? kLastUpperEdge : m[i];
    // erfc(-x / sqrt(2)) runs from 1 at x = 0 to 2 at infinity, so fhi - flo is the half-normal
    // mass between lo and hi.
    const double flo = first ? 1.0 : std::erfc(lo * kMinusInvSqrt2);
    const double fhi = last ? 2.0 : std::erfc(hi * kMinusInvSqrt2);

    const bool empty = (first && !last) ? (fhi < kFirstIntervalMinFhi)
                                        : (fhi - flo < kMinMass);
    // Too little mass to divide by reliably: the level takes the interval's midpoint instead.
    if (empty) {
      next[i] = (hi + lo) * 0.5;
    } else {
      const double elo = first ? 1.0 : std::exp(lo * lo * -0.5);
      const double ehi = std::exp(hi * hi * -0.5);
      // The interval's mean: with h = 1 it is (1 - 0) * 0.798 / (2 - 1) = 0.798.
      next[i] = ((elo - ehi) * kHalfNormalDensity) / (fhi - flo);
    }
    const double move = std::fabs(next[i] - c[i]);
    if (move > delta) delta = move;  // a NaN movement never raises delta
  }
  c.swap(next);
  return delta;
}

}  // namespace

std::pair<std::vector<float>, std::vector<float>> build_codebook(int b) {
  const long long total = 1LL << b;  // callers pass b in 0..7
  const long long h = total / 2;
  if (h < 1) {
    // A single level leaves room for h - 1 = -1 boundaries.
    throw std::length_error("cannot create std::vector larger than max_size()");
  }

  std::vector<double> c(h), m(h - 1), next(h);
  // For h = 4 the step is 0.875 and the levels start at 0.4375, 1.3125, 2.1875 and 3.0625.
  const double step = (1.0 / static_cast<double>(h)) * kStartSpan;
  for (long long i = 0; i < h; ++i) c[i] = (static_cast<double>(i) + 0.5) * step;

  for (int iter = 0; iter < kMaxIterations; ++iter) {
    if (lloyd_step(c, m, next) < kTolerance) break;
  }

  std::vector<float> boundaries(total - 1), levels(total);
  for (long long i = 0; i < h; ++i) {
    const float level = static_cast<float>(c[i]);
    // With h = 2, c[0] fills slots 2 and 1, c[1] slots 3 and 0.
    levels[h + i] = level;
    levels[h - 1 - i] = -level;
  }
  boundaries[h - 1] = 0.0f;
  for (long long i = 0; i + 1 < h; ++i) {
    // Recomputed from c, because m still holds the midpoints from before the last update.
    const float boundary = static_cast<float>((c[i] + c[i + 1]) * 0.5);
    boundaries[h + i] = boundary;
    boundaries[h - 2 - i] = -boundary;
  }
  return {std::move(boundaries), std::move(levels)};
}

}  // namespace vantorel
