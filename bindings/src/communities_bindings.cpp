// Community functions of the module:
//
//   py_louvain_communities(n, edges, resolution=1.0) -> (uint32 labels, count)
//   py_louvain_from_centroids(centroids, k=15, resolution=1.0) -> (uint32 labels, count)
//   py_build_knn_graph(centroids, k=15) -> [[(neighbor, weight), ...], ...]
//   py_multilevel_communities(n, src, dst, weights=None, resolution=1.0,
//       method="leiden", seed=0, matrix=False) -> (uint32 labels, count, modularity)
//   py_multilevel_from_centroids(centroids, k=15, resolution=1.0,
//       method="leiden", seed=0) -> (uint32 labels, count, modularity)
//   py_bucket_centroids(classifier, embeddings) -> (uint64 bucket ids, centroids)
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
#include "classifier_object.hpp"
#include "communities/graph.hpp"
#include "communities/leiden.hpp"
#include "communities/louvain.hpp"
#include "density_classifier/bucket_index.hpp"
#include "refine_convert.hpp"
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

// Converts `centroids` as a row-major float32 matrix. A layout refusal is
// held in `layout_error` (the caller raises it after converting the other
// arguments); any other failure returns false at once.
bool convert_centroids(PyObject* obj, F32Matrix& out, HeldError& layout_error) {
  if (convert_f32_matrix_contiguous(obj, "centroids", out, PyExc_ValueError, kNotContiguous))
    return true;
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
  layout_error.hold();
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
bool convert_edges(PyObject* obj, std::vector<zem::Edge>& out) {
  const char* name = "edges";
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
  static const Param kParams[] = {{"n", true}, {"edges", true}, {"resolution", false}};
  BoundArgs<3> a;
  if (!bind("py_louvain_communities", kParams, args, nargs, kwnames, a)) return nullptr;
  uint64_t n = 0;
  std::vector<zem::Edge> edges;
  float resolution = 1.0f;
  if (!convert_u64(a[0], "n", n)) return nullptr;
  if (!convert_edges(a[1], edges)) return nullptr;
  if (a.has(2) && !convert_f32(a[2], "resolution", resolution)) return nullptr;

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
  static const Param kParams[] = {{"centroids", true}, {"k", false}, {"resolution", false}};
  BoundArgs<3> a;
  if (!bind("py_louvain_from_centroids", kParams, args, nargs, kwnames, a)) return nullptr;
  F32Matrix centroids;
  HeldError layout_error;
  size_t k = 15;
  float resolution = 1.0f;
  if (!convert_centroids(a[0], centroids, layout_error)) return nullptr;
  if (a.has(1) && !convert_usize(a[1], "k", k)) return nullptr;
  if (a.has(2) && !convert_f32(a[2], "resolution", resolution)) return nullptr;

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
  static const Param kParams[] = {{"centroids", true}, {"k", false}};
  BoundArgs<2> a;
  if (!bind("py_build_knn_graph", kParams, args, nargs, kwnames, a)) return nullptr;
  F32Matrix centroids;
  HeldError layout_error;
  size_t k = 15;
  if (!convert_centroids(a[0], centroids, layout_error)) return nullptr;
  if (a.has(1) && !convert_usize(a[1], "k", k)) return nullptr;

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

// resolution (finite, >= 0), method ("leiden" or "louvain") and seed, the
// trailing arguments of both multilevel functions.
bool convert_multilevel_options(const BoundArgs<8>& a, size_t first, zem::MultilevelOptions& out) {
  if (a.has(first)) {
    if (!convert_f64(a[first], "resolution", out.resolution)) return false;
    if (!(out.resolution >= 0.0) || std::isinf(out.resolution)) {
      PyErr_Format(PyExc_ValueError, "resolution must be a finite number >= 0, got %R", a[first]);
      return false;
    }
  }
  if (a.has(first + 1)) {
    std::string method;
    if (!convert_str(a[first + 1], "method", method)) return false;
    if (method == "leiden") {
      out.method = zem::MultilevelMethod::kLeiden;
    } else if (method == "louvain") {
      out.method = zem::MultilevelMethod::kLouvain;
    } else {
      PyErr_Format(PyExc_ValueError, "method must be 'leiden' or 'louvain', got %R", a[first + 1]);
      return false;
    }
  }
  if (a.has(first + 2) && !convert_u64(a[first + 2], "seed", out.seed)) return false;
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
  static const Param kParams[] = {{"n", true},           {"src", true},    {"dst", true},
                                  {"weights", false},    {"resolution", false},
                                  {"method", false},     {"seed", false},  {"matrix", false}};
  BoundArgs<8> a;
  if (!bind("py_multilevel_communities", kParams, args, nargs, kwnames, a)) return nullptr;
  uint64_t n = 0;
  Array1D<int64_t> src, dst;
  Array1D<double> weights;
  bool weighted = a.has(3) && a[3] != Py_None;
  bool matrix = false;
  zem::MultilevelOptions options;
  if (!convert_u64(a[0], "n", n)) return nullptr;
  if (!convert_array1d(a[1], "src", src)) return nullptr;
  if (!convert_array1d(a[2], "dst", dst)) return nullptr;
  if (weighted && !convert_array1d(a[3], "weights", weights)) return nullptr;
  if (!convert_multilevel_options(a, 4, options)) return nullptr;
  if (a.has(7) && !convert_bool(a[7], "matrix", matrix)) return nullptr;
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
  static const Param kParams[] = {{"centroids", true}, {"k", false},      {"resolution", false},
                                  {"method", false},   {"seed", false}};
  BoundArgs<8> a;
  if (!bind_arguments("py_multilevel_from_centroids", kParams, 5, args, nargs, kwnames, a.v))
    return nullptr;
  F32Matrix centroids;
  size_t k = 15;
  zem::MultilevelOptions options;
  if (!convert_f32_matrix_contiguous(a[0], "centroids", centroids, PyExc_ValueError,
                                     kNotContiguous))
    return nullptr;
  if (a.has(1) && !convert_usize(a[1], "k", k)) return nullptr;
  if (!convert_multilevel_options(a, 2, options)) return nullptr;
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

const char kBucketCentroidsDoc[] =
    "py_bucket_centroids(classifier, embeddings)\n--\n\n"
    "Unit-length centroids of the buckets of a fitted classifier.\n\n"
    "Args:\n"
    "    classifier: a fitted PyDensityClassifier\n"
    "    embeddings: the rows it was fitted on (n_samples, embedding_dim), float32,\n"
    "        in the same order (normalise them as for the refinements)\n\n"
    "Returns:\n"
    "    Tuple of (bucket ids as uint64 array in ascending order,\n"
    "    centroids as float32 array of shape (num_buckets, embedding_dim)); row j is\n"
    "    the unit-length mean of the rows of bucket ids[j]";

PyObject* py_bucket_centroids(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Param kParams[] = {{"classifier", true}, {"embeddings", true}};
  BoundArgs<2> a;
  if (!bind("py_bucket_centroids", kParams, args, nargs, kwnames, a)) return nullptr;
  if (!g_classifier_type || !PyObject_TypeCheck(a[0], g_classifier_type)) {
    set_not_instance_error("classifier", a[0], "PyDensityClassifier");
    return nullptr;
  }
  SharedGuard guard(as_classifier(a[0])->flag);
  if (!guard.ok()) return nullptr;
  F32Matrix x;
  if (!convert_f32_matrix(a[1], "embeddings", x)) return nullptr;
  const zem::DensityClassifier& c = as_classifier(a[0])->record;
  if (!require_fitted(c) || !check_fitted_rows(c, x)) return nullptr;
  std::vector<uint64_t> ids;
  std::vector<float> rows;
  if (!run_core([&] {
        const zem::refine::SortedBuckets buckets =
            zem::refine::sort_buckets(c.bucket_ids.data(), c.bucket_ids.size());
        rows = zem::refine::bucket_centroids(buckets, x.data, x.cols);
        ids = buckets.ids;
      }))
    return nullptr;
  PyRef id_array = PyRef::steal(new_array_u64(ids));
  if (!id_array) return nullptr;
  PyRef matrix = PyRef::steal(new_matrix_f32(rows.data(), ids.size(), x.cols));
  if (!matrix) return nullptr;
  return PyTuple_Pack(2, id_array.get(), matrix.get());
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
PyMethodDef kBucketCentroidsDef = {"py_bucket_centroids", ZEM_FASTCALL(py_bucket_centroids),
                                   kFastCall, kBucketCentroidsDoc};

}  // namespace

int register_louvain_functions(PyObject* module) {
  if (add_function(module, &kLouvainCommunitiesDef) < 0) return -1;
  if (add_function(module, &kLouvainFromCentroidsDef) < 0) return -1;
  if (add_function(module, &kBuildKnnGraphDef) < 0) return -1;
  if (add_function(module, &kMultilevelCommunitiesDef) < 0) return -1;
  if (add_function(module, &kMultilevelFromCentroidsDef) < 0) return -1;
  if (add_function(module, &kBucketCentroidsDef) < 0) return -1;
  return 0;
}

}  // namespace zem::py
