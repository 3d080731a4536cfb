// Blocked products of a block of rows (one search leaf) with a group of
// queries, every single product in the eight-partial-sum order of the search:
// for dot8(a, b, n), partial sum j adds a[8m + j] * b[8m + j] over the full
// blocks of eight in ascending m, starting from 0; the partials are added in
// the order 0..7; the n mod 8 remaining products are then added one by one in
// ascending order; every product is rounded before it is added (no FMA).
//
// The SIMD variants keep each (row, query) pair's eight partial sums in the
// eight lanes of one register (two pairs per AVX-512 register), so the
// arithmetic of every pair is exactly the scalar one; a tile of rows x
// queries advances together to reuse each load. Results are bit-identical on
// every level and independent of how the caller splits its work.
#pragma once

#include <cstddef>

#include "compute/isa.hpp"

namespace zem::compute {

// out[q * ld + r] = dot8(rows + r * dim, queries + q * dim, dim)
// for r < nrows, q < nq. rows: nrows x dim, queries: nq x dim, both
// row-major; ld >= nrows. Serial (the caller splits work across the pool).
// Runs on active_isa().
void dot8_block(const float* rows, size_t nrows, const float* queries, size_t nq, size_t dim,
                float* out, size_t ld);

// The same on a given level, which the CPU must support (isa_supported).
void dot8_block_at(Isa level, const float* rows, size_t nrows, const float* queries, size_t nq,
                   size_t dim, float* out, size_t ld);

// Plain scalar version, one pair at a time: the reference every level matches.
void dot8_block_reference(const float* rows, size_t nrows, const float* queries, size_t nq,
                          size_t dim, float* out, size_t ld);

}  // namespace zem::compute
