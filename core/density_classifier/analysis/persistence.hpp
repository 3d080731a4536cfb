// Bridge persistence: at every depth K = 1..num_bits (bucket ids masked to
// their low K bits) an item is a connector when its similarity to another
// coarse bucket's centroid is at least relative_threshold times the one to
// its own; the analysis counts per item at how many depths it is one, per
// depth the connectors and links, and per pair of full-resolution buckets the
// depths at which a connector joined their coarse buckets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "density_classifier/classifier.hpp"
#include "density_classifier/memory_limit.hpp"

namespace zem {

struct PersistentPair {
  uint64_t bucket_a = 0;  // bucket_a <= bucket_b (full-resolution ids)
  uint64_t bucket_b = 0;
  uint32_t persistence = 0;  // depths at which the pair was joined
  uint32_t min_depth = 0;
  uint32_t max_depth = 0;
};

// The depth masks of all pairs of full-resolution buckets (bit K-1 = joined at
// depth K). At coarse depths one connector joins every fine bucket of one
// half with every fine bucket of the other, so in practice most pairs are
// joined: the masks are kept as a dense upper triangle over the fine buckets,
// ordered by their bit-reversed ids so that every coarse bucket of every
// depth is one contiguous range (marking a coarse pair is then a rectangle of
// contiguous row segments). Mask width follows the number of depths.
struct PairMasks {
  std::vector<uint64_t> fine_ids;  // U ids, storage order
  // U * (U - 1) / 2 masks; entry of (p, q), p < q, at p * (2U - p - 1) / 2 + q - p - 1.
  std::variant<std::vector<uint16_t>, std::vector<uint32_t>, std::vector<uint64_t>> masks;
  // Depths beyond 64 partition exactly like depth 64 (the mask keeps all
  // bits); a pair joined at depth 64 is joined at these too.
  uint32_t extra_depths = 0;
  uint32_t num_depths = 0;  // min(num_bits, 64)
  size_t num_pairs = 0;                 // pairs with a non-empty mask
  std::vector<size_t> pairs_by_persistence;  // count per persistence value

  size_t num_fine() const { return fine_ids.size(); }
};

struct BridgePersistence {
  size_t n_items = 0;
  size_t num_bits = 0;
  std::vector<uint32_t> bridge_persistence;
  std::vector<uint32_t> max_bridge_depth;
  std::vector<uint32_t> min_bridge_depth;
  std::vector<float> bridge_ratio;
  std::vector<size_t> bridges_per_depth;
  std::vector<size_t> pairs_per_depth;  // links per depth
  std::vector<size_t> buckets_per_depth;
  PairMasks pairs;  // the persistent pairs
  float relative_threshold = 0.0f;
};

// Thrown when the pair masks of the fitted buckets would not fit in memory.
using PairMasksTooLarge = WorkingSetTooLarge;

// embeddings: n * dim row-major, the fitted rows in fitted order (n is 0 or
// the number of fitted items; dim == embedding_dim). Throws PairMasksTooLarge
// (a std::bad_alloc) when the pair masks cannot fit in physical memory.
BridgePersistence bridge_persistence_analysis(const DensityClassifier& classifier,
                                              const float* embeddings, size_t n, size_t dim,
                                              float relative_threshold);

// Recomputes pm.num_pairs and pm.pairs_by_persistence from the masks (every
// mask holding no bit at or above pm.num_depths).
void recount_pairs(PairMasks& pm, size_t num_bits);

// Bytes the pair masks of `num_fine` full-resolution buckets take.
size_t pair_mask_bytes(size_t num_fine, size_t num_bits);

// The first min(top_k, number of pairs) pairs by persistence, descending;
// equal persistence in storage order.
std::vector<PersistentPair> top_persistent_pairs(const BridgePersistence& result, size_t top_k);

// The figures of a persistence result's text form: items that were ever a
// connector, the largest and mean persistence over them (the counts summed in
// unsigned 32-bit, as they are stored), and the peak ratio (NaN never wins).
struct PersistenceSummary {
  size_t connectors = 0;
  uint32_t max_persistence = 0;
  float mean_persistence = 0.0f;
  float peak_ratio = 0.0f;
};
PersistenceSummary summarize_persistence(const BridgePersistence& result);

}  // namespace zem
