// build_knn_graph: exact brute-force kNN under dot-product similarity.
//
// Every unordered pair is scored once: the weight of (i, j) equals that of
// (j, i) bit for bit (same products, same order), so one score serves both
// nodes. The tiles of node blocks are claimed dynamically with no wait
// between them; a tile offers its scores to the candidate tables of each of
// its two blocks under that block's lock.
//
// Each node keeps its k_eff best candidates under the strict total order
// "larger weight first, then smaller index". The k best of a set under a
// total order do not depend on the order in which candidates arrive, so the
// schedule (and the thread count) cannot change the result, and sorting the
// kept entries reproduces exactly the first k_eff items of a stable
// descending sort of all candidates.
#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "compute/panel_dots.hpp"
#include "compute/pool.hpp"
#include "communities/louvain.hpp"

namespace zem {
namespace {

constexpr size_t kPanelWidth = compute::kPanelBlock;

// The weight of a pair is its ordered dot product (compute/panel_dots.hpp)
// clamped to max(s, 0), NaN mapped to 0: the comparison is false for NaN
// and -0.
void clamp_weights(float* w, size_t count) {
  for (size_t t = 0; t < count; ++t) w[t] = w[t] > 0.0f ? w[t] : 0.0f;
}

inline bool better(float wa, uint32_t ja, float wb, uint32_t jb) {
  return wa > wb || (wa == wb && ja < jb);
}

// Bounded selection of the k best candidates of every node: one min-heap per
// node (root = worst kept entry) in flat n x k storage.
class CandidateTable {
 public:
  CandidateTable(size_t n, size_t k)
      : k_(k), weight_(n * k), index_(n * k), count_(n, 0),
        threshold_(n, -std::numeric_limits<float>::infinity()) {}

  // Weight a candidate must at least have to possibly enter `node`'s set:
  // -inf while the set is not full, then the worst kept weight (a candidate
  // of exactly this weight may still win on its smaller index).
  float threshold(size_t node) const { return threshold_[node]; }

  void offer(size_t node, float w, uint32_t j) {
    float* hw = weight_.data() + node * k_;
    uint32_t* hj = index_.data() + node * k_;
    size_t count = count_[node];
    if (count < k_) {
      size_t pos = count;
      while (pos > 0) {  // sift up: parents are worse than their children
        const size_t parent = (pos - 1) / 2;
        if (!better(hw[parent], hj[parent], w, j)) break;
        hw[pos] = hw[parent];
        hj[pos] = hj[parent];
        pos = parent;
      }
      hw[pos] = w;
      hj[pos] = j;
      count_[node] = static_cast<uint32_t>(++count);
      if (count == k_) threshold_[node] = hw[0];
      return;
    }
    if (!better(w, j, hw[0], hj[0])) return;
    size_t pos = 0;
    for (;;) {  // sift down from the root
      size_t child = 2 * pos + 1;
      if (child >= k_) break;
      if (child + 1 < k_ && better(hw[child], hj[child], hw[child + 1], hj[child + 1])) ++child;
      if (better(hw[child], hj[child], w, j)) break;  // new entry is the worst here
      hw[pos] = hw[child];
      hj[pos] = hj[child];
      pos = child;
    }
    hw[pos] = w;
    hj[pos] = j;
    threshold_[node] = hw[0];
  }

  // The kept entries of `node`, best first.
  NodeList sorted(size_t node) const {
    const size_t count = count_[node];
    NodeList out(count);
    for (size_t t = 0; t < count; ++t)
      out[t] = Neighbor{index_[node * k_ + t], weight_[node * k_ + t]};
    std::sort(out.begin(), out.end(), [](const Neighbor& a, const Neighbor& b) {
      return better(a.weight, a.index, b.weight, b.index);
    });
    return out;
  }

