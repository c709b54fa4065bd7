// Compiled for the baseline x86-64 only: this file decides whether AVX2 code
// may run at all, so none of its own instructions may be AVX2.

#include "kernel_table.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "asym_kernels.h"
#include "first_pass.h"
#include "float_kernels.h"
#include "hadamard.h"

namespace vantorel {

namespace {

// An extension the kernels of some level are compiled for.
struct Feature {
  const char* name;  // as __builtin_cpu_supports and VANTOREL_HIDE_CPU_FEATURES name it
  bool present;
};

// Whether the processor has `name`, unless VANTOREL_HIDE_CPU_FEATURES (a
// comma-separated list) names it: a processor without it can then be
// imitated, to see the refusals on any machine.
bool has(const char* name, bool supported) {
  const char* hidden = std::getenv("VANTOREL_HIDE_CPU_FEATURES");
  if (hidden == nullptr) return supported;
  std::string_view rest(hidden);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (rest.substr(0, comma) == name) return false;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return supported;
}

// __builtin_cpu_supports takes only a string literal, hence the macro.
#define VANTOREL_FEATURE(name) Feature{name, has(name, __builtin_cpu_supports(name))}

// Everything the AVX2 level is compiled with (-mavx2 -mfma -mbmi -mbmi2 -mf16c).
std::vector<Feature> avx2_features() {
  return {VANTOREL_FEATURE("avx2"), VANTOREL_FEATURE("fma"), VANTOREL_FEATURE("bmi"),
          VANTOREL_FEATURE("bmi2"), VANTOREL_FEATURE("f16c")};
}

// What the AVX-512 level adds.
std::vector<Feature> avx512_features() {
  return {VANTOREL_FEATURE("avx512f"), VANTOREL_FEATURE("avx512bw"),
          VANTOREL_FEATURE("avx512dq"), VANTOREL_FEATURE("avx512vl")};
}

#undef VANTOREL_FEATURE

// "avx2, fma": the features of the list the processor lacks.
std::string missing(const std::vector<Feature>& features) {
  std::string names;
  for (const Feature& f : features)
    if (!f.present) names += (names.empty() ? "" : ", ") + std::string(f.name);
  return names;
}

const Kernels kAvx2 = {SimdLevel::avx2,         l2_squared_f32_avx2,      dot_f32_avx2,
                       hadamard_rotate_avx2,    first_pass_sums_avx2,     asym_distances_4bit_avx2,
                       asym_distances_8bit_avx2};
const Kernels kAvx512 = {SimdLevel::avx512,        l2_squared_f32_avx2,
                         dot_f32_avx2,             hadamard_rotate_avx512,
                         first_pass_sums_avx512,   asym_distances_4bit_avx512,
                         asym_distances_8bit_avx512};

const Kernels& choose() {
  const std::string lacking = missing(avx2_features());
  if (!lacking.empty())
    throw std::runtime_error("vantorel needs a processor with AVX2 and FMA; this one lacks " +
                             lacking);
  const std::string lacking512 = missing(avx512_features());
  const char* forced = std::getenv("VANTOREL_SIMD");
  if (forced == nullptr || *forced == '\0') return lacking512.empty() ? kAvx512 : kAvx2;
  const std::string_view name(forced);
  if (name == simd_level_name(SimdLevel::avx2)) return kAvx2;
  if (name != simd_level_name(SimdLevel::avx512))
    throw std::runtime_error("VANTOREL_SIMD must be avx2 or avx512, not '" + std::string(name) +
                             "'");
  if (!lacking512.empty())
    throw std::runtime_error("VANTOREL_SIMD=avx512, but this processor lacks " + lacking512);
  return kAvx512;
}

}  // namespace

const char* simd_level_name(SimdLevel level) {
  return level == SimdLevel::avx512 ? "avx512" : "avx2";
}

const Kernels& kernels() {
  static const Kernels& chosen = choose();
  return chosen;
}

const Kernels& kernels_at(SimdLevel level) { return level == SimdLevel::avx512 ? kAvx512 : kAvx2; }

std::vector<SimdLevel> available_levels() {
  std::vector<SimdLevel> levels;
  if (!missing(avx2_features()).empty()) return levels;
  levels.push_back(SimdLevel::avx2);
  if (missing(avx512_features()).empty()) levels.push_back(SimdLevel::avx512);
  return levels;
}

}  // namespace vantorel
