#include "tree/leaf_refine.hpp"

#include <algorithm>
#include <bit>

#include "compute/blas.hpp"
#include "compute/pool.hpp"
#include "search/kernels.hpp"
#include "tree/builder_support.hpp"

namespace zem::tree {
namespace {

constexpr int kRefineRounds = 4;
// Candidate leaves per item at least (all of them in smaller trees).
constexpr size_t kRefineCandidates = 256;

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
    while (at >= before + items_by_node[leaves[leaf]].size()) {
      before += items_by_node[leaves[leaf++]].size();
    }
    load_row(src, items_by_node[leaves[leaf]][at - before], tmp.data(), x.data() + i * d);
  }
  const float tau = one_hot_tilt(x, s, d, c.data(), k, m.data());
  for (size_t j = 0; j < k; ++j) {
    const uint64_t id = node.bucket_ids_to_children[j].first;
    const size_t plane = static_cast<size_t>(std::countr_zero(id));
    float* h = node.hyperplanes->data() + plane * d;
    for (size_t t = 0; t < d; ++t) h[t] = c[j * d + t] - tau * m[t];
  }
}

}  // namespace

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
  const size_t r = nl <= kRefineCandidates
                       ? ng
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
    compute::parallel_for(n, kRowChunk, [&](size_t begin, size_t end) {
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
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(r),
                          order.end(), [&](uint32_t a, uint32_t b) {
                            return gs[a] > gs[b] || (gs[a] == gs[b] && a < b);
                          });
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
        for (size_t j = 0; j < d; ++j) {
          node.centroid[j] = sums[v][j] / static_cast<float>(counts[v]);
        }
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

}  // namespace zem::tree
