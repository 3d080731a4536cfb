// Raw-PCA fit: the default fit without its first stage; the PCA sees every
// unit-length row instead of the stage-1 bucket centroids.
#include "density_classifier/fits/fits.hpp"

#include <vector>

#include "density_classifier/centroids.hpp"
#include "density_classifier/fits/fit_support.hpp"
#include "density_classifier/hashing.hpp"
#include "density_classifier/normalize.hpp"
#include "density_classifier/pca.hpp"
#include "compute/random.hpp"

namespace zem {

void fit_raw_pca_flat(DensityClassifier& target, const float* data, size_t n, size_t dim) {
  DensityClassifier c = fits::staged_copy(target);
  fits::require_matrix_size(c.num_bits, c.embedding_dim);
  const size_t b = static_cast<size_t>(c.num_bits);
  const FloatBuffer x = normalize_embeddings_buffer(data, n, dim);

  Matrix hyperplanes;
  std::vector<float> eigenvalues;
  float variance = 0.0f;
  if (n > b) {
    PcaResult pca = compute_pca_flat(c, x.data(), n, dim, b);
    hyperplanes = std::move(pca.hyperplanes);
    eigenvalues = std::move(pca.eigenvalues);
    variance = pca.variance_explained;
  } else {
    // No more rows than bits: a PCA could not give b directions.
    RandomSource source = RandomSource::from_seed(c.seed);
    hyperplanes = generate_random_hyperplanes(static_cast<size_t>(c.embedding_dim), source, b);
  }
  c.hyperplanes = std::move(hyperplanes);
  c.eigenvalues = std::move(eigenvalues);
  c.stage1_variance_explained = variance;

  std::vector<uint64_t> ids = hash_embeddings_flat(c, x.data(), n, dim, *c.hyperplanes);
  assign_and_score(c, x.data(), n, dim, std::move(ids));
  target = std::move(c);
}

}  // namespace zem
