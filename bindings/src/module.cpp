// The `_core` extension module: multi-phase initialisation and the
// registration of every class and function, in the order of the public API.
//
//   PyDensityClassifier, PyDensityReport, PyBridgeAnalysis,
//   PyBridgePersistence, PyMultiResolutionAnalysis, PyBitDepthStats,
//   py_analyze_bit_depths, py_select_optimal_bit_depth,
//   py_louvain_communities, py_louvain_from_centroids, py_build_knn_graph,
//   PyZemFile, py_dense_search_batch, PyZemSearcher
#define ZEM_NUMPY_IMPORT
#include "boundary.hpp"
#include "module_state.hpp"
#include "registry.hpp"

namespace zem::py {
namespace {

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "_core initialisation expects a module object");
    return -1;
  }
  if (PyArray_API == nullptr) {
    import_array1(-1);
  }
  using Step = int (*)(PyObject*);
  static const Step kSteps[] = {
      register_classifier_class,
      register_report_class,
      register_bridge_analysis_class,
      register_bridge_persistence_class,
      register_multi_resolution_class,
      register_bit_depth_stats_class,
      register_bit_depth_functions,   // py_analyze_bit_depths, py_select_optimal_bit_depth
      register_louvain_functions,     // py_louvain_communities, py_louvain_from_centroids, py_build_knn_graph
      register_zem_file_class,
      register_dense_search_function,
      register_zem_searcher_class,
      register_thread_functions,      // set_num_threads, get_num_threads
      register_corpus_functions,
      register_multilevel_functions,  // py_multilevel_communities, py_multilevel_from_centroids
      register_partial_functions,     // partial aggregation for chunked engines
  };
  for (Step step : kSteps) {
    if (step(module) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

}  // namespace

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "zem: fast density metrics, communities and search for embeddings using PCA-based LSH",
    sizeof(ModuleState),
    nullptr,
    kSlots,
    traverse_module_state,
    clear_module_state,
    free_module_state,
};

}  // namespace zem::py

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&zem::py::g_module_def); }
