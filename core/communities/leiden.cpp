// The level loop of the multilevel methods.
#include "communities/leiden.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "communities/aggregate.hpp"
#include "communities/local_moving.hpp"
#include "compute/random.hpp"

namespace zem {
namespace {

constexpr int kMaxLevels = 64;
// Passes of local moving per level. Capping them low does not pay: on
// graphs without strong structure the long run of moves on the first
// aggregated level is where most of the modularity comes from, and cutting
// it short only moves the work into more iterations.
constexpr int kMaxPasses = 64;
constexpr uint32_t kMaxIterations = 16;
// An iteration is kept when it raises modularity by more than
// kMinImprovement, and earns another one when it raised it by more than
// kEnoughImprovement times the modularity before it. Past the second or
// third iteration a run moves a few hundred nodes for a gain far below 1 %,
// while it costs as much refinement and aggregation as any other.
constexpr double kMinImprovement = 1e-9;
constexpr double kEnoughImprovement = 1e-2;
// Local moving on a level stops once a pass gains less modularity than
// this; the bound shrinks tenfold per level, where fewer and heavier nodes
// make every move count more (threshold scaling).
constexpr double kFirstTolerance = 1e-4;

std::vector<uint32_t> shuffled(size_t n, RandomSource& rng) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  for (size_t i = n; i > 1; --i) {
    const size_t j = static_cast<size_t>(rng.uniform_index(0, i));
    std::swap(order[i - 1], order[j]);
  }
  return order;
}

// One run of the level loop on `g0` from the partition `start`; returns the
// labels of the original nodes. With `settled_stop`, a run whose first
// level moves no node returns `start` at once: a partition that no single
// node wants to leave is where another run would only repeat the last one.
std::vector<uint32_t> run_levels(const CsrGraph& g0, const std::vector<uint32_t>& start,
                                 const MultilevelOptions& options, double total,
                                 RandomSource& rng, bool settled_stop, AccumulatorPool& scratch) {
  const size_t n0 = g0.n;
  const GainTerms terms = gain_terms(total, options.resolution);
  std::vector<uint32_t> node_of(n0);
  std::iota(node_of.begin(), node_of.end(), 0u);
  std::vector<uint32_t> labels = densify(start).dense;
  CsrGraph coarse;
  const CsrGraph* g = &g0;

  double tolerance = kFirstTolerance;
  for (int level = 0; level < kMaxLevels; ++level) {
    const std::vector<double> degree = node_degrees(*g);
    std::vector<double> tot(g->n, 0.0);
    for (size_t v = 0; v < g->n; ++v) tot[labels[v]] += degree[v];
    const std::vector<uint32_t> order = shuffled(g->n, rng);
    const size_t moves =
        move_nodes(*g, degree, terms, order, labels, tot, tolerance, kMaxPasses, scratch);
    if (level == 0 && moves == 0 && settled_stop) return start;
    tolerance *= 0.1;
    DenseLabels groups =
        densify(options.method == MultilevelMethod::kLeiden
                    ? refine_partition(*g, degree, terms, order, labels, tot, scratch)
                    : labels);
    if (groups.count == g->n) break;
    for (uint32_t& v : node_of) v = groups.dense[v];
    std::vector<uint32_t> next(groups.count);
    for (size_t v = 0; v < g->n; ++v) next[groups.dense[v]] = labels[v];
    CsrGraph agg = aggregate(*g, groups.dense, groups.count, scratch);
    coarse = std::move(agg);
    g = &coarse;
    labels = densify(next).dense;
  }
  std::vector<uint32_t> out(n0);
  for (size_t i = 0; i < n0; ++i) out[i] = labels[node_of[i]];
  return out;
}

}  // namespace

MultilevelResult multilevel_communities(const CsrGraph& g, const MultilevelOptions& options) {
  MultilevelResult result;
  const size_t n = g.n;
  if (n == 0) return result;
  double total = 0.0;
  for (double k : node_degrees(g)) total += k;
  if (!(total > 0.0)) {
    result.labels.resize(n);
    std::iota(result.labels.begin(), result.labels.end(), 0u);
    result.num_communities = static_cast<uint32_t>(n);
    return result;
  }

  RandomSource rng = RandomSource::from_seed(options.seed);
  AccumulatorPool scratch(n);
  std::vector<uint32_t> best(n);
  std::iota(best.begin(), best.end(), 0u);
  double best_q = modularity(g, best, options.resolution);
  for (uint32_t it = 0; it < kMaxIterations; ++it) {
    std::vector<uint32_t> labels = run_levels(g, best, options, total, rng, it > 0, scratch);
    const double q = modularity(g, labels, options.resolution);
    ++result.iterations;
    if (!(q > best_q + kMinImprovement)) break;
    const bool last = q < best_q + kEnoughImprovement * std::abs(best_q);
    best = std::move(labels);
    best_q = q;
    if (last) break;
  }
  result.num_communities = split_and_renumber(g, best);
  result.modularity = modularity(g, best, options.resolution);
  result.labels = std::move(best);
  return result;
}

}  // namespace zem
