#include "tree/tree_builder.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "compute/blas.hpp"
#include "compute/pool.hpp"
#include "compute/random.hpp"
#include "format/float16.hpp"
#include "search/kernels.hpp"

namespace zem::tree {
namespace {

// Items per parallel chunk of the projection pass (fixed: chunk boundaries
// must not depend on the thread count).
constexpr size_t kChunk = 2048;
// Nodes at least this large are split one at a time with a parallel
// projection pass; smaller ones are split side by side, one per task.
constexpr size_t kBigNode = 65536;

// Unit row r of the source into out[0, dim), normalised like a query.
void load_row(const RowSource& src, size_t r, float* tmp, float* out) {
  const size_t d = src.dim;
  if (src.type == RowType::kFloat32) {
    search::normalize_query(static_cast<const float*>(src.data) + r * d, d, out);
  } else {
    format::halves_to_floats(static_cast<const uint8_t*>(src.data) + r * d * 2, d, tmp);
    search::normalize_query(tmp, d, out);
  }
}

void normalize(float* v, size_t d) {
  float sq = 0.0f;
  for (size_t i = 0; i < d; ++i) sq += v[i] * v[i];
  const float r = std::sqrt(sq);
  if (r > 1e-20f) {
    for (size_t i = 0; i < d; ++i) v[i] /= r;
  }
}

// Median of v (destroys the order); 0 for an empty list.
float median(std::vector<float>& v) {
  if (v.empty()) return 0.0f;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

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

// Best and second-best rows of `sims` (s x k): index of the best per row.
void best_two(const float* sims, size_t s, size_t k, std::vector<uint32_t>& best,
              std::vector<float>* first, std::vector<float>* second) {
  best.resize(s);
  if (first) first->resize(s);
  if (second) second->resize(s);
  for (size_t i = 0; i < s; ++i) {
    const float* r = sims + i * k;
    size_t b = 0;
    float b2 = -std::numeric_limits<float>::infinity();
    for (size_t j = 1; j < k; ++j) {
      if (r[j] > r[b]) {
        b2 = r[b];
        b = j;
      } else if (r[j] > b2) {
        b2 = r[j];
      }
    }
    best[i] = static_cast<uint32_t>(b);
    if (first) (*first)[i] = r[b];
    if (second) (*second)[i] = b2;
  }
}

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
  std::vector<float> sims(s * kk), first, second, mx(s);
  std::vector<uint32_t> best;
  compute::gemm_abt(x.data(), s, d, c.data(), kk, sims.data());
  best_two(sims.data(), s, kk, best, &first, &second);
  compute::gemv(x.data(), s, d, m.data(), mx.data());
  std::vector<float> ratio;
  ratio.reserve(s);
  for (size_t i = 0; i < s; ++i) {
    if (mx[i] > 1e-3f) ratio.push_back(0.5f * (first[i] + second[i]) / mx[i]);
  }
  const float t = median(ratio);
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
    compute::parallel_for(items.size(), kChunk, body);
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

// ---------------------------------------------------------------------------
// Leaf refinement
//
// A top-down split decides early which side of a coarse boundary an item goes
// to, and its leaves are then cells within that side only. Lloyd rounds over
// the leaves themselves (each item to the most similar leaf centroid among
// the leaves under its few most similar top-level subtrees, then centroids
// recomputed) turn them into cells of the leaf centroids, as a flat k-means
// would give; afterwards every internal node's hyperplanes are refitted to
// the items its children now hold.

constexpr int kRefineRounds = 4;
// Candidate leaves per item at least (all of them in smaller trees).
constexpr size_t kRefineCandidates = 256;

struct LeafSet {
  std::vector<size_t> node;               // leaf node index per leaf
  std::vector<std::vector<uint32_t>>* items = nullptr;  // by node index
};

// Sum of the unit rows of `items` into sum[0, d).
void row_sum(const RowSource& src, const std::vector<uint32_t>& items, float* sum) {
  const size_t d = src.dim;
  std::vector<float> tmp(d), row(d);
  std::fill(sum, sum + d, 0.0f);
  for (uint32_t it : items) {
    load_row(src, it, tmp.data(), row.data());
    for (size_t j = 0; j < d; ++j) sum[j] += row[j];
  }
}

void leaves_below(const LshTree& tree, size_t v, std::vector<size_t>& out) {
  const TreeNode& node = tree.nodes[v];
  if (node.is_leaf()) {
    out.push_back(v);
    return;
  }
  for (size_t c : node.children) leaves_below(tree, c, out);
}

// Refits node v's hyperplanes to the items below its children (sums: the
// unit-row sum of every node's subtree, counts alike).
void refit_node(const RowSource& src, LshTree& tree, size_t v,
                const std::vector<std::vector<uint32_t>>& items_by_node,
                const std::vector<std::vector<float>>& sums, const std::vector<size_t>& counts,
                size_t sample_cap) {
  const size_t d = src.dim;
  TreeNode& node = tree.nodes[v];
  const size_t k = node.children.size();
  std::vector<float> c(k * d), m(sums[v]);
  for (size_t j = 0; j < k; ++j) {
    std::copy_n(sums[node.children[j]].data(), d, c.data() + j * d);
    normalize(c.data() + j * d, d);
  }
  normalize(m.data(), d);
  node.num_items = static_cast<uint32_t>(counts[v]);
  for (size_t j = 0; j < d; ++j) node.centroid[j] = sums[v][j] / std::max<float>(1.0f, counts[v]);
  if (node.num_bits == 1) {
    // Two children: bucket id 1 names child 0 (the side of c_0).
    const bool first_is_one = node.bucket_ids_to_children[0].first == 1;
    const float* a = c.data() + (first_is_one ? 0 : d);
    const float* b = c.data() + (first_is_one ? d : 0);
    for (size_t t = 0; t < d; ++t) (*node.hyperplanes)[t] = a[t] - b[t];
    return;
  }
  // The children's bucket ids are one-hot: plane i belongs to the child whose
  // id has bit i. Planes of children that no longer exist keep their values.
  std::vector<size_t> leaves;
  leaves_below(tree, v, leaves);
  size_t total = 0;
  for (size_t l : leaves) total += items_by_node[l].size();
  const size_t s = std::min(total, sample_cap);
  if (s == 0) return;
  std::vector<float> x(s * d), tmp(d);
  size_t leaf = 0, before = 0;
  for (size_t i = 0; i < s; ++i) {
    const size_t at = (i * total) / s;
    while (at >= before + items_by_node[leaves[leaf]].size()) before += items_by_node[leaves[leaf++]].size();
    load_row(src, items_by_node[leaves[leaf]][at - before], tmp.data(), x.data() + i * d);
  }
  std::vector<float> sims(s * k), first, second, mx(s);
  std::vector<uint32_t> best;
  compute::gemm_abt(x.data(), s, d, c.data(), k, sims.data());
  best_two(sims.data(), s, k, best, &first, &second);
  compute::gemv(x.data(), s, d, m.data(), mx.data());
  std::vector<float> ratio;
  ratio.reserve(s);
  for (size_t i = 0; i < s; ++i) {
    if (mx[i] > 1e-3f && k > 1) ratio.push_back(0.5f * (first[i] + second[i]) / mx[i]);
  }
  const float tau = median(ratio);
  for (size_t j = 0; j < k; ++j) {
    const uint64_t id = node.bucket_ids_to_children[j].first;
    const size_t plane = static_cast<size_t>(std::countr_zero(id));
    float* h = node.hyperplanes->data() + plane * d;
    for (size_t t = 0; t < d; ++t) h[t] = c[j * d + t] - tau * m[t];
  }
}

void refine_leaves(const RowSource& src, LshTree& tree,
                   std::vector<std::vector<uint32_t>>& items_by_node, size_t sample_cap) {
  const size_t d = src.dim, n = src.rows;
  const TreeNode& root = tree.nodes[tree.root];
  if (root.is_leaf() || n == 0) return;
  bool deep = false;
  for (size_t c : root.children) deep |= !tree.nodes[c].is_leaf();
  if (!deep) return;  // the leaves are already the cells of one node

  const std::vector<size_t>& groups = root.children;
  std::vector<std::vector<size_t>> group_leaves(groups.size());
  std::vector<size_t> leaves;
  for (size_t g = 0; g < groups.size(); ++g) {
    std::vector<size_t> below;
    leaves_below(tree, groups[g], below);
    for (size_t l : below) {
      group_leaves[g].push_back(leaves.size());
      leaves.push_back(l);
    }
  }
  if (items_by_node.size() < tree.nodes.size()) items_by_node.resize(tree.nodes.size());
  const size_t nl = leaves.size(), ng = groups.size();
  const size_t avg = std::max<size_t>(1, nl / ng);
  const size_t r = nl <= kRefineCandidates ? ng
                                           : std::min(ng, std::max<size_t>(2, (kRefineCandidates + avg - 1) / avg));
  std::vector<float> lc(nl * d), gc(ng * d);
  std::vector<uint32_t> owner(n);
  for (int round = 0; round < kRefineRounds; ++round) {
    compute::parallel_for(nl, 1, [&](size_t begin, size_t end) {
      for (size_t l = begin; l < end; ++l) {
        row_sum(src, items_by_node[leaves[l]], lc.data() + l * d);
      }
    });
    for (size_t g = 0; g < ng; ++g) {
      float* gv = gc.data() + g * d;
      std::fill(gv, gv + d, 0.0f);
      for (size_t l : group_leaves[g]) {
        for (size_t j = 0; j < d; ++j) gv[j] += lc[l * d + j];
      }
      normalize(gv, d);
    }
    for (size_t l = 0; l < nl; ++l) normalize(lc.data() + l * d, d);
    std::vector<const float*> gp(ng), lp(nl);
    for (size_t g = 0; g < ng; ++g) gp[g] = gc.data() + g * d;
    for (size_t l = 0; l < nl; ++l) lp[l] = lc.data() + l * d;
    compute::parallel_for(n, kChunk, [&](size_t begin, size_t end) {
      std::vector<float> tmp(d), row(d), gs(ng), ls(nl);
      std::vector<uint32_t> order(ng);
      std::vector<const float*> cand;
      std::vector<uint32_t> cand_id;
      for (size_t i = begin; i < end; ++i) {
        load_row(src, static_cast<uint32_t>(i), tmp.data(), row.data());
        cand.clear();
        cand_id.clear();
        if (r == ng) {
          search::dot_rows(lp.data(), nl, row.data(), d, ls.data());
          size_t b = 0;
          for (size_t l = 1; l < nl; ++l) {
            if (ls[l] > ls[b]) b = l;
          }
          owner[i] = static_cast<uint32_t>(b);
          continue;
        }
        search::dot_rows(gp.data(), ng, row.data(), d, gs.data());
        for (size_t g = 0; g < ng; ++g) order[g] = static_cast<uint32_t>(g);
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(r), order.end(),
                          [&](uint32_t a, uint32_t b) { return gs[a] > gs[b] || (gs[a] == gs[b] && a < b); });
        for (size_t t = 0; t < r; ++t) {
          for (size_t l : group_leaves[order[t]]) {
            cand.push_back(lp[l]);
            cand_id.push_back(static_cast<uint32_t>(l));
          }
        }
        search::dot_rows(cand.data(), cand.size(), row.data(), d, ls.data());
        size_t b = 0;
        for (size_t t = 1; t < cand.size(); ++t) {
          if (ls[t] > ls[b] || (ls[t] == ls[b] && cand_id[t] < cand_id[b])) b = t;
        }
        owner[i] = cand_id[b];
      }
    });
    for (size_t l : leaves) items_by_node[l].clear();
    for (size_t i = 0; i < n; ++i) items_by_node[leaves[owner[i]]].push_back(static_cast<uint32_t>(i));
  }

  // Subtree sums and counts, children before parents (children have higher
  // indices than their parents).
  std::vector<std::vector<float>> sums(tree.nodes.size(), std::vector<float>(d, 0.0f));
  std::vector<size_t> counts(tree.nodes.size(), 0);
  compute::parallel_for(nl, 1, [&](size_t begin, size_t end) {
    for (size_t l = begin; l < end; ++l) {
      row_sum(src, items_by_node[leaves[l]], sums[leaves[l]].data());
      counts[leaves[l]] = items_by_node[leaves[l]].size();
    }
  });
  for (size_t v = tree.nodes.size(); v-- > 0;) {
    TreeNode& node = tree.nodes[v];
    if (node.is_leaf()) {
      node.num_items = static_cast<uint32_t>(counts[v]);
      if (counts[v] > 0) {
        for (size_t j = 0; j < d; ++j) node.centroid[j] = sums[v][j] / static_cast<float>(counts[v]);
      }
      continue;
    }
    for (size_t c : node.children) {
      counts[v] += counts[c];
      for (size_t j = 0; j < d; ++j) sums[v][j] += sums[c][j];
    }
  }
  std::vector<size_t> internal;
  for (size_t v = 0; v < tree.nodes.size(); ++v) {
    if (!tree.nodes[v].is_leaf()) internal.push_back(v);
  }
  compute::parallel_for(internal.size(), 1, [&](size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      refit_node(src, tree, internal[t], items_by_node, sums, counts, sample_cap);
    }
  });
}

}  // namespace

size_t first_non_finite_row(const RowSource& src) {
  std::atomic<size_t> first{src.rows};
  const size_t d = src.dim;
  compute::parallel_for(src.rows, kChunk, [&](size_t begin, size_t end) {
    std::vector<float> tmp(d);
    for (size_t r = begin; r < end && r < first.load(std::memory_order_relaxed); ++r) {
      const float* row;
      if (src.type == RowType::kFloat32) {
        row = static_cast<const float*>(src.data) + r * d;
      } else {
        format::halves_to_floats(static_cast<const uint8_t*>(src.data) + r * d * 2, d, tmp.data());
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
