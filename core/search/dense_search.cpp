#include "search/dense_search.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "compute/pool.hpp"
#include "search/frontier.hpp"
#include "search/kernels.hpp"

namespace zem::search {
namespace {

std::string str(int64_t v) { return std::to_string(v); }
std::string str(size_t v) { return std::to_string(v); }

// Offsets: n_nodes + 1 entries, non-negative, non-decreasing, the last within
// the data array.
Status check_offsets(const char* name, const int64_t* off, size_t len, size_t n_nodes,
                     const char* data_name, size_t data_len) {
  if (len != n_nodes + 1) {
    return Status::error(std::string(name) + " has " + str(len) + " entries, expected n_nodes + 1 = " +
                         str(n_nodes + 1));
  }
  if (off[0] < 0) return Status::error(std::string(name) + "[0] is negative (" + str(off[0]) + ")");
  for (size_t j = 0; j < n_nodes; ++j) {
    if (off[j + 1] < off[j]) {
      return Status::error(std::string(name) + " decreases at node " + str(j) + " (" + str(off[j]) +
                           " to " + str(off[j + 1]) + ")");
    }
  }
  if (static_cast<uint64_t>(off[n_nodes]) > data_len) {
    return Status::error(std::string(name) + "[" + str(n_nodes) + "] = " + str(off[n_nodes]) +
                         " exceeds the length of " + data_name + " (" + str(data_len) + ")");
  }
  return Status::success();
}

}  // namespace

Status validate_dense_tree(const DenseTree& t, size_t n_items, size_t dim) {
  const size_t n = t.n_nodes;
  if (n == 0) return Status::error("is_leaf is empty: the tree needs a root node (node 0)");
  if (t.num_bits_len != n) {
    return Status::error("num_bits has " + str(t.num_bits_len) + " entries, expected one per node (" +
                         str(n) + ")");
  }
  Status st = check_offsets("hp_off", t.hp_off, t.hp_off_len, n, "hp_data", t.hp_data_len);
  if (!st.ok()) return st;
  st = check_offsets("child_off", t.child_off, t.child_off_len, n, "child_ids", t.child_ids_len);
  if (!st.ok()) return st;
  if (static_cast<uint64_t>(t.child_off[n]) > t.child_bids_len) {
    return Status::error("child_off[" + str(n) + "] = " + str(t.child_off[n]) +
                         " exceeds the length of child_bids (" + str(t.child_bids_len) + ")");
  }
  st = check_offsets("leaf_off", t.leaf_off, t.leaf_off_len, n, "leaf_items", t.leaf_items_len);
  if (!st.ok()) return st;
  for (size_t j = 0; j < n; ++j) {
    if (t.num_bits[j] < 0) {
      return Status::error("num_bits[" + str(j) + "] is negative (" + str(int64_t{t.num_bits[j]}) + ")");
    }
    if (t.is_leaf[j] == 1) continue;
    size_t need = 0;
    uint64_t have = static_cast<uint64_t>(t.hp_off[j + 1] - t.hp_off[j]);
    if (__builtin_mul_overflow(static_cast<size_t>(t.num_bits[j]), dim, &need) || have < need) {
      return Status::error("node " + str(j) + " has " + str(static_cast<size_t>(have)) +
                           " hyperplane values, needs num_bits " + str(int64_t{t.num_bits[j]}) +
                           " x dim " + str(dim));
    }
  }
  for (int64_t l = t.child_off[0]; l < t.child_off[n]; ++l) {
    int64_t c = t.child_ids[l];
    if (c < 0 || static_cast<uint64_t>(c) >= n) {
      return Status::error("child_ids[" + str(l) + "] = " + str(c) + " is not a node number (n_nodes " +
                           str(n) + ")");
    }
  }
  for (int64_t l = t.leaf_off[0]; l < t.leaf_off[n]; ++l) {
    int64_t item = t.leaf_items[l];
    if (item < 0 || static_cast<uint64_t>(item) >= n_items) {
      return Status::error("leaf_items[" + str(l) + "] = " + str(item) +
                           " is not a row of embeddings (" + str(n_items) + " rows)");
    }
  }
  return Status::success();
}

namespace {

// Per-worker scratch, reused across the queries of one chunk.
struct DenseScratch {
  explicit DenseScratch(size_t n_nodes, size_t dim) : expanded(n_nodes), qn(dim) {}
  ExpandedSet expanded;
  std::vector<float> qn, proj;
  Frontier frontier;
  std::vector<size_t> probes;
  std::vector<Candidate> candidates;
};

// Cosine score of corpus row t: running sums from -0.0 in ascending order.
inline float score_row(const float* row, const float* qn, size_t dim) {
  if (dim == 0) return 0.0f;
  float d = -0.0f, r = -0.0f;
  for (size_t m = 0; m < dim; ++m) {
    d += row[m] * qn[m];
    r += row[m] * row[m];
  }
  return d / (std::sqrt(r) + 1e-12f);
}

void dense_query(const DenseTree& t, const float* embeddings, size_t dim, const float* query,
                 size_t k, size_t nprobe, DenseScratch& s, int64_t* ids, float* scores) {
  normalize_query(query, dim, s.qn.data());
  s.frontier.clear();
  s.probes.clear();
  s.candidates.clear();
  s.expanded.reset();
  s.frontier.push(0.0f, 0);
  while (s.probes.size() < nprobe && !s.frontier.empty()) {
    FrontierEntry e = s.frontier.take_best();
    size_t j = e.node;
    if (!s.expanded.insert(j)) continue;
    if (t.is_leaf[j] == 1) {
      s.probes.push_back(j);
      continue;
    }
    // With dim 0 every projection is -0.0, so every child costs exactly 0.0
    // whatever its bucket id: the bits need not be visited. (num_bits is then
    // not bounded by the hyperplane data and may be up to 2^31 - 1.)
    size_t bits = dim == 0 ? 0 : static_cast<size_t>(t.num_bits[j]);
    s.proj.resize(bits);
    const float* hp = t.hp_data + t.hp_off[j];
    for (size_t i = 0; i < bits; ++i) s.proj[i] = dot_sequential(hp + i * dim, s.qn.data(), dim);
    if (bits <= 64) {
      uint64_t query_bits = 0;
      for (size_t i = 0; i < bits; ++i) {
        if (s.proj[i] >= 0.0f) query_bits |= uint64_t{1} << i;
        s.proj[i] = std::fabs(s.proj[i]);
      }
      const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
      for (int64_t l = t.child_off[j]; l < t.child_off[j + 1]; ++l) {
        const uint64_t bid = static_cast<uint64_t>(t.child_bids[l]);
        s.frontier.push(e.priority + crossing_cost((bid ^ query_bits) & mask, s.proj.data()),
                        static_cast<size_t>(t.child_ids[l]));
      }
      continue;
    }
    // Beyond 64 bits the bucket id's bits repeat (bit i mod 64).
    for (int64_t l = t.child_off[j]; l < t.child_off[j + 1]; ++l) {
      uint64_t bid = static_cast<uint64_t>(t.child_bids[l]);
      float cost = 0.0f;
      for (size_t i = 0; i < bits; ++i) {
        bool child_bit = (bid >> (i % 64)) & 1u;
        bool query_bit = s.proj[i] >= 0.0f;
        if (child_bit != query_bit) cost += std::fabs(s.proj[i]);
      }
      s.frontier.push(e.priority + cost, static_cast<size_t>(t.child_ids[l]));
    }
  }
  for (size_t j : s.probes) {
    for (int64_t l = t.leaf_off[j]; l < t.leaf_off[j + 1]; ++l) {
      int64_t item = t.leaf_items[l];
      const float* row = embeddings + static_cast<size_t>(item) * dim;
      s.candidates.push_back({score_row(row, s.qn.data(), dim), item});
    }
  }
  select_top_k(s.candidates, k);
  write_row(s.candidates, k, ids, scores);
}

}  // namespace

void dense_search_batch(const DenseTree& tree, const float* embeddings, size_t /*n_items*/,
                        size_t dim, const float* queries, size_t nq, size_t k, size_t nprobe,
                        int64_t* out_ids, float* out_scores, SearchWork* work) {
  WorkTally tally;
  compute::parallel_for(nq, 4, [&](size_t begin, size_t end) {
    DenseScratch scratch(tree.n_nodes, dim);
    for (size_t q = begin; q < end; ++q) {
      dense_query(tree, embeddings, dim, queries + q * dim, k, nprobe, scratch, out_ids + q * k,
                  out_scores + q * k);
    }
    tally.add(scratch.frontier);
  });
  tally.store(work);
}

}  // namespace zem::search
