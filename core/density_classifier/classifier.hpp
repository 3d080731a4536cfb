// DensityClassifier: configuration plus the fitted state every fit replaces
// and every analysis reads. A plain record; behaviour lives in free functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "compute/matrix.hpp"

namespace zem {

// The compute back end. It carries no data: the CPU is the only one, and
// "auto" and "cpu" both select it with identical results. Its two kernels
// are free functions (hash_embeddings in hashing.hpp, power_iteration in
// pca.hpp).
struct ComputeBackend {};

struct DensityClassifier {
  // Configuration.
  uint64_t embedding_dim = 0;
  uint64_t num_bits = 14;  // overwritten by fits that use another bit count
  uint64_t seed = 31;
  uint64_t num_stability_seeds = 0;
  bool skip_isolation = false;
  ComputeBackend backend{};

  // Fitted state.
  std::optional<Matrix> hyperplanes;  // num_bits x embedding_dim
  std::vector<float> eigenvalues;
  float stage1_variance_explained = 0.0f;
  std::vector<uint64_t> bucket_ids;
  std::vector<uint32_t> bucket_sizes;
  uint64_t num_buckets = 0;
  std::vector<float> centroid_similarities;
  std::vector<float> isolation_scores;
  std::vector<float> stability_scores;
  bool fitted = false;
};

// A new unfitted classifier with the given configuration.
inline DensityClassifier make_classifier(uint64_t embedding_dim, uint64_t num_bits, uint64_t seed,
                                         uint64_t num_stability_seeds, bool skip_isolation) {
  DensityClassifier c;
  c.embedding_dim = embedding_dim;
  c.num_bits = num_bits;
  c.seed = seed;
  c.num_stability_seeds = num_stability_seeds;
  c.skip_isolation = skip_isolation;
  return c;
}

}  // namespace zem
