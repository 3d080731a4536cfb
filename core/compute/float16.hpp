// IEEE binary16 <-> binary32 conversion: exact widening (subnormals,
// infinities and NaN payloads included) and round-to-nearest-even narrowing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compute/isa.hpp"

namespace zem::compute {

// src: n half values (any alignment, little-endian); dst: n floats.
void halves_to_floats(const uint8_t* src, size_t n, float* dst);

// halves_to_floats on a given level (the caller checked isa_supported), and
// the one-value-at-a-time loop every level matches bit for bit.
void halves_to_floats_at(Isa level, const uint8_t* src, size_t n, float* dst);
void halves_to_floats_scalar(const uint8_t* src, size_t n, float* dst);

// Rounds one float to the nearest half (ties to even); values beyond the
// half range become infinities, NaNs stay NaN (quiet). Scalar: the writer
// converts a row at a time while encoding.
uint16_t float_to_half(float f);

// src: n floats; dst: n halves (any alignment).
void floats_to_halves(const float* src, size_t n, uint8_t* dst);

}  // namespace zem::compute
