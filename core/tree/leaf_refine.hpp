// Lloyd rounds over the leaves of a freshly built tree.
//
// A top-down split decides early which side of a coarse boundary an item goes
// to, and its leaves are then cells within that side only. Lloyd rounds over
// the leaves themselves (each item to the most similar leaf centroid among
// the leaves under its few most similar top-level subtrees, then centroids
// recomputed) turn them into cells of the leaf centroids, as a flat k-means
// would give; afterwards every internal node's hyperplanes, centroid and item
// count are refitted to what its children now hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/lsh_tree.hpp"
#include "tree/tree_builder.hpp"

namespace zem::tree {

// items_by_node[v]: the rows of leaf v (ascending), replaced by the refined
// lists. Trees whose leaves all hang under one node are left as they are.
// Internal nodes must have their hyperplanes in the builder's layout (one
// plane per one-hot bucket id, or one plane for two children).
void refine_leaves(const RowSource& src, LshTree& tree,
                   std::vector<std::vector<uint32_t>>& items_by_node, size_t sample_cap);

}  // namespace zem::tree
