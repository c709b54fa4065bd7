#include "centroid_bounds.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "simd_sum.h"
#include "splitmix.h"

namespace vantorel {

namespace {

// Directions the bounds keep: a sixth of dim at 384 (64), where a million
// synthetic embeddings' bounds left one in twenty of their 2,000 centroids
// within reach of a query's 8 nearest, and a bound costs a sixth of a
// score; at most kMaxDims, at least kMinDims.
constexpr size_t kMaxDims = 64;
constexpr size_t kMinDims = 8;
// Steps of subspace iteration from a seeded start: the share of the
// centroids' spread the subspace holds settles within a few.
constexpr size_t kPowerSteps = 3;
constexpr uint64_t kStartSeed = 0xb0a4d5eedULL;
// Steps of power iteration for the direction that halves a group of
// centroids (compact_order): one vector, so a dozen cost little.
constexpr size_t kDirectionSteps = 12;

size_t bound_dims(size_t dim) { return std::min(kMaxDims, dim / 6 / 8 * 8); }

// out[i * count + j] = x_i . v_j for n rows x and the `count` vectors v of
// panels laid out to score by inner product (-2 x.v: halving it is exact).
void inner_products(const float* x, size_t n, const CentroidPanels& v, float* out) {
  centroid_scores(x, n, v, out, v.count());
  for (size_t i = 0; i < n * v.count(); ++i) out[i] *= -0.5f;
}

CentroidPanels by_inner_product(const float* v, size_t count, size_t len) {
  return CentroidPanels(v, count, len, /*by_inner_product=*/true);
}

std::vector<float> transposed(const float* x, size_t rows, size_t cols) {
  std::vector<float> t(rows * cols);
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) t[c * rows + r] = x[r * cols + c];
  return t;
}

// Makes the rows of v (count x len) orthonormal, in order, by modified
// Gram-Schmidt in double precision, `passes` times over (twice leaves them
// orthogonal to float32 rounding).  Rows that fall to nothing (their
// directions already spanned) are dropped; returns how many are left.
size_t orthonormalize(std::vector<float>& v, size_t count, size_t len, int passes) {
  std::vector<double> w(v.begin(), v.end());
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    double* row = w.data() + kept * len;
    if (kept != i) std::copy_n(w.data() + i * len, len, row);
    double before = 0.0;
    for (size_t j = 0; j < len; ++j) before += row[j] * row[j];
    for (int pass = 0; pass < passes; ++pass) {
      for (size_t a = 0; a < kept; ++a) {
        const double* other = w.data() + a * len;
        double dot = 0.0;
        for (size_t j = 0; j < len; ++j) dot += row[j] * other[j];
        for (size_t j = 0; j < len; ++j) row[j] -= dot * other[j];
      }
    }
    double norm = 0.0;
    for (size_t j = 0; j < len; ++j) norm += row[j] * row[j];
    if (!(norm > 1e-12 * before) || norm == 0.0) continue;
    const double scale = 1.0 / std::sqrt(norm);
    for (size_t j = 0; j < len; ++j) row[j] *= scale;
    ++kept;
  }
  v.assign(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(kept * len));
  return kept;
}

// The centroids' mean, and `dims` orthonormal directions (rows of `basis`)
// near the span of the largest principal directions of their offsets from
// it: subspace iteration on the offsets' Gram matrix from seeded random
// directions.  Any orthonormal directions give valid bounds; these make them
// tight.
struct Subspace {
  std::vector<float> mean, offsets, basis;
  size_t dims = 0;
};

Subspace principal_subspace(const float* centroids, size_t count, size_t dim, size_t dims) {
  Subspace s;
  std::vector<double> sum(dim, 0.0);
  for (size_t c = 0; c < count; ++c)
    for (size_t j = 0; j < dim; ++j) sum[j] += centroids[c * dim + j];
  s.mean.resize(dim);
  for (size_t j = 0; j < dim; ++j) s.mean[j] = static_cast<float>(sum[j] / static_cast<double>(count));
  s.offsets.resize(count * dim);
  for (size_t c = 0; c < count; ++c)
    for (size_t j = 0; j < dim; ++j) s.offsets[c * dim + j] = centroids[c * dim + j] - s.mean[j];

  SplitMix64 stream(kStartSeed);
  s.basis.resize(dims * dim);
  for (float& x : s.basis) x = static_cast<float>(static_cast<double>(stream.next() >> 11) * 0x1p-52 - 1.0);
  s.dims = orthonormalize(s.basis, dims, dim, 1);
  const std::vector<float> by_coordinate = transposed(s.offsets.data(), count, dim);
  const CentroidPanels coordinates = by_inner_product(by_coordinate.data(), dim, count);
  std::vector<float> along(count * s.dims);
  for (size_t step = 0; step < kPowerSteps && s.dims > 0; ++step) {
    // basis <- orth(basis X^T X), X the offsets: along = X basis^T, then
    // each new direction a = sum_c along[c][a] X_c.  The steps between only
    // keep the directions apart; the last makes them orthonormal.
    inner_products(s.offsets.data(), count, by_inner_product(s.basis.data(), s.dims, dim),
                   along.data());
    const std::vector<float> weights = transposed(along.data(), count, s.dims);
    inner_products(weights.data(), s.dims, coordinates, s.basis.data());
    s.dims = orthonormalize(s.basis, s.dims, dim, step + 1 == kPowerSteps ? 2 : 1);
  }
  return s;
}

