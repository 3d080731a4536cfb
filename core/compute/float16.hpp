// Exact IEEE binary16 -> binary32 conversion (subnormals, infinities and NaN
// payloads included).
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

}  // namespace zem::compute
