// louvain_communities: the local-moving phase of Louvain modularity
// optimisation, sequential by nature (every move changes the gains of the
// nodes visited after it), in double precision with fixed groupings.
#include <algorithm>
#include <cassert>
#include <limits>

#include "communities/louvain.hpp"

namespace zem {
namespace {

constexpr int kMaxPasses = 20;
constexpr double kMinTotalWeight = 1e-12;
constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

// The graph in compressed rows with weights already widened to double.
struct Csr {
  std::vector<size_t> offsets;  // n + 1
  std::vector<uint32_t> neighbor;
  std::vector<double> weight;
};

Csr to_csr(size_t n, const AdjacencyList& adjacency) {
  Csr g;
  g.offsets.resize(n + 1, 0);
  for (size_t i = 0; i < n; ++i) g.offsets[i + 1] = g.offsets[i] + adjacency[i].size();
  g.neighbor.resize(g.offsets[n]);
  g.weight.resize(g.offsets[n]);
  for (size_t i = 0; i < n; ++i) {
    size_t pos = g.offsets[i];
    for (const Neighbor& e : adjacency[i]) {
      g.neighbor[pos] = e.index;
      g.weight[pos] = static_cast<double>(e.weight);
      ++pos;
    }
  }
  return g;
}

// Community ids by size: largest first, equal sizes by ascending label.
uint32_t renumber_by_size(std::vector<uint32_t>& labels) {
  const size_t n = labels.size();
  std::vector<size_t> count(n, 0);
  for (uint32_t label : labels) ++count[label];
  std::vector<uint32_t> order;
  for (size_t c = 0; c < n; ++c)
    if (count[c] > 0) order.push_back(static_cast<uint32_t>(c));
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return count[a] != count[b] ? count[a] > count[b] : a < b;
  });
  std::vector<uint32_t> id(n, 0);
  for (size_t pos = 0; pos < order.size(); ++pos) id[order[pos]] = static_cast<uint32_t>(pos);
  for (uint32_t& label : labels) label = id[label];
  return static_cast<uint32_t>(order.size());
}

}  // namespace

CommunityResult louvain_communities(size_t n, const AdjacencyList& adjacency, float resolution) {
  CommunityResult result;
  if (n == 0) return result;
  const Csr g = to_csr(n, adjacency);

  std::vector<uint32_t> labels(n);
  std::vector<double> degree(n);
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    labels[i] = static_cast<uint32_t>(i);
    double k_i = 0.0;
    for (size_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) k_i += g.weight[e];
    degree[i] = k_i;
    total += k_i;
  }
  const double m = total / 2.0;
  // Also taken by a negative total; a NaN total goes on (no gain is then
  // ever positive, so nothing moves).
  if (m < kMinTotalWeight) {
    result.labels.assign(n, 0);
    result.num_communities = 1;
    return result;
  }

  std::vector<double> sigma(degree);  // total degree per label
  const double a = 1.0 / m;
  const double b = 1.0 / (m * (m + m));
  const double gamma = static_cast<double>(resolution);

  // Neighbouring communities of the visited node: weight sums per label in
  // first-met order, found through a dense label -> slot index (reset after
  // each node) instead of a scan, so high-degree nodes stay linear.
  std::vector<uint32_t> slot_of(n, kNoSlot);
  std::vector<uint32_t> acc_label;
  std::vector<double> acc_weight;
  acc_label.reserve(16);
  acc_weight.reserve(16);

  for (int pass = 0; pass < kMaxPasses; ++pass) {
    size_t moved = 0;
    for (size_t i = 0; i < n; ++i) {
      const double k_i = degree[i];
      if (k_i == 0.0) continue;
      const uint32_t cur = labels[i];
      double w_in = 0.0;
      acc_label.clear();
      acc_weight.clear();
      for (size_t e = g.offsets[i]; e < g.offsets[i + 1]; ++e) {
        const uint32_t c = labels[g.neighbor[e]];
        const double w = g.weight[e];
        if (c == cur) {
          w_in += w;
        } else if (slot_of[c] == kNoSlot) {
          slot_of[c] = static_cast<uint32_t>(acc_label.size());
          acc_label.push_back(c);
          acc_weight.push_back(w);
        } else {
          acc_weight[slot_of[c]] += w;
        }
      }
      const double k_gamma = k_i * gamma;
      const double base = a * w_in - b * (k_gamma * (sigma[cur] - k_i));
      // The strictly best gain, ties to the smallest label: the same choice
      // as scanning the candidates in ascending label order and taking only
      // strict improvements, without sorting them.
      uint32_t best = cur;
      double best_gain = 0.0;
      for (size_t s = 0; s < acc_label.size(); ++s) {
        const uint32_t c = acc_label[s];
        slot_of[c] = kNoSlot;
        const double gain = a * acc_weight[s] - b * (k_gamma * sigma[c]) - base;
        if (gain > best_gain || (gain == best_gain && best != cur && c < best)) {
          best = c;
          best_gain = gain;
        }
      }
      if (best != cur) {
        sigma[cur] -= k_i;
        sigma[best] += k_i;
        labels[i] = best;
        ++moved;
      }
    }
    if (moved == 0) break;
  }

  result.num_communities = renumber_by_size(labels);
  result.labels = std::move(labels);
  return result;
}

AdjacencyList adjacency_from_edges(size_t n, const std::vector<Edge>& edges) {
  std::vector<size_t> degree(n, 0);
  for (const Edge& e : edges) {
    assert(e.src < n && e.dst < n);
    ++degree[e.src];
    ++degree[e.dst];
  }
  AdjacencyList adjacency(n);
  for (size_t i = 0; i < n; ++i) adjacency[i].reserve(degree[i]);
  for (const Edge& e : edges) {
    adjacency[e.src].push_back(Neighbor{e.dst, e.weight});
    adjacency[e.dst].push_back(Neighbor{e.src, e.weight});
  }
  return adjacency;
}

}  // namespace zem
