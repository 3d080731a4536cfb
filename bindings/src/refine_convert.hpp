// Checks and helpers shared by the refinement and analysis methods of the
// classifier: they all take the fitted rows again, in fitted order.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "boundary.hpp"
#include "density_classifier/classifier.hpp"

namespace zem::py {

// After the fitted check: the column count must be embedding_dim, and the
// row count must be 0 (nothing to do) or the number of fitted items (the
// rows are matched to the fitted items by position, so any other count would
// read or assign ids out of range).
inline bool check_fitted_rows(const zem::DensityClassifier& c, const F32Matrix& x) {
  if (x.cols != c.embedding_dim) {
    PyErr_Format(PyExc_ValueError, "Embedding dimension mismatch: expected %llu, got %zu",
                 static_cast<unsigned long long>(c.embedding_dim), x.cols);
    return false;
  }
  if (x.rows != 0 && x.rows != c.bucket_ids.size()) {
    PyErr_Format(PyExc_ValueError,
                 "Embedding count mismatch: expected %zu rows (one per fitted item), got %zu",
                 c.bucket_ids.size(), x.rows);
    return false;
  }
  return true;
}

}  // namespace zem::py

#include <vector>

namespace zem::py {

// Python ints and floats from core values.
inline PyObject* to_py(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_py(float v) { return new_float(v); }

// A new Python list holding every value of `values`.
template <class T>
PyObject* to_py_list(const std::vector<T>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = to_py(values[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Getter of a record field for a PyGetSetDef (a list field becomes a new list).
template <class Record, auto Member>
PyObject* get_field(PyObject* self, void*) {
  auto* obj = reinterpret_cast<RecordObject<Record>*>(self);
  SharedGuard guard(obj->flag);
  if (!guard.ok()) return nullptr;
  const auto& value = obj->record.*Member;
  if constexpr (requires { value.size(); }) {
    return to_py_list(value);
  } else {
    return to_py(value);
  }
}

// ValueError "Index {idx} out of range (0-{last})", last = count - 1 or 0.
inline void set_index_out_of_range(const char* what, size_t idx, size_t count) {
  PyErr_Format(PyExc_ValueError, "%s %zu out of range (0-%zu)", what, idx,
               count == 0 ? size_t{0} : count - 1);
}

}  // namespace zem::py
