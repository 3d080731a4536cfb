// Classifier methods for the estimator layer of the package:
//   hash_rows(embeddings) -> uint64 bucket ids of new rows under the fitted hyperplanes
//   bucket_centroids(embeddings) -> (bucket ids, unit-length centroids) of the fitted buckets
//   isolation_sample() -> positions of the isolation scores' reference sample
// plus the serialisation methods (serial_bindings.hpp), and
// PyBridgeAnalysis.adjacency_pairs.
#include "estimator_bindings.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "boundary.hpp"
#include "classifier_object.hpp"
#include "density_classifier/analysis/bridges.hpp"
#include "density_classifier/analysis/multi_resolution.hpp"
#include "density_classifier/analysis/persistence.hpp"
#include "density_classifier/bucket_index.hpp"
#include "density_classifier/partials.hpp"
#include "density_classifier/normalize.hpp"
#include "density_classifier/scores.hpp"
#include "serial_bindings.hpp"

namespace zem::py {

namespace {

bool check_columns(const zem::DensityClassifier& c, const F32Matrix& x) {
  if (x.cols == c.embedding_dim) return true;
  PyErr_Format(PyExc_ValueError, "Embedding dimension mismatch: expected %llu, got %zu",
               static_cast<unsigned long long>(c.embedding_dim), x.cols);
  return false;
}

// Shared prologue of the methods taking one `embeddings` argument: binding,
// shared flag, conversion, fitted state and column count; then
// body(classifier, rows).
template <class Body>
PyObject* with_fitted_rows(PyObject* self, const char* name, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames, Body body) {
  AccessGuard guard;
  F32Matrix x;
  if (!parse_call(name, args, nargs, kwnames, shared(guard, as_classifier(self)->flag),
                  {required("embeddings", x)}))
    return nullptr;
  const zem::DensityClassifier& c = as_classifier(self)->record;
  if (!require_fitted(c)) return nullptr;
  if (!check_columns(c, x)) return nullptr;
  return body(c, x);
}

PyObject* hash_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_fitted_rows(self, "hash_rows", args, nargs, kwnames,
                          [](const zem::DensityClassifier& c, const F32Matrix& x) -> PyObject* {
    if (!c.hyperplanes) {
      set_value_error("The last fit kept no hyperplanes to hash new rows with");
      return nullptr;
    }
    std::vector<uint64_t> ids;
    if (x.rows > 0 && !run_core([&] {
          ids = zem::partials::hash_rows(x.data, x.rows, x.cols, *c.hyperplanes);
        }))
      return nullptr;
    return new_array_u64(ids);
  });
}

PyObject* bucket_centroids(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return with_fitted_rows(self, "bucket_centroids", args, nargs, kwnames,
                          [](const zem::DensityClassifier& c, const F32Matrix& x) -> PyObject* {
    const size_t n = c.bucket_ids.size();
    if (x.rows != n) {
      PyErr_Format(PyExc_ValueError, "Expected %zu rows (one per fitted item), got %zu", n, x.rows);
      return nullptr;
    }
    refine::SortedBuckets buckets;
    std::vector<float> rows;
    if (!run_core([&] {
          const zem::FloatBuffer unit = zem::normalize_embeddings_buffer(x.data, n, x.cols);
          buckets = refine::sort_buckets(c.bucket_ids.data(), n);
          rows = refine::bucket_centroids(buckets, unit.data(), x.cols);
        }))
      return nullptr;
    PyRef ids = PyRef::steal(new_array_u64(buckets.ids));
    if (!ids) return nullptr;
    PyRef centroids = PyRef::steal(new_matrix_f32(rows.data(), buckets.size(), x.cols));
    if (!centroids) return nullptr;
    return PyTuple_Pack(2, ids.get(), centroids.get());
  });
}

PyObject* isolation_sample(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_none("isolation_sample", nargs, kwnames)) return nullptr;
  SharedGuard guard(as_classifier(self)->flag);
  if (!guard.ok()) return nullptr;
  const zem::DensityClassifier& c = as_classifier(self)->record;
  if (!require_fitted(c)) return nullptr;
  std::vector<uint64_t> positions;
  if (!run_core([&] {
        const std::vector<size_t> sample =
            zem::isolation_sample(c.seed + zem::kIsolationSeedOffset, c.bucket_ids.size());
        positions.assign(sample.begin(), sample.end());
      }))
    return nullptr;
  return new_array_u64(positions);
}

}  // namespace

PyObject* bridge_adjacency_pairs(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  if (!bind_none("adjacency_pairs", nargs, kwnames)) return nullptr;
  auto* obj = reinterpret_cast<RecordObject<zem::BridgeAnalysis>*>(self);
  SharedGuard guard(obj->flag);
  if (!guard.ok()) return nullptr;
  const std::vector<zem::AdjacencyEntry>& adj = obj->record.adjacency;
  std::vector<uint32_t> rows(adj.size()), cols(adj.size()), counts(adj.size());
  for (size_t i = 0; i < adj.size(); ++i) {
    rows[i] = adj[i].a;
    cols[i] = adj[i].b;
    counts[i] = adj[i].count;
  }
  PyRef r = PyRef::steal(adopt_array_u32(std::move(rows)));
  if (!r) return nullptr;
  PyRef cc = PyRef::steal(adopt_array_u32(std::move(cols)));
  if (!cc) return nullptr;
  PyRef w = PyRef::steal(adopt_array_u32(std::move(counts)));
  if (!w) return nullptr;
  return PyTuple_Pack(3, r.get(), cc.get(), w.get());
}

