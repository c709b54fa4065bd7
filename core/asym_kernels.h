#pragma once

#include <cstdint>

namespace vantorel {

class VantorelSpace;
class VantorelPreparedQuery;

// Estimated squared Euclidean distance between the query and the vector
// encoded in `code`: |q|^2 + |x|^2 - 2 |q| |x| cos, with cos estimated from the
// quantised levels plus a one-bit (QJL) estimate of the residual.  Never
// negative and never NaN (both become +0.0).
float asym_distance_4bit(const VantorelPreparedQuery& query, const uint8_t* code,
                         const VantorelSpace& space);
float asym_distance_8bit(const VantorelPreparedQuery& query, const uint8_t* code,
                         const VantorelSpace& space);

}  // namespace vantorel
