// Prints the tree that open_zem_file decodes from a .zem file, including what
// Python cannot see (parent links, item-list presence, pairs), one line per
// node. Driven by tests/test_tree.py, which compiles it against the core.
//
//   tree_probe open <path>     the decoded tree
//   tree_probe new <dim>       new_lsh_tree(dim, 3, 5, 20, 7)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "format/zem_file.hpp"
#include "tree/lsh_tree.hpp"

namespace {

std::string opt(const std::optional<size_t>& v) { return v ? std::to_string(*v) : "-"; }

void print_tree(const zem::LshTree& t) {
  std::printf("root %zu nodes %zu leaves %zu dim %zu bits %u min %u max %llu seed %llu\n", t.root,
              t.nodes.size(), zem::leaf_count(t), t.dim, t.num_bits, t.min_leaf_size,
              static_cast<unsigned long long>(t.max_leaf_size),
              static_cast<unsigned long long>(t.seed));
  for (size_t i = 0; i < t.nodes.size(); ++i) {
    const zem::TreeNode& n = t.nodes[i];
    std::string children, pairs;
    // Appended piece by piece: GCC 12 warns (-Wrestrict, falsely) on
    // "literal" + std::string temporaries at -O3.
    for (size_t c : n.children) {
      if (!children.empty()) children += ',';
      children += std::to_string(c);
    }
    for (const auto& [b, c] : n.bucket_ids_to_children) {
      if (!pairs.empty()) pairs += ',';
      pairs += std::to_string(b);
      pairs += ':';
      pairs += std::to_string(c);
    }
    std::printf("node %zu parent %s children [%s] pairs [%s] items %s batch %s centroid %zu "
                "hyper %s eig %s num_items %u num_bits %u\n",
                i, opt(n.parent).c_str(), children.c_str(), pairs.c_str(),
                n.items ? std::to_string(n.items->size()).c_str() : "-",
                n.batch_index ? std::to_string(*n.batch_index).c_str() : "-", n.centroid.size(),
                n.hyperplanes ? std::to_string(n.hyperplanes->size()).c_str() : "-",
                n.eigenvalues ? std::to_string(n.eigenvalues->size()).c_str() : "-", n.num_items,
                static_cast<unsigned>(n.num_bits));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string cmd = argv[1];
  if (cmd == "open") {
    auto file = zem::format::open_zem_file(argv[2]);
    if (!file.ok()) {
      std::printf("error %s\n", file.message().c_str());
      return 0;
    }
    print_tree(file->tree);
    return 0;
  }
  if (cmd == "new") {
    print_tree(zem::new_lsh_tree(std::strtoull(argv[2], nullptr, 10), 3, 5, 20, 7));
    return 0;
  }
  return 2;
}
