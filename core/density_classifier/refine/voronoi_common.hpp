// Pieces shared by the three Voronoi refinements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zem::refine {

// Index of the largest of `count` (>= 1) values; among equal values the last
// wins (the running best is replaced unless strictly greater than the new
// value, so a NaN later in the row also takes over).
size_t argmax_last(const float* values, size_t count);

// For the `count` items `members` (positions into embeddings, row-major with
// `dim` columns): the product of their rows with the candidate centroid rows
// (`candidates` index rows of `centroids`, U * dim) by one serial sgemm, and
// refined[member] = unique_ids[the argmax_last candidate].
void assign_by_products(const float* embeddings, size_t dim, const size_t* members, size_t count,
                        const float* centroids, const std::vector<uint32_t>& candidates,
                        const std::vector<uint64_t>& unique_ids, uint64_t* refined);

// Positions below min(sizes) where the two id sequences differ.
size_t count_changed(const std::vector<uint64_t>& refined, const std::vector<uint64_t>& current);

}  // namespace zem::refine
