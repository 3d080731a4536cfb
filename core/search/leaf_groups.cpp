#include "search/leaf_groups.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "compute/dot8_block.hpp"
#include "compute/pool.hpp"
#include "search/kernels.hpp"

namespace zem::search {
namespace {

// Bounds of a routed block: query values and probe-list entries held.
constexpr size_t kBlockValues = size_t{16} << 20;

constexpr uint32_t kNoGroup = std::numeric_limits<uint32_t>::max();

// One probed base batch of a run and the queries that probe it.
struct Group {
  uint32_t batch = 0;
  size_t first = 0;  // its queries are members[first, first + size)
  size_t size = 0;
  size_t rows = 0;
  const uint32_t* items = nullptr;
  std::vector<uint32_t> own_items;  // lazy: the leaf's items outlive the leaf
  // size x rows, one row of scores per query: in the run's arena (eager) or
  // its own block (lazy: the row count is known once the leaf is loaded).
  // Never zero-filled, every value is written before it is read.
  float* scores = nullptr;
  std::unique_ptr<float[]> own_scores;
  Status error;
};

struct Task {
  size_t group, begin, end;  // queries [begin, end) of the group
  size_t work;
};

// The queries of one routed block: normalised rows and probed batches.
struct RoutedBlock {
  size_t count = 0;
  std::vector<float> qn;                       // count x dim
  std::vector<std::vector<uint32_t>> batches;  // per query, in probe order
};

// Rows batch b holds: exact when eager; lazy leaves are not decoded yet, so
// their descriptor's count stands in (it only sizes the runs).
size_t estimated_rows(const Searcher& s, uint32_t b) {
  return s.lazy ? s.file.batches[b].num_rows : s.base_items[b].size();
}

class RunScorer {
 public:
  RunScorer(const Searcher& s, const SearchParams& p, const GroupLimits& limits,
            const RoutedBlock& block, std::vector<uint32_t>& group_of)
      : s_(s), p_(p), limits_(limits), block_(block), group_of_(group_of) {}

  // Scores queries [c0, c1) of the block and writes their output rows
  // (ids / scores / stats point at the block's first query).
  Status run(size_t c0, size_t c1, int64_t* ids, float* scores, QueryStats* stats) {
    form_groups(c0, c1);
    score_groups();
    return finish(c0, c1, ids, scores, stats);
  }

 private:
  void form_groups(size_t c0, size_t c1) {
    groups_.clear();
    pair_off_.assign(1, 0);
    for (size_t c = c0; c < c1; ++c) {
      for (uint32_t b : block_.batches[c]) {
        if (group_of_[b] == kNoGroup) {
          group_of_[b] = static_cast<uint32_t>(groups_.size());
          groups_.emplace_back();
          groups_.back().batch = b;
        }
        ++groups_[group_of_[b]].size;
      }
      pair_off_.push_back(pair_off_.back() + block_.batches[c].size());
    }
    size_t first = 0;
    for (Group& g : groups_) {
      g.first = first;
      first += g.size;
      g.size = 0;  // refilled below as the position counter
    }
    members_.resize(first);
    pair_group_.resize(first);
    pair_pos_.resize(first);
    size_t k = 0;
    for (size_t c = c0; c < c1; ++c) {
      for (uint32_t b : block_.batches[c]) {
        const uint32_t gi = group_of_[b];
        Group& g = groups_[gi];
        members_[g.first + g.size] = c;
        pair_group_[k] = gi;
        pair_pos_[k] = g.size++;
        ++k;
      }
    }
    for (const Group& g : groups_) group_of_[g.batch] = kNoGroup;
  }