 private:
  size_t k_;
  std::vector<float> weight_;
  std::vector<uint32_t> index_;
  std::vector<uint32_t> count_;
  std::vector<float> threshold_;
};

struct Blocking {
  size_t size;   // nodes per block, a multiple of the panel width
  size_t count;  // number of blocks
};

// Blocks of up to 256 nodes keep a tile's rows, panels and scores within a
// core's L2 cache; smaller inputs get smaller blocks so that every round
// still has work for all threads. Only the speed depends on this choice.
Blocking choose_blocking(size_t n) {
  constexpr size_t kMaxBlock = 256;
  constexpr size_t kMinBlock = 32;
  const size_t threads = std::max<size_t>(1, compute::num_threads());
  size_t size = (n + 4 * threads - 1) / (4 * threads);
  size = (size + kPanelWidth - 1) / kPanelWidth * kPanelWidth;
  size = std::clamp(size, kMinBlock, kMaxBlock);
  return {size, (n + size - 1) / size};
}

// Scores the tile of blocks (a, b) and offers every score to the candidate
// tables of both ends (only once for a diagonal tile, skipping self pairs).
// The scores need no lock; the offers to a block's nodes are made while
// holding that block's lock.
void process_tile(const float* data, size_t n, size_t dim, const std::vector<float>& panels,
                  const Blocking& blocks, size_t a, size_t b, CandidateTable& table,
                  std::vector<std::mutex>& locks) {
  const size_t row0 = a * blocks.size;
  const size_t num_rows = std::min(blocks.size, n - row0);
  const size_t col0 = b * blocks.size;
  const size_t num_cols = std::min(blocks.size, n - col0);
  const size_t num_panels = (num_cols + kPanelWidth - 1) / kPanelWidth;
  const size_t ld = num_panels * kPanelWidth;

  thread_local std::vector<float> tile;
  if (tile.size() < num_rows * ld) tile.resize(num_rows * ld);
  compute::dots_panel(data + row0 * dim, num_rows, dim,
                      panels.data() + col0 / kPanelWidth * dim * kPanelWidth, ld, tile.data());
  clamp_weights(tile.data(), num_rows * ld);

  {
    const std::lock_guard<std::mutex> hold(locks[a]);
    for (size_t r = 0; r < num_rows; ++r) {
      const size_t i = row0 + r;
      const float* w = tile.data() + r * ld;
      float t = table.threshold(i);
      for (size_t c = 0; c < num_cols; ++c) {
        if (w[c] >= t && col0 + c != i) {
          table.offer(i, w[c], static_cast<uint32_t>(col0 + c));
          t = table.threshold(i);
        }
      }
    }
  }
  if (a == b) return;
  const std::lock_guard<std::mutex> hold(locks[b]);
  for (size_t r = 0; r < num_rows; ++r) {
    const uint32_t i = static_cast<uint32_t>(row0 + r);
    const float* w = tile.data() + r * ld;
    for (size_t c = 0; c < num_cols; ++c) {
      if (w[c] >= table.threshold(col0 + c)) table.offer(col0 + c, w[c], i);
    }
  }
}

// Offers all n * (n - 1) scores. The tiles are claimed dynamically from one
// list, with no wait between them: the diagonal tiles first, then the
// off-diagonal ones in the rounds of a round-robin tournament of the blocks
// (circle method; with an odd block count a phantom block sits out). Within
// a round every block appears in at most one tile, so tiles that run at the
// same time rarely wait for the same block's lock.
void score_all_pairs(const float* data, size_t n, size_t dim, CandidateTable& table) {
  const Blocking blocks = choose_blocking(n);
  const size_t num_blocks = compute::panel_stride(n) / kPanelWidth;
  std::vector<float> panels(num_blocks * dim * kPanelWidth);
  compute::parallel_for(num_blocks, 16, [&](size_t begin, size_t end) {
    compute::pack_panel_blocks(data, dim, nullptr, n, begin, end, panels.data());
  });

  std::vector<std::pair<size_t, size_t>> tiles;
  tiles.reserve(blocks.count * (blocks.count + 1) / 2);
  for (size_t b = 0; b < blocks.count; ++b) tiles.emplace_back(b, b);
  const size_t players = blocks.count + (blocks.count & 1);
  const size_t ring = players - 1;  // the positions that rotate
  for (size_t round = 0; blocks.count > 1 && round < ring; ++round) {
    if (ring < blocks.count) tiles.emplace_back(ring, round);
    for (size_t t = 1; t < players / 2; ++t)
      tiles.emplace_back((round + t) % ring, (round + ring - t) % ring);
  }
  std::vector<std::mutex> locks(blocks.count);
  compute::parallel_for_each(
      tiles.size(),
      [&](size_t p) {
        process_tile(data, n, dim, panels, blocks, tiles[p].first, tiles[p].second, table, locks);
      },
      1);
}

// True when `list` (the first `len` entries) contains `node`.
bool chose(const NodeList& list, size_t len, uint32_t node) {
  for (size_t t = 0; t < len; ++t)
    if (list[t].index == node) return true;
  return false;
}

}  // namespace

AdjacencyList build_knn_graph(const float* data, size_t n, size_t dim, size_t k) {
  AdjacencyList graph(n);
  if (n < 2 || k == 0) return graph;
  const size_t k_eff = std::min(k, n - 1);

  {
    CandidateTable table(n, k_eff);
    score_all_pairs(data, n, dim, table);
    compute::parallel_for_each(n, [&](size_t i) { graph[i] = table.sorted(i); }, 64);
  }

  // Symmetrisation. A reverse entry (i, w) can only be appended to j's list
  // during i's own turn, so "j's list already holds i" is the same as "j
  // chose i": the membership tests only look at the chosen entries and can
  // run in parallel; the appends then follow in ascending order of i.
  std::vector<uint32_t> sorted_choice;  // per node, its chosen indices ascending
  const bool use_search = k_eff > 32;
  if (use_search) {
    sorted_choice.resize(n * k_eff);
    compute::parallel_for_each(
        n,
        [&](size_t i) {
          uint32_t* s = sorted_choice.data() + i * k_eff;
          for (size_t t = 0; t < k_eff; ++t) s[t] = graph[i][t].index;
          std::sort(s, s + k_eff);
        },
        16);
  }
  std::vector<uint8_t> reverse(n * k_eff);
  compute::parallel_for_each(
      n,
      [&](size_t i) {
        for (size_t t = 0; t < k_eff; ++t) {
          const uint32_t j = graph[i][t].index;
          bool mutual;
          if (use_search) {
            const uint32_t* s = sorted_choice.data() + j * k_eff;
            mutual = std::binary_search(s, s + k_eff, static_cast<uint32_t>(i));
          } else {
            mutual = chose(graph[j], k_eff, static_cast<uint32_t>(i));
          }
          reverse[i * k_eff + t] = mutual ? 0 : 1;
        }
      },
      64);
  std::vector<size_t> extra(n, 0);
  for (size_t i = 0; i < n; ++i)
    for (size_t t = 0; t < k_eff; ++t)
      if (reverse[i * k_eff + t]) ++extra[graph[i][t].index];
  for (size_t j = 0; j < n; ++j) graph[j].reserve(k_eff + extra[j]);
  for (size_t i = 0; i < n; ++i) {
    for (size_t t = 0; t < k_eff; ++t) {
      if (!reverse[i * k_eff + t]) continue;
      const Neighbor e = graph[i][t];
      graph[e.index].push_back(Neighbor{static_cast<uint32_t>(i), e.weight});
    }
  }
  return graph;
}

}  // namespace zem
