// Registration hooks of the module's areas, called by the module's execution
// step in the fixed order of the module's public API. Each returns 0, or -1
// with a Python exception set.
#pragma once

#include <vector>

#include "boundary.hpp"

namespace zem::py {

// Classifier class and the methods each area adds to it.
int register_classifier_class(PyObject* module);                  // PyDensityClassifier
void append_classifier_state_methods(std::vector<PyMethodDef>& methods);  // getters
void append_fit_methods(std::vector<PyMethodDef>& methods);       // fit, fit_list, fit_arrow, fit_with_hyperplanes
void append_report_methods(std::vector<PyMethodDef>& methods);    // report
void append_alternative_fit_methods(std::vector<PyMethodDef>& methods);  // fit_raw_pca ... fit_hierarchical
void append_refine_methods(std::vector<PyMethodDef>& methods);    // voronoi_refine*
void append_analysis_methods(std::vector<PyMethodDef>& methods);  // analyze_bridges, bridge_persistence, multi_resolution_analysis
void append_estimator_methods(std::vector<PyMethodDef>& methods);  // hash_rows, bucket_centroids, to_bytes ...

// Result classes and module functions.
int register_report_class(PyObject* module);                 // PyDensityReport
int register_bridge_analysis_class(PyObject* module);        // PyBridgeAnalysis
int register_bridge_persistence_class(PyObject* module);     // PyBridgePersistence
int register_multi_resolution_class(PyObject* module);       // PyMultiResolutionAnalysis
int register_bit_depth_stats_class(PyObject* module);        // PyBitDepthStats
int register_bit_depth_functions(PyObject* module);          // py_analyze_bit_depths, py_select_optimal_bit_depth
int register_louvain_functions(PyObject* module);            // py_louvain_communities, py_louvain_from_centroids, py_build_knn_graph
int register_zem_file_class(PyObject* module);               // PyZemFile
int register_dense_search_function(PyObject* module);        // py_dense_search_batch
int register_zem_searcher_class(PyObject* module);           // PyZemSearcher
int register_thread_functions(PyObject* module);             // set_num_threads, get_num_threads
int register_multilevel_functions(PyObject* module);         // py_multilevel_communities, py_multilevel_from_centroids
int register_partial_functions(PyObject* module);            // py_hash_rows ... py_bucket_sizes
int register_corpus_functions(PyObject* module);             // py_write_corpus, py_rebuild_corpus, payload codecs

}  // namespace zem::py

namespace zem { struct DensityClassifier; }

namespace zem::py {
// repr of a fitted classifier (formats its report).
PyObject* fitted_classifier_repr(const zem::DensityClassifier& classifier);
}  // namespace zem::py
