// The default fit from NumPy arrays, lists and Arrow arrays, and the fit with
// given hyperplanes: methods fit, fit_list, fit_arrow, fit_with_hyperplanes of
// PyDensityClassifier. Each takes the classifier exclusively, converts,
// validates and calls one core fit.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "classifier_object.hpp"
#include "density_classifier/fit.hpp"
#include "format/arrow_c_list.hpp"
#include "registry.hpp"

namespace zem::py {

using zem::format::ArrowFloatList;
using zem::format::ArrowListStatus;
using zem::format::read_arrow_list_header;
using zem::format::read_arrow_list_values;

// ---------------------------------------------------------------------------
// Methods

namespace {

bool check_dimension(const zem::DensityClassifier& c, size_t got) {
  if (got != c.embedding_dim) {
    PyErr_Format(PyExc_ValueError, "Embedding dimension mismatch: expected %llu, got %zu",
                 static_cast<unsigned long long>(c.embedding_dim), got);
    return false;
  }
  // A classifier built with embedding_dim 0 matches only empty rows, which
  // no fit can work with.
  if (got == 0) {
    PyErr_SetString(PyExc_ValueError, "Embedding dimension must be at least 1");
    return false;
  }
  return true;
}

bool check_not_empty(size_t rows) {
  if (rows == 0) {
    PyErr_SetString(PyExc_ValueError, "Embeddings cannot be empty");
    return false;
  }
  return true;
}

PyObject* fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  AccessGuard guard;
  F32Matrix x;
  if (!parse_call("fit", args, nargs, kwnames, exclusive(guard, as_classifier(self)->flag),
                  {required("embeddings", x)}))
    return nullptr;
  zem::DensityClassifier& c = as_classifier(self)->record;
  if (!check_not_empty(x.rows) || !check_dimension(c, x.cols)) return nullptr;
  if (!run_core([&] { zem::fit_flat(c, x.data, x.rows, x.cols); })) return nullptr;
  Py_RETURN_NONE;
}

PyObject* fit_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  AccessGuard guard;
  FloatRows rows;
  if (!parse_call("fit_list", args, nargs, kwnames, exclusive(guard, as_classifier(self)->flag),
                  {required("embeddings", rows)}))
    return nullptr;
  zem::DensityClassifier& c = as_classifier(self)->record;
  if (!check_not_empty(rows.rows) || !check_dimension(c, rows.cols)) return nullptr;
  if (rows.ragged_row != FloatRows::kNotRagged) {
    PyErr_Format(PyExc_ValueError,
                 "Embedding dimension mismatch at row %zu: expected %zu, got %zu "
                 "(all rows must have the same length)",
                 rows.ragged_row, rows.cols, rows.ragged_len);
    return nullptr;
  }
  const size_t n = rows.rows, dim = rows.cols;
  if (!run_core([&] { zem::fit_owned_flat(c, std::move(rows.flat), n, dim); })) return nullptr;
  Py_RETURN_NONE;
}

PyObject* fit_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  AccessGuard guard;
  PyObject* embeddings = nullptr;
  if (!parse_call("fit_arrow", args, nargs, kwnames, exclusive(guard, as_classifier(self)->flag),
                  {required("embeddings", embeddings)}))
    return nullptr;
  ArrowImport imported;
  std::string error;
  if (!arrow_import(embeddings, imported, error)) {
    if (PyErr_Occurred()) return nullptr;  // an interrupt from the exporter
    PyErr_Format(PyExc_ValueError, "Failed to convert PyArrow array: %s", error.c_str());
    return nullptr;
  }
  zem::DensityClassifier& c = as_classifier(self)->record;
  ArrowFloatList list;
  switch (read_arrow_list_header(imported.schema, imported.array, list)) {
    case ArrowListStatus::kOk: break;
    case ArrowListStatus::kEmpty:
      check_not_empty(0);
      return nullptr;
    case ArrowListStatus::kNotFixedSizeList:
      PyErr_SetString(PyExc_ValueError,
                      "Expected FixedSizeListArray. Use "
                      "pa.FixedSizeListArray.from_arrays(flat_data, embedding_dim)");
      return nullptr;
    default:
      PyErr_Format(PyExc_ValueError, "Malformed Arrow array: %s", list.detail.c_str());
      return nullptr;
  }
  if (!check_dimension(c, list.list_size)) return nullptr;
  switch (read_arrow_list_values(imported.schema, imported.array, list)) {
    case ArrowListStatus::kOk: break;
    case ArrowListStatus::kNotFloat32:
      PyErr_SetString(PyExc_ValueError, "Expected Float32 values");
      return nullptr;
    default:
      PyErr_Format(PyExc_ValueError, "Malformed Arrow array: %s", list.detail.c_str());
      return nullptr;
  }
  if (!run_core([&] { zem::fit_flat(c, list.values, list.rows, list.list_size); })) return nullptr;
  Py_RETURN_NONE;
}

