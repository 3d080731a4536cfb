// Multi-resolution analysis: for every item, the smallest depth K (bucket ids
// masked to their low K bits) at which its coarse bucket holds at least
// dense_threshold items, and that bucket's size relative to the size expected
// at that depth. Reads only ids and stored sizes; no embeddings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "density_classifier/classifier.hpp"

namespace zem {

struct MultiResolutionAnalysis {
  std::vector<uint32_t> recovery_depth;  // 0 = already dense, num_bits + 1 = never
  std::vector<float> recovery_ratio;
  std::vector<size_t> buckets_per_depth;   // entry K-1: distinct coarse ids at depth K
  std::vector<float> mean_size_per_depth;  // entry K-1: mean coarse size at depth K
  size_t n_items = 0;
  size_t num_bits = 0;
  uint32_t dense_threshold = 0;
};

MultiResolutionAnalysis multi_resolution_analysis(const DensityClassifier& classifier,
                                                  uint32_t dense_threshold);

// Every id masked to its low k bits, in order (1 <= k <= 64 keeps k bits;
// larger k keeps all of them).
std::vector<uint64_t> ids_at_depth(const std::vector<uint64_t>& bucket_ids, size_t k);

}  // namespace zem
