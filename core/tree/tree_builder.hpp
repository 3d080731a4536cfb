// Builds the LSH tree of a new corpus from its rows.
//
// Every internal node gets `bits_per_node` hyperplanes through the origin
// fitted to that node's own items: the leading principal directions of the
// node's (unit) rows, each tilted along the node's mean direction so that it
// cuts the node's items at the median, then sharpened by a few rounds of
// balanced two-means (normal = difference of the two sides' means, again
// re-cut at the median). Items go to the child of their bucket id (bit i =
// side of hyperplane i); buckets with fewer than min_leaf_size items are
// merged into their nearest populated bucket (Hamming distance, then size),
// so leaves hold between min_leaf_size and max_leaf_size items unless the
// data cannot be split (duplicates) or max_depth is reached.
//
// Rows are normalised exactly as the searcher normalises a query, and item
// projections use the searcher's dot product, so an item queried with its
// stored value routes to its own leaf at zero cost.
//
// Determinism: hyperplanes are fitted on a fixed stride sample of each node's
// items with serial BLAS calls, and every parallel pass writes per-item or
// per-node outputs only, so the tree is a function of the rows, the options
// and the seed, not of the thread count.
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

struct TreeBuildOptions {
  uint32_t max_leaf_size = 512;
  uint32_t min_leaf_size = 128;  // the stored parameter; max is 4 times it
  uint8_t bits_per_node = 2;
  uint8_t max_depth = 32;
  uint64_t seed = 42;
  // Rows per node used to fit its hyperplanes (capped by memory_limit).
  size_t sample_size = 4096;
  int refine_rounds = 3;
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

// Fails (kInvalidArgument) for bits_per_node outside 1..16, a max_leaf_size
// below 1 or more than 2^32 - 1 rows.
Result<BuiltTree> build_lsh_tree(const RowSource& src, const TreeBuildOptions& opt);

// Base batches no leaf of `tree` names (ascending): items stored there are
// reached only by scoring them exhaustively.
std::vector<size_t> batches_without_leaf(const LshTree& tree, size_t num_base_batches);

}  // namespace zem::tree
