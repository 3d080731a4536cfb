// Conversion between the footer's Node tables and an LshTree.
#pragma once

#include <cstdint>

#include <flatbuffers/flatbuffers.h>

#include "status.hpp"
#include "format/zem_schema_generated.h"
#include "tree/lsh_tree.hpp"

namespace zem::format {

// Builds the tree from the Index's root and nodes (vector order = node
// index) with the given build parameters. Fails with "Index must have nodes"
// when the nodes vector is absent, and refuses a tree whose nodes without a
// stored centroid would together take more default zeros than a footer can
// hold. The index must already be verified. Nothing about the tree's shape is
// checked (see lsh_tree.hpp).
Result<LshTree> parse_tree_from_fb(const zem::schema::v_2::Index& index, uint16_t embedding_dim,
                                   uint8_t num_bits, uint32_t min_leaf_size, uint64_t seed);

// Writes one Node table: children (low 32 bits, left out when empty),
// hyperplanes and eigenvalues (left out when none), centroid (always), the
// pairs' bucket ids (left out when none), num_items, batch_index (-1 when
// none, hence not stored), num_bits; depth is always 0.
flatbuffers::Offset<zem::schema::v_2::Node> serialize_node(flatbuffers::FlatBufferBuilder& builder,
                                                          const TreeNode& node);

}  // namespace zem::format
