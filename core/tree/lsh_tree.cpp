#include "tree/lsh_tree.hpp"

namespace zem {

LshTree new_lsh_tree(size_t dim, uint32_t num_bits, uint32_t min_leaf_size,
                     uint64_t max_leaf_size, uint64_t seed) {
  LshTree tree;
  tree.dim = dim;
  tree.num_bits = num_bits;
  tree.min_leaf_size = min_leaf_size;
  tree.max_leaf_size = max_leaf_size;
  tree.seed = seed;
  TreeNode root;
  root.centroid.assign(dim, 0.0f);
  root.items.emplace();
  tree.nodes.push_back(std::move(root));
  tree.root = 0;
  return tree;
}

void rebuild_parent_pointers(LshTree& tree) {
  for (TreeNode& node : tree.nodes) node.parent.reset();
  const size_t n = tree.nodes.size();
  for (size_t i = 0; i < n; ++i) {
    for (size_t c : tree.nodes[i].children) {
      if (c < n) tree.nodes[c].parent = i;
    }
  }
}

size_t leaf_count(const LshTree& tree) {
  size_t count = 0;
  for (const TreeNode& node : tree.nodes) count += node.items.has_value() ? 1 : 0;
  return count;
}

}  // namespace zem
