// Exact-order float32 row kernels. Every sum here is accumulated in the order
// its contract states (no FMA), so results are bit-identical to the plain
// scalar loop whatever SIMD level is in force (compute/isa.hpp) and whatever
// the thread count. Vectorisation runs independent sums side by side
// ("vertical" SIMD) instead of reordering any one sum. The row-against-panel
// product is in compute/panel_dots.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compute/isa.hpp"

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

// Sum of a[i] * b[i] over i < n in float32 with eight partial sums: partial j
// adds the products at 8m + j of every full block of eight; the partials
// (starting at 0) are then added in the order 0..7, and the n mod 8 remaining
// products one by one in ascending order. No fused multiply-add.
float dot(const float* a, const float* b, size_t n);

// out[r] = dot(rows[r], q, n) for r < count, bit-identical to dot(); several
// rows are interleaved to hide the latency of the partial sums.
void dot_rows(const float* const* rows, size_t count, const float* q, size_t n, float* out);

// Running float32 sums in ascending order starting from -0.0: returns
// sum a[i] * b[i].
float dot_sequential(const float* a, const float* b, size_t n);

// out[c] = sum over t < count, in t order from 0, of data[members[t]*dim + c]
// for c < dim (out: dim floats; count = 0 gives zeros).
void sum_member_rows(const float* data, size_t dim, const size_t* members, size_t count,
                     float* out);

// Minimum and maximum of v[0 .. h-1] (h >= 1) and whether any is NaN (then
// mn and mx mean nothing). Min and max of NaN-free values do not depend on
// the order in which the values are visited.
bool min_max_nan(const float* v, size_t h, float& mn, float& mx);

// The SIMD variants above on a given level (the caller checked
// isa_supported), and the plain scalar loops they must match bit for bit.
void sum_squares_rows_at(Isa level, const float* x, size_t rows, size_t dim, float* out);
void dots_rows_vector_at(Isa level, const float* x, size_t dim, const size_t* rows, size_t count,
                         const float* v, float* out);
float dot_at(Isa level, const float* a, const float* b, size_t n);
void dot_rows_at(Isa level, const float* const* rows, size_t count, const float* q, size_t n,
                 float* out);
void sum_member_rows_at(Isa level, const float* data, size_t dim, const size_t* members,
                        size_t count, float* out);
bool min_max_nan_at(Isa level, const float* v, size_t h, float& mn, float& mx);

float dot_scalar(const float* a, const float* b, size_t n);
void sum_member_rows_scalar(const float* data, size_t dim, const size_t* members, size_t count,
                            float* out);
bool min_max_nan_scalar(const float* v, size_t h, float& mn, float& mx);

}  // namespace zem::compute
