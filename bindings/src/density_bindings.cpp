// PyDensityClassifier: construction, fitted flag, metric getters and repr.
// Fits, the report, refinements and analyses add their methods through the
// append_*_methods hooks of registry.hpp.
#include <string>
#include <vector>

#include "classifier_object.hpp"
#include "registry.hpp"

namespace zem::py {

bool require_fitted(const zem::DensityClassifier& c) {
  if (c.fitted) return true;
  PyErr_SetString(PyExc_ValueError, "Classifier not fitted. Call fit() first.");
  return false;
}

namespace {

const char kClassDoc[] =
    "PyDensityClassifier(embedding_dim, num_bits=14, seed=31, num_stability_seeds=0, "
    "skip_isolation=False, backend=\"auto\")\n"
    "--\n"
    "\n"
    "Density Classifier using PCA-based LSH.\n"
    "\n"
    "Returns raw density metrics per item and leaves classification to the caller.\n"
    "Every item is hashed into a bucket by the signs of its projections onto\n"
    "num_bits hyperplanes learned from the data.\n"
    "\n"
    "Per-item metrics:\n"
    "    bucket_id: LSH bucket of the item\n"
    "    bucket_size: number of items sharing the bucket\n"
    "    centroid_similarity: cosine similarity to the bucket centroid\n"
    "    isolation_score: top-10 mean minus median similarity to a sample\n"
    "    stability_score: agreement of the bucket across re-hashing runs\n"
    "\n"
    "Example:\n"
    "    >>> clf = DensityClassifier(embedding_dim=384)\n"
    "    >>> clf.fit(embeddings)\n"
    "    >>> ids = clf.get_bucket_ids()\n"
    "    >>> sizes = clf.get_bucket_sizes()\n"
    "    >>> sims = clf.get_centroid_similarities()\n"
    "    >>> iso = clf.get_isolation_scores()\n"
    "    >>> print(clf.report())\n";

// The given backend string as is (formatted from the str object itself, so
// an embedded NUL does not cut the message short).
PyObject* unknown_backend_error(PyObject* backend) {
  PyErr_Format(PyExc_ValueError, "Unknown backend: %U. Use 'auto', 'cpu', or 'gpu'", backend);
  return nullptr;
}

// __new__ and __init__ in one: the object holds its record from birth, so a
// failed construction never leaves a half-initialised classifier.
PyObject* classifier_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Translate the tuple/dict call into the vectorcall layout used by bind().
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  std::vector<PyObject*> flat(static_cast<size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
  PyRef kwnames;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = PyRef::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return nullptr;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), k++, key);
      flat.push_back(value);
    }
  }
  uint64_t embedding_dim = 0, num_bits = 14, seed = 31, num_stability_seeds = 0;
  bool skip_isolation = false;
  PyObject* backend_arg = nullptr;
  if (!parse_call("PyDensityClassifier", flat.data(), nargs, kwnames.get(),
                  {required("embedding_dim", embedding_dim), optional("num_bits", num_bits),
                   optional("seed", seed), optional("num_stability_seeds", num_stability_seeds),
                   optional("skip_isolation", skip_isolation), optional("backend", backend_arg)}))
    return nullptr;
  std::string backend = "auto";
  if (backend_arg && !convert_str(backend_arg, "backend", backend)) {
    // A str that has no UTF-8 form (lone surrogates) is still a str: it names
    // no known backend, so it gets the unknown-backend error like any other.
    if (!PyUnicode_Check(backend_arg)) return nullptr;
    PyErr_Clear();
    return unknown_backend_error(backend_arg);
  }

  if (backend == "gpu") {
    PyErr_SetString(PyExc_ValueError,
                    "GPU support is not available in this build; use backend='auto' or 'cpu'");
    return nullptr;
  }
  if (backend != "auto" && backend != "cpu") return unknown_backend_error(backend_arg);
  return new_record_object(type, zem::make_classifier(embedding_dim, num_bits, seed,
                                                      num_stability_seeds, skip_isolation));
}

PyObject* classifier_repr(PyObject* self) {
  SharedGuard guard(as_classifier(self)->flag);
  if (!guard.ok()) return nullptr;
  const zem::DensityClassifier& c = as_classifier(self)->record;
  if (!c.fitted) return PyUnicode_FromString("DensityClassifier(fitted=False)");
  return fitted_classifier_repr(c);
}

// Shared prologue of the getters: no arguments, shared flag, fitted state.
#define ZEM_GETTER_PROLOGUE(fname)                                  \
  if (!bind_none(fname, nargs, kwnames)) return nullptr;            \
  SharedGuard guard(as_classifier(self)->flag);                     \
  if (!guard.ok()) return nullptr;                                  \
  const zem::DensityClassifier& c = as_classifier(self)->record;    \
  if (!require_fitted(c)) return nullptr;

PyObject* is_fitted(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_none("is_fitted", nargs, kwnames)) return nullptr;
  SharedGuard guard(as_classifier(self)->flag);
  if (!guard.ok()) return nullptr;
  return PyBool_FromLong(as_classifier(self)->record.fitted ? 1 : 0);
}

PyObject* get_bucket_ids(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  ZEM_GETTER_PROLOGUE("get_bucket_ids")
  return new_array_u64(c.bucket_ids);
}

