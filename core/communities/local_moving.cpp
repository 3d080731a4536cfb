// Batched local moving and refinement (see local_moving.hpp).
#include "communities/local_moving.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "communities/scratch.hpp"
#include "compute/pool.hpp"

namespace zem {
namespace {

constexpr int kMaxRefineSweeps = 3;
// A list whose rows hold fewer than kSequentialWork entries in all is
// visited one node per batch (the plain sequential method: no fan-out cost,
// no stale decisions). Longer lists are cut into batches of about
// kBatchWork entries (at most kMaxBatches): large enough that the pool's
// fan-out cost stays small against the work of a batch, small enough that
// a node rarely shares a batch with a neighbour and that most moves are
// decided with the moves of earlier batches in view.
constexpr size_t kSequentialWork = size_t{1} << 18;
constexpr size_t kBatchWork = size_t{1} << 17;
constexpr size_t kMaxBatches = 256;
constexpr uint32_t kNoMove = 0xffffffffu;
// Rows are visited in shuffled order, so the start of every row is a cache
// miss; the row this many visits ahead is fetched while the current one is
// scanned.
constexpr size_t kPrefetchAhead = 8;
constexpr uint64_t kNever = ~uint64_t{0};

size_t batch_size(const CsrGraph& g, const std::vector<uint32_t>& list) {
  size_t work = 0;
  for (uint32_t v : list) work += g.end(v) - g.begin(v) + 1;
  if (work < kSequentialWork) return 1;
  const size_t batches = std::min(kMaxBatches, work / kBatchWork);
  return (list.size() + batches - 1) / batches;
}

void prefetch_row(const CsrGraph& g, const std::vector<uint32_t>& list, size_t p) {
  if (p + kPrefetchAhead < list.size()) {
    const size_t b = g.begin(list[p + kPrefetchAhead]);
    __builtin_prefetch(g.neighbor.data() + b);
    __builtin_prefetch(g.weight.data() + b);
    __builtin_prefetch(g.weight.data() + b + 8);
  }
}

size_t decision_chunk(size_t batch) {
  const size_t threads = compute::num_threads();
  return std::max<size_t>(8, batch / (4 * threads));
}

struct Decision {
  uint32_t target = kNoMove;
  double w_target = 0.0;
  double w_own = 0.0;
};

// Cuts `list` into batches; for each, `decide(acc, base, lo, hi)` fills
// decision[lo, hi) for list[base + lo, base + hi) (in parallel), then
// `apply(base, len)` takes the batch's decisions in order on this thread.
// Batches of one node run back to back on one accumulator.
template <class Decide, class Apply>
void run_batches(const CsrGraph& g, const std::vector<uint32_t>& list,
                 std::vector<Decision>& decision, AccumulatorPool& scratch, size_t capacity,
                 Decide&& decide, Apply&& apply) {
  const size_t batch = batch_size(g, list);
  decision.resize(batch);
  if (batch == 1) {
    auto acc = scratch.take();
    acc->fit(capacity);
    for (size_t p = 0; p < list.size(); ++p) {
      decide(*acc, p, 0, 1);
      apply(p, 1);
    }
    return;
  }
  const size_t chunk = decision_chunk(batch);
  for (size_t base = 0; base < list.size(); base += batch) {
    const size_t len = std::min(batch, list.size() - base);
    compute::parallel_for(len, chunk, [&](size_t lo, size_t hi) {
      auto acc = scratch.take();
      acc->fit(capacity);
      decide(*acc, base, lo, hi);
    });
    apply(base, len);
  }
}

// Longest row of `g`: the most distinct labels one node's scan can meet.
size_t longest_row(const CsrGraph& g) {
  size_t longest = 0;
  for (size_t v = 0; v < g.n; ++v) longest = std::max(longest, g.end(v) - g.begin(v));
  return longest;
}

// Moved nodes whose rows hold fewer entries than this in all are followed
// up on this thread: below it a fan-out of the pool costs more than it saves.
constexpr size_t kParallelActivation = size_t{1} << 14;

// Marks the neighbours of the moved nodes for another visit, except those
// already in the community the node joined (nothing pulls them away). Every
// mark writes the same 1, so the marks of parallel chunks may land in any
// order.
void activate_neighbors(const CsrGraph& g, const std::vector<uint32_t>& moved,
                        const std::vector<uint32_t>& labels, std::vector<uint8_t>& active) {
  auto mark = [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p) {
      const uint32_t v = moved[p];
      for (size_t e = g.begin(v); e < g.end(v); ++e)
        if (labels[g.neighbor[e]] != labels[v])
          std::atomic_ref<uint8_t>(active[g.neighbor[e]]).store(1, std::memory_order_relaxed);
    }
  };
  size_t work = 0;
  for (const uint32_t v : moved) work += g.end(v) - g.begin(v);
  if (work < kParallelActivation) {
    mark(0, moved.size());
  } else {
    compute::parallel_for(moved.size(), 64, mark);
  }
}

}  // namespace

