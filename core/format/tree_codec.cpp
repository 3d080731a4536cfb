#include "format/tree_codec.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace zem::format {

namespace fb = zem::schema::v_2;

namespace {

// Largest footer the builder can write (the verifier's limit as well).
constexpr uint64_t kMaxDefaultCentroidBytes = FLATBUFFERS_MAX_BUFFER_SIZE - 1;

std::vector<float> copy_floats(const flatbuffers::Vector<float>& v) {
  return std::vector<float>(v.begin(), v.end());
}

TreeNode parse_node(const fb::Node& n, uint16_t embedding_dim) {
  TreeNode node;
  if (const auto* children = n.children()) {
    node.children.assign(children->begin(), children->end());
  }
  if (const auto* h = n.hyperplanes()) node.hyperplanes = copy_floats(*h);
  if (const auto* e = n.eigenvalues()) node.eigenvalues = copy_floats(*e);
  if (const auto* c = n.centroid()) {
    node.centroid = copy_floats(*c);
  } else {
    node.centroid.assign(embedding_dim, 0.0f);
  }
  if (const auto* ids = n.bucket_ids_to_children()) {
    // Pair j is (bucket id j, children[j]); surplus entries of the longer
    // list have no partner and are dropped.
    const size_t pairs = std::min<size_t>(ids->size(), node.children.size());
    node.bucket_ids_to_children.reserve(pairs);
    for (size_t j = 0; j < pairs; ++j) {
      node.bucket_ids_to_children.emplace_back(ids->Get(static_cast<flatbuffers::uoffset_t>(j)),
                                               node.children[j]);
    }
  }
  if (n.batch_index() >= 0) node.batch_index = static_cast<uint32_t>(n.batch_index());
  node.num_items = n.num_items();
  node.num_bits = n.num_bits();
  if (node.children.empty()) node.items.emplace();
  return node;
}

}  // namespace

Result<LshTree> parse_tree_from_fb(const fb::Index& index, uint16_t embedding_dim, uint8_t num_bits,
                                   uint32_t min_leaf_size, uint64_t seed) {
  const auto* nodes = index.nodes();
  if (nodes == nullptr) return Status::error(ErrorKind::kInvalidData, "Index must have nodes");
  // A node without a centroid reads as embedding_dim zeros, so a few footer
  // bytes per node (the same small table listed up to a million times) could
  // claim hundreds of gigabytes. Such a tree could never be written back into
  // a footer either; refuse it before allocating anything.
  uint64_t missing = 0;
  for (const fb::Node* n : *nodes) missing += n->centroid() == nullptr ? 1 : 0;
  const uint64_t default_bytes = missing * embedding_dim * sizeof(float);
  if (default_bytes > kMaxDefaultCentroidBytes) {
    return Status::error(ErrorKind::kInvalidData,
                         std::to_string(missing) + " nodes without a centroid would take " +
                             std::to_string(default_bytes) + " bytes of zero centroids (dim " +
                             std::to_string(embedding_dim) + "), more than a footer can hold");
  }
  LshTree tree = new_lsh_tree(embedding_dim, num_bits, min_leaf_size,
                              4 * static_cast<uint64_t>(min_leaf_size), seed);
  tree.nodes.clear();
  tree.nodes.reserve(nodes->size());
  for (const fb::Node* n : *nodes) tree.nodes.push_back(parse_node(*n, embedding_dim));
  tree.root = index.root();
  rebuild_parent_pointers(tree);
  return tree;
}

flatbuffers::Offset<fb::Node> serialize_node(flatbuffers::FlatBufferBuilder& builder,
                                             const TreeNode& node) {
  flatbuffers::Offset<flatbuffers::Vector<uint32_t>> children = 0;
  if (!node.children.empty()) {
    std::vector<uint32_t> low(node.children.size());
    for (size_t i = 0; i < low.size(); ++i) low[i] = static_cast<uint32_t>(node.children[i]);
    children = builder.CreateVector(low);
  }
  flatbuffers::Offset<flatbuffers::Vector<float>> hyperplanes = 0;
  if (node.hyperplanes) hyperplanes = builder.CreateVector(*node.hyperplanes);
  flatbuffers::Offset<flatbuffers::Vector<float>> eigenvalues = 0;
  if (node.eigenvalues) eigenvalues = builder.CreateVector(*node.eigenvalues);
  auto centroid = builder.CreateVector(node.centroid);
  flatbuffers::Offset<flatbuffers::Vector<uint64_t>> bucket_ids = 0;
  if (!node.bucket_ids_to_children.empty()) {
    std::vector<uint64_t> ids(node.bucket_ids_to_children.size());
    for (size_t j = 0; j < ids.size(); ++j) ids[j] = node.bucket_ids_to_children[j].first;
    bucket_ids = builder.CreateVector(ids);
  }
  const int32_t batch_index = node.batch_index ? static_cast<int32_t>(*node.batch_index) : -1;
  return fb::CreateNode(builder, children, hyperplanes, node.num_bits, bucket_ids, centroid,
                        node.num_items, batch_index, /*depth=*/0, eigenvalues);
}

}  // namespace zem::format
