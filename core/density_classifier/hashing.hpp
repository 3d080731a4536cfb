// Locality-sensitive hashing of rows into bucket ids by the signs of their
// projections on hyperplanes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "density_classifier/classifier.hpp"

namespace zem {

// Bucket ids of n rows (`data`: n * dim, row-major; the fits pass unit-length
// rows). `hyperplanes` has b rows and at least `dim` columns: the first `dim`
// columns of each row are copied into a b * dim buffer and handed to
// classifier.backend.hash_embeddings (see compute/backend.hpp: bit j mod 64 is
// set when the projection on hyperplane j is strictly positive).
// Requires hyperplanes.cols >= dim. Returns n ids in item order.
std::vector<uint64_t> hash_embeddings_flat(const DensityClassifier& classifier, const float* data,
                                           size_t n, size_t dim, const Matrix& hyperplanes);

}  // namespace zem
