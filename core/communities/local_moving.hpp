// The two node-moving phases of the multilevel methods, parallel on the
// pool yet fixed whatever the thread count.
//
// Nodes are visited in a given order, cut into batches whose size depends
// only on the list of nodes to visit (never on the thread count). Within a
// batch every node's best move is decided in parallel against the state at
// the start of the batch (a pure function of that state); the moves are then applied one by one in batch order, each
// re-checked against the community totals as they stand by then, and a move
// whose inputs were changed by an earlier move of the same batch (its target
// lost a member, or its own community gained one) is deferred to the next
// pass. Lists with little work use batches of one node: the plain
// sequential method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "communities/graph.hpp"
#include "communities/scratch.hpp"

namespace zem {

// Modularity gain terms of one level: moving node v (degree k) from its
// community to community c changes modularity by
//   a * (w_vc - w_v,own) - b * gamma * k * (tot_c - (tot_own - k)),
// a = 1/m, b = 1/(2 m^2), m = half the total degree.
struct GainTerms {
  double a = 0.0;
  double b = 0.0;
  double gamma = 1.0;
  double total = 0.0;  // 2m
};
GainTerms gain_terms(double total_degree, double gamma);

// Local moving: starting from `labels` (below g.n; `tot` the summed degree
// per label), moves single nodes to the neighbouring community of largest
// strictly positive gain (ties: smallest label) until a pass moves nothing,
// gains less than `tolerance` in modularity, or the pass limit is reached.
// After the first pass only nodes with a neighbour that moved (or whose move
// was deferred) are visited again (vertex pruning). Returns the number of
// moves.
size_t move_nodes(const CsrGraph& g, const std::vector<double>& degree, const GainTerms& t,
                  const std::vector<uint32_t>& order, std::vector<uint32_t>& labels,
                  std::vector<double>& tot, double tolerance, int max_passes,
                  AccumulatorPool& scratch);

// Leiden refinement of the partition `labels` (totals `tot`): starting from
// singletons, a node that is still alone and well connected to its community
// S joins the refined community of largest strictly positive gain among
// those inside S that are well connected to S and that it has an edge to.
// Only singletons move and a community is joined only through an edge to a
// current member, so every refined community is connected. Returns the
// refined labels (below g.n).
std::vector<uint32_t> refine_partition(const CsrGraph& g, const std::vector<double>& degree,
                                       const GainTerms& t, const std::vector<uint32_t>& order,
                                       const std::vector<uint32_t>& labels,
                                       const std::vector<double>& tot, AccumulatorPool& scratch);

}  // namespace zem
