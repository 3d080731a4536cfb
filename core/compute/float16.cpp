#include "compute/float16.hpp"

#include <cstring>

namespace zem::compute {
namespace {

// Shifting the 15 magnitude bits into a float's exponent and mantissa fields
// and multiplying by 2^112 rebiases the exponent (15 -> 127) exactly; half
// subnormals become float normals through the same product (both exact, no
// rounding). Half infinities and NaNs land at or above 2^16 and get the all-
// ones float exponent, keeping their mantissa bits.
[[gnu::always_inline]] inline uint32_t half_bits_to_float_bits(uint32_t h) {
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

// Written branch-free per value so each level's wrapper vectorises it.
[[gnu::always_inline]] inline void convert(const uint8_t* src, size_t n, float* dst) {
  for (size_t i = 0; i < n; ++i) {
    uint16_t h;
    std::memcpy(&h, src + 2 * i, 2);
    uint32_t bits = half_bits_to_float_bits(h);
    std::memcpy(dst + i, &bits, 4);
  }
}

[[gnu::target("avx512f")]] void convert_avx512(const uint8_t* src, size_t n, float* dst) {
  convert(src, n, dst);
}
[[gnu::target("avx2")]] void convert_avx2(const uint8_t* src, size_t n, float* dst) {
  convert(src, n, dst);
}
void convert_baseline(const uint8_t* src, size_t n, float* dst) { convert(src, n, dst); }

}  // namespace

void halves_to_floats_scalar(const uint8_t* src, size_t n, float* dst) {
  for (size_t i = 0; i < n; ++i) {
    uint16_t h;
    std::memcpy(&h, src + 2 * i, 2);
    uint32_t bits = half_bits_to_float_bits(h);
    std::memcpy(dst + i, &bits, 4);
  }
}

void halves_to_floats_at(Isa level, const uint8_t* src, size_t n, float* dst) {
  switch (level) {
    case Isa::kAvx512: return convert_avx512(src, n, dst);
    case Isa::kAvx2: return convert_avx2(src, n, dst);
    case Isa::kBaseline: break;
  }
  convert_baseline(src, n, dst);
}

void halves_to_floats(const uint8_t* src, size_t n, float* dst) {
  halves_to_floats_at(active_isa(), src, n, dst);
}

uint16_t float_to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t ax = x & 0x7fffffffu;
  if (ax > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u | ((ax >> 13) & 0x3ffu));
  if (ax >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // rounds past 65504
  if (ax < 0x38800000u) {
    // Half subnormal (or zero): the float's value in units of 2^-24,
    // rounded to nearest even by adding 0.5 ulp through the float unit.
    float a;
    std::memcpy(&a, &ax, 4);
    a += 0.5f;  // 2^-1: units of 2^-24 land in the low mantissa bits
    uint32_t bits;
    std::memcpy(&bits, &a, 4);
    return static_cast<uint16_t>(sign | (bits - 0x3f000000u));
  }
  const uint32_t mant_odd = (ax >> 13) & 1u;
  uint32_t r = ax + 0xc8000fffu + mant_odd;  // rebias (127 -> 15) and round to even
  return static_cast<uint16_t>(sign | (r >> 13));
}

void floats_to_halves(const float* src, size_t n, uint8_t* dst) {
  for (size_t i = 0; i < n; ++i) {
    const uint16_t h = float_to_half(src[i]);
    std::memcpy(dst + 2 * i, &h, 2);
  }
}

}  // namespace zem::compute
