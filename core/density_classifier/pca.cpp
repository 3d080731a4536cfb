#include "density_classifier/pca.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "compute/blas.hpp"
#include "compute/pool.hpp"
#include "density_classifier/fit.hpp"
#include "compute/random.hpp"

namespace zem {

namespace {

constexpr size_t kPowerIterations = 20;
constexpr float kVarianceRegulariser = 0.001f;

// Short vectors are summed directly; long ones go to BLAS.
float dot(const float* x, const float* y, size_t n) {
  if (n >= 32) return compute::sdot(x, y, n);
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}

}  // namespace

PowerIterationResult power_iteration(const float* s, size_t d, size_t k, size_t iterations,
                                     uint64_t seed) {
  assert(k <= d && "power_iteration requires k <= d");
  PowerIterationResult out;
  out.components.reserve(k * d);
  out.eigenvalues.reserve(k);
  RandomSource source = RandomSource::from_seed(seed + 999);
  std::vector<float> v(d), w(d);
  for (size_t j = 0; j < k; ++j) {
    for (size_t c = 0; c < d; ++c) v[c] = source.uniform_unit();
    const float norm0 = std::sqrt(dot(v.data(), v.data(), d));
    for (size_t c = 0; c < d; ++c) v[c] /= norm0;
    for (size_t it = 0; it < iterations; ++it) {
      compute::gemv(s, d, d, v.data(), w.data());
      for (size_t q = 0; q < j; ++q) {
        const float* u = out.components.data() + q * d;
        const float proj = dot(w.data(), u, d);
        for (size_t c = 0; c < d; ++c) w[c] -= proj * u[c];
      }
      const float r = std::sqrt(dot(w.data(), w.data(), d));
      if (r > 1e-10f) {
        for (size_t c = 0; c < d; ++c) v[c] = w[c] / r;
      }
    }
    out.components.insert(out.components.end(), v.begin(), v.end());
    compute::gemv(s, d, d, v.data(), w.data());
    out.eigenvalues.push_back(dot(v.data(), w.data(), d));
  }
  return out;
}

PcaResult compute_pca_flat(const DensityClassifier& classifier, const float* rows, size_t m,
                           size_t d, size_t k_req) {
  PcaResult out;
  if (m <= 1 || d == 0) {
    // Too few rows to have a spread: the first-stage random hyperplanes.
    require_hyperplane_storage(static_cast<size_t>(classifier.embedding_dim), k_req);
    RandomSource source = RandomSource::from_seed(classifier.seed);
    out.hyperplanes =
        generate_random_hyperplanes(static_cast<size_t>(classifier.embedding_dim), source, k_req);
    return out;
  }

  // Column means: float32 sums over the rows in order.
  std::vector<float> mean(d, 0.0f);
  for (size_t i = 0; i < m; ++i) {
    const float* row = rows + i * d;
    for (size_t c = 0; c < d; ++c) mean[c] += row[c];
  }
  const float fm = static_cast<float>(m);
  for (size_t c = 0; c < d; ++c) mean[c] /= fm;

  std::vector<float> centred(m * d);
  compute::parallel_for(m, 1024, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      for (size_t c = 0; c < d; ++c) centred[i * d + c] = rows[i * d + c] - mean[c];
  });

  // The scatter product dominates a PCA over many rows: fixed column blocks
  // on the pool.
  std::vector<float> scatter(d * d);
  compute::gram_ata(centred.data(), m, d, scatter.data());
  centred = {};

  const size_t k = std::min({d, k_req, m - 1});
  PowerIterationResult pi =
      power_iteration(scatter.data(), d, k, kPowerIterations, classifier.seed);

  out.hyperplanes.rows = k;
  out.hyperplanes.cols = d;
  out.hyperplanes.data = std::move(pi.components);
  out.eigenvalues = std::move(pi.eigenvalues);

  float total = 0.0f;
  for (float e : out.eigenvalues) total += e;
  if (total > 0.0f) out.variance_explained = std::min(total / (total + kVarianceRegulariser), 1.0f);
  return out;
}

}  // namespace zem
