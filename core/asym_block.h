#pragma once

// The asymmetric kernels' tiles and their plan of a scan, written once for
// every register width.  Per pair the estimate is
//   cos = sum_i rotated[i] * (scale * level[i])
//       + (residual_norm * qjl_scale) * sum_i (+-projected[i]),
// the sign + where the residual sign bit is 1.  The scaled levels and the
// sign flips are properties of the code alone, so a tile of queries decodes
// each code once and spends one fused multiply-add and one addition per
// query and 8 coordinates.
//
// Each pair's two sums live in 8 lanes, lane i adding coordinates i, i + 8,
// ... in order, and end in horizontal_sum.  A level's `Lanes` holds kCodes
// codes a register, each in 8 lanes of its own, and meets each query in
// every code's lanes, so a pair runs the same operation sequence at every
// level and in every tile shape: all agree to the bit.  `Lanes` supplies
//   V, kCodes, kOneQueryTile (decoders a one-query tile takes at once),
//   zero(), query(p) (8 floats of a query in every code's lanes),
//   load(p), store(p, v), fmadd(a, b, c), add(a, b), xor_(a, b),
//   sum(v, i) (horizontal_sum of code i's lanes);
// and a level's decoder, made from kCodes codes `stride` bytes apart, holds
// their CodeConstants k[kCodes] and gives at(j, level_w, sign_flip): for
// coordinates j .. j + 7 of each code, the scaled levels and a mask whose
// xor negates the projected entries whose residual sign bit is 0.
//
// Everything here has internal linkage: each level's translation unit
// compiles its own copy with its own flags, and the linker can never hand
// one level's copy to another level's code.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "code_fields.h"
#include "code_format.h"
#include "prepared_query.h"
#include "space.h"

namespace vantorel {
namespace {

// |q|^2 + l^2 - 2 |q| l cos, clamped so that a negative estimate or a NaN
// (non-finite query or trailer) returns +0.0.
inline float finish(float cos_estimate, float l, const VantorelPreparedQuery& q) {
  const float a = cos_estimate * l;
  const float c = std::fma(l, l, q.query_norm_sq);
  const float result = std::fma(-a, 2.0f * q.query_norm, c);
  return result > 0.0f ? result : 0.0f;
}

// What a tile needs of one code besides its index bytes.
struct CodeConstants {
  CodeTrailer trailer;
  float residual_weight;  // residual_norm * qjl_scale
};

inline CodeConstants code_constants(const uint8_t* code, const VantorelSpace& space) {
  const CodeTrailer trailer = load_trailer(code + space.index_bytes);
  return {trailer, trailer.residual_norm * space.qjl_scale};
}

// Queries that share each decoded code.
constexpr size_t kQueryGroup = 4;

// Decoded codes a scan keeps at once: small enough to stay in the level-2
// cache beside a query group while every group of a chunk visits them.
constexpr size_t kPredecodedBlockBytes = 96 * 1024;

// Codes whose scaled levels and sign masks were decoded into memory
// beforehand, a register of each per vector step, so that a block of codes
// decoded once serves every query group of a scan.  They hand the tile
// exactly the values the decoder they were filled from would have produced.
template <class Lanes>
struct Predecoded {
  using V = typename Lanes::V;
  static constexpr size_t kFloatsPerCoordinate = 2;  // per code
  static constexpr size_t kRegister = Lanes::kCodes * kVectorStep;

  void at(size_t j, V& level_w, V& sign_flip) const {
    const float* step = data + kFloatsPerCoordinate * Lanes::kCodes * j;
    level_w = Lanes::load(step);
    sign_flip = Lanes::load(step + kRegister);
  }

  template <class Decoder>
  static Predecoded fill(const Decoder& decoder, size_t padded_dim, float* data) {
    Predecoded ready{data, {}};
    for (size_t j = 0; j < padded_dim; j += kVectorStep) {
      V level_w, sign_flip;
      decoder.at(j, level_w, sign_flip);
      float* step = data + kFloatsPerCoordinate * Lanes::kCodes * j;
      Lanes::store(step, level_w);
      Lanes::store(step + kRegister, sign_flip);
    }
    std::copy(decoder.k, decoder.k + Lanes::kCodes, ready.k);
    return ready;
  }

