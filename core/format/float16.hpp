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

}  // namespace zem::format