GainTerms gain_terms(double total_degree, double gamma) {
  GainTerms t;
  const double m = total_degree / 2.0;
  t.a = 1.0 / m;
  t.b = 1.0 / (m * (m + m));
  t.gamma = gamma;
  t.total = total_degree;
  return t;
}

size_t move_nodes(const CsrGraph& g, const std::vector<double>& degree, const GainTerms& t,
                  const std::vector<uint32_t>& order, std::vector<uint32_t>& labels,
                  std::vector<double>& tot, double tolerance, int max_passes,
                  AccumulatorPool& scratch) {
  const size_t n = g.n;
  if (n == 0) return 0;
  // Written by the deciding task of the node itself, or between batches.
  std::vector<uint8_t> active(n, 1);
  const size_t capacity = longest_row(g) + 1;  // the own community too
  std::vector<Decision> decision;
  std::vector<uint64_t> last_left(n, kNever);
  std::vector<uint64_t> last_joined(n, kNever);
  std::vector<uint32_t> list;
  std::vector<uint32_t> moved;
  uint64_t stamp = 0;
  size_t total_moves = 0;

  auto decide = [&](NeighborAccumulator& acc, size_t base, size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p) {
      prefetch_row(g, list, base + p);
      const uint32_t v = list[base + p];
      active[v] = 0;
      Decision d;
      const double k = degree[v];
      if (k > 0.0) {
        // Raw pointers: the accumulator's stores must not make the compiler
        // reload the graph's arrays on every entry.
        const uint32_t* lab = labels.data();
        const uint32_t* nb = g.neighbor.data();
        const double* wt = g.weight.data();
        const uint32_t cur = lab[v];
        // The own community is gathered with the others (no branch on it
        // per entry) and skipped among the candidates.
        for (size_t e = g.begin(v), end = g.end(v); e < end; ++e) acc.add(lab[nb[e]], wt[e]);
        d.w_own = acc.sum_of(cur);
        const double kg = k * t.gamma;
        const double stay = t.a * d.w_own - t.b * (kg * (tot[cur] - k));
        double best_gain = 0.0;
        for (size_t s = 0; s < acc.size(); ++s) {
          const uint32_t c = acc.label(s);
          if (c == cur) continue;
          const double gain = t.a * acc.weight(s) - t.b * (kg * tot[c]) - stay;
          if (gain > best_gain || (gain == best_gain && d.target != kNoMove && c < d.target)) {
            best_gain = gain;
            d.target = c;
            d.w_target = acc.weight(s);
          }
        }
        acc.clear();
      }
      decision[p] = d;
    }
  };

  for (int pass = 0; pass < max_passes; ++pass) {
    double pass_gain = 0.0;
    list.clear();
    for (uint32_t v : order)
      if (active[v]) list.push_back(v);
    if (list.empty()) break;
    size_t pass_moves = 0;
    run_batches(g, list, decision, scratch, capacity, decide, [&](size_t base, size_t len) {
      ++stamp;
      moved.clear();
      for (size_t p = 0; p < len; ++p) {
        const Decision& d = decision[p];
        if (d.target == kNoMove) continue;
        const uint32_t v = list[base + p];
        const uint32_t cur = labels[v];
        if (last_left[d.target] == stamp || last_joined[cur] == stamp) {
          active[v] = 1;
          continue;
        }
        const double k = degree[v];
        const double kg = k * t.gamma;
        const double gain = t.a * d.w_target - t.b * (kg * tot[d.target]) -
                            (t.a * d.w_own - t.b * (kg * (tot[cur] - k)));
        if (!(gain > 0.0)) {
          active[v] = 1;
          continue;
        }
        pass_gain += gain;
        tot[cur] -= k;
        tot[d.target] += k;
        labels[v] = d.target;
        last_left[cur] = stamp;
        last_joined[d.target] = stamp;
        moved.push_back(v);
      }
      activate_neighbors(g, moved, labels, active);
      pass_moves += moved.size();
    });
    total_moves += pass_moves;
    if (pass_moves == 0 || pass_gain < tolerance) break;
  }
  return total_moves;
}

