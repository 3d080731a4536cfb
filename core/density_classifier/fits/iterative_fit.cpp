// Iterative fit: repeat the centroid-PCA step of the default fit, moving the
// hyperplanes half-way towards each new set of principal directions, until
// almost no item changes bucket.
#include "density_classifier/fits/fits.hpp"

#include <vector>

#include "density_classifier/centroids.hpp"
#include "density_classifier/fits/fit_support.hpp"
#include "density_classifier/hashing.hpp"
#include "density_classifier/normalize.hpp"
#include "density_classifier/pca.hpp"
#include "compute/cancel.hpp"
#include "compute/random.hpp"

namespace zem {
namespace {

// Row j of the result is s*P[j] + 0.5*H[j] scaled to unit length, s = +0.5
// when P[j] and H[j] point the same way (dot >= 0) and -0.5 otherwise, so
// that the sign the power iteration happened to pick does not cancel H[j].
// Only the rows both matrices have are blended: the PCA yields fewer rows
// than requested when the dimension is below the bit count.
Matrix blend(const Matrix& p, const Matrix& h) {
  const size_t rows = p.rows < h.rows ? p.rows : h.rows;
  const size_t cols = h.cols;
  Matrix out;
  out.rows = rows;
  out.cols = cols;
  out.data.resize(rows * cols);
  for (size_t j = 0; j < rows; ++j) {
    const float* pj = p.data.data() + j * cols;
    const float* hj = h.data.data() + j * cols;
    float* nj = out.data.data() + j * cols;
    float d = 0.0f;
    for (size_t k = 0; k < cols; ++k) d += pj[k] * hj[k];
    const float s = d >= 0.0f ? 0.5f : -0.5f;
    for (size_t k = 0; k < cols; ++k) nj[k] = s * pj[k] + 0.5f * hj[k];
    fits::scale_row_to_unit(nj, cols);
  }
  return out;
}

}  // namespace

std::pair<size_t, size_t> fit_iterative_flat(DensityClassifier& target, const float* data, size_t n,
                                             size_t dim, size_t max_iterations) {
  DensityClassifier c = fits::staged_copy(target);
  fits::require_matrix_size(c.num_bits, c.embedding_dim);
  const size_t b = static_cast<size_t>(c.num_bits);
  const FloatBuffer x = normalize_embeddings_buffer(data, n, dim);

  RandomSource source = RandomSource::from_seed(c.seed);
  Matrix h = generate_random_hyperplanes(static_cast<size_t>(c.embedding_dim), source, b);
  std::vector<uint64_t> ids = hash_embeddings_flat(c, x.data(), n, dim, h);

  size_t iterations = 0;
  size_t changed = n;
  const size_t threshold = n / 100;
  float variance = 0.0f;  // of the last PCA; stored only when one ran
  bool pca_ran = false;
  while (iterations < max_iterations) {
    compute::check_cancel();
    const std::vector<float> centroids = compute_all_centroids_flat(x.data(), n, dim, ids, 2);
    const size_t m = centroids.size() / dim;
    if (m <= b) break;  // too few centroids for b principal directions
    PcaResult pca = compute_pca_flat(c, centroids.data(), m, dim, b);
    variance = pca.variance_explained;
    pca_ran = true;
    Matrix next = blend(pca.hyperplanes, h);
    std::vector<uint64_t> next_ids = hash_embeddings_flat(c, x.data(), n, dim, next);
    changed = 0;
    for (size_t i = 0; i < n; ++i) changed += next_ids[i] != ids[i];
    h = std::move(next);
    ids = std::move(next_ids);
    ++iterations;
    if (changed < threshold) break;
  }

  if (pca_ran) c.stage1_variance_explained = variance;
  c.hyperplanes = std::move(h);
  assign_and_score(c, x.data(), n, dim, std::move(ids));
  target = std::move(c);
  return {iterations, changed};
}

}  // namespace zem