// The direction of widest spread of rows[0, n) of p (n x dims): power
// iteration on their covariance from the coordinate of widest spread.
std::vector<double> widest_direction(const float* p, size_t dims, const uint32_t* rows, size_t n) {
  std::vector<double> mean(dims, 0.0), v(dims, 0.0), next(dims);
  for (size_t i = 0; i < n; ++i)
    for (size_t a = 0; a < dims; ++a) mean[a] += p[rows[i] * dims + a];
  for (double& m : mean) m /= static_cast<double>(n);
  std::vector<double> spread(dims, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t a = 0; a < dims; ++a) {
      const double d = p[rows[i] * dims + a] - mean[a];
      spread[a] += d * d;
    }
  v[static_cast<size_t>(std::max_element(spread.begin(), spread.end()) - spread.begin())] = 1.0;
  for (size_t step = 0; step < kDirectionSteps; ++step) {
    std::fill(next.begin(), next.end(), 0.0);
    for (size_t i = 0; i < n; ++i) {
      const float* row = p + rows[i] * dims;
      double along = 0.0;
      for (size_t a = 0; a < dims; ++a) along += (row[a] - mean[a]) * v[a];
      for (size_t a = 0; a < dims; ++a) next[a] += along * (row[a] - mean[a]);
    }
    double norm = 0.0;
    for (double x : next) norm += x * x;
    if (!(norm > 0.0)) break;
    norm = std::sqrt(norm);
    for (size_t a = 0; a < dims; ++a) v[a] = next[a] / norm;
  }
  return v;
}

// Probing scores a panel's two halves of eight centroids apart.
constexpr size_t kHalfPanel = kPanelCentroids / 2;

// Halves rows[0, n) of p (n x dims) across their direction of widest
// spread, the first half a whole number of half panels, until each part
// fits a half panel.
void halve(const float* p, size_t dims, uint32_t* rows, size_t n) {
  if (n <= kHalfPanel) return;
  const std::vector<double> v = widest_direction(p, dims, rows, n);
  std::vector<std::pair<double, uint32_t>> along(n);
  for (size_t i = 0; i < n; ++i) {
    double d = 0.0;
    for (size_t a = 0; a < dims; ++a) d += p[rows[i] * dims + a] * v[a];
    along[i] = {d, rows[i]};
  }
  std::sort(along.begin(), along.end());
  for (size_t i = 0; i < n; ++i) rows[i] = along[i].second;
  const size_t first = std::max(kHalfPanel, n / 2 / kHalfPanel * kHalfPanel);
  halve(p, dims, rows, first);
  halve(p, dims, rows + first, n - first);
}

// Multiply-adds of a row's bounds (projecting it on `directions`, the norm
// outside them, a bound of directions + 1 coordinates per centroid) over
// those of scoring every centroid.
double bound_cost_share(size_t count, size_t dim, size_t directions) {
  const double n = static_cast<double>(count), d = static_cast<double>(dim);
  const double a = static_cast<double>(directions);
  return (2.0 * a * d + n * (a + 1.0)) / (n * d);
}

// Enough centroids and directions, and bounds that leave room to spare some
// of the cost of scoring every centroid.
bool worth_bounds(size_t count, size_t dim) {
  return count >= CentroidBounds::kMinPanels * kPanelCentroids && bound_dims(dim) >= kMinDims &&
         bound_cost_share(count, dim, bound_dims(dim)) < CentroidBounds::kMostCost;
}

// The centroids' subspace, its directions as panels, and the centroids'
// coordinates there (count x dims); no directions where bounds cannot pay.
struct Principal {
  Subspace subspace;
  CentroidPanels directions;
  std::vector<float> coords;
};

