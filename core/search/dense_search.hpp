// Exact best-first search over a tree passed as flat CSR arrays and a dense
// corpus matrix (the arrays stay owned by the caller and are only read).
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/frontier.hpp"
#include "status.hpp"

namespace zem::search {

// A flattened tree of n_nodes nodes; node 0 is the root. Each pointer is
// paired with its element count. Offset arrays have n_nodes + 1 entries;
// entries j and j + 1 bound node j's range in the matching data array.
struct DenseTree {
  const uint8_t* is_leaf = nullptr;  // n_nodes; 1 = leaf, anything else = internal
  size_t n_nodes = 0;
  const int32_t* num_bits = nullptr;  // hyperplanes per node
  size_t num_bits_len = 0;
  const int64_t* hp_off = nullptr;
  size_t hp_off_len = 0;
  const float* hp_data = nullptr;  // hyperplane rows of dim values
  size_t hp_data_len = 0;
  const int64_t* child_off = nullptr;
  size_t child_off_len = 0;
  const int64_t* child_ids = nullptr;
  size_t child_ids_len = 0;
  const int64_t* child_bids = nullptr;  // bucket id of the child at the same position
  size_t child_bids_len = 0;
  const int64_t* leaf_off = nullptr;
  size_t leaf_off_len = 0;
  const int64_t* leaf_items = nullptr;  // row numbers of the corpus
  size_t leaf_items_len = 0;
};

// Checks every structural property the search relies on, so that it never
// reads out of range: array lengths, offsets (non-negative, non-decreasing,
// within their data arrays), num_bits (non-negative, hyperplane ranges of
// internal nodes holding num_bits * dim values), child node numbers and leaf
// item ids (rows of a corpus of n_items rows).
Status validate_dense_tree(const DenseTree& tree, size_t n_items, size_t dim);

// For each of nq queries (queries: nq * dim floats, row-major), the k best
// items by cosine similarity among the leaves probed best-first (at most
// nprobe). embeddings: n_items * dim floats. out_ids / out_scores: nq * k,
// padded with -1 / -infinity. The tree must have passed validate_dense_tree
// for this corpus; k >= 1. Queries run on the worker pool. work: nullptr,
// or the frontier work done.
void dense_search_batch(const DenseTree& tree, const float* embeddings, size_t n_items,
                        size_t dim, const float* queries, size_t nq, size_t k, size_t nprobe,
                        int64_t* out_ids, float* out_scores, SearchWork* work = nullptr);

}  // namespace zem::search
