// Community functions of the module:
//
//   py_louvain_communities(n, edges, resolution=1.0) -> (uint32 labels, count)
//   py_louvain_from_centroids(centroids, k=15, resolution=1.0) -> (uint32 labels, count)
//   py_build_knn_graph(centroids, k=15) -> [[(neighbor, weight), ...], ...]
//
// Centroid matrices are read in place and must be row-major; the label buffer
// is handed to NumPy without a copy.
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "communities/louvain.hpp"
#include "registry.hpp"

namespace zem::py {
namespace {

constexpr const char* kNotContiguous = "Centroids array must be contiguous";
// Node indices and labels are 32-bit: index 2^32 - 1 is the last one.
constexpr uint64_t kMaxNodes = uint64_t{1} << 32;

// An exception set aside so that later arguments are converted (and their
// errors raised) first, as the call order requires; raised by restore().
class HeldError {
 public:
  HeldError() = default;
  HeldError(const HeldError&) = delete;
  HeldError& operator=(const HeldError&) = delete;
  ~HeldError() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(tb_);
  }
  void hold() { PyErr_Fetch(&type_, &value_, &tb_); }
  bool held() const { return type_ != nullptr; }
  void restore() {
    PyErr_Restore(type_, value_, tb_);
    type_ = value_ = tb_ = nullptr;
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

// The centroids as a row-major float32 matrix. A layout refusal is held in
// `layout_error` (the caller raises it after converting the other arguments);
// any other failure returns false at once.
struct Centroids {
  F32Matrix matrix;
  HeldError layout_error;
};

bool convert_centroids(PyObject* obj, const char* name, Centroids& out) {
  if (convert_f32_matrix_contiguous(obj, name, out.matrix, PyExc_ValueError, kNotContiguous))
    return true;
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
  out.layout_error.hold();
  return true;
}

bool check_node_count(uint64_t n, const char* what) {
  if (n <= kMaxNodes) return true;
  PyErr_Format(PyExc_ValueError, "%s %llu exceeds the largest supported node count %llu", what,
               static_cast<unsigned long long>(n), static_cast<unsigned long long>(kMaxNodes));
  return false;
}

// `edges`: a sequence (not str) of (src, dst, weight) tuples. Items are read
// by position with the length re-read each time, since converting a value
// may run Python code that changes the sequence.
bool convert_edges(PyObject* obj, const char* name, std::vector<zem::Edge>& out) {
  if (PyUnicode_Check(obj)) {
    set_argument_type_error(name, "a str is not accepted as a sequence of edges");
    return false;
  }
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t len = sequence_length(obj, name);
    if (len < 0) return false;
    if (i >= len) break;
    if (i == 0 && !reserve_reported(out, len)) return false;
    PyRef item = PyList_CheckExact(obj) ? PyRef::borrow(PyList_GET_ITEM(obj, i))
                                        : sequence_item(obj, i, name);
    if (!item) return false;
    if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 3) {
      PyErr_Format(PyExc_TypeError,
                   "argument '%s': item %zd is not a 3-tuple (src, dst, weight) but '%s'", name, i,
                   Py_TYPE(item.get())->tp_name);
      return false;
    }
    zem::Edge e;
    if (!convert_u32(PyTuple_GET_ITEM(item.get(), 0), name, e.src)) return false;
    if (!convert_u32(PyTuple_GET_ITEM(item.get(), 1), name, e.dst)) return false;
    if (!convert_f32(PyTuple_GET_ITEM(item.get(), 2), name, e.weight)) return false;
    try {
      out.push_back(e);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return false;
    }
  }
  return true;
}

PyObject* new_graph_list(const zem::AdjacencyList& graph) {
  PyRef outer = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(graph.size())));
  if (!outer) return nullptr;
  for (size_t i = 0; i < graph.size(); ++i) {
    const zem::NodeList& node = graph[i];
    PyRef inner = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(node.size())));
    if (!inner) return nullptr;
    for (size_t t = 0; t < node.size(); ++t) {
      PyRef index = PyRef::steal(PyLong_FromUnsignedLong(node[t].index));
      if (!index) return nullptr;
      PyRef weight = PyRef::steal(new_float(node[t].weight));
      if (!weight) return nullptr;
      PyObject* pair = PyTuple_Pack(2, index.get(), weight.get());
      if (!pair) return nullptr;
      PyList_SET_ITEM(inner.get(), static_cast<Py_ssize_t>(t), pair);
    }
    PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(i), inner.release());
  }
  return outer.release();
}

PyObject* new_community_result(zem::CommunityResult&& result) {
  PyRef labels = PyRef::steal(adopt_array_u32(std::move(result.labels)));
  if (!labels) return nullptr;
  PyRef count = PyRef::steal(PyLong_FromUnsignedLong(result.num_communities));
  if (!count) return nullptr;
  return PyTuple_Pack(2, labels.get(), count.get());
}

const char kLouvainCommunitiesDoc[] =
    "py_louvain_communities(n, edges, resolution=1.0)\n--\n\n"
    "Run Louvain community detection on a weighted adjacency list.\n\nArgs:\n"
    "    n: Number of nodes\n    edges: List of (src, dst, weight) tuples\n"
    "    resolution: Modularity resolution parameter (default 1.0)\n\nReturns:\n"
    "    Tuple of (community_ids as numpy array, num_communities)";

