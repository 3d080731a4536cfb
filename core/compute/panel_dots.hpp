// The exact-order product of rows against a packed panel of rows: the one
// kernel behind hashing (rows x hyperplanes), the isolation scores (items x
// reference sample), the Voronoi assignment and the kNN graph (node blocks x
// node blocks).
//
// Every sum is s = sum over c = 0..dim-1 of a[c] * p[c], each product rounded
// to float and added to the running float sum in column order from 0 (no
// FMA). The SIMD variants gain their speed by running independent sums side
// by side in lanes (sixteen panel rows per block, several rows at once) and
// by blocking the columns for the caches, which stores a running sum and
// resumes it later without changing any rounding: every level gives the bits
// of the scalar loop.
#pragma once

#include <cstddef>

#include "compute/isa.hpp"

namespace zem::compute {

// Panel rows per block: one 512-bit vector of floats.
constexpr size_t kPanelBlock = 16;

// Lanes of a panel of `count` rows: count rounded up to a whole block.
size_t panel_stride(size_t count);

// Packed panel of a row subset: block q (lanes 16q .. 16q + 15) is a dim x 16
// row-major block at panel + q * dim * 16, whose column l holds row
// rows[16q + l] of x (x: row-major, `dim` columns; rows == nullptr means row
// t is row t of x). Lanes from count to panel_stride(count) are zero.
// panel: dim * panel_stride(count) floats, owned by the caller.
// pack_panel_blocks fills blocks [block_begin, block_end) only, so callers
// may pack a large panel in parallel.
void pack_panel(const float* x, size_t dim, const size_t* rows, size_t count, float* panel);
void pack_panel_blocks(const float* x, size_t dim, const size_t* rows, size_t count,
                       size_t block_begin, size_t block_end, float* panel);

// out[i * stride + t] = sum_c a[i*dim + c] * lane t of the panel, in c order
// from 0, for i < num_a and t < stride (a multiple of 16). A panel of blocks
// q0 .. q0 + stride/16 - 1 of a larger panel starts at panel + q0 * dim * 16.
// a: num_a * dim row-major; out: num_a * stride. Serial (call it per task).
void dots_panel(const float* a, size_t num_a, size_t dim, const float* panel, size_t stride,
                float* out);

// dots_panel on a given level (the caller checked isa_supported); tests
// compare every level with the scalar reference.
void dots_panel_at(Isa level, const float* a, size_t num_a, size_t dim, const float* panel,
                   size_t stride, float* out);

// Plain scalar loop of dots_panel, the reference every level must match.
void dots_panel_scalar(const float* a, size_t num_a, size_t dim, const float* panel,
                       size_t stride, float* out);

// The range of one row's dots over the lanes a selection looks at.
struct DotBounds {
  float min;  // +inf when no lane counts
  float max;  // -inf when no lane counts
  bool nan;   // some counted lane is NaN (NaNs take no part in min and max)
};

// Rows per batch of dots_panel_bounds: the bounds of a batch are folded in
// registers-sized state while its last column pass runs.
constexpr size_t kBoundsRows = 64;

// dots_panel (the same bits in out), and bounds[i] over the lanes t < count
// of row i except its own slot self[i] (self == nullptr, or self[i] >=
// count: no own slot), computed from the finished sums while they are still
// in registers instead of by a pass over out. count <= stride. Sums are
// never -0 (they start from +0), so min and max are plain values.
void dots_panel_bounds(const float* a, size_t num_a, size_t dim, const float* panel,
                       size_t stride, size_t count, const size_t* self, float* out,
                       DotBounds* bounds);
void dots_panel_bounds_at(Isa level, const float* a, size_t num_a, size_t dim,
                          const float* panel, size_t stride, size_t count, const size_t* self,
                          float* out, DotBounds* bounds);
void dots_panel_bounds_scalar(const float* a, size_t num_a, size_t dim, const float* panel,
                              size_t stride, size_t count, const size_t* self, float* out,
                              DotBounds* bounds);

}  // namespace zem::compute
