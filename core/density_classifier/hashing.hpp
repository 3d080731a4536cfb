// Locality-sensitive hashing of rows into bucket ids by the signs of their
// projections on hyperplanes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "density_classifier/classifier.hpp"

namespace zem {

// Bucket ids by the signs of projections.
//   data            n * dim, row-major (the fits pass unit-length rows)
//   hyperplane_rows b * dim, row-major, row j = hyperplane j
// P = data * hyperplane_rows^T, each P[i][j] summed in float32 in column
// order (compute/panel_dots.hpp, no FMA), so ids depend neither on the thread
// count nor on the CPU; bit (j mod 64) of id i is set exactly when
// P[i][j] > 0 (0 and NaN give 0). With b = 0 every id is 0. Returns n ids
// in item order. Never fails.
std::vector<uint64_t> hash_embeddings(const float* data, size_t n, size_t dim,
                                      const float* hyperplane_rows, size_t b);

// Bucket ids of n rows (`data`: n * dim, row-major; the fits pass unit-length
// rows). `hyperplanes` has b rows and at least `dim` columns: the first `dim`
// columns of each row are copied into a b * dim buffer and handed to the
// classifier's back end, hash_embeddings above (bit j mod 64 is set when the
// projection on hyperplane j is strictly positive).
// Requires hyperplanes.cols >= dim. Returns n ids in item order.
std::vector<uint64_t> hash_embeddings_flat(const DensityClassifier& classifier, const float* data,
                                           size_t n, size_t dim, const Matrix& hyperplanes);

}  // namespace zem
