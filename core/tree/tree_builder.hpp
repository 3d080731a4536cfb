// Builds the LSH tree of a new corpus from its rows.
//
// Every internal node partitions its items into the cells of spherical
// k-means centroids fitted to a sample of that node's own (unit) rows: at
// most bits_per_node children, about (min_leaf_size + max_leaf_size) / 2
// items per child where the node is small enough, clusters too small to make
// a leaf dropped. The node stores one hyperplane per child (the centroid
// tilted along the node's mean direction) and gives child j the one-hot
// bucket id 1 << j, so that the searcher's routing cost ranks the children
// exactly by the query's similarity to their centroids and charges another
// child about its similarity gap to the best one; a node with two children
// stores the single hyperplane c_0 - c_1 (bucket ids 1 and 0). Children
// larger than max_leaf_size are split again; leaves hold between about
// min_leaf_size and max_leaf_size items unless the data cannot be split
// (duplicates) or max_depth is reached.
//
// Rows are normalised exactly as the searcher normalises a query, and items
// are assigned with the searcher's dot product, so an item queried with its
// stored value prefers its own leaf at every node.
//
// Determinism: centroids come from a fixed stride sample of each node's
// items, seeded per node, with serial BLAS calls; every parallel pass writes
// per-item or per-node outputs only. The tree is a function of the rows, the
// options and the seed, not of the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "status.hpp"
#include "tree/lsh_tree.hpp"

namespace zem::tree {

enum class RowType { kFloat32, kFloat16 };

// `rows` x `dim` values, row-major and contiguous (a memory-mapped file
// works: rows are read in passes, never copied as a whole).
struct RowSource {
  const void* data = nullptr;
  RowType type = RowType::kFloat32;
  size_t rows = 0;
  size_t dim = 0;
};

// A node's bucket ids are one-hot in num_bits bits.
inline constexpr size_t kMaxBitsPerNode = 64;

struct TreeBuildOptions {
  uint32_t max_leaf_size = 512;
  uint32_t min_leaf_size = 128;  // the stored parameter; max is 4 times it
  uint8_t bits_per_node = 64;    // hyperplanes (= children) per internal node at most
  uint8_t max_depth = 32;
  uint64_t seed = 42;
  // Rows per node used to fit its centroids (capped by memory_limit).
  size_t sample_size = 8192;
  // Bound on the builder's working memory besides the item lists (4 bytes
  // per row): fitting samples and row buffers of all threads together.
  size_t memory_limit = size_t{1} << 30;
};

struct BuiltTree {
  LshTree tree;
  // leaf_rows[b]: source rows (ascending) of the leaf whose batch_index is b.
  std::vector<std::vector<uint32_t>> leaf_rows;
};

// Index of the first row holding a NaN or infinity, or src.rows when all are
// finite.
size_t first_non_finite_row(const RowSource& src);

// Fails (kInvalidArgument) for bits_per_node outside 1..64, a max_leaf_size
// below 1 or more than 2^32 - 1 rows.
Result<BuiltTree> build_lsh_tree(const RowSource& src, const TreeBuildOptions& opt);

// Base batches no leaf of `tree` names (ascending): items stored there are
// reached only by scoring them exhaustively.
std::vector<size_t> batches_without_leaf(const LshTree& tree, size_t num_base_batches);

}  // namespace zem::tree
