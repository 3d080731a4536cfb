// Bridge analysis: items with a low stored centroid similarity ("bridges"),
// the other buckets whose centroids they are close to, and the resulting
// bucket-to-bucket connectivity counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "density_classifier/classifier.hpp"

namespace zem {

struct BridgeConnection {
  size_t item = 0;                  // item index
  uint64_t own = 0;                 // the item's bucket id
  std::vector<uint64_t> connected;  // other bucket ids it connects to, ascending
};

// One adjacency entry: bucket indices a < b joined by `count` bridges. The
// matrix is symmetric with a zero diagonal, so only the upper triangle's
// non-zero entries are stored (a dense n_buckets^2 table would be mostly
// zeros and can run to gigabytes).
struct AdjacencyEntry {
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t count = 0;
};

struct BridgeAnalysis {
  std::vector<size_t> bridge_indices;   // ascending
  std::vector<uint64_t> bucket_ids;     // distinct bucket ids, ascending (bucket index = position)
  std::vector<AdjacencyEntry> adjacency;  // upper triangle, ordered by (a, b)
  size_t n_buckets = 0;
  float bridge_threshold = 0.0f;
  std::vector<BridgeConnection> bridge_connections;  // one per bridge, in bridge order

  // links: number of (bridge, connected bucket) links, that is half the sum of
  // the full matrix; pairs: unordered bucket pairs with at least one bridge.
  uint64_t total_links() const;
  size_t connected_pairs() const { return adjacency.size(); }
  // The full row-major n_buckets x n_buckets matrix (count at a*n + b and b*n + a).
  std::vector<uint32_t> dense_adjacency() const;
};

// embeddings: n * dim row-major, the fitted rows in fitted order (n is 0 or the
// number of fitted items; dim == embedding_dim). Bridges are the items whose
// stored centroid similarity is strictly below bridge_threshold; a bridge
// connects to every other bucket whose centroid (of the rows as given) has an
// ordered float32 dot product >= connection_threshold with its row.
BridgeAnalysis analyze_bridges_flat(const DensityClassifier& classifier, const float* embeddings,
                                    size_t n, size_t dim, float bridge_threshold,
                                    float connection_threshold);

// Item indices of the bridges of one bucket connected to the other, in bridge order.
std::vector<size_t> bridges_between(const BridgeAnalysis& analysis, uint64_t bucket_a,
                                    uint64_t bucket_b);

struct ConnectedPair {
  uint64_t bucket_a = 0;  // the smaller id
  uint64_t bucket_b = 0;
  uint32_t count = 0;
};
// The top_k bucket pairs by bridge count, descending; equal counts in
// ascending bucket order.
std::vector<ConnectedPair> top_connected_pairs(const BridgeAnalysis& analysis, size_t top_k);

}  // namespace zem
