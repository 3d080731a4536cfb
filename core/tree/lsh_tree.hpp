// The LSH tree kept in a corpus file's footer.
//
// Every internal node splits its items by the signs of their projections on
// the node's own hyperplanes; the resulting bucket id (bit i = 1 when the
// projection on hyperplane i is >= 0, only the low num_bits bits used) routes
// to one child through `bucket_ids_to_children`. Every leaf names the base
// batch that holds its items. Links between nodes are indices into `nodes`.
//
// Nothing here is verified on reading: a tree from a file may break any of
// the invariants below, and code that walks it (the searcher) must check
// indices and sizes before using them.
//   - root < nodes.size()
//   - a node is a leaf exactly when `children` is empty; an internal node has
//     num_bits * dim hyperplane values
//   - every child index < nodes.size(); the graph reachable from root is a tree
//   - bucket_ids_to_children[j].second == children[j]
//   - a leaf with items has batch_index < number of base batches
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zem {

struct TreeNode {
  std::optional<size_t> parent;  // recomputed by rebuild_parent_pointers
  std::vector<size_t> children;  // empty for a leaf
  // (bucket id, child node index), in the order of `children`.
  std::vector<std::pair<uint64_t, size_t>> bucket_ids_to_children;
  std::vector<float> centroid;  // dim values when read from a file lacking it
  // num_bits rows of dim values, row-major; row i is hyperplane i.
  std::optional<std::vector<float>> hyperplanes;
  std::optional<std::vector<float>> eigenvalues;
  // Present exactly for leaves. A tree read from a file has an empty list in
  // every leaf: the items live in the leaf's batch, not in the footer.
  std::optional<std::vector<uint32_t>> items;
  std::optional<uint32_t> batch_index;  // base batch holding a leaf's items
  uint32_t num_items = 0;
  uint8_t num_bits = 0;  // hyperplanes, and bits of this node's bucket ids

  bool is_leaf() const { return children.empty(); }
};

struct LshTree {
  std::vector<TreeNode> nodes;
  size_t root = 0;
  // Construction parameters: carried along, not used by this module.
  size_t dim = 0;
  uint32_t num_bits = 0;
  uint32_t min_leaf_size = 0;
  uint64_t max_leaf_size = 0;  // always 4 * min_leaf_size
  uint64_t seed = 0;
};

// A tree whose only node (0, the root) is an empty leaf: no parent, no
// children, a centroid of `dim` zeros, an empty item list, no batch.
LshTree new_lsh_tree(size_t dim, uint32_t num_bits, uint32_t min_leaf_size,
                     uint64_t max_leaf_size, uint64_t seed);

// Recomputes every node's parent from the children lists, in ascending node
// order: a node listed under several parents ends with the highest one; child
// indices out of range are ignored.
void rebuild_parent_pointers(LshTree& tree);

// Number of nodes whose `items` list is present (the footer's num_leaves).
size_t leaf_count(const LshTree& tree);

}  // namespace zem
