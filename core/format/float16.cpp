#include "format/float16.hpp"

#include <cstring>

namespace zem::format {
namespace {

// Shifting the 15 magnitude bits into a float's exponent and mantissa fields
// and multiplying by 2^112 rebiases the exponent (15 -> 127) exactly; half
// subnormals become float normals through the same product (both exact, no
// rounding). Half infinities and NaNs land at or above 2^16 and get the all-
// ones float exponent, keeping their mantissa bits.
inline uint32_t half_bits_to_float_bits(uint32_t h) {
  uint32_t sign = (h & 0x8000u) << 16;
  uint32_t mag = (h & 0x7fffu) << 13;
  float f;
  std::memcpy(&f, &mag, 4);
  f *= 0x1.0p112f;
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  if ((h & 0x7c00u) == 0x7c00u) bits = 0x7f800000u | ((h & 0x3ffu) << 13);
  return bits | sign;
}

}  // namespace

float half_to_float(uint16_t h) {
  uint32_t bits = half_bits_to_float_bits(h);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void halves_to_floats(const uint8_t* src, size_t n, float* dst) {
  for (size_t i = 0; i < n; ++i) {
    uint16_t h;
    std::memcpy(&h, src + 2 * i, 2);
    uint32_t bits = half_bits_to_float_bits(h);
    std::memcpy(dst + i, &bits, 4);
  }
}

}  // namespace zem::format