PyObject* get_bucket_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  AccessGuard guard;
  uint64_t idx = 0;
  if (!parse_call("get_bucket_id", args, nargs, kwnames, shared(guard, as_classifier(self)->flag),
                  {required("idx", idx)}))
    return nullptr;
  const zem::DensityClassifier& c = as_classifier(self)->record;
  if (!require_fitted(c)) return nullptr;
  if (idx >= c.bucket_ids.size()) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(c.bucket_ids[idx]);
}

PyObject* get_bucket_sizes(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  ZEM_GETTER_PROLOGUE("get_bucket_sizes")
  return new_array_u32(c.bucket_sizes);
}

PyObject* get_centroid_similarities(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  ZEM_GETTER_PROLOGUE("get_centroid_similarities")
  return new_array_f32(c.centroid_similarities);
}

PyObject* get_isolation_scores(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                               PyObject* kwnames) {
  ZEM_GETTER_PROLOGUE("get_isolation_scores")
  return new_array_f32(c.isolation_scores);
}

PyObject* get_stability_scores(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                               PyObject* kwnames) {
  ZEM_GETTER_PROLOGUE("get_stability_scores")
  return new_array_f32(c.stability_scores);
}

PyObject* get_hyperplanes(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  ZEM_GETTER_PROLOGUE("get_hyperplanes")
  if (!c.hyperplanes) Py_RETURN_NONE;
  return new_matrix_f32(c.hyperplanes->data.data(), c.hyperplanes->rows, c.hyperplanes->cols);
}

PyObject* get_eigenvalues(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  ZEM_GETTER_PROLOGUE("get_eigenvalues")
  return new_array_f32(c.eigenvalues);
}

#undef ZEM_GETTER_PROLOGUE

constexpr int kFast = kFastCall;

}  // namespace

void append_classifier_state_methods(std::vector<PyMethodDef>& m) {
  m.push_back({"is_fitted", ZEM_FASTCALL(is_fitted), kFast,
               "is_fitted($self)\n--\n\nCheck if classifier is fitted"});
  m.push_back({"get_bucket_ids", ZEM_FASTCALL(get_bucket_ids), kFast,
               "get_bucket_ids($self)\n--\n\nGet bucket IDs for all items as a numpy array"});
  m.push_back({"get_bucket_id", ZEM_FASTCALL(get_bucket_id), kFast,
               "get_bucket_id($self, idx)\n--\n\nGet bucket ID for a single item"});
  m.push_back({"get_bucket_sizes", ZEM_FASTCALL(get_bucket_sizes), kFast,
               "get_bucket_sizes($self)\n--\n\nGet bucket sizes for all items as a numpy array"});
  m.push_back({"get_centroid_similarities", ZEM_FASTCALL(get_centroid_similarities), kFast,
               "get_centroid_similarities($self)\n--\n\n"
               "Get centroid similarities for all items as a numpy array (0-1)"});
  m.push_back({"get_isolation_scores", ZEM_FASTCALL(get_isolation_scores), kFast,
               "get_isolation_scores($self)\n--\n\nGet isolation scores for all items as a numpy array"});
  m.push_back({"get_stability_scores", ZEM_FASTCALL(get_stability_scores), kFast,
               "get_stability_scores($self)\n--\n\n"
               "Get stability scores for all items as a numpy array (0-1, higher = more stable)"});
  m.push_back({"get_hyperplanes", ZEM_FASTCALL(get_hyperplanes), kFast,
               "get_hyperplanes($self)\n--\n\n"
               "Get PCA hyperplanes as a numpy 2D array\n\n"
               "The shape is (num_bits, embedding_dim). Returns None when no hyperplanes\n"
               "are available."});
  m.push_back({"get_eigenvalues", ZEM_FASTCALL(get_eigenvalues), kFast,
               "get_eigenvalues($self)\n--\n\n"
               "Get PCA eigenvalues as a numpy array (per-component variance from power iteration).\n\n"
               "The length is num_bits; the array is empty when the classifier used random\n"
               "hyperplanes."});
}

int register_classifier_class(PyObject* module) {
  // The method table lives as long as the type (the whole process).
  static std::vector<PyMethodDef>* methods = nullptr;
  if (!methods) {
    methods = new std::vector<PyMethodDef>();
    append_classifier_state_methods(*methods);
    append_fit_methods(*methods);
    append_report_methods(*methods);
    append_alternative_fit_methods(*methods);
    append_refine_methods(*methods);
    append_analysis_methods(*methods);
    append_estimator_methods(*methods);
    methods->push_back({nullptr, nullptr, 0, nullptr});
  }
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(classifier_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<zem::DensityClassifier>)},
      {Py_tp_repr, reinterpret_cast<void*>(classifier_repr)},
      {Py_tp_doc, const_cast<char*>(kClassDoc)},
      {Py_tp_methods, nullptr},
      {0, nullptr},
  };
  slots[4].pfunc = methods->data();
  static PyType_Spec spec = {
      "builtins.PyDensityClassifier",
      static_cast<int>(sizeof(ClassifierObject)),
      0,
      Py_TPFLAGS_DEFAULT,
      slots,
  };
  return add_type(module, &spec, &ModuleState::classifier_type);
}

}  // namespace zem::py
