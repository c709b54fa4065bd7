#pragma once

#include <cstdint>
#include <cstring>

namespace vantorel {

// The three float32 values after the index bytes of a code.  Codes follow
// each other every code_size_bytes bytes with no alignment, so the trailer is
// always moved byte-wise.  x86-64 is little-endian, the format's byte order.
struct CodeTrailer {
  float norm;
  float residual_norm;
  float scale;
};

inline float load_unaligned_float(const uint8_t* p) {
  float value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

inline CodeTrailer load_trailer(const uint8_t* trailer) {
  return {load_unaligned_float(trailer), load_unaligned_float(trailer + 4),
          load_unaligned_float(trailer + 8)};
}

inline void store_trailer(uint8_t* trailer, const CodeTrailer& t) {
  std::memcpy(trailer, &t.norm, 4);
  std::memcpy(trailer + 4, &t.residual_norm, 4);
  std::memcpy(trailer + 8, &t.scale, 4);
}

}  // namespace vantorel
