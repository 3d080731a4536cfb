// Checks and helpers shared by the refinement and analysis methods of the
// classifier: they all take the fitted rows again, in fitted order.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "boundary.hpp"
#include "density_classifier/classifier.hpp"
#include "result_types.hpp"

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


// ValueError "Index {idx} out of range (0-{last})", last = count - 1 or 0.
inline void set_index_out_of_range(const char* what, size_t idx, size_t count) {
  PyErr_Format(PyExc_ValueError, "%s %zu out of range (0-%zu)", what, idx,
               count == 0 ? size_t{0} : count - 1);
}

}  // namespace zem::py
