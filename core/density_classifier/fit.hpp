// The default two-stage PCA-LSH fit and the fit with given hyperplanes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "density_classifier/classifier.hpp"

namespace zem {

// Throws std::bad_alloc when b hyperplanes of dim floats cannot even be
// counted in memory (b * dim overflows): absurd bit counts are accepted at
// construction and must fail as an allocation would, not wrap around.
void require_hyperplane_storage(size_t dim, size_t b);

// Stage 1 plus centroid PCA, the first part of the default fit, shared by the
// stability runs and the fits that start like the default fit:
//   H0 = generate_random_hyperplanes(embedding_dim, from_seed(stage1_seed), b),
//   ids0 = hash of unit_rows with H0, C = centroids of buckets with >= 2 items
//   (m rows); if b < m: PCA of C with k_req = b (its hyperplanes, figure and
//   eigenvalues, used_pca = true), else H0 with figure 0, no eigenvalues.
// unit_rows: n * dim.
struct StageOneResult {
  Matrix hyperplanes;
  float variance_explained = 0.0f;
  std::vector<float> eigenvalues;
  bool used_pca = false;
  size_t num_centroids = 0;  // m
};
StageOneResult default_fit_hyperplanes(const DensityClassifier& classifier, const float* unit_rows,
                                       size_t n, size_t dim, uint64_t stage1_seed, size_t b);

// A classifier with `classifier`'s configuration and no fitted state. The
// fits build their new state in one and move it into place only once it is
// complete, so a fit that runs out of memory half way (the only way a fit
// can fail) leaves the classifier exactly as it was, never with per-item
// sequences of different lengths.
DensityClassifier unfitted_copy(const DensityClassifier& classifier);

// The default fit on unit-length rows (n * dim): default_fit_hyperplanes with
// the classifier's seed and num_bits, stores hyperplanes, figure and
// eigenvalues (num_bits unchanged), hashes again and assign_and_score.
// Requires n >= 1, dim >= 1.
void fit_internal_flat(DensityClassifier& classifier, const float* unit_rows, size_t n, size_t dim);

// Normalised copy of `data` (n * dim, not modified), then fit_internal_flat.
void fit_flat(DensityClassifier& classifier, const float* data, size_t n, size_t dim);

// As fit_flat, but normalises the caller's buffer in place (the list path,
// which already owns its rows): no second copy.
void fit_owned_flat(DensityClassifier& classifier, std::vector<float>&& rows, size_t n, size_t dim);

// Fit with the caller's hyperplanes: hyperplane_rows is b * dim row-major,
// stored exactly as given; num_bits = b; stage1_variance_explained = 0;
// eigenvalues left as they were. data: n * dim, not modified.
void fit_with_hyperplanes_flat(DensityClassifier& classifier, const float* data, size_t n,
                               size_t dim, const float* hyperplane_rows, size_t b);

}  // namespace zem
