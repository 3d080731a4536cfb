// The weighted undirected graph the multilevel community methods work on, in
// compressed rows, and the graph-level quantities they share (degrees,
// modularity, connected parts of communities).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "communities/louvain.hpp"
#include "status.hpp"

namespace zem {

// Allocator whose resize() leaves new elements uninitialised: the large
// edge arrays are written in full by parallel tasks right after they are
// sized, so their fresh pages are first touched by those tasks instead of
// being zeroed on one thread.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using EdgeArray = std::vector<T, NoInitAllocator<T>>;

// Every undirected edge {u, v} appears once in row u and once in row v with
// the same weight; rows hold no self-loops. `loop[i]` is weight that stays
// inside node i whatever community it is in (the internal weight of a
// super-node after aggregation, both directions counted); it is part of the
// node's degree but never a reason to move.
struct CsrGraph {
  size_t n = 0;
  std::vector<size_t> offsets;     // n + 1
  EdgeArray<uint32_t> neighbor;    // offsets[n]
  EdgeArray<double> weight;        // offsets[n]
  std::vector<double> loop;        // n

  size_t begin(size_t i) const { return offsets[i]; }
  size_t end(size_t i) const { return offsets[i + 1]; }
};

// How an edge list is read.
enum class EdgeReading {
  kUndirected,  // each entry is one undirected edge {src, dst} of its weight
  kMatrix,      // entries of a weight matrix A; the graph is (A + A^T) / 2
};

// Graph over n nodes from `count` entries (src[e], dst[e], weight[e]);
// `weight` may be null (every weight 1). Repeated pairs are summed (in entry
// order). Rows come out sorted by neighbour. The first bad entry in entry
// order is reported: a node outside [0, n), a self-loop, or a weight that is
// negative, NaN or infinite.
Result<CsrGraph> graph_from_edges(size_t n, const int64_t* src, const int64_t* dst,
                                  const double* weight, size_t count, EdgeReading reading);

// Graph of an adjacency list whose node lists are already symmetric and free
// of repeats and self-loops (the kNN graph builder's output); rows sorted by
// neighbour.
CsrGraph graph_from_adjacency(const AdjacencyList& adjacency);

// The graph whose row i is the kept[i] entries of neighbor/weight starting at
// start[i] (n = kept.size()), copied into compact rows; loops 0.
CsrGraph compact_rows(const std::vector<size_t>& start, const std::vector<size_t>& kept,
                      const EdgeArray<uint32_t>& neighbor, const EdgeArray<double>& weight);

// Degree of every node: its row weights summed in row order, plus its loop.
std::vector<double> node_degrees(const CsrGraph& g);

// Newman modularity with resolution gamma of `labels` (n values below n):
// sum over communities of in_c / 2m - gamma * (tot_c / 2m)^2, where in_c
// counts both directions of every internal edge and the loops. 0 when the
// graph has no weight. Summed in fixed node chunks, so the value does not
// depend on the thread count.
double modularity(const CsrGraph& g, const std::vector<uint32_t>& labels, double gamma);

// Relabels every node by the connected part of its community (labels below
// n) it lies in
// (zero-weight edges do not connect), numbered by size: largest first, ties
// by smallest member node. Returns the number of parts.
uint32_t split_and_renumber(const CsrGraph& g, std::vector<uint32_t>& labels);

}  // namespace zem
