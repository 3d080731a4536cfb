// Inner loops of the ITQ fit over padded rows. Codes and rotation rows are
// stored `width` floats wide (width >= b, a multiple of 8 up to 64, or b itself
// above that) so that the per-row loops run over a compile-time width and
// vectorise; the padding columns hold zeros in the rotation and are ignored in
// the results. Every sum keeps the documented order (over e, or over items,
// starting from 0), so the SIMD width changes no bit of the result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compute/isa.hpp"

namespace zem::compute {

// The padded width used for b bits.
size_t itq_width(size_t b);

// For rows [begin, end): z[k] = sum_{e<b} proj[i*b + e] * rot[e*width + k]
// (in e order from 0), codes[i*width + k] = +1 if z[k] >= 0 else -1 (NaN
// gives -1), for all k < width. proj: n x b; rot: b x width; codes: n x width
// signs (the products with them are exact, so int8 loses nothing).
void itq_codes(const float* proj, size_t b, const float* rot, size_t width, int8_t* codes,
               size_t begin, size_t end);

// Rows e0 .. e0+count-1 of the correlation V^T codes, V given transposed
// (proj_t: b x n, row e = column e of V): out[r*width + k] = sum_{i<n}
// proj_t[(e0+r)*n + i] * codes[i*width + k], each sum in item order from 0,
// for k < width. out: count * width floats.
void itq_correlation_rows(const float* proj_t, size_t n, size_t e0, size_t count,
                          const int8_t* codes, size_t width, float* out);

// The two kernels on a given level (the caller checked isa_supported), and
// their plain scalar loops, which every level matches bit for bit.
void itq_codes_at(Isa level, const float* proj, size_t b, const float* rot, size_t width,
                  int8_t* codes, size_t begin, size_t end);
void itq_correlation_rows_at(Isa level, const float* proj_t, size_t n, size_t e0, size_t count,
                             const int8_t* codes, size_t width, float* out);
void itq_codes_scalar(const float* proj, size_t b, const float* rot, size_t width, int8_t* codes,
                      size_t begin, size_t end);
void itq_correlation_rows_scalar(const float* proj_t, size_t n, size_t e0, size_t count,
                                 const int8_t* codes, size_t width, float* out);

}  // namespace zem::compute
