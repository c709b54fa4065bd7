#pragma once

// Plain scalar definitions of what the core computes, one loop per step, so
// that the vectorised core has an independent model to be compared with.
// The tests are compiled with -ffp-contract=off like the core: a multiply-add
// is fused here only where std::fma says so.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "prepared_query.h"
#include "space.h"

namespace vantorel_test {

using vantorel::VantorelPreparedQuery;
using vantorel::VantorelSpace;

// ---------------------------------------------------------------- code bytes

inline float read_float(const uint8_t* p) {
  float value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

inline void write_float(uint8_t* p, float value) { std::memcpy(p, &value, sizeof value); }

// Index bytes of a code: two coordinates per byte up to 4 bits per
// coordinate, one per byte above.
inline size_t reference_index_bytes(const VantorelSpace& space) {
  return space.bits_per_coord() <= 4 ? space.padded_dim() / 2 : space.padded_dim();
}

struct Trailer {
  float norm;
  float residual_norm;
  float scale;
};

inline Trailer read_trailer(const VantorelSpace& space, const uint8_t* code) {
  const uint8_t* t = code + reference_index_bytes(space);
  return {read_float(t), read_float(t + 4), read_float(t + 8)};
}

inline void write_trailer(const VantorelSpace& space, uint8_t* code, const Trailer& trailer) {
  uint8_t* t = code + reference_index_bytes(space);
  write_float(t, trailer.norm);
  write_float(t + 4, trailer.residual_norm);
  write_float(t + 8, trailer.scale);
}

// Field of coordinate j: 2 * level index + residual sign bit.
inline unsigned field_of(const VantorelSpace& space, const uint8_t* code, size_t j) {
  if (space.bits_per_coord() <= 4) return (code[j / 2] >> (4 * (j % 2))) & 15u;
  return code[j];
}

// A level index the codebook does not have (only in bytes our encoder did
// not write) reads the level 0.0.
inline double level_or_zero(const VantorelSpace& space, unsigned index) {
  return index < space.levels.size() ? static_cast<double>(space.levels[index]) : 0.0;
}

// ------------------------------------------------------------- sign vectors

// SplitMix64 stream of the seed; bit 0 of each output picks +1 (set) or -1.
inline std::vector<float> reference_signs(uint64_t seed, size_t n) {
  std::vector<float> signs(n);
  uint64_t state = seed;
  for (size_t i = 0; i < n; ++i) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z = z ^ (z >> 31);
    signs[i] = (z & 1) ? 1.0f : -1.0f;
  }
  return signs;
}

// ------------------------------------------------------------------ codebook

// The h = 2^(b-1) positive Lloyd-Max levels of the half-normal distribution,
// in double and before any rounding, from the documented iteration: fixed
// starting levels, simultaneous update, tolerance 1e-12, cap 1000.
inline std::vector<double> reference_positive_levels(int b) {
  const size_t h = size_t{1} << (b - 1);
  const double step = (1.0 / static_cast<double>(h)) * 3.5;
  std::vector<double> c(h);
  for (size_t i = 0; i < h; ++i) c[i] = (static_cast<double>(i) + 0.5) * step;
  std::vector<double> next(h);
  for (int iteration = 0; iteration < 1000; ++iteration) {
    double delta = 0.0;
    for (size_t i = 0; i < h; ++i) {
      const bool first = i == 0;
      const bool last = i == h - 1;
      const double lo = first ? 0.0 : (c[i] + c[i - 1]) * 0.5;
      const double hi = last ? 1e10 : (c[i + 1] + c[i]) * 0.5;
      const double f_lo = first ? 1.0 : std::erfc(lo * -0.7071067811865476);
      const double f_hi = last ? 2.0 : std::erfc(hi * -0.7071067811865476);
      const bool empty = (first && !last) ? f_hi < 1.000000000000002 : f_hi - f_lo < 2e-15;
      if (empty) {
        next[i] = (hi + lo) * 0.5;
      } else {
        next[i] = ((std::exp(lo * lo * -0.5) - std::exp(hi * hi * -0.5)) * 0.7978845608028654) /
                  (f_hi - f_lo);
      }
      const double moved = std::fabs(next[i] - c[i]);
      if (moved > delta) delta = moved;
    }
    c.swap(next);
    if (delta < 1e-12) break;
  }
  return c;
}

// ------------------------------------------------------------------ rotation

// v <- (1/sqrt(n)) H diag(signs) v: sign flip, butterflies with half-width
// 1, 2, 4, ..., n/2 turning (a, b) into (a + b, a - b), one final scaling.
inline void reference_rotate(float* v, const float* signs, size_t n) {
  for (size_t i = 0; i < n; ++i) v[i] = v[i] * signs[i];
  for (size_t h = 1; h < n; h *= 2) {
    for (size_t block = 0; block < n; block += 2 * h) {
      for (size_t j = block; j < block + h; ++j) {
        const float a = v[j];
        const float b = v[j + h];
        v[j] = a + b;
        v[j + h] = a - b;
      }
    }
  }
  const float c = 1.0f / std::sqrt(static_cast<float>(n));
  for (size_t i = 0; i < n; ++i) v[i] = v[i] * c;
}

inline float ordered_sum_of_squares(const float* x, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float square = x[i] * x[i];
    s = s + square;
  }
  return s;
}

