#include "density_classifier/analysis/bridges.hpp"

#include <algorithm>

#include "compute/kernels.hpp"
#include "compute/pool.hpp"
#include "density_classifier/refine/bucket_index.hpp"

namespace zem {

namespace {

// Bridges per task in the connection search: their rows form one column
// panel that every centroid row is dotted with.
constexpr size_t kBridgesPerTask = 32;

}  // namespace

uint64_t BridgeAnalysis::total_links() const {
  // Sum of the full matrix as unsigned 32-bit (wrapping), halved.
  uint32_t sum = 0;
  for (const AdjacencyEntry& e : adjacency) sum += 2 * e.count;
  return sum / 2;
}

std::vector<uint32_t> BridgeAnalysis::dense_adjacency() const {
  std::vector<uint32_t> m(n_buckets * n_buckets, 0);
  for (const AdjacencyEntry& e : adjacency) {
    m[static_cast<size_t>(e.a) * n_buckets + e.b] = e.count;
    m[static_cast<size_t>(e.b) * n_buckets + e.a] = e.count;
  }
  return m;
}

BridgeAnalysis analyze_bridges_flat(const DensityClassifier& classifier, const float* embeddings,
                                    size_t n, size_t dim, float bridge_threshold,
                                    float connection_threshold) {
  BridgeAnalysis out;
  out.bridge_threshold = bridge_threshold;
  if (n == 0 || !classifier.fitted) return out;
  const std::vector<uint64_t>& ids = classifier.bucket_ids;
  const size_t fitted_n = std::min(n, ids.size());
  const refine::SortedBuckets buckets = refine::sort_buckets(ids.data(), fitted_n);
  const size_t u = buckets.size();
  out.bucket_ids = buckets.ids;
  out.n_buckets = u;
  const std::vector<float> centroids = refine::bucket_centroids(buckets, embeddings, dim);

  const std::vector<float>& sims = classifier.centroid_similarities;
  for (size_t i = 0; i < std::min(fitted_n, sims.size()); ++i)
    if (sims[i] < bridge_threshold) out.bridge_indices.push_back(i);

  const size_t num_bridges = out.bridge_indices.size();
  out.bridge_connections.resize(num_bridges);
  const size_t tasks = (num_bridges + kBridgesPerTask - 1) / kBridgesPerTask;
  compute::parallel_for_each(
      tasks,
      [&](size_t t) {
        const size_t begin = t * kBridgesPerTask;
        const size_t count = std::min(num_bridges, begin + kBridgesPerTask) - begin;
        const size_t* rows = out.bridge_indices.data() + begin;
        const size_t stride = compute::panel_stride(count);
        std::vector<float> panel(dim * stride);
        compute::pack_panel(embeddings, dim, rows, count, panel.data());
        std::vector<float> dots(u * stride);
        compute::dots_panel(centroids.data(), u, dim, panel.data(), stride, dots.data());
        for (size_t k = 0; k < count; ++k) {
          BridgeConnection& bc = out.bridge_connections[begin + k];
          bc.item = rows[k];
          bc.own = ids[rows[k]];
          for (size_t v = 0; v < u; ++v)
            if (buckets.ids[v] != bc.own && dots[v * stride + k] >= connection_threshold)
              bc.connected.push_back(buckets.ids[v]);
        }
      },
      1);

  // Upper-triangle counts: every link (bridge, connected bucket) adds one.
  std::vector<uint64_t> keys;
  for (const BridgeConnection& bc : out.bridge_connections) {
    const uint64_t a = buckets.index.find(bc.own)->second;
    for (uint64_t c : bc.connected) {
      const uint64_t b = buckets.index.find(c)->second;
      keys.push_back(a < b ? (a << 32) | b : (b << 32) | a);
    }
  }
  std::sort(keys.begin(), keys.end());
  for (size_t s = 0; s < keys.size();) {
    size_t e = s;
    while (e < keys.size() && keys[e] == keys[s]) ++e;
    out.adjacency.push_back({static_cast<uint32_t>(keys[s] >> 32),
                             static_cast<uint32_t>(keys[s] & 0xffffffffu),
                             static_cast<uint32_t>(e - s)});
    s = e;
  }
  return out;
}

std::vector<size_t> bridges_between(const BridgeAnalysis& analysis, uint64_t bucket_a,
                                    uint64_t bucket_b) {
  std::vector<size_t> out;
  auto has = [](const std::vector<uint64_t>& v, uint64_t id) {
    return std::binary_search(v.begin(), v.end(), id);
  };
  for (const BridgeConnection& bc : analysis.bridge_connections)
    if ((bc.own == bucket_a && has(bc.connected, bucket_b)) ||
        (bc.own == bucket_b && has(bc.connected, bucket_a)))
      out.push_back(bc.item);
  return out;
}

std::vector<ConnectedPair> top_connected_pairs(const BridgeAnalysis& analysis, size_t top_k) {
  std::vector<ConnectedPair> pairs;
  pairs.reserve(analysis.adjacency.size());
  for (const AdjacencyEntry& e : analysis.adjacency)  // already in (i, j) order
    pairs.push_back({analysis.bucket_ids[e.a], analysis.bucket_ids[e.b], e.count});
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const ConnectedPair& x, const ConnectedPair& y) { return x.count > y.count; });
  if (pairs.size() > top_k) pairs.resize(top_k);
  return pairs;
}

}  // namespace zem
