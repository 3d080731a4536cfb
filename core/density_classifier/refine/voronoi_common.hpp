// Pieces shared by the three Voronoi refinements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compute/pool.hpp"

namespace zem::refine {

// Ordered float32 dot products of `count` rows (`rows`: positions into `data`,
// row-major with `dim` columns) with `k` vectors (`vecs`: k * dim row-major):
// at(t, c) = sum over columns in order of row t times vector c. Built on the
// column-panel kernel: exact, thread-safe, and independent of SIMD width, so
// it can run inside pool tasks.
struct PanelProducts {
  size_t stride = 0;          // panel_stride(count)
  std::vector<float> values;  // k * stride, values[c * stride + t]
  float at(size_t t, size_t c) const { return values[c * stride + t]; }
};
PanelProducts panel_products(const float* data, size_t dim, const size_t* rows, size_t count,
                             const float* vecs, size_t k);

// The same for the consecutive rows begin .. begin+count-1 of `data`.
PanelProducts range_products(const float* data, size_t dim, size_t begin, size_t count,
                             const float* vecs, size_t k);

// Index of the largest of the k (>= 1) values at(t, 0..k-1); among equal
// values the last wins (the running best is replaced unless strictly greater
// than the new value, so a NaN later in the row also takes over).
size_t argmax_last(const PanelProducts& p, size_t t, size_t k);

// For the `count` items `members` (positions into embeddings, row-major with
// `dim` columns): the product of their rows with the candidate centroid rows
// (`candidates` index rows of `centroids`, U * dim) by one serial sgemm, and
// refined[member] = unique_ids[the argmax_last candidate].
void assign_by_products(const float* embeddings, size_t dim, const size_t* members, size_t count,
                        const float* centroids, const std::vector<uint32_t>& candidates,
                        const std::vector<uint64_t>& unique_ids, uint64_t* refined);

// body(begin, count) for the consecutive blocks [begin, begin + count) of at
// most `block` of the positions 0..n-1, one block per pool task.
template <class F>
void for_each_block(size_t n, size_t block, F&& body) {
  const size_t blocks = (n + block - 1) / block;
  compute::parallel_for_each(
      blocks,
      [&](size_t b) {
        const size_t begin = b * block;
        body(begin, (n - begin < block ? n - begin : block));
      },
      1);
}

// Positions below min(sizes) where the two id sequences differ.
size_t count_changed(const std::vector<uint64_t>& refined, const std::vector<uint64_t>& current);

}  // namespace zem::refine
