// Bridge analysis: items with a low stored centroid similarity ("bridges"),
// the other buckets whose centroids they are close to, and the resulting
// bucket-to-bucket connectivity counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "density_classifier/classifier.hpp"

namespace zem {

// The buckets one bridge connects to, as bucket indices (positions in
// BridgeAnalysis::bucket_ids). Kept as a sorted list or, when the bridge
// reaches many buckets (rows that are not unit length easily pass an absolute
// threshold for almost every bucket), as a bit set over all buckets,
// whichever is smaller.
class ConnectedSet {
 public:
  // `sorted`: ascending bucket indices, all below num_buckets.
  static ConnectedSet from_sorted(std::vector<uint32_t> sorted, size_t num_buckets);
  size_t size() const { return count_; }
  bool contains(uint32_t bucket) const;
  // f(bucket index) for every member, ascending.
  template <class F>
  void for_each(F&& f) const {
    if (bits_.empty()) {
      for (uint32_t b : list_) f(b);
      return;
    }
    for (size_t w = 0; w < bits_.size(); ++w)
      for (uint64_t word = bits_[w]; word != 0; word &= word - 1)
        f(static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(word))));
  }

 private:
  std::vector<uint32_t> list_;  // sparse form
  std::vector<uint64_t> bits_;  // dense form (non-empty when used)
  size_t count_ = 0;
};

struct BridgeConnection {
  size_t item = 0;         // item index
  uint64_t own = 0;        // the item's bucket id
  uint32_t own_index = 0;  // its bucket index
  ConnectedSet connected;  // the other buckets it connects to

  // Connected bucket ids, ascending.
  std::vector<uint64_t> connected_ids(const std::vector<uint64_t>& bucket_ids) const;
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

// The non-zero upper-triangle adjacency entries of `conns` (every own_index
// and connected index below n_buckets), ordered by (a, b).
std::vector<AdjacencyEntry> bridge_adjacency(const std::vector<BridgeConnection>& conns,
                                             size_t n_buckets);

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
