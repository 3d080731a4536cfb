// Row access and small numeric helpers shared by the tree builder's passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/tree_builder.hpp"

namespace zem::tree {

// Items per parallel chunk of the per-item passes (fixed: chunk boundaries
// must not depend on the thread count).
inline constexpr size_t kRowChunk = 2048;

// Unit row r of the source into out[0, dim), normalised like a query; tmp
// holds dim floats of scratch.
void load_row(const RowSource& src, size_t r, float* tmp, float* out);

// Scales v (d values) to unit length; a (near) zero vector stays as it is.
void normalize(float* v, size_t d);

// Median of v (destroys the order); 0 for an empty list.
float median(std::vector<float>& v);

// For each row of sims (s x k): index of the largest entry (first on ties)
// into best, and optionally the largest and second-largest values.
void best_two(const float* sims, size_t s, size_t k, std::vector<uint32_t>& best,
              std::vector<float>* first, std::vector<float>* second);

// The tilt t of one-hot routing planes h_j = c_j - t m: the median over the
// sample x (s unit rows) of the midpoint between each row's best and
// second-best similarity to the unit centroids c (k rows), per unit of its
// similarity to the unit mean direction m. With it, typically only a row's
// best plane is on its positive side.
float one_hot_tilt(const std::vector<float>& x, size_t s, size_t d, const float* c, size_t k,
                   const float* m);

}  // namespace zem::tree