Principal principal_coordinates(const float* centroids, size_t count, size_t dim) {
  Principal p;
  if (!worth_bounds(count, dim)) return p;
  p.subspace = principal_subspace(centroids, count, dim, bound_dims(dim));
  const Subspace& s = p.subspace;
  if (s.dims == 0) return p;
  p.directions = by_inner_product(s.basis.data(), s.dims, dim);
  p.coords.resize(count * s.dims);
  inner_products(s.offsets.data(), count, p.directions, p.coords.data());
  return p;
}

// Adds to total[r] the squares of floats [j, j + 8 V) of offset r's part
// outside the directions, for R offsets (`dim` floats apart, their
// coordinates c `dims` + 1 apart).  Each float of it is one chain of dims
// multiply-adds; R V vectors of chains at a time keep the adder busy (one
// chain waits on each step it takes), and the R offsets share each load of
// the directions, which are read from the level-2 cache (a probe's 64
// directions of 384 floats are 96 KiB).
template <size_t R, size_t V>
inline void outside_squares(const float* offset, const float* c, const float* directions,
                            size_t dims, size_t dim, size_t j, __m256* total) {
  __m256 part[R][V];
  for (size_t r = 0; r < R; ++r)
    for (size_t v = 0; v < V; ++v) part[r][v] = _mm256_loadu_ps(offset + r * dim + j + 8 * v);
  for (size_t a = 0; a < dims; ++a) {
    const float* d = directions + a * dim + j;
    __m256 along[V];
    for (size_t v = 0; v < V; ++v) along[v] = _mm256_loadu_ps(d + 8 * v);
    for (size_t r = 0; r < R; ++r) {
      const __m256 coord = _mm256_set1_ps(-c[r * (dims + 1) + a]);
      for (size_t v = 0; v < V; ++v) part[r][v] = _mm256_fmadd_ps(coord, along[v], part[r][v]);
    }
  }
  for (size_t r = 0; r < R; ++r)
    for (size_t v = 0; v < V; ++v) total[r] = _mm256_fmadd_ps(part[r][v], part[r][v], total[r]);
}

// outside_squares of R offsets over all of their floats, and each norm
// into the last of its coordinates.  Every offset's squares are added in
// the order of its floats, however many offsets go together.
template <size_t R, size_t V>
void outside_norms(const float* offsets, size_t dim, const float* directions, size_t dims,
                   float* coords) {
  __m256 total[R];
  for (size_t r = 0; r < R; ++r) total[r] = _mm256_setzero_ps();
  size_t j = 0;
  for (; j + 8 * V <= dim; j += 8 * V)
    outside_squares<R, V>(offsets, coords, directions, dims, dim, j, total);
  for (; j + 8 <= dim; j += 8) outside_squares<R, 1>(offsets, coords, directions, dims, dim, j, total);
  for (size_t r = 0; r < R; ++r) {
    float* c = coords + r * (dims + 1);
    const float* offset = offsets + r * dim;
    float sum = horizontal_sum(total[r]);
    for (size_t t = j; t < dim; ++t) {
      float part = offset[t];
      for (size_t a = 0; a < dims; ++a) part = std::fma(-c[a], directions[a * dim + t], part);
      sum = std::fma(part, part, sum);
    }
    c[dims] = std::sqrt(sum);
  }
}

// Each of `rows` offsets (`dim` floats apart) with its `dims` coordinates
// along the rows of `directions` (in `coords`, dims + 1 floats apart, the
// last one left to fill) gets, in that last one, the norm of what it keeps
// outside them: |offset - sum_a coord_a direction_a|, summed in float32.
void fill_outside_norms(const float* offsets, size_t rows, size_t dim, const float* directions,
                        size_t dims, float* coords) {
  // Four offsets of two vectors each: eight chains, as one offset's eight
  // vectors were, with a quarter of the loads of the directions.
  constexpr size_t kRows = 4;
  size_t r = 0;
  for (; r + kRows <= rows; r += kRows)
    outside_norms<kRows, 2>(offsets + r * dim, dim, directions, dims, coords + r * (dims + 1));
  for (; r < rows; ++r)
    outside_norms<1, 8>(offsets + r * dim, dim, directions, dims, coords + r * (dims + 1));
}

// Spreads `rows` rows of `dims` floats, packed, to dims + 1 floats apart,
// in place.
void spread_rows(float* x, size_t rows, size_t dims) {
  for (size_t r = rows; r-- > 1;)
    std::copy_backward(x + r * dims, x + (r + 1) * dims, x + r * (dims + 1) + dims);
}

}  // namespace

