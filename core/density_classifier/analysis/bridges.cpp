#include "density_classifier/analysis/bridges.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#include "compute/pool.hpp"
#include "density_classifier/memory_limit.hpp"
#include "density_classifier/bucket_index.hpp"
#include "density_classifier/refine/voronoi_common.hpp"

namespace zem {

namespace {

// Bridges per task in the connection search: their rows form one column
// panel that every centroid row is dotted with.
constexpr size_t kBridgesPerTask = 64;

struct TargetCount {
  uint32_t target;
  uint32_t count;
};

// Non-zero upper-triangle entries (a < b) of the symmetric link counts: entry
// (a, b) = links of bridges in bucket a to bucket b plus links of bridges in b
// to a. First the directed counts per own bucket (a dense counter per bucket,
// buckets in parallel), then each a merges its outgoing counts to b > a with
// the incoming ones from every b > a. Linear in the number of links, so even
// bridges connected to nearly every bucket cost no sort of all links.
std::vector<AdjacencyEntry> upper_adjacency(const std::vector<BridgeConnection>& conns, size_t u) {
  // Bridges grouped by own bucket index (CSR).
  std::vector<uint32_t> own(conns.size());
  std::vector<size_t> offsets(u + 1, 0);
  for (size_t k = 0; k < conns.size(); ++k) {
    own[k] = conns[k].own_index;
    ++offsets[own[k] + 1];
  }
  for (size_t a = 0; a < u; ++a) offsets[a + 1] += offsets[a];
  std::vector<size_t> by_own(conns.size());
  std::vector<size_t> fill(offsets.begin(), offsets.end() - 1);
  for (size_t k = 0; k < conns.size(); ++k) by_own[fill[own[k]]++] = k;

  // Directed counts of every own bucket, ascending target.
  const std::vector<std::vector<TargetCount>> outgoing =
      compute::parallel_map<std::vector<TargetCount>>(
          u,
          [&](size_t a) {
            std::vector<TargetCount> list;
            if (offsets[a] == offsets[a + 1]) return list;
            std::vector<uint32_t> counter(u, 0);
            for (size_t p = offsets[a]; p < offsets[a + 1]; ++p)
              conns[by_own[p]].connected.for_each([&](uint32_t b) { ++counter[b]; });
            for (size_t b = 0; b < u; ++b)
              if (counter[b]) list.push_back({static_cast<uint32_t>(b), counter[b]});
            return list;
          },
          4);

  // incoming (CSR over a): (b, count of b -> a) for every b > a, ascending b.
  // A transpose of the outgoing lists: the sources are cut into fixed blocks,
  // each block counts its entries per target, prefix sums give every block
  // its write positions, and the blocks then scatter in parallel. Blocks are
  // in source order, so every target's entries stay ascending.
  // At most 64 blocks, and at most 2^24 counters in all.
  const size_t num_blocks =
      std::max<size_t>(1, std::min<size_t>({u, 64, (size_t{1} << 24) / std::max<size_t>(u, 1)}));
  const size_t per_block = (u + num_blocks - 1) / num_blocks;
  std::vector<std::vector<size_t>> block_counts(num_blocks);
  compute::parallel_for_each(
      num_blocks,
      [&](size_t blk) {
        std::vector<size_t>& cnt = block_counts[blk];
        cnt.assign(u, 0);
        for (size_t b = blk * per_block; b < std::min(u, (blk + 1) * per_block); ++b)
          for (const TargetCount& tc : outgoing[b])
            if (tc.target < b) ++cnt[tc.target];
      },
      1);
  std::vector<size_t> in_offsets(u + 1, 0);
  for (size_t a = 0; a < u; ++a) {
    size_t pos = in_offsets[a];
    for (size_t blk = 0; blk < num_blocks; ++blk) {
      const size_t c = block_counts[blk][a];
      block_counts[blk][a] = pos;  // now the block's first write position for a
      pos += c;
    }
    in_offsets[a + 1] = pos;
  }
  std::vector<TargetCount> in_entries(in_offsets[u]);
  compute::parallel_for_each(
      num_blocks,
      [&](size_t blk) {
        std::vector<size_t>& next = block_counts[blk];
        for (size_t b = blk * per_block; b < std::min(u, (blk + 1) * per_block); ++b)
          for (const TargetCount& tc : outgoing[b])
            if (tc.target < b) in_entries[next[tc.target]++] = {static_cast<uint32_t>(b), tc.count};
      },
      1);

  const std::vector<std::vector<AdjacencyEntry>> rows =
      compute::parallel_map<std::vector<AdjacencyEntry>>(
          u,
          [&](size_t a) {
            std::vector<AdjacencyEntry> row;
            const std::vector<TargetCount>& out_a = outgoing[a];
            const TargetCount* in_a = in_entries.data() + in_offsets[a];
            const size_t in_size = in_offsets[a + 1] - in_offsets[a];
            size_t i = 0, j = 0;
            while (i < out_a.size() && out_a[i].target <= a) ++i;
            const uint32_t ai = static_cast<uint32_t>(a);
            while (i < out_a.size() || j < in_size) {
              if (j == in_size || (i < out_a.size() && out_a[i].target < in_a[j].target)) {
                row.push_back({ai, out_a[i].target, out_a[i].count});
                ++i;
              } else if (i == out_a.size() || in_a[j].target < out_a[i].target) {
                row.push_back({ai, in_a[j].target, in_a[j].count});
                ++j;
              } else {
                row.push_back({ai, out_a[i].target, out_a[i].count + in_a[j].count});
                ++i;
                ++j;
              }
            }
            return row;
          },
          16);
  std::vector<size_t> row_start(u + 1, 0);
  for (size_t a = 0; a < u; ++a) row_start[a + 1] = row_start[a] + rows[a].size();
  std::vector<AdjacencyEntry> entries(row_start[u]);
  compute::parallel_for_each(
      u, [&](size_t a) { std::copy(rows[a].begin(), rows[a].end(), entries.begin() + row_start[a]); },
      16);
  return entries;
}

}  // namespace

std::vector<AdjacencyEntry> bridge_adjacency(const std::vector<BridgeConnection>& conns,
                                             size_t n_buckets) {
  return upper_adjacency(conns, n_buckets);
}

ConnectedSet ConnectedSet::from_sorted(std::vector<uint32_t> sorted, size_t num_buckets) {
  ConnectedSet set;
  set.count_ = sorted.size();
  const size_t words = (num_buckets + 63) / 64;
  if (sorted.size() * sizeof(uint32_t) > words * sizeof(uint64_t)) {
    set.bits_.assign(words, 0);
    for (uint32_t b : sorted) set.bits_[b / 64] |= uint64_t{1} << (b % 64);
  } else {
    set.list_ = std::move(sorted);
    set.list_.shrink_to_fit();
  }
  return set;
}

bool ConnectedSet::contains(uint32_t bucket) const {
  if (!bits_.empty())
    return bucket / 64 < bits_.size() && (bits_[bucket / 64] >> (bucket % 64) & 1);
  return std::binary_search(list_.begin(), list_.end(), bucket);
}

std::vector<uint64_t> BridgeConnection::connected_ids(const std::vector<uint64_t>& bucket_ids) const {
  std::vector<uint64_t> out;
  out.reserve(connected.size());
  connected.for_each([&](uint32_t b) { out.push_back(bucket_ids[b]); });
  return out;
}

uint64_t BridgeAnalysis::total_links() const {
  // Sum of the full matrix as unsigned 32-bit (wrapping), halved.
  uint32_t sum = 0;
  for (const AdjacencyEntry& e : adjacency) sum += 2 * e.count;
  return sum / 2;
}

std::vector<uint32_t> BridgeAnalysis::dense_adjacency() const {
  // n_buckets^2 counts: with many buckets more than the machine could hold,
  // refused before anything is allocated or written.
  if (n_buckets != 0 && n_buckets > physical_memory_bytes() / sizeof(uint32_t) / n_buckets) {
    throw WorkingSetTooLarge("the adjacency matrix of " + std::to_string(n_buckets) +
                             " buckets needs more than this machine's memory");
  }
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
  refine::for_each_block(num_bridges, kBridgesPerTask, [&](size_t begin, size_t count) {
    const size_t* rows = out.bridge_indices.data() + begin;
    const refine::PanelProducts dots =
        refine::panel_products(embeddings, dim, rows, count, centroids.data(), u);
    std::vector<std::vector<uint32_t>> lists(count);
    for (size_t k = 0; k < count; ++k) {
      BridgeConnection& bc = out.bridge_connections[begin + k];
      bc.item = rows[k];
      bc.own = ids[rows[k]];
      bc.own_index = buckets.index.find(bc.own)->second;
    }
    // Bucket by bucket, so each step reads one contiguous panel row; the
    // lists still grow in ascending bucket order.
    for (size_t v = 0; v < u; ++v) {
      const float* d = dots.values.data() + v * dots.stride;
      for (size_t k = 0; k < count; ++k)
        if (d[k] >= connection_threshold && out.bridge_connections[begin + k].own_index != v)
          lists[k].push_back(static_cast<uint32_t>(v));
    }
    for (size_t k = 0; k < count; ++k)
      out.bridge_connections[begin + k].connected = ConnectedSet::from_sorted(std::move(lists[k]), u);
  });

  out.adjacency = upper_adjacency(out.bridge_connections, u);
  return out;
}

std::vector<size_t> bridges_between(const BridgeAnalysis& analysis, uint64_t bucket_a,
                                    uint64_t bucket_b) {
  std::vector<size_t> out;
  const std::vector<uint64_t>& ids = analysis.bucket_ids;
  const auto ia = std::lower_bound(ids.begin(), ids.end(), bucket_a);
  const auto ib = std::lower_bound(ids.begin(), ids.end(), bucket_b);
  // An unknown id is nobody's own bucket and nobody's connection.
  if (ia == ids.end() || *ia != bucket_a || ib == ids.end() || *ib != bucket_b) return out;
  const uint32_t a = static_cast<uint32_t>(ia - ids.begin());
  const uint32_t b = static_cast<uint32_t>(ib - ids.begin());
  for (const BridgeConnection& bc : analysis.bridge_connections)
    if ((bc.own_index == a && bc.connected.contains(b)) ||
        (bc.own_index == b && bc.connected.contains(a)))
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
