// The CPU back end: projections by blocked sgemm, power iteration on the
// scatter matrix.
#include "compute/backend.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "compute/blas.hpp"
#include "compute/kernels.hpp"
#include "compute/pool.hpp"
#include "compute/random.hpp"

namespace zem {

std::vector<uint64_t> ComputeBackend::hash_embeddings(const float* data, size_t n, size_t dim,
                                                      const float* hyperplane_rows,
                                                      size_t b) const {
  std::vector<uint64_t> ids(n, 0);
  if (n == 0 || b == 0 || dim == 0) return ids;
  // Projections by the exact-order panel kernel rather than BLAS: each
  // P[i][j] is summed in column order, so ids depend neither on the thread
  // count nor on the SIMD target nor on the BLAS build.
  const size_t stride = compute::panel_stride(b);
  std::vector<size_t> rows(b);
  for (size_t j = 0; j < b; ++j) rows[j] = j;
  std::vector<float> panel(dim * stride);
  compute::pack_panel(hyperplane_rows, dim, rows.data(), b, panel.data());
  // Rows per task: 256, fewer when there are very many hyperplanes, so each
  // task's projection scratch stays near 4 MiB.
  const size_t block = std::max<size_t>(1, std::min<size_t>(256, (size_t{1} << 20) / stride));
  compute::parallel_for(n, block, [&](size_t begin, size_t end) {
    std::vector<float> proj((end - begin) * stride);
    compute::dots_panel(data + begin * dim, end - begin, dim, panel.data(), stride, proj.data());
    for (size_t r = begin; r < end; ++r) {
      const float* p = proj.data() + (r - begin) * stride;
      uint64_t id = 0;
      for (size_t j = 0; j < b; ++j) {
        if (p[j] > 0.0f) id |= uint64_t{1} << (j % 64);
      }
      ids[r] = id;
    }
  });
  return ids;
}

namespace {

// Short vectors are summed directly; long ones go to BLAS.
float dot(const float* x, const float* y, size_t n) {
  if (n >= 32) return compute::sdot(x, y, n);
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}

}  // namespace

PowerIterationResult ComputeBackend::power_iteration(const float* s, size_t d, size_t k,
                                                     size_t iterations, uint64_t seed) const {
  assert(k <= d);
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

}  // namespace zem