  void score_groups() {
    tasks_.clear();
    arena_.reset();  // the previous run's scores go before this run's come
    if (!s_.lazy) {
      size_t total = 0;
      for (const Group& g : groups_) total += g.size * s_.base_items[g.batch].size();
      arena_.reset(new float[std::max<size_t>(total, 1)]);
    }
    size_t used = 0;
    for (size_t gi = 0; gi < groups_.size(); ++gi) {
      Group& g = groups_[gi];
      const size_t est = estimated_rows(s_, g.batch);
      if (s_.lazy) {
        // One task per leaf: it is fetched (and maybe decoded) once.
        tasks_.push_back({gi, 0, g.size, est * g.size});
        continue;
      }
      g.rows = est;
      g.items = s_.base_items[g.batch].data();
      g.scores = arena_.get() + used;
      used += g.size * g.rows;
      const size_t step = std::max<size_t>(1, limits_.task_queries);
      for (size_t b = 0; b < g.size; b += step) {
        const size_t e = std::min(g.size, b + step);
        tasks_.push_back({gi, b, e, est * (e - b)});
      }
    }
    // Largest first, so the pool ends evenly.
    std::stable_sort(tasks_.begin(), tasks_.end(),
                     [](const Task& a, const Task& b) { return a.work > b.work; });
    compute::parallel_for(tasks_.size(), 1, [&](size_t begin, size_t end) {
      for (size_t t = begin; t < end; ++t) score_task(tasks_[t]);
    });
  }

  void score_task(const Task& t) {
    Group& g = groups_[t.group];
    const size_t dim = s_.dim;
    const float* rows = nullptr;
    LeafPtr leaf;
    if (s_.lazy) {
      Status st = get_leaf(s_, g.batch, leaf);
      if (!st.ok()) {
        g.error = std::move(st);
        return;
      }
      g.own_items = leaf->items;
      g.items = g.own_items.data();
      g.rows = g.own_items.size();
      g.own_scores.reset(new float[std::max<size_t>(g.size * g.rows, 1)]);
      g.scores = g.own_scores.get();
      rows = leaf->embeddings.data();
    } else {
      rows = s_.corpus.data() + s_.base_offsets[g.batch] * dim;
    }
    if (g.rows == 0) return;
    // The group's query rows are gathered a slice at a time (a lazy task
    // covers its whole group); the leaf stays in cache across the slices.
    const size_t step = std::max<size_t>(1, limits_.task_queries);
    thread_local std::vector<float> gathered;
    for (size_t b = t.begin; b < t.end; b += step) {
      const size_t count = std::min(step, t.end - b);
      gathered.resize(count * dim);
      if (dim > 0) {
        for (size_t i = 0; i < count; ++i) {
          const size_t c = members_[g.first + b + i];
          std::memcpy(gathered.data() + i * dim, block_.qn.data() + c * dim, dim * sizeof(float));
        }
      }
      compute::dot8_block(rows, g.rows, gathered.data(), count, dim, g.scores + b * g.rows,
                          g.rows);
    }
  }

  Status finish(size_t c0, size_t c1, int64_t* ids, float* scores, QueryStats* stats) {
    std::vector<Status> errors(c1 - c0);
    const size_t k = p_.k;
    compute::parallel_for(c1 - c0, 8, [&](size_t begin, size_t end) {
      std::vector<Candidate> cand;
      for (size_t i = begin; i < end; ++i) {
        const size_t c = c0 + i;
        cand.clear();
        size_t total = 0;
        for (size_t pair = pair_off_[i]; pair < pair_off_[i + 1]; ++pair) {
          total += groups_[pair_group_[pair]].rows;
        }
        cand.reserve(total);
        bool failed = false;
        for (size_t pair = pair_off_[i]; pair < pair_off_[i + 1]; ++pair) {
          const Group& g = groups_[pair_group_[pair]];
          if (!g.error.ok()) {
            errors[i] = g.error;
            failed = true;
            break;
          }
          const float* sc = g.scores + pair_pos_[pair] * g.rows;
          for (size_t r = 0; r < g.rows; ++r) {
            const uint32_t item = g.items[r];
            if (!s_.lazy && item >= s_.n) continue;  // not an item of the corpus: not scored
            cand.push_back({sc[r], item});
          }
        }
        if (failed) continue;
        stats[c].candidates_scored = static_cast<uint32_t>(cand.size());
        select_top_k(cand, k);
        write_row(cand, k, ids + c * k, scores + c * k);
      }
    });
    for (Status& e : errors) {
      if (!e.ok()) return std::move(e);
    }
    return Status::success();
  }

