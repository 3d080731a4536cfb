// Multilevel modularity optimisation: Leiden (local moving, refinement,
// aggregation of the refined communities) or Louvain (local moving,
// aggregation of the communities), repeated level after level until a level
// aggregates nothing, and then over again from the partition found while
// that improves modularity (by more than 1 % per run, at most 16 runs; a
// run whose first level moves no node ends it). Refinement merges nodes
// greedily (largest gain), not by random draws.
//
// Deterministic for a given graph, resolution and seed, and independent of
// the number of threads (see local_moving.hpp for how the parallel phases
// keep a fixed result). Every returned community is connected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "communities/graph.hpp"

namespace zem {

enum class MultilevelMethod { kLeiden, kLouvain };

struct MultilevelOptions {
  double resolution = 1.0;  // gamma >= 0
  MultilevelMethod method = MultilevelMethod::kLeiden;
  uint64_t seed = 0;        // order in which each level visits its nodes
};

struct MultilevelResult {
  std::vector<uint32_t> labels;  // n ids in [0, num_communities), by size
  uint32_t num_communities = 0;
  double modularity = 0.0;       // of `labels` on the input graph, at `resolution`
  uint32_t iterations = 0;       // runs of the whole multilevel method
};

// A graph without weight (no edges, or only zero weights) gives every node
// its own community and modularity 0.
MultilevelResult multilevel_communities(const CsrGraph& g, const MultilevelOptions& options);

}  // namespace zem