// --------------------------------------------------------- query preparation

struct ReferenceQuery {
  std::vector<float> rotated;
  std::vector<float> projected;
  float query_norm_sq;
  float query_norm;
};

inline ReferenceQuery reference_prepare_query(const VantorelSpace& space, const float* x) {
  const size_t n = space.padded_dim();
  ReferenceQuery q;
  q.query_norm_sq = ordered_sum_of_squares(x, space.dim());
  q.query_norm = std::sqrt(q.query_norm_sq);
  const float inv = q.query_norm_sq > 1e-20f ? 1.0f / q.query_norm : 0.0f;
  q.rotated.assign(n, 0.0f);
  for (size_t i = 0; i < space.dim(); ++i) q.rotated[i] = inv * x[i];
  reference_rotate(q.rotated.data(), space.rot_signs.data(), n);
  q.projected = q.rotated;
  reference_rotate(q.projected.data(), space.qjl_signs.data(), n);
  return q;
}

// ------------------------------------------------------------------- encoder

struct ReferenceCode {
  std::vector<uint8_t> index_bytes;
  Trailer trailer;
};

// The two trailer values whose float32 sums the encoder may add in any
// order.  Given the encoder's own, every other step of the reference is
// fixed to the bit, so the index bytes must then agree exactly.
struct EncoderSums {
  float norm;
  float scale;
};

inline ReferenceCode reference_encode(const VantorelSpace& space, const float* x,
                                      std::optional<EncoderSums> given = std::nullopt) {
  const size_t d = space.dim();
  const size_t n = space.padded_dim();

  const float s = ordered_sum_of_squares(x, d);
  const float norm = given ? given->norm : std::sqrt(s);
  const float inv = s > 1e-20f ? 1.0f / norm : 0.0f;

  std::vector<float> y(n, 0.0f);
  for (size_t i = 0; i < d; ++i) y[i] = inv * x[i];
  reference_rotate(y.data(), space.rot_signs.data(), n);

  const float r = std::sqrt(ordered_sum_of_squares(y.data(), n) / static_cast<float>(n));
  const float scale = given ? given->scale : (1e-10f > r ? 1e-10f : r);
  const float inv_scale = 1.0f / scale;

  std::vector<unsigned> index(n);
  std::vector<float> residual(n);
  for (size_t j = 0; j < n; ++j) {
    const float t = y[j] * inv_scale;
    unsigned below = 0;
    for (float boundary : space.boundaries) below += boundary < t ? 1u : 0u;
    index[j] = below;
    residual[j] = std::fma(-scale, space.levels[below], y[j]);
  }
  const float residual_norm = std::sqrt(ordered_sum_of_squares(residual.data(), n));
  reference_rotate(residual.data(), space.qjl_signs.data(), n);

  std::vector<unsigned> field(n);
  for (size_t j = 0; j < n; ++j) field[j] = 2 * index[j] + (residual[j] >= 0.0f ? 1u : 0u);

  ReferenceCode code;
  code.trailer = {norm, residual_norm, scale};
  if (space.bits_per_coord() <= 4) {
    for (size_t k = 0; k < n / 2; ++k)
      code.index_bytes.push_back(static_cast<uint8_t>(field[2 * k] + 16 * field[2 * k + 1]));
  } else {
    for (size_t j = 0; j < n; ++j) code.index_bytes.push_back(static_cast<uint8_t>(field[j]));
  }
  return code;
}

