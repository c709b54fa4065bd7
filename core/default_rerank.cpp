#include "default_rerank.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "coarse_plane.h"

namespace vantorel {

namespace {

// Measured on pre-centred data (the mean of the base rows subtracted from
// rows and queries), flat index, k = 10, 1,000 queries, as the fraction of
// the exact mode's top 10 (every code ranked by its exact estimate) that
// the default returns, and the codes it ranks a query, at 4 and 8 bits,
// under l2 and ip: MiniLM, e5-small and e5-base (the Debian sets), and
// embedding-like mixtures moved off the origin (mean cosine 0.82) at
// d = 128 (100,000 rows), 768 and 1,536 (50,000).
//
// kFirst: codes ranked before the k-th key is known, at k = 10 and 384
// scanned coordinates (scaled as 1 / sqrt(coords), like the first pass's
// error).  50 to 100 all held; 75 ranked about 100 a query on MiniLM, where
// the fixed 150 ranked 150, at 0.998 of the exact mode.
constexpr double kFirst = 75.0;
// kCap: codes the first pass keeps, as a multiple of the first.  e5-small,
// the widest spread of candidates, held 0.989 at 4, 0.993 at 6 and 0.994 at
// 8 (and 16); the first pass's work grows with the cap (one thread,
// MiniLM: 8 cost 20 % of a search's rate against the fixed 150, 6 cost 15 %,
// 4 cost 8 %).
constexpr double kCap = 6.0;
// kBoundZ: standard deviations of the one-bit error a code's score is
// lowered by.  On e5-small, 4-bit: 2 held 0.991 (200 codes a query), 2.25
// held 0.993 (230), 2.5 0.996 (290); every other set held 0.996 or more at
// 2.25.
constexpr double kBoundZ = 2.25;

}  // namespace

DefaultRerank default_rerank(const VantorelSpace& space, size_t k, size_t allowed, size_t stored) {
  double base = kFirst * std::sqrt(384.0 / static_cast<double>(CoarseGeometry(space).coords));
  // A filter's few allowed codes need hardly fewer candidates (see
  // vantorel.Index.default_candidates).
  if (stored > 0 && allowed < stored)
    base *= std::pow(static_cast<double>(allowed) / static_cast<double>(stored), 0.25);
  // Counts past 2^62 are all "every code" to a search; clamped there, no k
  // overflows the conversion.
  auto whole = [](double count) { return static_cast<size_t>(std::min(std::ceil(count), 0x1p62)); };
  const double neighbours = static_cast<double>(std::max<size_t>(k, 10)) / 10.0;
  const size_t first = std::max(k, whole(neighbours * base));
  return {first, std::max(first, whole(kCap * static_cast<double>(first)))};
}

float first_pass_slack(const VantorelSpace& space) {
  // sqrt(coords) times the spread of the one-bit cosine estimate.
  const double spread = std::sqrt(std::numbers::pi / 2.0 - 1.0);
  return static_cast<float>(kBoundZ * spread /
                            std::sqrt(static_cast<double>(CoarseGeometry(space).coords)));
}

}  // namespace vantorel
