// ComputeBackend: the CPU back end of the two heavy classifier kernels.
// It carries no data; "auto" and "cpu" both select it and give identical
// results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zem {

// Output of ComputeBackend::power_iteration.
struct PowerIterationResult {
  std::vector<float> components;   // k * d, row-major, row j = component j (unit length)
  std::vector<float> eigenvalues;  // k, eigenvalue j = v_j . (S v_j)
};

struct ComputeBackend {
  // Bucket ids by the signs of projections.
  //   data            n * dim, row-major (the fits pass unit-length rows)
  //   hyperplane_rows b * dim, row-major, row j = hyperplane j
  // P = data * hyperplane_rows^T, each P[i][j] summed in float32 in column
  // order (compute/kernels.hpp, no FMA), so ids depend neither on the thread
  // count nor on the CPU; bit (j mod 64) of id i is set exactly when
  // P[i][j] > 0 (0 and NaN give 0). With b = 0 every id is 0. Returns n ids
  // in item order. Never fails.
  std::vector<uint64_t> hash_embeddings(const float* data, size_t n, size_t dim,
                                        const float* hyperplane_rows, size_t b) const;

  // The k leading eigenvectors of the symmetric d * d row-major matrix `s`,
  // found one after another: start vector j is d uniform_unit draws of
  // RandomSource::from_seed(seed + 999) (draws j*d ... j*d + d - 1),
  // normalised; then `iterations` times w = S v, modified Gram-Schmidt
  // against the earlier components in order, v = w / |w| when |w| > 1e-10f
  // (else v stays). No convergence test, no sign normalisation. All float32.
  // Requires k <= d. Never fails.
  PowerIterationResult power_iteration(const float* s, size_t d, size_t k, size_t iterations,
                                       uint64_t seed) const;
};

}  // namespace zem
