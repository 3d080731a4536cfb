// py_dense_search_batch: best-first search over a tree flattened into CSR
// arrays and a dense corpus matrix, all read in place.
//
//   py_dense_search_batch(is_leaf, num_bits, hp_off, hp_data, child_off,
//       child_ids, child_bids, leaf_off, leaf_items, embeddings, queries, k,
//       nprobe) -> (indices int64 (nq, k), scores float32 (nq, k))
//
// Structural errors of the flat tree (lengths, offsets, node numbers, item
// ids, hyperplane ranges) raise ValueError before any query runs.
#include <cstdint>
#include <string>
#include <vector>

#include "registry.hpp"
#include "search/dense_search.hpp"
#include "search_convert.hpp"

namespace zem::py {
namespace {

PyObject* dense_search_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  Array1D<uint8_t> is_leaf;
  Array1D<int32_t> num_bits;
  Array1D<int64_t> hp_off, child_off, child_ids, child_bids, leaf_off, leaf_items;
  Array1D<float> hp_data;
  F32Matrix embeddings, queries;
  size_t k = 0, nprobe = 0;
  if (!parse_call("py_dense_search_batch", args, nargs, kwnames,
                  {required<convert_contiguous_array<uint8_t>>("is_leaf", is_leaf),
                   required<convert_contiguous_array<int32_t>>("num_bits", num_bits),
                   required<convert_contiguous_array<int64_t>>("hp_off", hp_off),
                   required<convert_contiguous_array<float>>("hp_data", hp_data),
                   required<convert_contiguous_array<int64_t>>("child_off", child_off),
                   required<convert_contiguous_array<int64_t>>("child_ids", child_ids),
                   required<convert_contiguous_array<int64_t>>("child_bids", child_bids),
                   required<convert_contiguous_array<int64_t>>("leaf_off", leaf_off),
                   required<convert_contiguous_array<int64_t>>("leaf_items", leaf_items),
                   required<convert_contiguous_matrix>("embeddings", embeddings),
                   required<convert_contiguous_matrix>("queries", queries), required("k", k),
                   required("nprobe", nprobe)}))
    return nullptr;

  if (k == 0) {
    set_value_error("k must be at least 1");
    return nullptr;
  }
  const size_t dim = embeddings.cols, nq = queries.rows;
  if (nq > 0 && k > SIZE_MAX / sizeof(int64_t) / nq) {
    set_value_error("k = " + std::to_string(k) + " is too large for " + std::to_string(nq) +
                    " queries");
    return nullptr;
  }
  if (nq > 0 && queries.cols != dim) {
    set_value_error("queries have " + std::to_string(queries.cols) +
                    " columns, embeddings have " + std::to_string(dim));
    return nullptr;
  }
  zem::search::DenseTree tree;
  tree.is_leaf = is_leaf.data;
  tree.n_nodes = is_leaf.len;
  tree.num_bits = num_bits.data;
  tree.num_bits_len = num_bits.len;
  tree.hp_off = hp_off.data;
  tree.hp_off_len = hp_off.len;
  tree.hp_data = hp_data.data;
  tree.hp_data_len = hp_data.len;
  tree.child_off = child_off.data;
  tree.child_off_len = child_off.len;
  tree.child_ids = child_ids.data;
  tree.child_ids_len = child_ids.len;
  tree.child_bids = child_bids.data;
  tree.child_bids_len = child_bids.len;
  tree.leaf_off = leaf_off.data;
  tree.leaf_off_len = leaf_off.len;
  tree.leaf_items = leaf_items.data;
  tree.leaf_items_len = leaf_items.len;
  std::vector<int64_t> ids;
  std::vector<float> scores;
  zem::Status st;
  if (!run_core([&] {
        st = zem::search::validate_dense_tree(tree, embeddings.rows, dim);
        if (!st.ok()) return;
        ids.resize(nq * k);
        scores.resize(nq * k);
        zem::search::dense_search_batch(tree, embeddings.data, embeddings.rows, dim, queries.data,
                                        nq, k, nprobe, ids.data(), scores.data());
      })) {
    return nullptr;
  }
  if (!st.ok()) {
    set_value_error(st.message);
    return nullptr;
  }
  PyRef ids_arr, scores_arr;
  if (!new_result_pair(ids.data(), scores.data(), nq, k, ids_arr, scores_arr)) return nullptr;
  return PyTuple_Pack(2, ids_arr.get(), scores_arr.get());
}

PyMethodDef kDenseSearchDef = {
    "py_dense_search_batch", ZEM_FASTCALL(dense_search_batch), kFastCall,
    "py_dense_search_batch(is_leaf, num_bits, hp_off, hp_data, child_off, child_ids, child_bids, "
    "leaf_off, leaf_items, embeddings, queries, k, nprobe)\n--\n\n"
    "Flat tree (CSR) + dense corpus + queries -> (indices, scores) top-k per query."};

}  // namespace

int register_dense_search_function(PyObject* module) {
  return add_function(module, &kDenseSearchDef);
}

}  // namespace zem::py
