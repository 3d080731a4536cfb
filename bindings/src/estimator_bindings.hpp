// Accessors the Python estimator layer builds on: hashing of new rows and
// bucket centroids (classifier methods), and the bridge adjacency as sparse
// pairs (a PyBridgeAnalysis method).
#pragma once

#include <vector>

#include "boundary.hpp"

namespace zem::py {

// hash_rows, bucket_centroids and the serialisation methods of the classifier.
void append_estimator_methods(std::vector<PyMethodDef>& methods);

// PyBridgeAnalysis.adjacency_pairs($self) -> (rows, cols, counts).
PyObject* bridge_adjacency_pairs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

// as_arrays($self) -> dict of NumPy arrays, one per list attribute of the
// three analysis results (copies, no Python object per entry).
PyObject* bridge_as_arrays(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* persistence_as_arrays(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* multi_resolution_as_arrays(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);

#define ZEM_AS_ARRAYS_DEF(fn)                                                                   \
  {"as_arrays", ZEM_FASTCALL(fn), kFastCall,                                                     \
   "as_arrays($self)\n--\n\n"                                                                    \
   "The list attributes as a dict of NumPy arrays (name -> array), copied once\n"              \
   "without a Python object per entry: indices and counts as uint64 or uint32,\n"              \
   "ratios and sizes as float32."}

#define ZEM_BRIDGE_ADJACENCY_PAIRS_DEF                                                         \
  {"adjacency_pairs", ZEM_FASTCALL(bridge_adjacency_pairs), kFastCall,                         \
   "adjacency_pairs($self)\n--\n\n"                                                            \
   "The non-zero upper triangle of the adjacency matrix as three uint32 arrays\n"             \
   "(rows, cols, counts): rows[i] < cols[i] are bucket indices (positions in\n"               \
   "bucket_ids) joined by counts[i] bridges, ordered by (row, col). The matrix is\n"          \
   "symmetric with a zero diagonal, so these pairs describe it completely without\n"          \
   "its n_buckets x n_buckets entries."}

}  // namespace zem::py
