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
#include "fit_convert.hpp"
#include "registry.hpp"

namespace zem::py {

// ---------------------------------------------------------------------------
// Arrow fixed-size list of float32

namespace {

// Parses the N of "+w:N": decimal digits only, no sign, no overflow.
bool parse_list_size(const char* format, size_t& out) {
  if (!format || std::strncmp(format, "+w:", 3) != 0) return false;
  const char* p = format + 3;
  if (*p == '\0') return false;
  size_t v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const size_t digit = static_cast<size_t>(*p - '0');
    if (v > (std::numeric_limits<size_t>::max() - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

bool checked_mul(size_t a, size_t b, size_t& out) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return false;
  out = a * b;
  return true;
}

}  // namespace

ArrowListStatus read_arrow_list_header(const ArrowSchema& schema, const ArrowArray& array,
                                       ArrowFloatList& out) {
  if (!parse_list_size(schema.format, out.list_size)) return ArrowListStatus::kNotFixedSizeList;
  if (array.length < 0) {
    out.detail = "negative array length";
    return ArrowListStatus::kMalformed;
  }
  if (array.length == 0) return ArrowListStatus::kEmpty;
  out.rows = static_cast<size_t>(array.length);
  return ArrowListStatus::kOk;
}

ArrowListStatus read_arrow_list_values(const ArrowSchema& schema, const ArrowArray& array,
                                       ArrowFloatList& out) {
  if (schema.n_children != 1 || !schema.children || !schema.children[0]) {
    out.detail = "a fixed-size list must have exactly one child type";
    return ArrowListStatus::kMalformed;
  }
  const ArrowSchema& child_schema = *schema.children[0];
  if (!child_schema.format || std::strcmp(child_schema.format, "f") != 0)
    return ArrowListStatus::kNotFloat32;
  if (array.n_children != 1 || !array.children || !array.children[0]) {
    out.detail = "expected 1 child array, found " + std::to_string(array.n_children);
    return ArrowListStatus::kMalformed;
  }
  if (array.n_buffers != 1) {
    out.detail = "expected 1 buffer in the list array, found " + std::to_string(array.n_buffers);
    return ArrowListStatus::kMalformed;
  }
  const ArrowArray& child = *array.children[0];
  if (child.n_buffers != 2 || !child.buffers) {
    out.detail = "expected 2 buffers in the float32 child, found " + std::to_string(child.n_buffers);
    return ArrowListStatus::kMalformed;
  }
  if (array.offset < 0 || child.offset < 0 || child.length < 0) {
    out.detail = "negative offset or length";
    return ArrowListStatus::kMalformed;
  }
  // Row i of the list is child elements (offset + i) * N ... + N - 1; the
  // child's own offset shifts them within its value buffer.
  size_t first = 0, end = 0, needed_values = 0;
  if (!checked_mul(static_cast<size_t>(array.offset), out.list_size, first) ||
      !checked_mul(static_cast<size_t>(array.offset) + out.rows, out.list_size, end) ||
      !checked_mul(out.rows, out.list_size, needed_values)) {
    out.detail = "array size overflows";
    return ArrowListStatus::kMalformed;
  }
  if (end > static_cast<size_t>(child.length)) {
    out.detail = "child holds " + std::to_string(child.length) + " values, expected at least " +
                 std::to_string(end);
    return ArrowListStatus::kMalformed;
  }
  const float* base = static_cast<const float*>(child.buffers[1]);
  if (!base && needed_values > 0) {
    out.detail = "missing float32 value buffer";
    return ArrowListStatus::kMalformed;
  }
  out.values = base ? base + static_cast<size_t>(child.offset) + first : nullptr;
  return ArrowListStatus::kOk;
}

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
  static const Param kParams[] = {{"embeddings", true}};
  if (!check_receiver(self, g_classifier_type)) return nullptr;
  BoundArgs<1> a;
  if (!bind("fit", kParams, args, nargs, kwnames, a)) return nullptr;
  ExclusiveGuard guard(as_classifier(self)->flag);
  if (!guard.ok()) return nullptr;
  F32Matrix x;
  if (!convert_f32_matrix(a[0], "embeddings", x)) return nullptr;
  zem::DensityClassifier& c = as_classifier(self)->record;
  if (!check_not_empty(x.rows) || !check_dimension(c, x.cols)) return nullptr;
  if (!run_core([&] { zem::fit_flat(c, x.data, x.rows, x.cols); })) return nullptr;
  Py_RETURN_NONE;
}

PyObject* fit_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param kParams[] = {{"embeddings", true}};
  if (!check_receiver(self, g_classifier_type)) return nullptr;
  BoundArgs<1> a;
  if (!bind("fit_list", kParams, args, nargs, kwnames, a)) return nullptr;
  ExclusiveGuard guard(as_classifier(self)->flag);
  if (!guard.ok()) return nullptr;
  FloatRows rows;
  if (!convert_float_rows(a[0], "embeddings", rows)) return nullptr;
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
  static const Param kParams[] = {{"embeddings", true}};
  if (!check_receiver(self, g_classifier_type)) return nullptr;
  BoundArgs<1> a;
  if (!bind("fit_arrow", kParams, args, nargs, kwnames, a)) return nullptr;
  ExclusiveGuard guard(as_classifier(self)->flag);
  if (!guard.ok()) return nullptr;
  ArrowImport imported;
  std::string error;
  if (!arrow_import(a[0], imported, error)) {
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
  static const Param kParams[] = {{"embeddings", true}, {"hyperplanes", true}};
  if (!check_receiver(self, g_classifier_type)) return nullptr;
  BoundArgs<2> a;
  if (!bind("fit_with_hyperplanes", kParams, args, nargs, kwnames, a)) return nullptr;
  ExclusiveGuard guard(as_classifier(self)->flag);
  if (!guard.ok()) return nullptr;
  F32Matrix x, h;
  if (!convert_f32_matrix(a[0], "embeddings", x)) return nullptr;
  if (!convert_f32_matrix(a[1], "hyperplanes", h)) return nullptr;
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
