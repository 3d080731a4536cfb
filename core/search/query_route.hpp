// The best-first descent of one query through a searcher's tree: the part of
// a search that both scoring strategies (per query, or grouped by leaf) share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/frontier.hpp"
#include "search/searcher.hpp"
#include "status.hpp"

namespace zem::search {

// Per-worker state of the descent, reused across queries.
struct RouteScratch {
  RouteScratch(size_t n_nodes, size_t dim) : expanded(n_nodes), qn(dim) {}
  ExpandedSet expanded;
  std::vector<float> qn;
  std::vector<float> proj;  // |projection| on each hyperplane of the node expanded
  Frontier frontier;
  std::vector<size_t> probes;  // probed leaves (node indices), in order
};

struct QueryStats {
  uint32_t leaves_probed = 0;
  uint32_t candidates_scored = 0;
  float min_margin = 0.0f;
  uint32_t effective_nprobe = 0;
};

// Normalises `query` (s.dim floats) into r.qn, then descends best-first and
// fills r.probes and every statistic but candidates_scored. Errors: the
// malformed-tree messages of the node being expanded.
Status route_query(const Searcher& s, const float* query, const SearchParams& p,
                   RouteScratch& r, QueryStats& stats);

// The base batch leaf v is scored from, or false when it adds nothing
// (no batch_index, or one beyond the base batches).
bool leaf_batch(const Searcher& s, size_t v, uint32_t& batch);

}  // namespace zem::search