PyObject* fit_with_hyperplanes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  AccessGuard guard;
  F32Matrix x, h;
  if (!parse_call("fit_with_hyperplanes", args, nargs, kwnames,
                  exclusive(guard, as_classifier(self)->flag),
                  {required("embeddings", x), required("hyperplanes", h)}))
    return nullptr;
  zem::DensityClassifier& c = as_classifier(self)->record;
  if (!check_not_empty(x.rows) || !check_dimension(c, x.cols)) return nullptr;
  if (h.cols != x.cols) {
    PyErr_Format(PyExc_ValueError, "Hyperplane dimension mismatch: expected %zu, got %zu", x.cols,
                 h.cols);
    return nullptr;
  }
  if (!run_core([&] {
        zem::fit_with_hyperplanes_flat(c, x.data, x.rows, x.cols, h.data, h.rows);
      }))
    return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

void append_fit_methods(std::vector<PyMethodDef>& m) {
  m.push_back({"fit_with_hyperplanes", ZEM_FASTCALL(fit_with_hyperplanes), kFastCall,
               "fit_with_hyperplanes($self, embeddings, hyperplanes)\n--\n\n"
               "Fit using pre-computed hyperplanes (e.g., from a PCA computed elsewhere)\n\n"
               "Skips the random-hash, centroid and PCA pipeline and hashes the rows with\n"
               "externally computed hyperplanes, which are stored exactly as given.\n\n"
               "Args:\n"
               "    embeddings: array of shape (n_samples, embedding_dim), float32\n"
               "    hyperplanes: array of shape (num_bits, embedding_dim), float32\n"});
  m.push_back({"fit", ZEM_FASTCALL(fit), kFastCall,
               "fit($self, embeddings)\n--\n\n"
               "Fit the classifier on embeddings (numpy array - FAST)\n\n"
               "Args:\n"
               "    embeddings: 2-D numpy array of shape (n_samples, embedding_dim), dtype float32\n\n"
               "The array's data is passed on without Python-side conversion (a C-contiguous\n"
               "array is read in place).\n"});
  m.push_back({"fit_list", ZEM_FASTCALL(fit_list), kFastCall,
               "fit_list($self, embeddings)\n--\n\n"
               "Fit the classifier on embeddings (list of lists - SLOW)\n\n"
               "Args:\n"
               "    embeddings: List of embedding vectors (list of lists)\n\n"
               "Use fit() with numpy arrays for better performance.\n"});
  m.push_back({"fit_arrow", ZEM_FASTCALL(fit_arrow), kFastCall,
               "fit_arrow($self, embeddings)\n--\n\n"
               "Fit the classifier on embeddings (PyArrow FixedSizeListArray - ZERO COPY)\n\n"
               "Args:\n"
               "    embeddings: PyArrow FixedSizeListArray of float32, shape (n_samples, embedding_dim)\n\n"
               "This is the fastest path - zero-copy access to Arrow buffers.\n\n"
               "Example:\n"
               "    >>> flat = pa.array(embeddings.flatten(), type=pa.float32())\n"
               "    >>> arr = pa.FixedSizeListArray.from_arrays(flat, embedding_dim)\n"
               "    >>> clf.fit_arrow(arr)\n"});
}

}  // namespace zem::py