  const Searcher& s_;
  const SearchParams& p_;
  const GroupLimits& limits_;
  const RoutedBlock& block_;
  std::vector<uint32_t>& group_of_;  // batch -> group index, kNoGroup between runs
  std::vector<Group> groups_;
  std::unique_ptr<float[]> arena_;
  std::vector<Task> tasks_;
  std::vector<size_t> members_;    // block-local query of each group slot
  std::vector<size_t> pair_off_;   // query i's probes are pairs [pair_off_[i], pair_off_[i+1])
  std::vector<uint32_t> pair_group_;
  std::vector<size_t> pair_pos_;   // the query's row within its group's scores
};

}  // namespace

Status search_grouped(const Searcher& s, const float* queries, size_t nq, const SearchParams& p,
                      int64_t* ids, float* scores, QueryStats* stats, WorkTally& work,
                      const GroupLimits& limits) {
  const size_t dim = s.dim;
  const size_t n_nodes = s.file.tree.nodes.size();
  std::vector<uint32_t> group_of(s.file.batches.size(), kNoGroup);
  // A query probes at most its budget, and never more leaves than the tree
  // has nodes.
  const size_t budget = p.adaptive ? std::max({p.min_probes, p.max_probes, size_t{1}}) : p.nprobe;
  const size_t probes = std::max<size_t>(1, std::min(budget, n_nodes));
  size_t route_block = std::min({limits.route_block, kBlockValues / std::max<size_t>(dim, 1),
                                 kBlockValues / probes});
  route_block = std::max<size_t>(1, route_block);
  const size_t num_blocks = (nq + route_block - 1) / route_block;
  route_block = (nq + num_blocks - 1) / num_blocks;
  RoutedBlock block;
  for (size_t b0 = 0; b0 < nq; b0 += route_block) {
    const size_t nb = std::min(route_block, nq - b0);
    block.count = nb;
    block.qn.resize(nb * dim);
    block.batches.resize(nb);
    std::vector<Status> errors(nb);
    compute::parallel_for(nb, 16, [&](size_t begin, size_t end) {
      RouteScratch r(n_nodes, dim);
      for (size_t c = begin; c < end; ++c) {
        std::vector<uint32_t>& mine = block.batches[c];
        mine.clear();
        errors[c] = route_query(s, queries + (b0 + c) * dim, p, r, stats[b0 + c]);
        if (!errors[c].ok()) continue;
        if (dim > 0) std::memcpy(block.qn.data() + c * dim, r.qn.data(), dim * sizeof(float));
        uint32_t b;
        for (size_t v : r.probes) {
          if (leaf_batch(s, v, b)) mine.push_back(b);
        }
      }
      work.add(r.frontier);
    });
    for (Status& e : errors) {
      if (!e.ok()) return std::move(e);
    }
    // Runs of even size, each within the score budget unless a single query
    // needs more.
    std::vector<size_t> need(nb);
    size_t total = 0;
    for (size_t c = 0; c < nb; ++c) {
      for (uint32_t b : block.batches[c]) need[c] += estimated_rows(s, b);
      total += need[c];
    }
    const size_t budget = std::max<size_t>(1, limits.score_budget);
    const size_t num_runs = (total + budget - 1) / budget;
    const size_t target = num_runs == 0 ? total : (total + num_runs - 1) / num_runs;
    RunScorer scorer(s, p, limits, block, group_of);
    for (size_t c0 = 0; c0 < nb;) {
      size_t c1 = c0, held = 0;
      while (c1 < nb && (c1 == c0 || held + need[c1] <= target)) held += need[c1++];
      Status st = scorer.run(c0, c1, ids + b0 * p.k, scores + b0 * p.k, stats + b0);
      if (!st.ok()) return st;
      c0 = c1;
    }
  }
  return Status::success();
}

}  // namespace zem::search
