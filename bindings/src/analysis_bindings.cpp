// Structure analyses of PyDensityClassifier and their result classes:
//   analyze_bridges(embeddings, bridge_threshold=0.5, connection_threshold=0.3)
//       -> PyBridgeAnalysis
//   bridge_persistence(embeddings, relative_threshold=0.8) -> PyBridgePersistence
//   multi_resolution_analysis(dense_threshold=10) -> PyMultiResolutionAnalysis
// All three take the classifier shared and return snapshots owning their data.
#include <string>

#include "boundary.hpp"
#include "classifier_object.hpp"
#include "density_classifier/analysis/bridges.hpp"
#include "density_classifier/analysis/multi_resolution.hpp"
#include "density_classifier/analysis/persistence.hpp"
#include "refine_convert.hpp"
#include "registry.hpp"

namespace zem::py {

namespace {

PyObject* analyze_bridges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  AccessGuard guard;
  F32Matrix x;
  float bridge_threshold = 0.5f, connection_threshold = 0.3f;
  if (!parse_call("analyze_bridges", args, nargs, kwnames,
                  shared(guard, as_classifier(self)->flag),
                  {required("embeddings", x),
                   optional("bridge_threshold", bridge_threshold),
                   optional("connection_threshold", connection_threshold)}))
    return nullptr;
  const zem::DensityClassifier& c = as_classifier(self)->record;
  if (!require_fitted(c) || !check_fitted_rows(c, x)) return nullptr;
  zem::BridgeAnalysis result;
  if (!run_core([&] {
        result = zem::analyze_bridges_flat(c, x.data, x.rows, x.cols, bridge_threshold,
                                           connection_threshold);
      }))
    return nullptr;
  return new_record_object(sibling_type(self, &ModuleState::bridge_analysis_type),
                           std::move(result));
}

PyObject* bridge_persistence(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  AccessGuard guard;
  F32Matrix x;
  float relative_threshold = 0.8f;
  if (!parse_call("bridge_persistence", args, nargs, kwnames,
                  shared(guard, as_classifier(self)->flag),
                  {required("embeddings", x),
                   optional("relative_threshold", relative_threshold)}))
    return nullptr;
  const zem::DensityClassifier& c = as_classifier(self)->record;
  if (!require_fitted(c) || !check_fitted_rows(c, x)) return nullptr;
  zem::BridgePersistence result;
  if (!run_core([&] {
        result = zem::bridge_persistence_analysis(c, x.data, x.rows, x.cols, relative_threshold);
      }))
    return nullptr;
  return new_record_object(sibling_type(self, &ModuleState::bridge_persistence_type),
                           std::move(result));
}

PyObject* multi_resolution_analysis(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  AccessGuard guard;
  uint32_t dense_threshold = 10;
  if (!parse_call("multi_resolution_analysis", args, nargs, kwnames,
                  shared(guard, as_classifier(self)->flag),
                  {optional("dense_threshold", dense_threshold)}))
    return nullptr;
  const zem::DensityClassifier& c = as_classifier(self)->record;
  if (!require_fitted(c)) return nullptr;
  zem::MultiResolutionAnalysis result;
  if (!run_core([&] { result = zem::multi_resolution_analysis(c, dense_threshold); }))
    return nullptr;
  return new_record_object(sibling_type(self, &ModuleState::multi_resolution_type),
                           std::move(result));
}

const char kBridgesDoc[] =
    "analyze_bridges($self, embeddings, bridge_threshold=0.5, connection_threshold=0.3)\n"
    "--\n"
    "\n"
    "Analyze bridge items: items with low centroid similarity - they sit between regions\n"
    "\n"
    "For every bridge, finds the other buckets whose centroids it is also close to and\n"
    "counts bucket-to-bucket connections.\n"
    "\n"
    "# Arguments\n"
    "* `embeddings` - The embeddings used for fitting (n_samples, embedding_dim), float32\n"
    "* `bridge_threshold` - Items with centroid_sim below this are bridges (default: 0.5)\n"
    "* `connection_threshold` - Min similarity to consider connected to a bucket (default: 0.3)\n"
    "\n"
    "# Returns\n"
    "BridgeAnalysis with connectivity information\n";

const char kPersistenceDoc[] =
    "bridge_persistence($self, embeddings, relative_threshold=0.8)\n"
    "--\n"
    "\n"
    "Multi-resolution bridge persistence analysis using relative thresholds\n"
    "\n"
    "At each depth K (bucket ids masked to their low K bits), an item is a connector\n"
    "when other_sim / own_sim >= relative_threshold for at least one other coarse\n"
    "bucket, own_sim being its similarity to its own coarse bucket's centroid.\n"
    "The ratio is depth-invariant, while absolute similarities drift with depth\n"
    "(low at coarse, high at fine; the median ratio is about 0.8-0.98).\n"
    "\n"
    "# Arguments\n"
    "* `embeddings` - The embeddings used for fitting (n_samples, embedding_dim), float32\n"
    "* `relative_threshold` - Ratio threshold: other_sim/own_sim >= this means connector.\n"
    "  Default 0.8 means \"80% as similar to another bucket as to its own.\"\n"
    "  Lower = more connectors, higher = more selective.\n"
    "\n"
    "# Returns\n"
    "BridgePersistence with per-item persistence, per-item peak ratio, per-pair depth info\n";

const char kMultiResolutionDoc[] =
    "multi_resolution_analysis($self, dense_threshold=10)\n"
    "--\n"
    "\n"
    "Multi-resolution analysis: find structure among outliers at coarser resolutions\n"
    "\n"
    "Since PCA-LSH bit 0 (LSB) = highest variance component, masking the low K bits\n"
    "gives the K most informative bits. This finds the smallest depth where each\n"
    "item's coarse bucket exceeds dense_threshold (\"recovery\").\n"
    "\n"
    "# Arguments\n"
    "* `dense_threshold` - Bucket size to consider \"dense\" (default: 10)\n"
    "\n"
    "# Returns\n"
    "MultiResolutionAnalysis with per-item recovery_depth and recovery_ratio";

}  // namespace

void append_analysis_methods(std::vector<PyMethodDef>& m) {
  m.push_back({"analyze_bridges", ZEM_FASTCALL(analyze_bridges), kFastCall, kBridgesDoc});
  m.push_back({"bridge_persistence", ZEM_FASTCALL(bridge_persistence), kFastCall, kPersistenceDoc});
  m.push_back({"multi_resolution_analysis", ZEM_FASTCALL(multi_resolution_analysis), kFastCall,
               kMultiResolutionDoc});
}

}  // namespace zem::py