  const float* data = nullptr;
  CodeConstants k[Lanes::kCodes];
};

// Q queries against C decoders (C x kCodes codes): one level sum (fused
// multiply-adds) and one sign sum (plain additions of +-projected, which run
// beside the FMAs on processors with separate add units) per pair.
template <class Lanes, class Source, int Q, int C>
void tile(const VantorelPreparedQuery* const* queries, const Source* sources,
          const VantorelSpace& space, float* out, size_t out_stride) {
  using V = typename Lanes::V;
  V level[Q][C], sign[Q][C];
  for (int q = 0; q < Q; ++q)
    for (int c = 0; c < C; ++c) level[q][c] = sign[q][c] = Lanes::zero();

  for (size_t j = 0; j < space.padded_dim_; j += kVectorStep) {
    for (int c = 0; c < C; ++c) {
      V level_w, sign_flip;
      sources[c].at(j, level_w, sign_flip);
      for (int q = 0; q < Q; ++q) {
        level[q][c] = Lanes::fmadd(Lanes::query(queries[q]->rotated.data() + j), level_w,
                                   level[q][c]);
        sign[q][c] = Lanes::add(
            sign[q][c], Lanes::xor_(Lanes::query(queries[q]->projected.data() + j), sign_flip));
      }
    }
  }

  for (int q = 0; q < Q; ++q)
    for (int c = 0; c < C; ++c)
      for (size_t i = 0; i < Lanes::kCodes; ++i) {
        const CodeConstants& k = sources[c].k[i];
        out[q * out_stride + c * Lanes::kCodes + i] =
            finish(std::fma(Lanes::sum(sign[q][c], i), k.residual_weight,
                            Lanes::sum(level[q][c], i)),
                   k.trailer.norm, *queries[q]);
      }
}

// The block kernel for a padded dim of at least one vector step and a
// multiple of kCodes codes.  Groups of kQueryGroup queries share each
// decoded code.  With several groups the codes are taken a block at a time
// and decoded into memory once for all of them, which spares the 8-bit
// layout one gather per group and code.  Leftover queries take
// kOneQueryTile decoders at a time so that their FMA chains still overlap.
// The levels come from the first query's pointer: every query of a scan
// was prepared by the same space.
template <class Lanes, class Decoder>
void block_distances(const VantorelPreparedQuery* queries, size_t num_queries,
                     const uint8_t* codes, size_t num_codes, float* out, size_t out_stride,
                     const VantorelSpace& space) {
  constexpr size_t kCodes = Lanes::kCodes;
  const size_t stride = space.code_size_bytes_;
  auto decoder = [&](size_t c) { return Decoder(codes + c * stride, stride, space, queries[0].levels_data); };
  const size_t grouped = num_queries - num_queries % kQueryGroup;
  auto group_at = [&](size_t q, const VantorelPreparedQuery** group) {
    for (size_t i = 0; i < kQueryGroup; ++i) group[i] = &queries[q + i];
  };
  if (grouped == kQueryGroup) {
    // One group: decoding into memory would buy nothing.
    const VantorelPreparedQuery* group[kQueryGroup];
    group_at(0, group);
    for (size_t c = 0; c < num_codes; c += kCodes) {
      const Decoder d = decoder(c);
      tile<Lanes, Decoder, kQueryGroup, 1>(group, &d, space, out + c, out_stride);
    }
  } else if (grouped > kQueryGroup) {
    using Ready = Predecoded<Lanes>;
    const size_t floats_per_code = Ready::kFloatsPerCoordinate * space.padded_dim_;
    const size_t fit = kPredecodedBlockBytes / (floats_per_code * sizeof(float));
    const size_t block = std::min(std::max<size_t>(kCodes, fit - fit % kCodes), num_codes);
    std::vector<float> decoded(block * floats_per_code);
    std::vector<Ready> ready(block / kCodes);
    for (size_t c0 = 0; c0 < num_codes; c0 += block) {
      const size_t count = std::min(block, num_codes - c0);
      for (size_t c = 0; c < count; c += kCodes)
        ready[c / kCodes] =
            Ready::fill(decoder(c0 + c), space.padded_dim_, decoded.data() + c * floats_per_code);
      for (size_t q = 0; q < grouped; q += kQueryGroup) {
        const VantorelPreparedQuery* group[kQueryGroup];
        group_at(q, group);
        for (size_t c = 0; c < count; c += kCodes)
          tile<Lanes, Ready, kQueryGroup, 1>(group, &ready[c / kCodes], space,
                                             out + q * out_stride + c0 + c, out_stride);
      }
    }
  }
  constexpr size_t kWide = Lanes::kOneQueryTile;
  for (size_t q = grouped; q < num_queries; ++q) {
    const VantorelPreparedQuery* query = &queries[q];
    float* row = out + q * out_stride;
    size_t c = 0;
    for (; c + kWide * kCodes <= num_codes; c += kWide * kCodes) {
      Decoder wide[kWide] = {decoder(c)};
      for (size_t i = 1; i < kWide; ++i) wide[i] = decoder(c + i * kCodes);
      tile<Lanes, Decoder, 1, kWide>(&query, wide, space, row + c, out_stride);
    }
    for (; c < num_codes; c += kCodes) {
      const Decoder d = decoder(c);
      tile<Lanes, Decoder, 1, 1>(&query, &d, space, row + c, out_stride);
    }
  }
}

}  // namespace
}  // namespace vantorel
