// The report and the bit-depth analysis: PyDensityClassifier.report, the
// result classes PyDensityReport and PyBitDepthStats (read-only attributes,
// __str__, __repr__), the module functions py_analyze_bit_depths and
// py_select_optimal_bit_depth, and the repr of a fitted classifier.
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "classifier_object.hpp"
#include "density_classifier/bit_depth.hpp"
#include "density_classifier/report.hpp"
#include "fit_convert.hpp"
#include "registry.hpp"
#include "serial_bindings.hpp"

namespace zem::py {

namespace {

using ReportObject = RecordObject<zem::DensityReport>;
using StatsObject = RecordObject<zem::BitDepthStats>;

PyTypeObject* g_report_type = nullptr;
PyTypeObject* g_stats_type = nullptr;

PyObject* new_str(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Attribute getters: each reads one field under the shared flag.
template <class Record, class Field, Field Record::*member>
PyObject* get_field(PyObject* self, void*) {
  auto* obj = reinterpret_cast<RecordObject<Record>*>(self);
  SharedGuard guard(obj->flag);
  if (!guard.ok()) return nullptr;
  const Field v = obj->record.*member;
  if constexpr (std::is_same_v<Field, float>)
    return new_float(v);
  else
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
}

template <class Record, std::string (*format)(const Record&)>
PyObject* format_record(PyObject* self) {
  auto* obj = reinterpret_cast<RecordObject<Record>*>(self);
  SharedGuard guard(obj->flag);
  if (!guard.ok()) return nullptr;
  return new_str(format(obj->record));
}

#define ZEM_REPORT_FIELD(name, type, doc) \
  {#name, get_field<zem::DensityReport, type, &zem::DensityReport::name>, nullptr, doc, nullptr}
#define ZEM_STATS_FIELD(name, type, doc) \
  {#name, get_field<zem::BitDepthStats, type, &zem::BitDepthStats::name>, nullptr, doc, nullptr}

PyGetSetDef kReportFields[] = {
    ZEM_REPORT_FIELD(corpus_size, uint64_t,
                     "Number of fitted items"),
    ZEM_REPORT_FIELD(num_buckets, uint64_t,
                     "Number of distinct bucket IDs"),
    ZEM_REPORT_FIELD(stage1_variance_explained, float,
                     "Variance explained by the PCA of the last fit (0.0 when it used random hyperplanes)"),
    ZEM_REPORT_FIELD(mean_bucket_size, float,
                     "Item-weighted mean bucket size: each item counts the size of its own bucket"),
    ZEM_REPORT_FIELD(median_bucket_size, uint64_t,
                     "Median of the per-item bucket sizes (the upper middle value for an even count)"),
    ZEM_REPORT_FIELD(max_bucket_size, uint64_t,
                     "Largest bucket size"),
    ZEM_REPORT_FIELD(mean_centroid_similarity, float,
                     "Mean similarity of the items to their bucket centroids"),
    ZEM_REPORT_FIELD(mean_isolation_score, float,
                     "Mean isolation score"),
    ZEM_REPORT_FIELD(mean_stability_score, float,
                     "Mean stability score (1.0 when no stability runs were made)"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kStatsFields[] = {
    ZEM_STATS_FIELD(bits, uint64_t, "Bit depth of this entry"),
    ZEM_STATS_FIELD(num_buckets, uint64_t, "Number of distinct buckets at this depth"),
    ZEM_STATS_FIELD(max_bucket_size, uint64_t, "Largest bucket"),
    ZEM_STATS_FIELD(median_bucket_size, uint64_t, "Median bucket size (each bucket counts once)"),
    ZEM_STATS_FIELD(min_bucket_size, uint64_t, "Smallest bucket"),
    ZEM_STATS_FIELD(mean_bucket_size, float, "Mean bucket size (each bucket counts once)"),
    ZEM_STATS_FIELD(buckets_over_1000, uint64_t, "Number of buckets with more than 1000 items"),
    ZEM_STATS_FIELD(buckets_under_10, uint64_t, "Number of buckets with fewer than 10 items"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef ZEM_REPORT_FIELD
#undef ZEM_STATS_FIELD

PyMethodDef kReportMethods[] = {ZEM_SERIAL_METHOD_DEFS(report), {nullptr, nullptr, 0, nullptr}};
PyMethodDef kStatsMethods[] = {ZEM_SERIAL_METHOD_DEFS(bit_depth_stats),
                               {nullptr, nullptr, 0, nullptr}};

PyObject* classifier_report(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!check_receiver(self, g_classifier_type)) return nullptr;
  if (!bind_none("report", nargs, kwnames)) return nullptr;
  SharedGuard guard(as_classifier(self)->flag);
  if (!guard.ok()) return nullptr;
  const zem::DensityClassifier& c = as_classifier(self)->record;
  if (!require_fitted(c)) return nullptr;
  zem::DensityReport r;
  if (!run_core([&] { r = zem::report(c); })) return nullptr;
  return new_record_object(g_report_type, std::move(r));
}

PyObject* analyze_bit_depths(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param kParams[] = {
      {"embeddings", true}, {"min_bits", false}, {"max_bits", false}, {"seed", false}};
  BoundArgs<4> a;
  if (!bind("py_analyze_bit_depths", kParams, args, nargs, kwnames, a)) return nullptr;
  // A strided array is refused without being copied (a copy of a huge view
  // would fail for want of memory, not for its layout), but only after the
  // later arguments are converted and the emptiness check: the checks run in
  // their documented order.
  F32Matrix x;
  bool contiguous = true;
  if (!convert_f32_matrix_contiguous(a[0], "embeddings", x, PyExc_ValueError,
                                     "Array must be contiguous")) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;  // not a float32 matrix
    PyErr_Clear();
    contiguous = false;
  }
  uint64_t min_bits = 8, max_bits = 18, seed = 42;
  if (a.has(1) && !convert_u64(a[1], "min_bits", min_bits)) return nullptr;
  if (a.has(2) && !convert_u64(a[2], "max_bits", max_bits)) return nullptr;
  if (a.has(3) && !convert_u64(a[3], "seed", seed)) return nullptr;
  if (x.rows == 0) {
    set_value_error("Embeddings cannot be empty");
    return nullptr;
  }
  if (!contiguous) {
    set_value_error("Array must be contiguous");
    return nullptr;
  }
  if (x.cols == 0) {
    set_value_error("Embeddings must have at least one column");
    return nullptr;
  }
  std::vector<zem::BitDepthStats> stats;
  if (!run_core([&] {
        stats = zem::analyze_bit_depths(x.data, x.rows, x.cols, min_bits, max_bits, seed);
      }))
    return nullptr;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(stats.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < stats.size(); ++i) {
    PyObject* item = new_record_object(g_stats_type, zem::BitDepthStats(stats[i]));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// A sequence (not str) of PyBitDepthStats; each record is copied.
bool convert_stats_list(PyObject* obj, const char* name, std::vector<zem::BitDepthStats>& out) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    set_not_instance_error(name, obj, "Sequence");
    return false;
  }
  const Py_ssize_t len = PySequence_Size(obj);
  if (len < 0) {
    prefix_pending_type_error(name);
    return false;
  }
  for (Py_ssize_t i = 0; i < len; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) {
      prefix_pending_type_error(name);
      return false;
    }
    if (!PyObject_TypeCheck(item.get(), g_stats_type)) {
      set_not_instance_error(name, item.get(), "PyBitDepthStats");
      return false;
    }
    out.push_back(reinterpret_cast<StatsObject*>(item.get())->record);
  }
  return true;
}

PyObject* select_optimal_bit_depth(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static const Param kParams[] = {
      {"stats", true}, {"target_mean_bucket", false}, {"max_bucket", false}};
  BoundArgs<3> a;
  if (!bind("py_select_optimal_bit_depth", kParams, args, nargs, kwnames, a)) return nullptr;
  std::vector<zem::BitDepthStats> stats;
  if (!convert_stats_list(a[0], "stats", stats)) return nullptr;
  float target = 50.0f;
  uint64_t max_bucket = 2000;
  if (a.has(1) && !convert_f32(a[1], "target_mean_bucket", target)) return nullptr;
  if (a.has(2) && !convert_u64(a[2], "max_bucket", max_bucket)) return nullptr;
  const std::optional<uint64_t> bits = zem::select_optimal_bit_depth(stats, target, max_bucket);
  if (!bits) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(*bits));
}

PyMethodDef kAnalyzeDef = {
    "py_analyze_bit_depths", ZEM_FASTCALL(analyze_bit_depths), kFastCall,
    "py_analyze_bit_depths(embeddings, min_bits=8, max_bits=18, seed=42)\n--\n\n"
    "Analyze multiple bit depths to find optimal LSH configuration\n\n"
    "Args:\n"
    "    embeddings: C-contiguous array of shape (n_samples, embedding_dim), dtype float32\n"
    "    min_bits: minimum bit depth to test (default: 8)\n"
    "    max_bits: maximum bit depth to test (default: 18)\n"
    "    seed: random seed (default: 42)\n\n"
    "Returns:\n"
    "    List of BitDepthStats, one per bit depth tested\n"};

PyMethodDef kSelectDef = {
    "py_select_optimal_bit_depth", ZEM_FASTCALL(select_optimal_bit_depth), kFastCall,
    "py_select_optimal_bit_depth(stats, target_mean_bucket=50.0, max_bucket=2000)\n--\n\n"
    "Select optimal bit depth based on heuristics\n\n"
    "Args:\n"
    "    stats: list of BitDepthStats from py_analyze_bit_depths\n"
    "    target_mean_bucket: target mean bucket size (default: 50.0)\n"
    "    max_bucket: maximum acceptable bucket size (default: 2000)\n\n"
    "Returns:\n"
    "    The selected bit depth, or None when stats is empty\n"};

}  // namespace

void append_report_methods(std::vector<PyMethodDef>& m) {
  m.push_back({"report", ZEM_FASTCALL(classifier_report), kFastCall,
               "report($self)\n--\n\nGet classification report"});
}

int register_report_class(PyObject* module) {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<zem::DensityReport>)},
      {Py_tp_str, reinterpret_cast<void*>(format_record<zem::DensityReport, zem::format_report>)},
      {Py_tp_repr,
       reinterpret_cast<void*>(format_record<zem::DensityReport, zem::format_report_repr>)},
      {Py_tp_getset, kReportFields},
      {Py_tp_methods, kReportMethods},
      {Py_tp_doc, const_cast<char*>("Python wrapper for DensityReport")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"builtins.PyDensityReport", static_cast<int>(sizeof(ReportObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return add_type(module, &spec, &g_report_type);
}

int register_bit_depth_stats_class(PyObject* module) {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<zem::BitDepthStats>)},
      {Py_tp_str,
       reinterpret_cast<void*>(format_record<zem::BitDepthStats, zem::format_bit_depth_stats>)},
      {Py_tp_repr, reinterpret_cast<void*>(
                       format_record<zem::BitDepthStats, zem::format_bit_depth_stats_repr>)},
      {Py_tp_getset, kStatsFields},
      {Py_tp_methods, kStatsMethods},
      {Py_tp_doc, const_cast<char*>("Statistics for a single bit depth analysis")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"builtins.PyBitDepthStats", static_cast<int>(sizeof(StatsObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return add_type(module, &spec, &g_stats_type);
}

int register_bit_depth_functions(PyObject* module) {
  if (add_function(module, &kAnalyzeDef) < 0) return -1;
  return add_function(module, &kSelectDef);
}

PyObject* fitted_classifier_repr(const zem::DensityClassifier& classifier) {
  std::string text;
  if (!run_core([&] { text = zem::format_fitted_classifier_repr(zem::report(classifier)); })) {
    return nullptr;
  }
  return new_str(text);
}

}  // namespace zem::py
