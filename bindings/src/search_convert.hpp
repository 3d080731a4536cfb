// Small helpers shared by the two search bindings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boundary.hpp"

namespace zem::py {

inline constexpr const char kNotContiguous[] = "The given array is not contiguous or is misaligned.";

// Arrays read in place: anything else that has the right dtype is refused
// with TypeError kNotContiguous.
inline bool convert_contiguous_matrix(PyObject* obj, const char* name, F32Matrix& out) {
  return convert_f32_matrix_contiguous(obj, name, out, PyExc_TypeError, kNotContiguous);
}
template <class T>
bool convert_contiguous_array(PyObject* obj, const char* name, Array1D<T>& out) {
  return convert_array1d_contiguous(obj, name, out, PyExc_TypeError, kNotContiguous);
}

// (indices, scores) result arrays of nq rows of k entries; (0, 0) when nq = 0.
inline bool new_result_pair(const int64_t* ids, const float* scores, size_t nq, size_t k,
                            PyRef& ids_out, PyRef& scores_out) {
  size_t cols = nq == 0 ? 0 : k;
  ids_out = PyRef::steal(new_matrix_i64(ids, nq, cols));
  if (!ids_out) return false;
  scores_out = PyRef::steal(new_matrix_f32(scores, nq, cols));
  return static_cast<bool>(scores_out);
}

}  // namespace zem::py