// --------------------------------------------------------- distance kernels

// An estimate in double, with the largest error float32 arithmetic may add
// to it when the kernel sums its n terms in any order (at most n roundings
// of the running sum of absolute terms) and rounds the few final steps.
struct ReferenceDistance {
  double value;      // clamped like the kernels: NaN and values <= 0 give 0
  double tolerance;
};

constexpr double kFloatUnit = std::numeric_limits<float>::epsilon() / 2;

inline double clamp_distance(double value) { return value > 0.0 ? value : 0.0; }

inline ReferenceDistance reference_asym_distance(const VantorelSpace& space,
                                                 const VantorelPreparedQuery& query,
                                                 const uint8_t* code) {
  const size_t n = space.padded_dim();
  const Trailer trailer = read_trailer(space, code);
  const double l = trailer.norm;
  const double rho = trailer.residual_norm;
  const double gamma = trailer.scale;
  const double qjl_scale = 1.2533141f / std::sqrt(static_cast<float>(n));

  double level_dot = 0.0, level_abs = 0.0, sign_dot = 0.0, sign_abs = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned field = field_of(space, code, i);
    const double level_term = query.rotated[i] * level_or_zero(space, field >> 1);
    level_dot += level_term;
    level_abs += std::fabs(level_term);
    const double projected = query.projected[i];
    sign_dot += (field & 1) ? projected : -projected;
    sign_abs += std::fabs(projected);
  }
  const double cos_estimate = gamma * level_dot + rho * qjl_scale * sign_dot;
  const double qns = query.query_norm_sq;
  const double qn = query.query_norm;
  const double value = l * l + qns - 2.0 * qn * l * cos_estimate;

  const double cos_terms = std::fabs(gamma) * level_abs + std::fabs(rho * qjl_scale) * sign_abs;
  const double tolerance =
      2 * kFloatUnit * (2 * (l * l + qns) + 2 * qn * std::fabs(l) * (n + 5) * cos_terms);
  return {clamp_distance(value), tolerance};
}

inline ReferenceDistance reference_sym_distance(const VantorelSpace& space, const uint8_t* code_a,
                                                const uint8_t* code_b) {
  const size_t n = space.padded_dim();
  const Trailer a = read_trailer(space, code_a);
  const Trailer b = read_trailer(space, code_b);

  double level_sum = 0.0, level_abs = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double term = level_or_zero(space, field_of(space, code_a, i) >> 1) *
                        level_or_zero(space, field_of(space, code_b, i) >> 1);
    level_sum += term;
    level_abs += std::fabs(term);
  }
  const double na = a.norm, nb = b.norm;
  const double scales = static_cast<double>(a.scale) * b.scale;
  const double value = na * na + nb * nb - 2.0 * (scales * level_sum) * (na * nb);
  const double tolerance =
      2 * kFloatUnit * (2 * (na * na + nb * nb) + 2 * std::fabs(na * nb * scales) * (n + 5) * level_abs);
  return {clamp_distance(value), tolerance};
}

}  // namespace vantorel_test