namespace {

static_assert(sizeof(size_t) == sizeof(uint64_t), "size_t lists are handed out as uint64");

PyObject* u64_of(const std::vector<size_t>& v) {
  return new_array_u64(reinterpret_cast<const uint64_t*>(v.data()), v.size());
}

// A dict built from (name, new reference) pairs; nullptr when any is null.
PyObject* dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  PyRef dict = PyRef::steal(PyDict_New());
  bool ok = static_cast<bool>(dict);
  for (const auto& [name, value] : items) {
    PyRef owned = PyRef::steal(value);
    if (ok && (!owned || PyDict_SetItemString(dict.get(), name, owned.get()) < 0)) ok = false;
  }
  return ok ? dict.release() : nullptr;
}

template <class Record>
const Record* shared_record(PyObject* self, const char* name, Py_ssize_t nargs, PyObject* kwnames,
                            std::optional<SharedGuard>& guard) {
  if (!bind_none(name, nargs, kwnames)) return nullptr;
  auto* obj = reinterpret_cast<RecordObject<Record>*>(self);
  guard.emplace(obj->flag);
  if (!guard->ok()) return nullptr;
  return &obj->record;
}

}  // namespace

PyObject* bridge_as_arrays(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<SharedGuard> guard;
  const auto* r = shared_record<zem::BridgeAnalysis>(self, "as_arrays", nargs, kwnames, guard);
  if (!r) return nullptr;
  return dict_of({{"bridge_indices", u64_of(r->bridge_indices)},
                  {"bucket_ids", new_array_u64(r->bucket_ids)}});
}

PyObject* persistence_as_arrays(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                                PyObject* kwnames) {
  std::optional<SharedGuard> guard;
  const auto* r = shared_record<zem::BridgePersistence>(self, "as_arrays", nargs, kwnames, guard);
  if (!r) return nullptr;
  return dict_of({{"bridge_persistence", new_array_u32(r->bridge_persistence)},
                  {"max_bridge_depth", new_array_u32(r->max_bridge_depth)},
                  {"min_bridge_depth", new_array_u32(r->min_bridge_depth)},
                  {"bridge_ratio", new_array_f32(r->bridge_ratio)},
                  {"bridges_per_depth", u64_of(r->bridges_per_depth)},
                  {"pairs_per_depth", u64_of(r->pairs_per_depth)},
                  {"buckets_per_depth", u64_of(r->buckets_per_depth)}});
}

PyObject* multi_resolution_as_arrays(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  std::optional<SharedGuard> guard;
  const auto* r = shared_record<zem::MultiResolutionAnalysis>(self, "as_arrays", nargs, kwnames,
                                                              guard);
  if (!r) return nullptr;
  return dict_of({{"recovery_depth", new_array_u32(r->recovery_depth)},
                  {"recovery_ratio", new_array_f32(r->recovery_ratio)},
                  {"buckets_per_depth", u64_of(r->buckets_per_depth)},
                  {"mean_size_per_depth", new_array_f32(r->mean_size_per_depth)}});
}

void append_estimator_methods(std::vector<PyMethodDef>& m) {
  m.push_back({"hash_rows", ZEM_FASTCALL(hash_rows), kFastCall,
               "hash_rows($self, embeddings)\n--\n\n"
               "Bucket IDs of new rows under the fitted hyperplanes\n\n"
               "Each row is scaled to unit length as the fits do, then hashed by the signs of\n"
               "its projections on get_hyperplanes(). For the fits whose stored hyperplanes\n"
               "produced the fitted IDs (fit, fit_list, fit_arrow, fit_with_hyperplanes,\n"
               "fit_raw_pca, fit_itq, fit_iterative) the fitted rows hash to their own\n"
               "bucket IDs; after a refinement or the ensemble, recursive and hierarchical\n"
               "fits they need not.\n\n"
               "Args:\n"
               "    embeddings: array of shape (n_samples, embedding_dim), float32\n\n"
               "Returns:\n"
               "    uint64 array of n_samples bucket IDs"});
  m.push_back({"bucket_centroids", ZEM_FASTCALL(bucket_centroids), kFastCall,
               "bucket_centroids($self, embeddings)\n--\n\n"
               "Unit-length centroids of the fitted buckets\n\n"
               "Args:\n"
               "    embeddings: the rows that were fitted, in fitted order, float32\n\n"
               "Returns:\n"
               "    (bucket_ids, centroids): the distinct bucket IDs ascending (uint64) and a\n"
               "    float32 array of shape (len(bucket_ids), embedding_dim) whose row j is the\n"
               "    unit-length mean of the unit-length rows of bucket bucket_ids[j]"});
  m.push_back({"isolation_sample", ZEM_FASTCALL(isolation_sample), kFastCall,
               "isolation_sample($self)\n--\n\n"
               "Positions of the fitted items that form the isolation scores' reference sample\n\n"
               "All positions when at most 1000 items were fitted, otherwise the 1000\n"
               "positions drawn with seed + 12345, in drawing order (uint64 array)."});
  const PyMethodDef serial[] = {ZEM_SERIAL_METHOD_DEFS(classifier)};
  for (const PyMethodDef& def : serial) m.push_back(def);
}

}  // namespace zem::py
