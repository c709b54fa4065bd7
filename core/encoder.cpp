#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "code_format.h"
#include "encode_scratch.h"
#include "kernel_table.h"
#include "level_search.h"
#include "simd_sum.h"
#include "space.h"

namespace vantorel {

namespace {

constexpr float kZeroNormSq = 1e-20f;
constexpr float kMinScale = 1e-10f;

// The low byte of each 32-bit lane, in lane order, as 8 consecutive bytes.
inline void store_low_bytes(uint8_t* dst, __m256i lanes) {
  const __m256i gathered = _mm256_shuffle_epi8(
      lanes, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                              0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m256i packed =
      _mm256_permutevar8x32_epi32(gathered, _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
}

// Quantises the rotated unit vector y: level indices into index[], residual
// y - scale * level into residual[].  Returns the residual's sum of squares.
template <int Levels, int U>
float quantise(const VantorelSpace& space, const float* y, float scale, float inv_scale,
               size_t n, uint8_t* index, float* residual) {
  constexpr int kTable = Levels < 8 ? 8 : Levels;
  const float* search_table = space.search_table.data();
  const float* levels = space.level_table.data();  // Levels entries, zero-padded to 8
  const __m256 vscale = _mm256_set1_ps(scale);
  const __m256 vinv = _mm256_set1_ps(inv_scale);
  __m256 acc = _mm256_setzero_ps();
  for (size_t j = 0; j < n; j += 8 * U) {
    __m256 yj[U], t[U];
    __m256i k[U];
    for (int u = 0; u < U; ++u) {
      yj[u] = _mm256_loadu_ps(y + j + 8 * u);
      t[u] = _mm256_mul_ps(yj[u], vinv);
    }
    search_levels<Levels, U>(search_table, t, k);
    for (int u = 0; u < U; ++u) {
      const __m256 r = _mm256_fnmadd_ps(vscale, table_lookup<kTable>(levels, k[u]), yj[u]);
      _mm256_storeu_ps(residual + j + 8 * u, r);
      acc = _mm256_fmadd_ps(r, r, acc);
      store_low_bytes(index + j + 8 * u, k[u]);
    }
  }
  return horizontal_sum(acc);
}

// Padded dim 4: one coordinate at a time, counting boundaries below t.
float quantise_short(const VantorelSpace& space, const float* y, float scale,
                     float inv_scale, size_t n, uint8_t* index, float* residual) {
  float sum = 0.0f;
  for (size_t j = 0; j < n; ++j) {
    const float t = y[j] * inv_scale;
    int k = 0;
    for (size_t b = 0; b < space.num_boundaries; ++b) k += space.boundaries_ptr[b] < t;
    index[j] = static_cast<uint8_t>(k);
    residual[j] = std::fma(-scale, space.levels_ptr[k], y[j]);
    sum += residual[j] * residual[j];
  }
  return sum;
}

using Quantiser = float (*)(const VantorelSpace&, const float*, float, float, size_t, uint8_t*,
                            float*);

template <int U>
Quantiser quantiser_for_levels(int num_levels) {
  switch (num_levels) {
    case 2: return quantise<2, U>;
    case 4: return quantise<4, U>;
    case 8: return quantise<8, U>;
    case 16: return quantise<16, U>;
    case 32: return quantise<32, U>;
    case 64: return quantise<64, U>;
    default: return quantise<128, U>;
  }
}

// Four groups of 8 coordinates are searched side by side when the padded
// dim allows it (every power of two from 32 up).
Quantiser quantiser_for(const VantorelSpace& space) {
  if (space.padded_dim_ < 8) return quantise_short;
  if (space.padded_dim_ < 32) return quantiser_for_levels<1>(space.num_levels);
  return quantiser_for_levels<4>(space.num_levels);
}

// Fields 2 * index + sign bit of 8 coordinates, one per 32-bit lane; the
// sign bit is 1 where the projected residual is >= 0 (-0.0 included, NaN not).
inline __m256i fields8(const uint8_t* index, const float* projected) {
  const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(index)));
  const __m256 ge = _mm256_cmp_ps(_mm256_loadu_ps(projected), _mm256_setzero_ps(), _CMP_GE_OQ);
  return _mm256_or_si256(_mm256_slli_epi32(idx, 1),
                         _mm256_srli_epi32(_mm256_castps_si256(ge), 31));
}

// Four 4-bit-layout bytes from the fields of 8 coordinates: each even field
// in the low nibble, the odd one after it in the high nibble.  (Bit-deposit
// instructions would do this in one step but are microcoded and slow on
// some AVX2 processors.)
inline void store_nibble_pairs(uint8_t* dst, __m256i fields) {
  // In each 64-bit element the odd field sits at bit 32; move it to bit 4.
  const __m256i paired = _mm256_or_si256(fields, _mm256_srli_epi64(fields, 28));
  const __m256i bytes = _mm256_shuffle_epi8(
      paired, _mm256_setr_epi8(0, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                               0, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m128i joined = _mm_or_si128(_mm256_castsi256_si128(bytes),
                                      _mm_slli_epi32(_mm256_extracti128_si256(bytes, 1), 16));
  const uint32_t packed = static_cast<uint32_t>(_mm_cvtsi128_si32(joined));
  std::memcpy(dst, &packed, 4);
}

void pack_fields(const uint8_t* index, const float* projected, size_t n, bool is_4bit,
                 uint8_t* out) {
  if (n < 8) {
    for (size_t k = 0; k < n / 2; ++k) out[k] = 0;
    for (size_t j = 0; j < n; ++j) {
      const uint8_t field = static_cast<uint8_t>(2 * index[j] + (projected[j] >= 0.0f));
      if (!is_4bit) out[j] = field;
      else if (j % 2 == 0) out[j / 2] = field;
      else out[j / 2] |= static_cast<uint8_t>(field << 4);
    }
    return;
  }
  for (size_t j = 0; j < n; j += 8) {
    const __m256i fields = fields8(index + j, projected + j);
    if (is_4bit) {
      store_nibble_pairs(out + j / 2, fields);
    } else {
      store_low_bytes(out + j, fields);
    }
  }
}

}  // namespace

void VantorelSpace::encode(const float* x, uint8_t* code) const {
  EncodeScratch scratch(padded_dim_);
  encode(x, code, scratch);
}

void VantorelSpace::encode(const float* x, uint8_t* code, EncodeScratch& scratch) const {
  const size_t d = dim_, n = padded_dim_;
  float* rotated = scratch.rotated.data();
  float* residual = scratch.residual.data();
  uint8_t* index = scratch.index.data();

  CodeTrailer trailer;
  const float s = sum_of_squares(x, d);
  trailer.norm = std::sqrt(s);
  const float inv = s > kZeroNormSq ? 1.0f / trailer.norm : 0.0f;

  const __m256 vinv = _mm256_set1_ps(inv);
  size_t i = 0;
  for (; i + 8 <= d; i += 8) {
    _mm256_storeu_ps(rotated + i, _mm256_mul_ps(vinv, _mm256_loadu_ps(x + i)));
  }
  for (; i < d; ++i) rotated[i] = inv * x[i];
  for (; i < n; ++i) rotated[i] = 0.0f;  // scratch may be reused: re-zero the padding
  simd->hadamard_rotate(rotated, rot_signs.data(), n);

  const float r = std::sqrt(sum_of_squares(rotated, n) / static_cast<float>(n));
  trailer.scale = kMinScale > r ? kMinScale : r;  // a NaN r stays NaN
  const float inv_scale = 1.0f / trailer.scale;

  trailer.residual_norm = std::sqrt(
      quantiser_for(*this)(*this, rotated, trailer.scale, inv_scale, n, index, residual));
  simd->hadamard_rotate(residual, qjl_signs.data(), n);

  // Everything is computed: only now touch the caller's bytes.
  pack_fields(index, residual, n, is_4bit, code);
  store_trailer(code + index_bytes, trailer);
}

}  // namespace vantorel
