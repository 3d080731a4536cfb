// The search frontier: its pop order against a model of the plain list
// scanned for its minimum, and the work it does on frontiers of many entries.
//
//   zem_native_frontier model SEED TRIALS
//       Random sequences of pushes and pops over a handful of priorities
//       (many ties, signed zeros, infinity, NaN) through Frontier and through
//       the model; every popped (priority, node) must agree. Prints "ok N".
//   zem_native_frontier file PATH NQ NPROBE
//       Searches NQ fixed pseudo-random queries over a corpus file (eager),
//       as one batch and one query at a time. Prints
//       "batch <pushes> <comparisons>" and "single <pushes> <comparisons>".
//   zem_native_frontier dense CHILDREN DISTINCT NPROBE
//       Dense search over a root with CHILDREN children that cycle through
//       DISTINCT leaves (one corpus row each), eight queries. Prints
//       "dense <pushes> <comparisons> <first id of query 0>".
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "search/dense_search.hpp"
#include "search/frontier.hpp"
#include "search/searcher.hpp"

using namespace zem::search;

namespace {

// The list the frontier must behave like: the first entry strictly smaller
// than every entry before it wins; the last entry fills its place.
FrontierEntry scan_take_best(std::vector<FrontierEntry>& list) {
  size_t best = 0;
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].priority < list[best].priority) best = i;
  }
  FrontierEntry out = list[best];
  list[best] = list.back();
  list.pop_back();
  return out;
}

bool same_entry(const FrontierEntry& a, const FrontierEntry& b) {
  return a.node == b.node && std::memcmp(&a.priority, &b.priority, 4) == 0;
}

int model(uint64_t seed, int trials) {
  std::mt19937_64 rng(seed);
  const float values[] = {0.0f, -0.0f, 0.5f, 1.0f, 1.0f, 2.0f, INFINITY, NAN};
  long pops = 0;
  for (int t = 0; t < trials; ++t) {
    Frontier f;
    std::vector<FrontierEntry> list;
    // Alternate phases that grow and shrink the frontier, so pops happen at
    // every size and every position (including NaN entries reaching the front).
    const int steps = 1 + static_cast<int>(rng() % 400);
    const int palette = 1 + static_cast<int>(rng() % 8);  // fewer values, more ties
    size_t node = 0;
    auto pop_agrees = [&](int trial, int step) {
      const FrontierEntry want = scan_take_best(list);
      const FrontierEntry got = f.take_best();
      ++pops;
      if (same_entry(want, got)) return true;
      std::printf("FAIL trial %d step %d: model (%g, %zu), frontier (%g, %zu)\n", trial, step,
                  want.priority, want.node, got.priority, got.node);
      return false;
    };
    for (int s = 0; s < steps; ++s) {
      const bool grow = (s / 25) % 2 == 0;
      if (list.empty() || rng() % 100 < (grow ? 70u : 30u)) {
        const int burst = 1 + static_cast<int>(rng() % 4);
        for (int b = 0; b < burst; ++b) {
          const float p = values[rng() % palette];
          f.push(p, node);
          list.push_back({p, node});
          ++node;
        }
      } else if (!pop_agrees(t, s)) {
        return 1;
      }
      if (f.size() != list.size()) {
        std::printf("FAIL trial %d: sizes %zu and %zu\n", t, f.size(), list.size());
        return 1;
      }
    }
    while (!list.empty()) {
      if (!pop_agrees(t, steps)) return 1;
    }
    if (!f.empty()) {
      std::printf("FAIL trial %d: frontier not empty\n", t);
      return 1;
    }
  }
  std::printf("ok %ld\n", pops);
  return 0;
}

