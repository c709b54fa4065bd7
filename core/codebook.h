#pragma once

#include <utility>
#include <vector>

namespace vantorel {

// Lloyd-Max quantizer of the standard normal distribution with 2^b levels and
// a decision boundary fixed at 0.  Returns (boundaries, levels): 2^b - 1
// ascending boundaries and 2^b ascending levels, both antisymmetric about 0.
// Computed in double and rounded to float32 once, so the stored values are a
// pure function of b and stay identical across builds and machines.
std::pair<std::vector<float>, std::vector<float>> build_codebook(int b);

}  // namespace vantorel
