#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "code_format.h"
#include "encode_scratch.h"
#include "hadamard.h"
#include "simd_sum.h"
#include "space.h"

namespace vantorel {

namespace {

constexpr float kZeroNormSq = 1e-20f;
constexpr float kMinScale = 1e-10f;

// Level index of 8 scaled coordinates at once: the number of boundaries
// strictly below t, found by a branch-free binary search over the 2^b - 1
// ascending boundaries.  Ties take the lower level and NaN compares false
// everywhere, so it takes level 0, exactly as counting would.  Coarse steps,
// whose candidate boundaries fit in one register, use a lane permute; the
// fine steps of wide codebooks gather from the boundary array.
class LevelSearch {
 public:
  explicit LevelSearch(const VantorelSpace& space)
      : boundaries_(space.boundaries_ptr),
        levels_(space.levels_ptr),
        num_levels_(space.num_boundaries + 1),
        num_steps_(std::countr_zero(static_cast<unsigned>(num_levels_))) {
    for (int q = 0; q < num_steps_ && q < kRegisterSteps; ++q) {
      alignas(32) float table[8] = {};
      const int half = num_levels_ >> (q + 1);
      for (int k = 0; k < (1 << q); ++k) table[k] = boundaries_[k * 2 * half + half - 1];
      step_tables_[q] = _mm256_load_ps(table);
    }
    alignas(32) float small_levels[8] = {};
    for (int k = 0; k < num_levels_ && k < 8; ++k) small_levels[k] = levels_[k];
    small_levels_ = _mm256_load_ps(small_levels);
  }

  __m256i index(__m256 t) const {
    __m256i pos = _mm256_setzero_si256();
    for (int q = 0; q < num_steps_; ++q) {
      const int half = num_levels_ >> (q + 1);
      __m256 candidate;
      if (q < kRegisterSteps) {
        const __m256i slot = _mm256_srli_epi32(pos, num_steps_ - q);
        candidate = _mm256_permutevar8x32_ps(step_tables_[q], slot);
      } else {
        const __m256i at = _mm256_add_epi32(pos, _mm256_set1_epi32(half - 1));
        candidate = _mm256_i32gather_ps(boundaries_, at, 4);
      }
      const __m256 below = _mm256_cmp_ps(candidate, t, _CMP_LT_OQ);
      pos = _mm256_add_epi32(
          pos, _mm256_and_si256(_mm256_castps_si256(below), _mm256_set1_epi32(half)));
    }
    return pos;
  }

  __m256 level(__m256i index) const {
    return num_levels_ <= 8 ? _mm256_permutevar8x32_ps(small_levels_, index)
                            : _mm256_i32gather_ps(levels_, index, 4);
  }

  float scalar_level(int index) const { return levels_[index]; }

  int scalar_index(float t) const {
    int count = 0;
    for (int k = 0; k + 1 < num_levels_; ++k) count += boundaries_[k] < t;
    return count;
  }

 private:
  static constexpr int kRegisterSteps = 4;  // steps with at most 8 candidates
  const float* boundaries_;
  const float* levels_;
  int num_levels_;
  int num_steps_;
  __m256 step_tables_[kRegisterSteps];
  __m256 small_levels_;
};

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
float quantise(const LevelSearch& search, const float* y, float scale, float inv_scale,
               size_t n, uint8_t* index, float* residual) {
  if (n < 8) {
    float sum = 0.0f;
    for (size_t j = 0; j < n; ++j) {
      const int k = search.scalar_index(y[j] * inv_scale);
      index[j] = static_cast<uint8_t>(k);
      residual[j] = std::fma(-scale, search.scalar_level(k), y[j]);
      sum += residual[j] * residual[j];
    }
    return sum;
  }
  const __m256 vscale = _mm256_set1_ps(scale);
  const __m256 vinv = _mm256_set1_ps(inv_scale);
  __m256 acc = _mm256_setzero_ps();
  for (size_t j = 0; j < n; j += 8) {
    const __m256 yj = _mm256_loadu_ps(y + j);
    const __m256i k = search.index(_mm256_mul_ps(yj, vinv));
    const __m256 r = _mm256_fnmadd_ps(vscale, search.level(k), yj);
    _mm256_storeu_ps(residual + j, r);
    acc = _mm256_fmadd_ps(r, r, acc);
    store_low_bytes(index + j, k);
  }
  return horizontal_sum(acc);
}

// Bit j set when the projected residual p[j] >= 0 (-0.0 included, NaN not).
uint64_t sign_bits8(const float* p) {
  const __m256 ge = _mm256_cmp_ps(_mm256_loadu_ps(p), _mm256_setzero_ps(), _CMP_GE_OQ);
  return static_cast<uint64_t>(_mm256_movemask_ps(ge));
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
    uint64_t idx;
    std::memcpy(&idx, index + j, 8);
    // One field per byte: 2 * index + sign bit (index <= 127, no carry).
    const uint64_t fields = (idx << 1) | _pdep_u64(sign_bits8(projected + j),
                                                   0x0101010101010101ULL);
    if (is_4bit) {
      // Fields are <= 15: fold each odd byte into the high nibble of the even
      // byte before it, then keep the even bytes.
      const uint32_t packed = static_cast<uint32_t>(
          _pext_u64(fields | (fields >> 4), 0x00FF00FF00FF00FFULL));
      std::memcpy(out + j / 2, &packed, 4);
    } else {
      std::memcpy(out + j, &fields, 8);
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
  hadamard_rotate(rotated, rot_signs.data(), n);

  const float r = std::sqrt(sum_of_squares(rotated, n) / static_cast<float>(n));
  trailer.scale = kMinScale > r ? kMinScale : r;  // a NaN r stays NaN
  const float inv_scale = 1.0f / trailer.scale;

  const LevelSearch search(*this);
  trailer.residual_norm =
      std::sqrt(quantise(search, rotated, trailer.scale, inv_scale, n, index, residual));
  hadamard_rotate(residual, qjl_signs.data(), n);

  // Everything is computed: only now touch the caller's bytes.
  pack_fields(index, residual, n, is_4bit, code);
  store_trailer(code + index_bytes, trailer);
}

}  // namespace vantorel