std::vector<uint32_t> refine_partition(const CsrGraph& g, const std::vector<double>& degree,
                                       const GainTerms& t, const std::vector<uint32_t>& order,
                                       const std::vector<uint32_t>& labels,
                                       const std::vector<double>& tot, AccumulatorPool& scratch) {
  const size_t n = g.n;
  std::vector<uint32_t> refined(n);
  std::vector<double> refined_tot(degree);
  std::vector<uint32_t> size(n, 1);
  // Weight from each node to the rest of its community, and from each
  // refined community to the rest of its community (updated as nodes join).
  std::vector<double> node_ext(n, 0.0);
  compute::parallel_for(n, 1024, [&](size_t lo, size_t hi) {
    for (size_t v = lo; v < hi; ++v) {
      refined[v] = static_cast<uint32_t>(v);
      double s = 0.0;
      for (size_t e = g.begin(v); e < g.end(v); ++e)
        if (labels[g.neighbor[e]] == labels[v]) s += g.weight[e];
      node_ext[v] = s;
    }
  });
  std::vector<double> ext(node_ext);
  // X is well connected to its community S when its weight to S - X is at
  // least gamma * tot(X) * (tot(S) - tot(X)) / 2m.
  auto well_connected = [&](double x_ext, double x_tot, double s_tot) {
    return x_ext >= t.gamma * x_tot * (s_tot - x_tot) / t.total;
  };

  const size_t capacity = longest_row(g);
  std::vector<Decision> decision;
  std::vector<uint64_t> last_left(n, kNever);
  std::vector<uint32_t> list(order);
  std::vector<uint32_t> retry;
  uint64_t stamp = 0;

  auto decide = [&](NeighborAccumulator& acc, size_t base, size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p) {
      prefetch_row(g, list, base + p);
      const uint32_t v = list[base + p];
      Decision d;
      const double k = degree[v];
      const uint32_t s = labels[v];
      if (k > 0.0 && size[refined[v]] == 1 && well_connected(node_ext[v], k, tot[s])) {
        for (size_t e = g.begin(v); e < g.end(v); ++e) {
          const uint32_t u = g.neighbor[e];
          if (labels[u] == s) acc.add(refined[u], g.weight[e]);
        }
        const double kg = k * t.gamma;
        double best_gain = 0.0;
        for (size_t q = 0; q < acc.size(); ++q) {
          const uint32_t c = acc.label(q);
          if (!well_connected(ext[c], refined_tot[c], tot[s])) continue;
          const double gain = t.a * acc.weight(q) - t.b * (kg * refined_tot[c]);
          if (gain > best_gain || (gain == best_gain && d.target != kNoMove && c < d.target)) {
            best_gain = gain;
            d.target = c;
            d.w_target = acc.weight(q);
          }
        }
        acc.clear();
      }
      decision[p] = d;
    }
  };

  for (int sweep = 0; sweep < kMaxRefineSweeps && !list.empty(); ++sweep) {
    retry.clear();
    run_batches(g, list, decision, scratch, capacity, decide, [&](size_t base, size_t len) {
      ++stamp;
      for (size_t p = 0; p < len; ++p) {
        const Decision& d = decision[p];
        if (d.target == kNoMove) continue;
        const uint32_t v = list[base + p];
        const uint32_t own = refined[v];
        // Joined by another node of this batch: no longer alone.
        if (size[own] != 1) continue;
        // The target may have been left by its only member: no edge left.
        if (last_left[d.target] == stamp) {
          retry.push_back(v);
          continue;
        }
        const double k = degree[v];
        const uint32_t s = labels[v];
        const double gain = t.a * d.w_target - t.b * (k * t.gamma * refined_tot[d.target]);
        if (!(gain > 0.0) || !well_connected(ext[d.target], refined_tot[d.target], tot[s]))
          continue;
        size[own] = 0;
        last_left[own] = stamp;
        ++size[d.target];
        refined_tot[d.target] += k;
        ext[d.target] += node_ext[v] - 2.0 * d.w_target;
        refined[v] = d.target;
      }
    });
    list.swap(retry);
  }
  return refined;
}

}  // namespace zem
