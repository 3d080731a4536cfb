// Community detection over centroid rows: an exact k-nearest-neighbour graph
// under dot-product similarity (knn_graph.cpp) and the local-moving phase of
// Louvain modularity optimisation (communities.cpp).
//
// Both operations are deterministic bit for bit: the kNN weights follow a
// fixed single-precision accumulation order and the Louvain gains a fixed
// double-precision grouping, so results never depend on the thread count or
// on the CPU's vector width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zem {

// One adjacency entry: the other node and the similarity of the two.
struct Neighbor {
  uint32_t index = 0;
  float weight = 0.0f;
};

// Entries of one node, in the order the graph builder (or the caller) put them.
using NodeList = std::vector<Neighbor>;

// One node list per node, in node order.
using AdjacencyList = std::vector<NodeList>;

// Exact symmetric kNN graph of the rows of `data` (n x dim, row-major,
// n * dim floats; the caller guarantees the length).
//
// Weight of a pair: the dot product of the two rows summed over d = 0..dim-1
// in that order in single precision, then max(s, 0) with NaN mapped to 0.
// Node list i starts with i's own k_eff = min(k, n - 1) best candidates
// (largest weight first, ties by ascending index); then, for every node i in
// ascending order and every j that i chose, (i, w) is appended to j's list
// unless j chose i as well. Lists hold no self-loops and no duplicates.
//
// The n * (n - 1) scores are computed in parallel on the worker pool; the
// result is independent of the number of workers.
AdjacencyList build_knn_graph(const float* data, size_t n, size_t dim, size_t k);

// Labels of the local-moving phase and the number of communities.
struct CommunityResult {
  std::vector<uint32_t> labels;  // n community ids in [0, num_communities)
  uint32_t num_communities = 0;
};

// Local-moving Louvain over `adjacency` (exactly n node lists, every
// neighbour index below n; each entry counts once towards its node's degree,
// so an undirected edge must appear in both lists). Runs at most 20 passes of
// single-node moves with strictly positive modularity gain (ties: smallest
// label), then renumbers the communities by size (largest first, ties by
// label). Graphs whose total weight m is below 1e-12 form one community.
CommunityResult louvain_communities(size_t n, const AdjacencyList& adjacency, float resolution);

// An undirected weighted edge as the Python edge-list API takes it.
struct Edge {
  uint32_t src = 0;
  uint32_t dst = 0;
  float weight = 0.0f;
};

// Adjacency of an edge list over n nodes: for every edge in order, (dst, w)
// is appended to src's list and then (src, w) to dst's list, so a self-loop
// enters its node's list twice. Every src and dst must be below n.
AdjacencyList adjacency_from_edges(size_t n, const std::vector<Edge>& edges);

}  // namespace zem
