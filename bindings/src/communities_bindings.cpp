// Community functions of the module:
//
//   py_louvain_communities(n, edges, resolution=1.0) -> (uint32 labels, count)
//   py_louvain_from_centroids(centroids, k=15, resolution=1.0) -> (uint32 labels, count)
//   py_build_knn_graph(centroids, k=15) -> [[(neighbor, weight), ...], ...]
//   py_multilevel_communities(n, src, dst, weights=None, resolution=1.0,
//       method="leiden", seed=0, matrix=False) -> (uint32 labels, count, modularity)
//   py_multilevel_from_centroids(centroids, k=15, resolution=1.0,
//       method="leiden", seed=0) -> (uint32 labels, count, modularity)
//
// Centroid matrices are read in place and must be row-major; the label buffer
// is handed to NumPy without a copy.
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "communities/graph.hpp"
#include "communities/leiden.hpp"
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

bool convert_centroids_contiguous(PyObject* obj, const char* name, F32Matrix& out) {
  return convert_f32_matrix_contiguous(obj, name, out, PyExc_ValueError, kNotContiguous);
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

// resolution (finite, >= 0) and method ("leiden" or "louvain") of both
// multilevel functions, checked after conversion.
bool check_multilevel_options(double resolution, const std::string& method,
                              zem::MultilevelOptions& out) {
  if (!(resolution >= 0.0) || std::isinf(resolution)) {
    PyErr_Format(PyExc_ValueError, "resolution must be a finite number >= 0, got %R",
                 PyRef::steal(PyFloat_FromDouble(resolution)).get());
    return false;
  }
  out.resolution = resolution;
  if (method == "leiden") {
    out.method = zem::MultilevelMethod::kLeiden;
  } else if (method == "louvain") {
    out.method = zem::MultilevelMethod::kLouvain;
  } else {
    PyErr_Format(PyExc_ValueError, "method must be 'leiden' or 'louvain', got '%s'",
                 method.c_str());
    return false;
  }
  return true;
}

PyObject* new_multilevel_result(zem::MultilevelResult&& result) {
  PyRef labels = PyRef::steal(adopt_array_u32(std::move(result.labels)));
  if (!labels) return nullptr;
  PyRef count = PyRef::steal(PyLong_FromUnsignedLong(result.num_communities));
  if (!count) return nullptr;
  PyRef q = PyRef::steal(PyFloat_FromDouble(result.modularity));
  if (!q) return nullptr;
  return PyTuple_Pack(3, labels.get(), count.get(), q.get());
}

const char kMultilevelCommunitiesDoc[] =
    "py_multilevel_communities(n, src, dst, weights=None, resolution=1.0, method=\"leiden\", "
    "seed=0, matrix=False)\n--\n\n"
    "Multilevel modularity communities (Leiden or Louvain) of a weighted edge list.\n\n"
    "Args:\n"
    "    n: Number of nodes\n"
    "    src, dst: 1-D int64 arrays of node indices in [0, n), one entry per edge\n"
    "    weights: 1-D float64 array of finite weights >= 0, or None for weight 1\n"
    "    resolution: Modularity resolution parameter gamma >= 0 (default 1.0)\n"
    "    method: \"leiden\" (refined, well-connected communities) or \"louvain\"\n"
    "    seed: Seed of the node visiting order\n"
    "    matrix: False: each entry is an undirected edge (repeats are summed);\n"
    "        True: entries of a weight matrix A, the graph being (A + A.T) / 2\n\n"
    "Returns:\n"
    "    Tuple of (community ids as uint32 array, num_communities, modularity).\n"
    "    Ids are numbered by size, largest first; every community is connected.\n\n"
    "Raises ValueError for an index outside [0, n), a self-loop, or a negative,\n"
    "NaN or infinite weight, naming the first such edge.";

PyObject* py_multilevel_communities(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  uint64_t n = 0;
  Array1D<int64_t> src, dst;
  Array1D<double> weights;
  PyObject* weights_obj = nullptr;
  double resolution = 1.0;
  std::string method = "leiden";
  bool matrix = false;
  zem::MultilevelOptions options;
  if (!parse_call("py_multilevel_communities", args, nargs, kwnames,
                  {required("n", n), required<convert_array1d<int64_t>>("src", src),
                   required<convert_array1d<int64_t>>("dst", dst), optional("weights", weights_obj),
                   optional<convert_f64>("resolution", resolution), optional("method", method),
                   optional("seed", options.seed), optional("matrix", matrix)}))
    return nullptr;
  const bool weighted = weights_obj != nullptr && weights_obj != Py_None;
  if (weighted && !convert_array1d(weights_obj, "weights", weights)) return nullptr;
  if (!check_multilevel_options(resolution, method, options)) return nullptr;
  if (src.len != dst.len || (weighted && weights.len != src.len)) {
    PyErr_Format(PyExc_ValueError,
                 "src, dst and weights must have the same length, got %zu, %zu and %zu", src.len,
                 dst.len, weighted ? weights.len : src.len);
    return nullptr;
  }
  if (!check_node_count(n, "n =")) return nullptr;

  zem::MultilevelResult result;
  std::string error;
  if (!run_core([&] {
        zem::Result<zem::CsrGraph> graph = zem::graph_from_edges(
            n, src.data, dst.data, weighted ? weights.data : nullptr, src.len,
            matrix ? zem::EdgeReading::kMatrix : zem::EdgeReading::kUndirected);
        if (!graph.ok()) {
          error = graph.message();
          return;
        }
        result = zem::multilevel_communities(graph.value(), options);
      }))
    return nullptr;
  if (!error.empty()) {
    set_value_error(error);
    return nullptr;
  }
  return new_multilevel_result(std::move(result));
}

const char kMultilevelFromCentroidsDoc[] =
    "py_multilevel_from_centroids(centroids, k=15, resolution=1.0, method=\"leiden\", "
    "seed=0)\n--\n\n"
    "Build the KNN graph of py_build_knn_graph and find its multilevel communities.\n\n"
    "Args:\n"
    "    centroids: 2D numpy array of L2-normalized centroids, shape (n, dim)\n"
    "    k: Number of nearest neighbors for KNN graph (default 15)\n"
    "    resolution, method, seed: as for py_multilevel_communities\n\n"
    "Returns:\n"
    "    Tuple of (community ids as uint32 array, num_communities, modularity)";

PyObject* py_multilevel_from_centroids(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  F32Matrix centroids;
  size_t k = 15;
  double resolution = 1.0;
  std::string method = "leiden";
  zem::MultilevelOptions options;
  if (!parse_call("py_multilevel_from_centroids", args, nargs, kwnames,
                  {required<convert_centroids_contiguous>("centroids", centroids),
                   optional("k", k), optional<convert_f64>("resolution", resolution),
                   optional("method", method), optional("seed", options.seed)}))
    return nullptr;
  if (!check_multilevel_options(resolution, method, options)) return nullptr;
  if (!check_node_count(centroids.rows, "Centroids row count")) return nullptr;

  zem::MultilevelResult result;
  if (!run_core([&] {
        const zem::CsrGraph graph = zem::graph_from_adjacency(
            zem::build_knn_graph(centroids.data, centroids.rows, centroids.cols, k));
        result = zem::multilevel_communities(graph, options);
      }))
    return nullptr;
  return new_multilevel_result(std::move(result));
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
PyMethodDef kMultilevelCommunitiesDef = {"py_multilevel_communities",
                                         ZEM_FASTCALL(py_multilevel_communities), kFastCall,
                                         kMultilevelCommunitiesDoc};
PyMethodDef kMultilevelFromCentroidsDef = {"py_multilevel_from_centroids",
                                           ZEM_FASTCALL(py_multilevel_from_centroids), kFastCall,
                                           kMultilevelFromCentroidsDoc};

}  // namespace

int register_louvain_functions(PyObject* module) {
  if (add_function(module, &kLouvainCommunitiesDef) < 0) return -1;
  if (add_function(module, &kLouvainFromCentroidsDef) < 0) return -1;
  if (add_function(module, &kBuildKnnGraphDef) < 0) return -1;
  return 0;
}

int register_multilevel_functions(PyObject* module) {
  if (add_function(module, &kMultilevelCommunitiesDef) < 0) return -1;
  if (add_function(module, &kMultilevelFromCentroidsDef) < 0) return -1;
  return 0;
}

}  // namespace zem::py
