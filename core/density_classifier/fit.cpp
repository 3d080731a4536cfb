#include "density_classifier/fit.hpp"

#include <cassert>
#include <cstdint>
#include <memory>
#include <new>

#include "density_classifier/centroids.hpp"
#include "density_classifier/hashing.hpp"
#include "density_classifier/normalize.hpp"
#include "density_classifier/pca.hpp"
#include "compute/random.hpp"

namespace zem {

namespace {
constexpr size_t kMinCentroidBucket = 2;
}  // namespace

void require_hyperplane_storage(size_t dim, size_t b) {
  // Room for the b x dim matrix plus the padded panel the hashing builds.
  constexpr size_t kMaxFloats = SIZE_MAX / sizeof(float) / 2;
  if (b > kMaxFloats - 16 || (dim != 0 && b + 16 > kMaxFloats / dim)) throw std::bad_alloc();
}

StageOneResult default_fit_hyperplanes(const DensityClassifier& classifier, const float* unit_rows,
                                       size_t n, size_t dim, uint64_t stage1_seed, size_t b) {
  require_hyperplane_storage(static_cast<size_t>(classifier.embedding_dim), b);
  StageOneResult out;
  RandomSource source = RandomSource::from_seed(stage1_seed);
  Matrix h0 = generate_random_hyperplanes(static_cast<size_t>(classifier.embedding_dim), source, b);
  const std::vector<uint64_t> ids0 = hash_embeddings_flat(classifier, unit_rows, n, dim, h0);
  const std::vector<float> centroids =
      compute_all_centroids_flat(unit_rows, n, dim, ids0, kMinCentroidBucket);
  const size_t m = dim == 0 ? 0 : centroids.size() / dim;
  out.num_centroids = m;
  if (b < m) {
    PcaResult pca = compute_pca_flat(classifier, centroids.data(), m, dim, b);
    out.hyperplanes = std::move(pca.hyperplanes);
    out.variance_explained = pca.variance_explained;
    out.eigenvalues = std::move(pca.eigenvalues);
    out.used_pca = true;
  } else {
    out.hyperplanes = std::move(h0);
  }
  return out;
}

void fit_internal_flat(DensityClassifier& classifier, const float* unit_rows, size_t n, size_t dim) {
  assert(n >= 1 && dim >= 1);
  StageOneResult stage = default_fit_hyperplanes(classifier, unit_rows, n, dim, classifier.seed,
                                                 static_cast<size_t>(classifier.num_bits));
  classifier.hyperplanes = std::move(stage.hyperplanes);
  classifier.stage1_variance_explained = stage.variance_explained;
  classifier.eigenvalues = std::move(stage.eigenvalues);
  std::vector<uint64_t> ids = hash_embeddings_flat(classifier, unit_rows, n, dim, *classifier.hyperplanes);
  assign_and_score(classifier, unit_rows, n, dim, std::move(ids));
}

DensityClassifier unfitted_copy(const DensityClassifier& classifier) {
  DensityClassifier staged =
      make_classifier(classifier.embedding_dim, classifier.num_bits, classifier.seed,
                      classifier.num_stability_seeds, classifier.skip_isolation);
  staged.backend = classifier.backend;
  return staged;
}

void fit_flat(DensityClassifier& classifier, const float* data, size_t n, size_t dim) {
  // Left uninitialised: zeroing n * dim floats on one thread would cost more
  // than normalising them on all of them.
  const FloatBuffer unit = normalize_embeddings_buffer(data, n, dim);
  DensityClassifier staged = unfitted_copy(classifier);
  fit_internal_flat(staged, unit.data(), n, dim);
  classifier = std::move(staged);
}

void fit_owned_flat(DensityClassifier& classifier, std::vector<float>&& rows, size_t n, size_t dim) {
  std::vector<float> unit = std::move(rows);
  normalize_embeddings_inplace(unit.data(), n, dim);
  DensityClassifier staged = unfitted_copy(classifier);
  fit_internal_flat(staged, unit.data(), n, dim);
  classifier = std::move(staged);
}

void fit_with_hyperplanes_flat(DensityClassifier& classifier, const float* data, size_t n,
                               size_t dim, const float* hyperplane_rows, size_t b) {
  const FloatBuffer unit = normalize_embeddings_buffer(data, n, dim);
  DensityClassifier staged = unfitted_copy(classifier);
  staged.eigenvalues = classifier.eigenvalues;  // this fit leaves them as they were
  Matrix h;
  h.rows = b;
  h.cols = dim;
  h.data.assign(hyperplane_rows, hyperplane_rows + b * dim);
  staged.hyperplanes = std::move(h);
  staged.num_bits = b;
  staged.stage1_variance_explained = 0.0f;
  std::vector<uint64_t> ids = hash_embeddings_flat(staged, unit.data(), n, dim, *staged.hyperplanes);
  assign_and_score(staged, unit.data(), n, dim, std::move(ids));
  classifier = std::move(staged);
}

}  // namespace zem
