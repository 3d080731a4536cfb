// Batch search scored leaf by leaf: every query is routed first, then each
// probed leaf is scored against the group of queries that probe it as one
// blocked product, so a leaf is read from memory once per group instead of
// once per query. Each query's candidates keep the per-query order (its probe
// list in order, each leaf's rows in order) and every score is the same dot
// product, so the results are bit-identical to scoring query by query.
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/query_route.hpp"
#include "search/searcher.hpp"
#include "status.hpp"

namespace zem::search {

// How the work is cut. The results never depend on these.
struct GroupLimits {
  // Queries routed together (their normalised rows and probe lists are held
  // until scored): at most this many, and fewer when those would pass
  // 64 MiB each. Blocks of a batch are of even size.
  size_t route_block = size_t{1} << 20;
  // Scores held at once (floats; 128 MiB): a routed block is scored in runs
  // of consecutive queries whose candidates fit. The more queries a run
  // holds, the more of them share each leaf, so this is what buys the reuse.
  size_t score_budget = size_t{32} << 20;
  // Eager leaves are scored in tasks of at most this many queries, so that a
  // leaf many queries probe still spreads over the pool. (Lazy leaves are
  // scored in one task each: fetched, and perhaps decoded, once per run.)
  size_t task_queries = 64;
};

// queries: nq * s.dim floats. ids / scores: nq * p.k outputs; stats: nq
// entries. Returns the first failing query's message (routing errors before
// leaf errors).
Status search_grouped(const Searcher& s, const float* queries, size_t nq, const SearchParams& p,
                      int64_t* ids, float* scores, QueryStats* stats, WorkTally& work,
                      const GroupLimits& limits = GroupLimits{});

}  // namespace zem::search
