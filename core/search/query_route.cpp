#include "search/query_route.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "search/kernels.hpp"

namespace zem::search {

namespace {
constexpr size_t kNoBudget = std::numeric_limits<size_t>::max();
}  // namespace

size_t resolve_budget(float w, const SearchParams& p) {
  if (w <= p.margin_lo) return p.max_probes;
  if (w >= p.margin_hi) return p.min_probes;
  float maxp = static_cast<float>(p.max_probes), minp = static_cast<float>(p.min_probes);
  float t = (w - p.margin_lo) / (p.margin_hi - p.margin_lo);
  float x = maxp + t * (minp - maxp);
  float r = std::fmax(std::round(x), 1.0f);  // round(): halves away from zero
  if (!(r < 18446744073709551616.0f)) return kNoBudget;  // saturate (NaN cannot reach here)
  return static_cast<size_t>(r);
}

Status route_query(const Searcher& s, const float* query, const SearchParams& p,
                   RouteScratch& q, QueryStats& stats) {
  const LshTree& tree = s.file.tree;
  const size_t dim = s.dim;
  normalize_query(query, dim, q.qn.data());
  q.frontier.clear();
  q.probes.clear();
  q.expanded.reset();
  q.frontier.push(0.0f, tree.root);
  float w = std::numeric_limits<float>::infinity();
  bool resolved = false;
  size_t budget = p.adaptive ? kNoBudget : p.nprobe;

  while (q.probes.size() < budget && !q.frontier.empty()) {
    FrontierEntry e = q.frontier.take_best();
    const size_t v = e.node;
    if (v >= tree.nodes.size()) {
      // Children are checked when their parent is expanded, so only the root
      // can get here.
      return Status::error("malformed tree: root " + std::to_string(v) +
                           " is out of range, the tree has " + std::to_string(tree.nodes.size()) +
                           " nodes");
    }
    if (!q.expanded.insert(v)) continue;
    const TreeNode& node = tree.nodes[v];
    if (node.children.empty()) {
      q.probes.push_back(v);
      if (p.adaptive && !resolved) {
        budget = resolve_budget(w, p);
        resolved = true;
      }
      continue;
    }
    if (!node.hyperplanes) continue;
    if (!s.node_faults.empty()) {
      auto fault = s.node_faults.find(v);
      if (fault != s.node_faults.end()) return Status::error(fault->second);
    }
    const size_t bits = node.num_bits;
    const float* hp = node.hyperplanes->data();
    q.proj.resize(bits);
    uint64_t query_bits = 0;
    float m = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < bits; ++i) {
      float pr = dot(hp + i * dim, q.qn.data(), dim);
      if (pr >= 0.0f) query_bits |= uint64_t{1} << i;
      float a = std::fabs(pr);
      q.proj[i] = a;
      if (a < m) m = a;  // NaN never compares smaller
    }
    if (e.priority == 0.0f && m < w) w = m;
    const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    for (const auto& [bucket, child] : node.bucket_ids_to_children) {
      q.frontier.push(e.priority + crossing_cost((bucket ^ query_bits) & mask, q.proj.data()),
                      child);
    }
  }
  stats.effective_nprobe = static_cast<uint32_t>(budget == kNoBudget ? q.probes.size() : budget);
  stats.leaves_probed = static_cast<uint32_t>(q.probes.size());
  stats.min_margin = std::isfinite(w) ? w : 0.0f;
  return Status::success();
}

bool leaf_batch(const Searcher& s, size_t v, uint32_t& batch) {
  const auto& bi = s.file.tree.nodes[v].batch_index;
  if (!bi || *bi >= s.file.batches.size()) return false;
  batch = *bi;
  return true;
}

}  // namespace zem::search
