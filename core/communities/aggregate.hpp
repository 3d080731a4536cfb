// Aggregation of a partition into the coarser graph of its communities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "communities/graph.hpp"
#include "communities/scratch.hpp"

namespace zem {

// Labels made dense: `dense[i]` in [0, count), numbered by the first node
// of every community in node order.
struct DenseLabels {
  std::vector<uint32_t> dense;
  uint32_t count = 0;
};
DenseLabels densify(const std::vector<uint32_t>& labels);

// The graph with one super-node per community of `labels` (dense, below
// `count`): edges between two communities summed into one edge, edges inside
// a community and the loops of its members summed into its loop. A
// super-node's row lists its neighbours in the order its members (ascending)
// first meet them, so the result is fixed whatever the thread count.
// `scratch` holds accumulators for at least `count` labels.
CsrGraph aggregate(const CsrGraph& g, const std::vector<uint32_t>& labels, uint32_t count,
                   AccumulatorPool& scratch);

}  // namespace zem
