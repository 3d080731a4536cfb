// PyBridgeAnalysis, PyBridgePersistence and PyMultiResolutionAnalysis: read-only
// attributes, query methods, __str__ and __repr__ over their records.
#include <cstdio>
#include <string>

#include "boundary.hpp"
#include "density_classifier/analysis/bridges.hpp"
#include "density_classifier/analysis/multi_resolution.hpp"
#include "density_classifier/analysis/persistence.hpp"
#include "refine_convert.hpp"
#include "registry.hpp"
#include "estimator_bindings.hpp"
#include "serial_bindings.hpp"
#include "result_types.hpp"

namespace zem::py {


namespace {

// printf-style formatting into a std::string.
template <class... Args>
std::string format(const char* fmt, Args... args) {
  const int len = std::snprintf(nullptr, 0, fmt, args...);
  std::string s(static_cast<size_t>(len), '\0');
  std::snprintf(s.data(), s.size() + 1, fmt, args...);
  return s;
}

// ---------------------------------------------------------------------------
// PyBridgeAnalysis

PyObject* bridge_adjacency(PyObject* self, void*) {
  auto* obj = reinterpret_cast<RecordObject<zem::BridgeAnalysis>*>(self);
  // The dense matrix has n_buckets^2 entries: with many buckets it may not
  // fit in memory, which must surface as MemoryError.
  std::vector<uint32_t> dense;
  if (!run_core([&] { dense = obj->record.dense_adjacency(); })) return nullptr;
  return to_py_list(dense);
}

PyGetSetDef kBridgeGetSet[] = {
    {"bridge_indices", get_field<zem::BridgeAnalysis, &zem::BridgeAnalysis::bridge_indices>,
     nullptr, "Indices of bridge items (low centroid similarity)", nullptr},
    {"bucket_ids", get_field<zem::BridgeAnalysis, &zem::BridgeAnalysis::bucket_ids>, nullptr,
     "Unique bucket IDs in order", nullptr},
    {"adjacency_matrix", bridge_adjacency, nullptr,
     "Adjacency matrix: flattened n_buckets x n_buckets, bridges connecting bucket pairs", nullptr},
    {"n_buckets", get_field<zem::BridgeAnalysis, &zem::BridgeAnalysis::n_buckets>, nullptr,
     "Number of unique buckets", nullptr},
    {"bridge_threshold", get_field<zem::BridgeAnalysis, &zem::BridgeAnalysis::bridge_threshold>,
     nullptr, "Threshold used for bridge detection", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* bridges_between(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  uint64_t bucket_a = 0, bucket_b = 0;
  if (!parse_call("bridges_between", args, nargs, kwnames,
                  {required("bucket_a", bucket_a), required("bucket_b", bucket_b)}))
    return nullptr;
  auto* obj = reinterpret_cast<RecordObject<zem::BridgeAnalysis>*>(self);
  std::vector<size_t> found;
  if (!run_core([&] { found = zem::bridges_between(obj->record, bucket_a, bucket_b); })) return nullptr;
  return to_py_list(found);
}

// top_k query of a result class: binding, the
// count conversion, the core query `compute(record, top_k)` and a list of
// the tuples `to_tuple` makes of its pairs.
template <class Record, class Compute, class ToTuple>
PyObject* top_pairs_of(PyObject* self, const char* name, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, Compute compute, ToTuple to_tuple) {
  size_t top_k = 0;
  if (!parse_call(name, args, nargs, kwnames, {required("top_k", top_k)})) return nullptr;
  auto* obj = reinterpret_cast<RecordObject<Record>*>(self);
  decltype(compute(obj->record, top_k)) pairs;
  if (!run_core([&] { pairs = compute(obj->record, top_k); })) return nullptr;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < pairs.size(); ++i) {
    PyObject* t = to_tuple(pairs[i]);
    if (!t) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
  }
  return list.release();
}

PyObject* top_connected_pairs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return top_pairs_of<zem::BridgeAnalysis>(
      self, "top_connected_pairs", args, nargs, kwnames,
      [](const zem::BridgeAnalysis& r, size_t top_k) { return zem::top_connected_pairs(r, top_k); },
      [](const zem::ConnectedPair& p) {
        return Py_BuildValue("(KKk)", static_cast<unsigned long long>(p.bucket_a),
                             static_cast<unsigned long long>(p.bucket_b),
                             static_cast<unsigned long>(p.count));
      });
}

PyObject* get_bridge_connections(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  size_t idx = 0;
  if (!parse_call("get_bridge_connections", args, nargs, kwnames, {required("bridge_idx", idx)}))
    return nullptr;
  auto* obj = reinterpret_cast<RecordObject<zem::BridgeAnalysis>*>(self);
  const std::vector<zem::BridgeConnection>& conns = obj->record.bridge_connections;
  if (idx >= conns.size()) {
    set_index_out_of_range("Bridge index", idx, conns.size());
    return nullptr;
  }
  PyRef connected = PyRef::steal(to_py_list(conns[idx].connected_ids(obj->record.bucket_ids)));
  if (!connected) return nullptr;
  return Py_BuildValue("(nKO)", static_cast<Py_ssize_t>(conns[idx].item),
                       static_cast<unsigned long long>(conns[idx].own), connected.get());
}

PyObject* bridge_str(PyObject* self) {
  auto* obj = reinterpret_cast<RecordObject<zem::BridgeAnalysis>*>(self);
  const zem::BridgeAnalysis& r = obj->record;
  return new_str(format(
      "Bridge Analysis:\n  Bridges: %zu items\n  Buckets: %zu\n  Connected pairs: %zu\n"
      "  Total bridge connections: %llu\n  Bridge threshold: %.2f",
      r.bridge_indices.size(), r.n_buckets, r.connected_pairs(),
      static_cast<unsigned long long>(r.total_links()), static_cast<double>(r.bridge_threshold)));
}

PyObject* bridge_repr(PyObject* self) {
  auto* obj = reinterpret_cast<RecordObject<zem::BridgeAnalysis>*>(self);
  const zem::BridgeAnalysis& r = obj->record;
  return new_str(format("BridgeAnalysis(bridges=%zu, buckets=%zu, edges=%llu)",
                        r.bridge_indices.size(), r.n_buckets,
                        static_cast<unsigned long long>(r.total_links())));
}

PyMethodDef kBridgeMethods[] = {
    {"bridges_between", ZEM_FASTCALL(bridges_between), kFastCall,
     "bridges_between($self, bucket_a, bucket_b)\n--\n\n"
     "Get all bridges that connect two specific buckets"},
    {"top_connected_pairs", ZEM_FASTCALL(top_connected_pairs), kFastCall,
     "top_connected_pairs($self, top_k)\n--\n\n"
     "Get the bucket pairs with the most bridges connecting them"},
    {"get_bridge_connections", ZEM_FASTCALL(get_bridge_connections), kFastCall,
     "get_bridge_connections($self, bridge_idx)\n--\n\n"
     "Get connection info for a specific bridge by its index in bridge_indices"},
    ZEM_BRIDGE_ADJACENCY_PAIRS_DEF,
    ZEM_AS_ARRAYS_DEF(bridge_as_arrays),
    ZEM_SERIAL_METHOD_DEFS(bridge_analysis),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// PyBridgePersistence

PyGetSetDef kPersistenceGetSet[] = {
    {"n_items", get_field<zem::BridgePersistence, &zem::BridgePersistence::n_items>, nullptr,
     "Number of items analyzed", nullptr},
    {"num_bits", get_field<zem::BridgePersistence, &zem::BridgePersistence::num_bits>, nullptr,
     "Number of bits in full-resolution bucket IDs", nullptr},
    {"bridge_persistence",
     get_field<zem::BridgePersistence, &zem::BridgePersistence::bridge_persistence>, nullptr,
     "Per-item: count of depths where this item is a connector (0..num_bits)", nullptr},
    {"max_bridge_depth", get_field<zem::BridgePersistence, &zem::BridgePersistence::max_bridge_depth>,
     nullptr, "Per-item: coarsest depth where item is a connector (0 = never)", nullptr},
    {"min_bridge_depth", get_field<zem::BridgePersistence, &zem::BridgePersistence::min_bridge_depth>,
     nullptr, "Per-item: finest depth where item is a connector (0 = never)", nullptr},
    {"bridge_ratio", get_field<zem::BridgePersistence, &zem::BridgePersistence::bridge_ratio>,
     nullptr,
     "Per-item: peak relative similarity (max_other_sim / own_sim) across depths.\n"
     "0.0 = never a connector. Higher = stronger cross-bucket affinity.",
     nullptr},
    {"bridges_per_depth",
     get_field<zem::BridgePersistence, &zem::BridgePersistence::bridges_per_depth>, nullptr,
     "Per depth K: number of connector items", nullptr},
    {"pairs_per_depth", get_field<zem::BridgePersistence, &zem::BridgePersistence::pairs_per_depth>,
     nullptr, "Per depth K: number of connected bucket pairs", nullptr},
    {"buckets_per_depth",
     get_field<zem::BridgePersistence, &zem::BridgePersistence::buckets_per_depth>, nullptr,
     "Per depth K: number of unique coarse buckets", nullptr},
    {"relative_threshold",
     get_field<zem::BridgePersistence, &zem::BridgePersistence::relative_threshold>, nullptr,
     "Relative threshold used (other_sim / own_sim >= this)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// item_profile(idx) of a result class: binding, the index conversion and its range check against n_items; then `build`
// makes the tuple of item idx.
template <class Record, class Build>
PyObject* item_profile_of(PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames, Build build) {
  size_t idx = 0;
  if (!parse_call("item_profile", args, nargs, kwnames, {required("idx", idx)})) return nullptr;
  auto* obj = reinterpret_cast<RecordObject<Record>*>(self);
  const Record& r = obj->record;
  if (idx >= r.n_items) {
    set_index_out_of_range("Index", idx, r.n_items);
    return nullptr;
  }
  return build(r, idx);
}

PyObject* persistence_item_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return item_profile_of<zem::BridgePersistence>(
      self, args, nargs, kwnames,
      [](const zem::BridgePersistence& r, size_t idx) {
        return Py_BuildValue("(kkkd)", static_cast<unsigned long>(r.bridge_persistence[idx]),
                             static_cast<unsigned long>(r.min_bridge_depth[idx]),
                             static_cast<unsigned long>(r.max_bridge_depth[idx]),
                             static_cast<double>(r.bridge_ratio[idx]));
      });
}

PyObject* top_persistent_pairs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return top_pairs_of<zem::BridgePersistence>(
      self, "top_persistent_pairs", args, nargs, kwnames,
      [](const zem::BridgePersistence& r, size_t top_k) {
        return zem::top_persistent_pairs(r, top_k);
      },
      [](const zem::PersistentPair& p) {
        return Py_BuildValue("(KKkkk)", static_cast<unsigned long long>(p.bucket_a),
                             static_cast<unsigned long long>(p.bucket_b),
                             static_cast<unsigned long>(p.persistence),
                             static_cast<unsigned long>(p.min_depth),
                             static_cast<unsigned long>(p.max_depth));
      });
}

PyObject* persistence_str(PyObject* self) {
  auto* obj = reinterpret_cast<RecordObject<zem::BridgePersistence>*>(self);
  const zem::BridgePersistence& r = obj->record;
  const zem::PersistenceSummary s = zem::summarize_persistence(r);
  return new_str(format(
      "Bridge Persistence Analysis (relative threshold):\n  Items: %zu\n  Bits: %zu\n"
      "  Connectors (ever): %zu\n  Max persistence: %u\n  Mean persistence: %.1f\n"
      "  Peak ratio: %.3f\n  Persistent pairs: %zu\n"
      "  Relative threshold: %.2f (other_sim/own_sim)",
      r.n_items, r.num_bits, s.connectors, s.max_persistence,
      static_cast<double>(s.mean_persistence), static_cast<double>(s.peak_ratio),
      r.pairs.num_pairs, static_cast<double>(r.relative_threshold)));
}

PyObject* persistence_repr(PyObject* self) {
  auto* obj = reinterpret_cast<RecordObject<zem::BridgePersistence>*>(self);
  const zem::BridgePersistence& r = obj->record;
  const zem::PersistenceSummary s = zem::summarize_persistence(r);
  return new_str(format(
      "BridgePersistence(items=%zu, bits=%zu, connectors=%zu, max_persistence=%u, pairs=%zu, "
      "threshold=%.2f)",
      r.n_items, r.num_bits, s.connectors, s.max_persistence, r.pairs.num_pairs,
      static_cast<double>(r.relative_threshold)));
}

PyMethodDef kPersistenceMethods[] = {
    {"item_profile", ZEM_FASTCALL(persistence_item_profile), kFastCall,
     "item_profile($self, idx)\n--\n\n"
     "Get profile for a single item: (persistence, min_depth, max_depth, peak_ratio)"},
    {"top_persistent_pairs", ZEM_FASTCALL(top_persistent_pairs), kFastCall,
     "top_persistent_pairs($self, top_k)\n--\n\nGet top persistent pairs sorted by persistence count"},
    ZEM_AS_ARRAYS_DEF(persistence_as_arrays),
    ZEM_SERIAL_METHOD_DEFS(bridge_persistence),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// PyMultiResolutionAnalysis

PyGetSetDef kMultiResGetSet[] = {
    {"n_items", get_field<zem::MultiResolutionAnalysis, &zem::MultiResolutionAnalysis::n_items>,
     nullptr, "Number of items analyzed", nullptr},
    {"num_bits", get_field<zem::MultiResolutionAnalysis, &zem::MultiResolutionAnalysis::num_bits>,
     nullptr, "Number of bits in full-resolution bucket IDs", nullptr},
    {"recovery_depth",
     get_field<zem::MultiResolutionAnalysis, &zem::MultiResolutionAnalysis::recovery_depth>, nullptr,
     "Per-item: smallest depth K where coarse bucket_size >= dense_threshold.\n"
     "0 = already dense. num_bits+1 = never recovered.",
     nullptr},
    {"recovery_ratio",
     get_field<zem::MultiResolutionAnalysis, &zem::MultiResolutionAnalysis::recovery_ratio>, nullptr,
     "Per-item: bucket_size / expected_size at recovery depth", nullptr},
    {"buckets_per_depth",
     get_field<zem::MultiResolutionAnalysis, &zem::MultiResolutionAnalysis::buckets_per_depth>,
     nullptr, "Per depth K (1..num_bits): number of unique coarse buckets", nullptr},
    {"mean_size_per_depth",
     get_field<zem::MultiResolutionAnalysis, &zem::MultiResolutionAnalysis::mean_size_per_depth>,
     nullptr, "Per depth K: mean coarse bucket size", nullptr},
    {"dense_threshold",
     get_field<zem::MultiResolutionAnalysis, &zem::MultiResolutionAnalysis::dense_threshold>,
     nullptr, "Dense threshold used", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* ids_at_depth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<uint64_t> ids;
  size_t k = 0;
  if (!parse_call("ids_at_depth", args, nargs, kwnames,
                  {required("bucket_ids", ids), required("k", k)}))
    return nullptr;
  auto* obj = reinterpret_cast<RecordObject<zem::MultiResolutionAnalysis>*>(self);
  const size_t num_bits = obj->record.num_bits;
  if (k == 0 || k > num_bits) {
    PyErr_Format(PyExc_ValueError, "Depth k=%zu must be in range 1..%zu", k, num_bits);
    return nullptr;
  }
  std::vector<uint64_t> masked;
  if (!run_core([&] { masked = zem::ids_at_depth(ids, k); })) return nullptr;
  return to_py_list(masked);
}

PyObject* multires_item_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return item_profile_of<zem::MultiResolutionAnalysis>(
      self, args, nargs, kwnames,
      [](const zem::MultiResolutionAnalysis& r, size_t idx) {
        return Py_BuildValue("(kd)", static_cast<unsigned long>(r.recovery_depth[idx]),
                             static_cast<double>(r.recovery_ratio[idx]));
      });
}

struct DepthCounts {
  size_t dense = 0, recovered = 0, never = 0;
};

DepthCounts count_depths(const zem::MultiResolutionAnalysis& r) {
  DepthCounts c;
  for (uint32_t d : r.recovery_depth) {
    if (d == 0)
      ++c.dense;
    else if (d <= r.num_bits)
      ++c.recovered;
    else
      ++c.never;
  }
  return c;
}

PyObject* multires_str(PyObject* self) {
  auto* obj = reinterpret_cast<RecordObject<zem::MultiResolutionAnalysis>*>(self);
  const zem::MultiResolutionAnalysis& r = obj->record;
  const DepthCounts c = count_depths(r);
  return new_str(format(
      "Multi-Resolution Analysis:\n  Items: %zu\n  Bits: %zu\n  Dense threshold: %u\n"
      "  Already dense: %zu\n  Recovered: %zu\n  Never recovered: %zu",
      r.n_items, r.num_bits, r.dense_threshold, c.dense, c.recovered, c.never));
}

PyObject* multires_repr(PyObject* self) {
  auto* obj = reinterpret_cast<RecordObject<zem::MultiResolutionAnalysis>*>(self);
  const zem::MultiResolutionAnalysis& r = obj->record;
  const DepthCounts c = count_depths(r);
  return new_str(format("MultiResolutionAnalysis(items=%zu, bits=%zu, recovered=%zu/%zu)",
                        r.n_items, r.num_bits, c.dense + c.recovered, r.n_items));
}

PyMethodDef kMultiResMethods[] = {
    {"ids_at_depth", ZEM_FASTCALL(ids_at_depth), kFastCall,
     "ids_at_depth($self, bucket_ids, k)\n--\n\n"
     "Get coarse bucket IDs at a given depth K by masking low K bits"},
    {"item_profile", ZEM_FASTCALL(multires_item_profile), kFastCall,
     "item_profile($self, idx)\n--\n\n"
     "Get profile for a single item: (recovery_depth, recovery_ratio)"},
    ZEM_AS_ARRAYS_DEF(multi_resolution_as_arrays),
    ZEM_SERIAL_METHOD_DEFS(multi_resolution),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_bridge_analysis_class(PyObject* module) {
  return register_result_class<zem::BridgeAnalysis>(
      module,
      {"builtins.PyBridgeAnalysis", "Python wrapper for BridgeAnalysis", kBridgeMethods,
       kBridgeGetSet, bridge_str, bridge_repr},
      &ModuleState::bridge_analysis_type);
}

int register_bridge_persistence_class(PyObject* module) {
  return register_result_class<zem::BridgePersistence>(
      module,
      {"builtins.PyBridgePersistence",
       "Python wrapper for BridgePersistence\n\n"
       "Multi-resolution connector detection using relative similarity thresholds.\n"
       "See PyDensityClassifier.bridge_persistence for the algorithm and rationale.",
       kPersistenceMethods, kPersistenceGetSet, persistence_str, persistence_repr},
      &ModuleState::bridge_persistence_type);
}

int register_multi_resolution_class(PyObject* module) {
  return register_result_class<zem::MultiResolutionAnalysis>(
      module,
      {"builtins.PyMultiResolutionAnalysis", "Python wrapper for MultiResolutionAnalysis",
       kMultiResMethods, kMultiResGetSet, multires_str, multires_repr},
      &ModuleState::multi_resolution_type);
}

}  // namespace zem::py
