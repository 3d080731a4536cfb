// Principal component analysis of a small set of rows (the bucket centroids)
// by power iteration on the scatter matrix.
#pragma once

#include <cstddef>
#include <vector>

#include "density_classifier/classifier.hpp"

namespace zem {

// Output of power_iteration.
struct PowerIterationResult {
  std::vector<float> components;   // k * d, row-major, row j = component j (unit length)
  std::vector<float> eigenvalues;  // k, eigenvalue j = v_j . (S v_j)
};

// The k leading eigenvectors of the symmetric d * d row-major matrix `s`,
// found one after another: start vector j is d uniform_unit draws of
// RandomSource::from_seed(seed + 999) (draws j*d ... j*d + d - 1),
// normalised; then `iterations` times w = S v, modified Gram-Schmidt
// against the earlier components in order, v = w / |w| when |w| > 1e-10f
// (else v stays). No convergence test, no sign normalisation. All float32.
// Requires k <= d. Never fails.
PowerIterationResult power_iteration(const float* s, size_t d, size_t k, size_t iterations,
                                     uint64_t seed);

struct PcaResult {
  Matrix hyperplanes;              // k x d, row j = component j (unit length)
  float variance_explained = 0.0f; // min(T / (T + 0.001), 1) with T the sum of eigenvalues; 0 if T <= 0 or NaN
  std::vector<float> eigenvalues;  // k eigenvalues of the scatter matrix (sums of squares, not variances)
};

// rows: m * d row-major. k_req: components wanted.
// m <= 1 or d = 0: fallback, the random hyperplanes
//   generate_random_hyperplanes(classifier.embedding_dim, from_seed(seed), k_req)
//   with figure 0 and no eigenvalues.
// Otherwise centre by column means (float32 sums over rows in order, divided by
// (float)m), S = Cc^T Cc (sgemm, d x d, not divided by m), k = min(d, k_req,
// m - 1) components from power_iteration(S, d, k, 20, seed).
// Reads classifier.seed and embedding_dim only.
PcaResult compute_pca_flat(const DensityClassifier& classifier, const float* rows, size_t m,
                           size_t d, size_t k_req);

}  // namespace zem