PyObject* py_louvain_communities(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  uint64_t n = 0;
  std::vector<zem::Edge> edges;
  float resolution = 1.0f;
  if (!parse_call("py_louvain_communities", args, nargs, kwnames,
                  {required("n", n),
                   required<convert_edges>("edges", edges),
                   optional("resolution", resolution)}))
    return nullptr;

  if (!check_node_count(n, "n =")) return nullptr;
  for (const zem::Edge& e : edges) {
    if (e.src >= n || e.dst >= n) {
      PyErr_Format(PyExc_ValueError, "Edge (%u, %u) out of bounds for n=%llu", e.src, e.dst,
                   static_cast<unsigned long long>(n));
      return nullptr;
    }
  }

  zem::CommunityResult result;
  if (!run_core([&] {
        const zem::AdjacencyList graph = zem::adjacency_from_edges(n, edges);
        edges = {};
        result = zem::louvain_communities(n, graph, resolution);
      }))
    return nullptr;
  return new_community_result(std::move(result));
}

const char kLouvainFromCentroidsDoc[] =
    "py_louvain_from_centroids(centroids, k=15, resolution=1.0)\n--\n\n"
    "Build a KNN graph from embeddings and run Louvain community detection.\n\n"
    "This is the main entry point for computing communities from leaf centroids.\n\nArgs:\n"
    "    centroids: 2D numpy array of L2-normalized centroids, shape (n, dim)\n"
    "    k: Number of nearest neighbors for KNN graph (default 15)\n"
    "    resolution: Modularity resolution parameter (default 1.0)\n\nReturns:\n"
    "    Tuple of (community_ids as numpy array, num_communities)";

PyObject* py_louvain_from_centroids(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  Centroids input;
  size_t k = 15;
  float resolution = 1.0f;
  if (!parse_call("py_louvain_from_centroids", args, nargs, kwnames,
                  {required<convert_centroids>("centroids", input), optional("k", k),
                   optional("resolution", resolution)}))
    return nullptr;
  const F32Matrix& centroids = input.matrix;
  HeldError& layout_error = input.layout_error;

  if (centroids.rows == 0) {
    zem::CommunityResult empty;
    return new_community_result(std::move(empty));
  }
  if (layout_error.held()) {
    layout_error.restore();
    return nullptr;
  }
  if (!check_node_count(centroids.rows, "Centroids row count")) return nullptr;

  zem::CommunityResult result;
  if (!run_core([&] {
        const zem::AdjacencyList graph =
            zem::build_knn_graph(centroids.data, centroids.rows, centroids.cols, k);
        result = zem::louvain_communities(centroids.rows, graph, resolution);
      }))
    return nullptr;
  return new_community_result(std::move(result));
}

const char kBuildKnnGraphDoc[] =
    "py_build_knn_graph(centroids, k=15)\n--\n\n"
    "Build a KNN graph from embeddings.\n\nArgs:\n"
    "    centroids: 2D numpy array of L2-normalized centroids, shape (n, dim)\n"
    "    k: Number of nearest neighbors (default 15)\n\nReturns:\n"
    "    List of lists of (neighbor_index, weight) tuples";

PyObject* py_build_knn_graph(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  Centroids input;
  size_t k = 15;
  if (!parse_call("py_build_knn_graph", args, nargs, kwnames,
                  {required<convert_centroids>("centroids", input), optional("k", k)}))
    return nullptr;
  const F32Matrix& centroids = input.matrix;
  HeldError& layout_error = input.layout_error;

  if (layout_error.held()) {
    layout_error.restore();
    return nullptr;
  }
  if (!check_node_count(centroids.rows, "Centroids row count")) return nullptr;

  zem::AdjacencyList graph;
  if (!run_core([&] {
        graph = zem::build_knn_graph(centroids.data, centroids.rows, centroids.cols, k);
      }))
    return nullptr;
  return new_graph_list(graph);
}

PyMethodDef kLouvainCommunitiesDef = {
    "py_louvain_communities", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_louvain_communities)),
    METH_FASTCALL | METH_KEYWORDS, kLouvainCommunitiesDoc};
PyMethodDef kLouvainFromCentroidsDef = {
    "py_louvain_from_centroids",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_louvain_from_centroids)),
    METH_FASTCALL | METH_KEYWORDS, kLouvainFromCentroidsDoc};
PyMethodDef kBuildKnnGraphDef = {
    "py_build_knn_graph", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_build_knn_graph)),
    METH_FASTCALL | METH_KEYWORDS, kBuildKnnGraphDoc};

}  // namespace

int register_louvain_functions(PyObject* module) {
  if (add_function(module, &kLouvainCommunitiesDef) < 0) return -1;
  if (add_function(module, &kLouvainFromCentroidsDef) < 0) return -1;
  if (add_function(module, &kBuildKnnGraphDef) < 0) return -1;
  return 0;
}

}  // namespace zem::py