std::unique_ptr<CentroidBounds> CentroidBounds::build(const float* centroids, size_t count,
                                                      size_t dim) {
  Principal principal = principal_coordinates(centroids, count, dim);
  Subspace& s = principal.subspace;
  if (s.dims == 0) return nullptr;
  std::unique_ptr<CentroidBounds> b(new CentroidBounds());
  b->dim_ = dim;
  b->dims_ = s.dims + 1;
  b->cost_share_ = bound_cost_share(count, dim, s.dims);
  b->mean_ = std::move(s.mean);
  b->directions_ = std::move(s.basis);
  b->basis_ = std::move(principal.directions);
  std::vector<float> coords = std::move(principal.coords);
  coords.resize(count * b->dims_);
  spread_rows(coords.data(), count, s.dims);
  fill_outside_norms(s.offsets.data(), count, dim, b->directions_.data(), s.dims, coords.data());
  b->projected_ = CentroidPanels(coords.data(), count, b->dims_);
  const size_t panels = b->projected_.num_panels();
  b->offset_norms_.assign((panels + 7) / 8 * 8, 0.0f);
  b->norms_.assign((panels + 7) / 8 * 8, 0.0f);
  for (size_t c = 0; c < count; ++c) {
    const size_t p = c / kPanelCentroids;
    b->offset_norms_[p] =
        std::max(b->offset_norms_[p], std::sqrt(sum_of_squares(s.offsets.data() + c * dim, dim)));
    b->norms_[p] = std::max(b->norms_[p], std::sqrt(sum_of_squares(centroids + c * dim, dim)));
  }
  // A float32 sum of n products of vectors of norms a and b is off by at
  // most gamma a b, gamma = n 2^-24 / (1 - n 2^-24), n counting a few more
  // roundings (the subtraction of the mean, the sums that compare).
  // - An exact score |c|^2 - 2 x.c is off by at most gamma (|x| + |c|)^2,
  //   and the row's |x|^2 by gamma |x|^2: score_rounding_ covers both.
  // - Each coordinate of a projection is such a sum, so a projection is
  //   off by sqrt(dims) gamma |o|, o the offset from the mean.  The norm
  //   outside it, computed from those coordinates, is the true one plus at
  //   most their error, plus the rounding of the subtractions (gamma (|o| +
  //   sqrt(dims) |o|)) and of the norm (gamma |o|): (2 sqrt(dims) + 2) gamma
  //   |o| in all.  A row's and a centroid's coordinates are then off by E <=
  //   (3 sqrt(dims) + 2) gamma a in all, a = |o_x| + |o_c| bounding the true
  //   distance between them, and a bound, their squared distance, by
  //   2 E a + E^2, about (6 sqrt(dims) + 4) gamma a^2.  The directions, held
  //   in float32, are orthonormal to about dims 2^-24, which may raise a
  //   bound by that share, and the bound's own sum adds some gamma a^2:
  //   each less than sqrt(dims) gamma a^2.  bound_rounding_, 22 sqrt(dims)
  //   gamma, is at least twice all three (sqrt(dims) >= 1).
  // - A norm is the square root of a sum of squares, which below the normal
  //   range is off by up to dim 2^-150 however small the squares: the norm
  //   by up to sqrt(dim) 2^-75, and a bound by 2 a times that for each of
  //   the two norms: outside_floor_ is twice it.
  // - Below the normal range every rounding is off by up to 2^-150 however
  //   small the values: the floor counts one such error for every sum.
  const float gamma = 0x1p-24f * static_cast<float>(dim + 8);
  b->score_rounding_ = 2.0f * gamma;
  b->bound_rounding_ = 22.0f * std::sqrt(static_cast<float>(s.dims)) * gamma;
  b->outside_floor_ = 8.0f * std::sqrt(static_cast<float>(dim)) * 0x1p-75f;
  b->rounding_floor_ = 0x1p-149f * static_cast<float>(2 * (2 * dim + s.dims) + 16);
  return b;
}

void CentroidBounds::project(const float* x, size_t rows, float* coords, float* offset_norms,
                             std::vector<float>& offsets) const {
  offsets.resize(rows * dim_);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t j = 0; j < dim_; ++j) offsets[r * dim_ + j] = x[r * dim_ + j] - mean_[j];
    offset_norms[r] = std::sqrt(sum_of_squares(offsets.data() + r * dim_, dim_));
  }
  const size_t directions = dims_ - 1;
  inner_products(offsets.data(), rows, basis_, coords);
  spread_rows(coords, rows, directions);
  fill_outside_norms(offsets.data(), rows, dim_, directions_.data(), directions, coords);
}

std::vector<uint32_t> compact_order(const float* centroids, size_t count, size_t dim) {
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  const Principal principal = principal_coordinates(centroids, count, dim);
  if (principal.subspace.dims > 0)
    halve(principal.coords.data(), principal.subspace.dims, order.data(), count);
  return order;
}

}  // namespace vantorel
