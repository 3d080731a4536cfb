// Exact IEEE binary16 -> binary32 conversion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zem::format {

// Converts one half-precision value exactly (subnormals, infinities and NaN
// payloads included).
float half_to_float(uint16_t h);

// src: n half values (any alignment); dst: n floats.
void halves_to_floats(const uint8_t* src, size_t n, float* dst);

// Rounds one float to the nearest half (ties to even); values beyond the
// half range become infinities, NaNs stay NaN (quiet).
uint16_t float_to_half(float f);

// src: n floats; dst: n halves (any alignment).
void floats_to_halves(const float* src, size_t n, uint8_t* dst);

}  // namespace zem::format
