// Exact-order float32 kernels. Every sum here is accumulated in the order its
// contract states (column order from 0, no FMA), so results are bit-identical
// to the plain scalar loop whatever SIMD width is chosen at run time and
// whatever the thread count. Vectorisation runs independent sums side by side
// ("vertical" SIMD) instead of reordering any one sum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zem::compute {

// sum_{c=0..n-1} x[c]^2, accumulated in c order from 0.
float sum_squares_ordered(const float* x, size_t n);

// sum_{c=0..n-1} a[c]*b[c], accumulated in c order from 0.
float dot_ordered(const float* a, const float* b, size_t n);

// out[r] = sum_squares_ordered(x + r*dim, dim) for r in [0, rows).
// x: rows * dim row-major; out: rows values. Serial (call it per chunk).
void sum_squares_rows(const float* x, size_t rows, size_t dim, float* out);

// out[t] = dot_ordered(x + rows[t]*dim, v, dim) for t in [0, count).
// x: row-major with `dim` columns; rows: `count` row indices; v: dim values.
void dots_rows_vector(const float* x, size_t dim, const size_t* rows, size_t count,
                      const float* v, float* out);

// Column panel of a row subset, the layout the panel dot kernel reads:
// panel[c * stride + t] = x[rows[t] * dim + c] for t < count, zero padding for
// count <= t < stride. stride = panel_stride(count) (a multiple of 16).
// panel: dim * stride floats, owned by the caller.
size_t panel_stride(size_t count);
void pack_panel(const float* x, size_t dim, const size_t* rows, size_t count, float* panel);

// out[i * stride + t] = sum_{c} a[i*dim + c] * panel[c*stride + t], each sum in
// c order from 0, for i in [0, num_a) and t in [0, stride).
// a: num_a * dim row-major; out: num_a * stride. Serial.
void dots_panel(const float* a, size_t num_a, size_t dim, const float* panel, size_t stride,
                float* out);
// Plain scalar version of dots_panel (the reference the SIMD one must match).
void dots_panel_scalar(const float* a, size_t num_a, size_t dim, const float* panel,
                       size_t stride, float* out);

// The instruction sets dots_panel can run on; it uses the best one the CPU
// has. dots_panel_isa runs a given one (tests compare every supported
// variant with the scalar reference, bit for bit).
enum class PanelIsa { kScalar, kAvx2, kAvx512 };
bool panel_isa_supported(PanelIsa isa);
void dots_panel_isa(PanelIsa isa, const float* a, size_t num_a, size_t dim, const float* panel,
                    size_t stride, float* out);

}  // namespace zem::compute