std::vector<float> pseudo_random(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

int file(const char* path, size_t nq, size_t nprobe) {
  Searcher s;
  zem::Status st = open_searcher(path, false, 0, s);
  if (!st.ok()) {
    std::printf("FAIL open: %s\n", st.message.c_str());
    return 1;
  }
  const std::vector<float> q = pseudo_random(nq * s.dim, 7);
  SearchParams p;
  p.k = 5;
  p.nprobe = nprobe;
  std::vector<int64_t> ids(nq * p.k);
  std::vector<float> scores(nq * p.k);
  SearchWork batch, single, one;
  st = search_batch(s, q.data(), nq, p, ids.data(), scores.data(), nullptr, &batch);
  for (size_t i = 0; st.ok() && i < nq; ++i) {
    st = search_batch(s, q.data() + i * s.dim, 1, p, ids.data(), scores.data(), nullptr, &one);
    single.frontier_pushes += one.frontier_pushes;
    single.frontier_comparisons += one.frontier_comparisons;
  }
  if (!st.ok()) {
    std::printf("FAIL search: %s\n", st.message.c_str());
    return 1;
  }
  std::printf("batch %llu %llu\n", (unsigned long long)batch.frontier_pushes,
              (unsigned long long)batch.frontier_comparisons);
  std::printf("single %llu %llu\n", (unsigned long long)single.frontier_pushes,
              (unsigned long long)single.frontier_comparisons);
  return 0;
}

int dense(size_t children, size_t distinct, size_t nprobe) {
  const size_t dim = 4, bits = 17;
  const size_t n_nodes = 1 + distinct;
  std::vector<uint8_t> is_leaf(n_nodes, 1);
  is_leaf[0] = 0;
  std::vector<int32_t> num_bits(n_nodes, 0);
  num_bits[0] = static_cast<int32_t>(bits);
  std::vector<int64_t> hp_off(n_nodes + 1, static_cast<int64_t>(bits * dim));
  hp_off[0] = 0;
  const std::vector<float> hp = pseudo_random(bits * dim, 3);
  std::vector<int64_t> child_off(n_nodes + 1, static_cast<int64_t>(children));
  child_off[0] = 0;
  std::vector<int64_t> child_ids(children), child_bids(children);
  for (size_t c = 0; c < children; ++c) {
    child_ids[c] = static_cast<int64_t>(1 + c % distinct);
    child_bids[c] = static_cast<int64_t>(c % (size_t{1} << bits));
  }
  std::vector<int64_t> leaf_off(n_nodes + 1), leaf_items(distinct);
  for (size_t j = 0; j <= n_nodes; ++j) leaf_off[j] = j == 0 ? 0 : static_cast<int64_t>(j - 1);
  for (size_t i = 0; i < distinct; ++i) leaf_items[i] = static_cast<int64_t>(i);
  const std::vector<float> emb = pseudo_random(distinct * dim, 5);
  const size_t nq = 8;
  const std::vector<float> q = pseudo_random(nq * dim, 9);

  const DenseTree t{.is_leaf = is_leaf.data(), .n_nodes = n_nodes,
                    .num_bits = num_bits.data(), .num_bits_len = n_nodes,
                    .hp_off = hp_off.data(), .hp_off_len = hp_off.size(),
                    .hp_data = hp.data(), .hp_data_len = hp.size(),
                    .child_off = child_off.data(), .child_off_len = child_off.size(),
                    .child_ids = child_ids.data(), .child_ids_len = children,
                    .child_bids = child_bids.data(), .child_bids_len = children,
                    .leaf_off = leaf_off.data(), .leaf_off_len = leaf_off.size(),
                    .leaf_items = leaf_items.data(), .leaf_items_len = distinct};
  zem::Status st = validate_dense_tree(t, distinct, dim);
  if (!st.ok()) {
    std::printf("FAIL tree: %s\n", st.message.c_str());
    return 1;
  }
  const size_t k = 3;
  std::vector<int64_t> ids(nq * k);
  std::vector<float> scores(nq * k);
  SearchWork work;
  dense_search_batch(t, emb.data(), distinct, dim, q.data(), nq, k, nprobe, ids.data(),
                     scores.data(), &work);
  std::printf("dense %llu %llu %lld\n", (unsigned long long)work.frontier_pushes,
              (unsigned long long)work.frontier_comparisons, (long long)ids[0]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "model" && argc == 4) return model(std::strtoull(argv[2], 0, 10), std::atoi(argv[3]));
  if (cmd == "file" && argc == 5) {
    return file(argv[2], std::strtoull(argv[3], 0, 10), std::strtoull(argv[4], 0, 10));
  }
  if (cmd == "dense" && argc == 5) {
    return dense(std::strtoull(argv[2], 0, 10), std::strtoull(argv[3], 0, 10),
                 std::strtoull(argv[4], 0, 10));
  }
  std::fprintf(stderr, "usage: model SEED TRIALS | file PATH NQ NPROBE | dense CHILDREN DISTINCT NPROBE\n");
  return 2;
}
