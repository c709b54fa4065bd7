#pragma once

#include <cstdint>

namespace vantorel {

class VantorelSpace;

// Estimated squared Euclidean distance between two encoded vectors, from
// their level indices, norms and scales only.  Never negative, never NaN.
float sym_distance_4bit(const uint8_t* code_a, const uint8_t* code_b,
                        const VantorelSpace& space);
float sym_distance_8bit(const uint8_t* code_a, const uint8_t* code_b,
                        const VantorelSpace& space);

}  // namespace vantorel
