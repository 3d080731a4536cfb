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
#include "registry.hpp"
#include "serial_bindings.hpp"
#include "result_types.hpp"

namespace zem::py {

namespace {


#define ZEM_REPORT_FIELD(name, doc) \
  {#name, get_field<zem::DensityReport, &zem::DensityReport::name>, nullptr, doc, nullptr}
#define ZEM_STATS_FIELD(name, doc) \
  {#name, get_field<zem::BitDepthStats, &zem::BitDepthStats::name>, nullptr, doc, nullptr}

PyGetSetDef kReportFields[] = {
    ZEM_REPORT_FIELD(corpus_size,
                     "Number of fitted items"),
    ZEM_REPORT_FIELD(num_buckets,
                     "Number of distinct bucket IDs"),
    ZEM_REPORT_FIELD(stage1_variance_explained,
                     "Variance explained by the PCA of the last fit (0.0 when it used random hyperplanes)"),
    ZEM_REPORT_FIELD(mean_bucket_size,
                     "Item-weighted mean bucket size: each item counts the size of its own bucket"),
    ZEM_REPORT_FIELD(median_bucket_size,
                     "Median of the per-item bucket sizes (the upper middle value for an even count)"),
    ZEM_REPORT_FIELD(max_bucket_size,
                     "Largest bucket size"),
    ZEM_REPORT_FIELD(mean_centroid_similarity,
                     "Mean similarity of the items to their bucket centroids"),
    ZEM_REPORT_FIELD(mean_isolation_score,
                     "Mean isolation score"),
    ZEM_REPORT_FIELD(mean_stability_score,
                     "Mean stability score (1.0 when no stability runs were made)"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kStatsFields[] = {
    ZEM_STATS_FIELD(bits, "Bit depth of this entry"),
    ZEM_STATS_FIELD(num_buckets, "Number of distinct buckets at this depth"),
    ZEM_STATS_FIELD(max_bucket_size, "Largest bucket"),
    ZEM_STATS_FIELD(median_bucket_size, "Median bucket size (each bucket counts once)"),
    ZEM_STATS_FIELD(min_bucket_size, "Smallest bucket"),
    ZEM_STATS_FIELD(mean_bucket_size, "Mean bucket size (each bucket counts once)"),
    ZEM_STATS_FIELD(buckets_over_1000, "Number of buckets with more than 1000 items"),
    ZEM_STATS_FIELD(buckets_under_10, "Number of buckets with fewer than 10 items"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef ZEM_REPORT_FIELD
#undef ZEM_STATS_FIELD

PyMethodDef kReportMethods[] = {ZEM_SERIAL_METHOD_DEFS(report), {nullptr, nullptr, 0, nullptr}};
PyMethodDef kStatsMethods[] = {ZEM_SERIAL_METHOD_DEFS(bit_depth_stats),
                               {nullptr, nullptr, 0, nullptr}};

PyObject* classifier_report(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_none("report", nargs, kwnames)) return nullptr;
  SharedGuard guard(as_classifier(self)->flag);
  if (!guard.ok()) return nullptr;
  const zem::DensityClassifier& c = as_classifier(self)->record;
  if (!require_fitted(c)) return nullptr;
  zem::DensityReport r;
  if (!run_core([&] { r = zem::report(c); })) return nullptr;
  return new_record_object(sibling_type(self, &ModuleState::report_type), std::move(r));
}

// A float32 matrix whose layout is judged later: a non-contiguous one is
// remembered rather than refused at once.
struct LaidOutRows {
  F32Matrix matrix;
  bool contiguous = true;
};

bool convert_laid_out_rows(PyObject* obj, const char* name, LaidOutRows& out) {
  if (convert_f32_matrix_contiguous(obj, name, out.matrix, PyExc_ValueError,
                                    "Array must be contiguous"))
    return true;
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;  // not a float32 matrix
  PyErr_Clear();
  out.contiguous = false;
  return true;
}

PyObject* analyze_bit_depths(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  // A strided array is refused without being copied (a copy of a huge view
  // would fail for want of memory, not for its layout), but only after the
  // later arguments are converted and the emptiness check: the checks run in
  // their documented order.
  LaidOutRows input;
  uint64_t min_bits = 8, max_bits = 18, seed = 42;
  if (!parse_call("py_analyze_bit_depths", args, nargs, kwnames,
                  {required<convert_laid_out_rows>("embeddings", input),
                   optional("min_bits", min_bits), optional("max_bits", max_bits),
                   optional("seed", seed)}))
    return nullptr;
  const F32Matrix& x = input.matrix;
  const bool contiguous = input.contiguous;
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
  PyTypeObject* stats_type = module_class(module, &ModuleState::bit_depth_stats_type);
  if (!stats_type) return nullptr;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(stats.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < stats.size(); ++i) {
    PyObject* item = new_record_object(stats_type, zem::BitDepthStats(stats[i]));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// A stats argument: the class its items must be (this module's
// PyBitDepthStats) and the records copied out of them.
struct StatsList {
  PyTypeObject* type = nullptr;
  std::vector<zem::BitDepthStats> records;
};

// A sequence (not str) of PyBitDepthStats; each record is copied.
bool convert_stats_list(PyObject* obj, const char* name, StatsList& out) {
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
    if (!PyObject_TypeCheck(item.get(), out.type)) {
      set_not_instance_error(name, item.get(), "PyBitDepthStats");
      return false;
    }
    try {
      out.records.push_back(record_of<zem::BitDepthStats>(item.get()));
    } catch (const std::exception&) {  // bad_alloc, length_error
      PyErr_NoMemory();
      return false;
    }
  }
  return true;
}

PyObject* select_optimal_bit_depth(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  StatsList stats;
  stats.type = module_class(module, &ModuleState::bit_depth_stats_type);
  if (!stats.type) return nullptr;  // a null class would reach PyObject_TypeCheck
  float target = 50.0f;
  uint64_t max_bucket = 2000;
  if (!parse_call("py_select_optimal_bit_depth", args, nargs, kwnames,
                  {required<convert_stats_list>("stats", stats),
                   optional("target_mean_bucket", target), optional("max_bucket", max_bucket)}))
    return nullptr;
  const std::optional<uint64_t> bits =
      zem::select_optimal_bit_depth(stats.records, target, max_bucket);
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
  return register_result_class<zem::DensityReport>(
      module,
      {"builtins.PyDensityReport", "Python wrapper for DensityReport", kReportMethods, kReportFields,
       format_record<zem::DensityReport, zem::format_report>,
       format_record<zem::DensityReport, zem::format_report_repr>},
      &ModuleState::report_type);
}

int register_bit_depth_stats_class(PyObject* module) {
  return register_result_class<zem::BitDepthStats>(
      module,
      {"builtins.PyBitDepthStats", "Statistics for a single bit depth analysis", kStatsMethods,
       kStatsFields, format_record<zem::BitDepthStats, zem::format_bit_depth_stats>,
       format_record<zem::BitDepthStats, zem::format_bit_depth_stats_repr>},
      &ModuleState::bit_depth_stats_type);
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
