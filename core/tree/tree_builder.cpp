#include "tree/tree_builder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "compute/blas.hpp"
#include "compute/pool.hpp"
#include "compute/random.hpp"
#include "compute/float16.hpp"
#include "search/kernels.hpp"
#include "tree/builder_support.hpp"
#include "tree/leaf_refine.hpp"

namespace zem::tree {
namespace {

// Nodes at least this large are split one at a time with a parallel
// projection pass; smaller ones are split side by side, one per task.
constexpr size_t kBigNode = 65536;

uint64_t mix(uint64_t a, uint64_t b) {
  uint64_t z = a + 0x9E3779B97F4A7C15ull * (b + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Child of a row from its projections p on the node's hyperplanes: with one
// hyperplane (two children) the side, else the largest projection (first on
// ties), which is also the child of least routing cost for that row.
size_t child_of(const float* p, size_t num_planes) {
  if (num_planes == 1) return p[0] >= 0.0f ? 0 : 1;
  size_t best = 0;
  for (size_t j = 1; j < num_planes; ++j) {
    if (p[j] > p[best]) best = j;
  }
  return best;
}

struct Split {
  std::vector<float> hyperplanes;  // num_planes x dim
  size_t num_planes = 0;
  size_t num_children = 0;
  std::vector<float> centroid;  // dim
};
// Spherical k-means on the sample x (s unit rows) from k-means++ seeds;
// returns k unit centroids (fewer when clusters had to be dropped).
std::vector<float> spherical_kmeans(const std::vector<float>& x, size_t s, size_t d, size_t k,
                                    double min_share, uint64_t node_seed, size_t& k_out) {
  // k-means++ seeding: each next centre is a row drawn with probability
  // proportional to its squared cosine distance from the centres so far.
  RandomSource rng = RandomSource::from_seed(node_seed);
  std::vector<float> c(k * d);
  std::vector<float> near(s, -1.0f), sim(s);
  size_t pick = static_cast<size_t>(rng.uniform_index(0, s));
  for (size_t j = 0; j < k; ++j) {
    std::copy_n(x.data() + pick * d, d, c.data() + j * d);
    if (j + 1 == k) break;
    compute::gemv(x.data(), s, d, c.data() + j * d, sim.data());
    double total = 0.0;
    for (size_t i = 0; i < s; ++i) {
      near[i] = std::max(near[i], sim[i]);
      const double dist = std::max(0.0, 1.0 - static_cast<double>(near[i]));
      total += dist * dist;
    }
    if (total <= 0.0) {
      pick = static_cast<size_t>(rng.uniform_index(0, s));
      continue;
    }
    const double u = (static_cast<double>(rng.next_u32()) + 0.5) / 4294967296.0 * total;
    double acc = 0.0;
    pick = s - 1;
    for (size_t i = 0; i < s; ++i) {
      const double dist = std::max(0.0, 1.0 - static_cast<double>(near[i]));
      acc += dist * dist;
      if (acc >= u) {
        pick = i;
        break;
      }
    }
  }
  std::vector<float> sims(s * k), first;
  std::vector<uint32_t> best;
  std::vector<size_t> count(k);
  constexpr int kRounds = 20;
  for (int it = 0; it <= kRounds; ++it) {
    compute::gemm_abt(x.data(), s, d, c.data(), k, sims.data());
    best_two(sims.data(), s, k, best, &first, nullptr);
    std::fill(count.begin(), count.end(), 0);
    for (uint32_t b : best) ++count[b];
    // The last rounds drop clusters too small to make a leaf: their rows
    // join their next-nearest centroid.
    if (it >= kRounds - 2 && k > 2) {
      size_t smallest = 0;
      for (size_t j = 1; j < k; ++j) {
        if (count[j] < count[smallest]) smallest = j;
      }
      if (static_cast<double>(count[smallest]) < min_share * static_cast<double>(s)) {
        c.erase(c.begin() + static_cast<std::ptrdiff_t>(smallest * d),
                c.begin() + static_cast<std::ptrdiff_t>((smallest + 1) * d));
        --k;
        count.resize(k);
        sims.resize(s * k);
        it = std::min(it, kRounds - 1) - 1;  // re-assign before the final round
        continue;
      }
    }
    if (it == kRounds) break;
    std::fill(c.begin(), c.end(), 0.0f);
    for (size_t i = 0; i < s; ++i) {
      float* cj = c.data() + size_t{best[i]} * d;
      const float* xi = x.data() + i * d;
      for (size_t t = 0; t < d; ++t) cj[t] += xi[t];
    }
    // An empty cluster restarts at the row its centroid explains worst.
    for (size_t j = 0; j < k; ++j) {
      if (count[j] > 0) continue;
      size_t worst = 0;
      for (size_t i = 1; i < s; ++i) {
        if (first[i] < first[worst]) worst = i;
      }
      std::copy_n(x.data() + worst * d, d, c.data() + j * d);
      first[worst] = std::numeric_limits<float>::infinity();
    }
    for (size_t j = 0; j < k; ++j) normalize(c.data() + j * d, d);
  }
  k_out = k;
  return c;
}

// Fits the node's routing on its sample x (s unit rows of d values) into at
// most k children.
//
// Children are the cells of spherical k-means centroids c_j. With three or
// more, child j has hyperplane h_j = c_j - t m (m the node's unit mean
// direction) and bucket id 1 << j. A query's routing cost to child j is then
// the sum of |h_i.q| over the bits where its signs differ from child j's
// one-hot id, which equals S - h_j.q with S = sum_i max(h_i.q, 0) common to
// all children: the children are ranked exactly by c_j.q, as the cells of the
// centroids. t (the median over the sample of the midpoint between best and
// second-best centroid similarity, per unit of m.x) makes typically only the
// best child's bit positive, so the best child costs about 0 and another
// child about the similarity gap to the best. Two children need one
// hyperplane, c_0 - c_1, with bucket ids 1 and 0.
Split fit_split(const std::vector<float>& x, size_t s, size_t d, size_t k, double min_share,
                uint64_t node_seed) {
  Split out;
  out.centroid.assign(d, 0.0f);
  for (size_t i = 0; i < s; ++i) {
    for (size_t j = 0; j < d; ++j) out.centroid[j] += x[i * d + j];
  }
  for (size_t j = 0; j < d; ++j) out.centroid[j] /= static_cast<float>(s);
  size_t kk = 0;
  std::vector<float> c = spherical_kmeans(x, s, d, k, min_share, node_seed, kk);
  out.num_children = kk;
  if (kk == 2) {
    out.num_planes = 1;
    out.hyperplanes.resize(d);
    for (size_t t = 0; t < d; ++t) out.hyperplanes[t] = c[t] - c[d + t];
    return out;
  }
  std::vector<float> m = out.centroid;
  normalize(m.data(), d);
  const float t = one_hot_tilt(x, s, d, c.data(), kk, m.data());
  out.num_planes = kk;
  out.hyperplanes.resize(kk * d);
  for (size_t j = 0; j < kk; ++j) {
    for (size_t q = 0; q < d; ++q) out.hyperplanes[j * d + q] = c[j * d + q] - t * m[q];
  }
  return out;
}

struct Work {
  size_t node;
  std::vector<uint32_t> items;
  uint8_t depth;
};

struct Outcome {
  bool leaf = true;
  Split split;
  std::vector<uint64_t> child_buckets;
  std::vector<std::vector<uint32_t>> child_items;
};

// Child of every item, from its projections computed with the searcher's dot
// product (so the item's own query prefers the same child).
void assign(const RowSource& src, const std::vector<uint32_t>& items, const Split& split,
            std::vector<uint16_t>& child, bool parallel) {
  const size_t d = src.dim, np = split.num_planes;
  child.resize(items.size());
  std::vector<const float*> planes(np);
  for (size_t j = 0; j < np; ++j) planes[j] = split.hyperplanes.data() + j * d;
  auto body = [&](size_t begin, size_t end) {
    std::vector<float> tmp(d), row(d), p(np);
    for (size_t t = begin; t < end; ++t) {
      load_row(src, items[t], tmp.data(), row.data());
      search::dot_rows(planes.data(), np, row.data(), d, p.data());
      child[t] = static_cast<uint16_t>(child_of(p.data(), np));
    }
  };
  if (parallel) {
    compute::parallel_for(items.size(), kRowChunk, body);
  } else {
    body(0, items.size());
  }
}

Outcome split_node(const RowSource& src, const Work& w, const TreeBuildOptions& opt,
                   size_t sample_cap, bool parallel) {
  Outcome out;
  const size_t n = w.items.size(), d = src.dim;
  const bool leaf = n <= opt.max_leaf_size || w.depth >= opt.max_depth;
  // Children per node: enough for leaves of about the mean of the two
  // bounds, at most bits_per_node hyperplanes' worth.
  const size_t target = std::max<size_t>(1, (size_t{opt.min_leaf_size} + opt.max_leaf_size) / 2);
  const size_t max_children = opt.bits_per_node <= 1 ? 2 : opt.bits_per_node;
  const size_t k = std::clamp<size_t>((n + target - 1) / target, 2, max_children);
  // Centroids need a few hundred rows each, not more.
  constexpr size_t kRowsPerCentroid = 256;
  const size_t s = leaf ? std::min(n, sample_cap)
                        : std::min(n, std::max(8 * k, std::min(sample_cap, kRowsPerCentroid * k)));
  std::vector<float> x(s * d), tmp(d);
  // Stride sample: deterministic and spread over the whole node.
  for (size_t i = 0; i < s; ++i) {
    load_row(src, w.items[(i * n) / s], tmp.data(), x.data() + i * d);
  }
  if (leaf || s < k) {
    out.split.centroid.assign(d, 0.0f);
    for (size_t i = 0; i < s; ++i) {
      for (size_t j = 0; j < d; ++j) out.split.centroid[j] += x[i * d + j];
    }
    if (s > 0) {
      for (float& e : out.split.centroid) e /= static_cast<float>(s);
    }
    return out;
  }
  // A cluster expected to hold fewer than min_leaf_size items is dropped.
  const double min_share = static_cast<double>(opt.min_leaf_size) / static_cast<double>(n);
  out.split = fit_split(x, s, d, k, min_share, mix(opt.seed, w.node));
  x.clear();
  x.shrink_to_fit();

  std::vector<uint16_t> child;
  assign(src, w.items, out.split, child, parallel);
  const size_t nc = out.split.num_children;
  std::vector<size_t> count(nc, 0);
  for (uint16_t c : child) ++count[c];
  size_t populated = 0;
  for (size_t c : count) populated += c > 0;
  if (populated <= 1) {
    out.split.hyperplanes.clear();  // the data cannot be split here
    out.split.num_planes = 0;
    return out;
  }
  out.leaf = false;
  std::vector<size_t> slot(nc, SIZE_MAX);
  for (size_t j = 0; j < nc; ++j) {
    if (count[j] == 0) continue;
    slot[j] = out.child_buckets.size();
    const uint64_t bucket = nc == 2 ? (j == 0 ? 1 : 0) : uint64_t{1} << j;
    out.child_buckets.push_back(bucket);
    out.child_items.emplace_back();
    out.child_items.back().reserve(count[j]);
  }
  for (size_t t = 0; t < n; ++t) out.child_items[slot[child[t]]].push_back(w.items[t]);
  return out;
}
}  // namespace

size_t first_non_finite_row(const RowSource& src) {
  std::atomic<size_t> first{src.rows};
  const size_t d = src.dim;
  compute::parallel_for(src.rows, kRowChunk, [&](size_t begin, size_t end) {
    std::vector<float> tmp(d);
    for (size_t r = begin; r < end && r < first.load(std::memory_order_relaxed); ++r) {
      const float* row;
      if (src.type == RowType::kFloat32) {
        row = static_cast<const float*>(src.data) + r * d;
      } else {
        compute::halves_to_floats(static_cast<const uint8_t*>(src.data) + r * d * 2, d, tmp.data());
        row = tmp.data();
      }
      bool ok = true;
      for (size_t j = 0; j < d; ++j) ok &= std::isfinite(row[j]);
      if (!ok) {
        size_t cur = first.load();
        while (r < cur && !first.compare_exchange_weak(cur, r)) {
        }
        return;
      }
    }
  });
  return first.load();
}

Result<BuiltTree> build_lsh_tree(const RowSource& src, const TreeBuildOptions& opt) {
  if (opt.bits_per_node < 1 || opt.bits_per_node > kMaxBitsPerNode) {
    return Status::error(ErrorKind::kInvalidArgument, "bits_per_node must be between 1 and " +
                                                          std::to_string(kMaxBitsPerNode));
  }
  if (opt.max_leaf_size < 1) {
    return Status::error(ErrorKind::kInvalidArgument, "leaf_size must be at least 1");
  }
  if (src.rows > std::numeric_limits<uint32_t>::max()) {
    return Status::error(ErrorKind::kInvalidArgument, "a corpus holds at most 2^32 - 1 items");
  }
  const size_t d = src.dim;
  const size_t threads = std::max<size_t>(1, compute::num_threads());
  // Each concurrent split holds its sample and its similarities.
  const size_t per_row = (std::max<size_t>(1, d) + kMaxBitsPerNode) * sizeof(float);
  const size_t cap_by_memory = std::max<size_t>(64, opt.memory_limit / (threads * per_row));
  const size_t sample_cap = std::max<size_t>(2, std::min(opt.sample_size, cap_by_memory));

  BuiltTree out;
  out.tree = new_lsh_tree(d, opt.bits_per_node, opt.min_leaf_size,
                          uint64_t{4} * opt.min_leaf_size, opt.seed);
  std::vector<Work> level;
  {
    Work root{0, std::vector<uint32_t>(src.rows), 0};
    for (size_t i = 0; i < src.rows; ++i) root.items[i] = static_cast<uint32_t>(i);
    level.push_back(std::move(root));
  }
  std::vector<std::vector<uint32_t>> leaf_items_by_node;
  while (!level.empty()) {
    std::vector<Outcome> outcomes(level.size());
    for (size_t i = 0; i < level.size(); ++i) {
      if (level[i].items.size() >= kBigNode) {
        outcomes[i] = split_node(src, level[i], opt, sample_cap, true);
      }
    }
    compute::parallel_for(level.size(), 1, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        if (level[i].items.size() < kBigNode) {
          outcomes[i] = split_node(src, level[i], opt, sample_cap, false);
        }
      }
    });
    std::vector<Work> next;
    for (size_t i = 0; i < level.size(); ++i) {
      Work& w = level[i];
      Outcome& o = outcomes[i];
      TreeNode& node = out.tree.nodes[w.node];
      node.centroid = std::move(o.split.centroid);
      node.num_items = static_cast<uint32_t>(w.items.size());
      if (o.leaf) {
        node.items = std::vector<uint32_t>{};
        if (leaf_items_by_node.size() <= w.node) leaf_items_by_node.resize(w.node + 1);
        std::sort(w.items.begin(), w.items.end());
        leaf_items_by_node[w.node] = std::move(w.items);
        continue;
      }
      node.items.reset();
      node.num_bits = static_cast<uint8_t>(o.split.num_planes);
      node.hyperplanes = std::move(o.split.hyperplanes);
      for (size_t c = 0; c < o.child_buckets.size(); ++c) {
        const size_t child = out.tree.nodes.size();
        TreeNode t;
        t.parent = w.node;
        out.tree.nodes.push_back(std::move(t));
        TreeNode& parent = out.tree.nodes[w.node];
        parent.children.push_back(child);
        parent.bucket_ids_to_children.emplace_back(o.child_buckets[c], child);
        next.push_back({child, std::move(o.child_items[c]), static_cast<uint8_t>(w.depth + 1)});
      }
      w.items = {};
    }
    level = std::move(next);
  }
  refine_leaves(src, out.tree, leaf_items_by_node, sample_cap);
  // Batch indices in node order.
  for (size_t i = 0; i < out.tree.nodes.size(); ++i) {
    TreeNode& node = out.tree.nodes[i];
    if (!node.is_leaf()) continue;
    std::vector<uint32_t> rows =
        i < leaf_items_by_node.size() ? std::move(leaf_items_by_node[i]) : std::vector<uint32_t>{};
    if (rows.empty()) continue;  // an empty corpus: the root leaf has no batch
    node.batch_index = static_cast<uint32_t>(out.leaf_rows.size());
    out.leaf_rows.push_back(std::move(rows));
  }
  return out;
}

std::vector<size_t> batches_without_leaf(const LshTree& tree, size_t num_base_batches) {
  std::vector<char> reached(num_base_batches, 0);
  for (const TreeNode& node : tree.nodes) {
    if (node.is_leaf() && node.batch_index && *node.batch_index < num_base_batches) {
      reached[*node.batch_index] = 1;
    }
  }
  std::vector<size_t> out;
  for (size_t b = 0; b < num_base_batches; ++b) {
    if (!reached[b]) out.push_back(b);
  }
  return out;
}

}  // namespace zem::tree
