// NumPy arrays in and out: read-only views of argument arrays, new result
// arrays.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL zem_ARRAY_API
#ifndef ZEM_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "py_ref.hpp"

namespace zem::py {

// ---------------------------------------------------------------------------
// Array conversions

// A read-only view of a row-major float32 matrix, valid for the call.
// `data` points either into the NumPy array (kept alive by `keep`) or into
// `owned` when the source had to be copied row by row.
struct F32Matrix {
  const float* data = nullptr;
  size_t rows = 0;
  size_t cols = 0;
  std::vector<float> owned;
  PyRef keep;
};

// 2-D float32 ndarray; copied row by row unless aligned and C-contiguous.
bool convert_f32_matrix(PyObject* obj, const char* name, F32Matrix& out);

// 2-D float32 ndarray that must be aligned and C-contiguous; otherwise raises
// `not_contiguous_type` (ValueError, TypeError ...) with `not_contiguous_message`.
bool convert_f32_matrix_contiguous(PyObject* obj, const char* name, F32Matrix& out,
                                   PyObject* not_contiguous_type,
                                   const char* not_contiguous_message);

// A read-only view of a 1-D array of T.
template <class T>
struct Array1D {
  const T* data = nullptr;
  size_t len = 0;
  std::vector<T> owned;
  PyRef keep;
};

// 1-D ndarray whose dtype is equivalent to T (float, double, uint8/16/32/64,
// int32/64); copied unless aligned and C-contiguous.
template <class T>
bool convert_array1d(PyObject* obj, const char* name, Array1D<T>& out);
// As above, but refuses a non-contiguous array with the given error.
template <class T>
bool convert_array1d_contiguous(PyObject* obj, const char* name, Array1D<T>& out,
                                PyObject* not_contiguous_type,
                                const char* not_contiguous_message);

// ---------------------------------------------------------------------------
// Results

// New 1-D C-contiguous array holding a copy of `n` values.
PyObject* new_array_u64(const uint64_t* data, size_t n);
PyObject* new_array_u32(const uint32_t* data, size_t n);
PyObject* new_array_f32(const float* data, size_t n);
// New 2-D C-contiguous array holding a copy of rows * cols values.
PyObject* new_matrix_f32(const float* data, size_t rows, size_t cols);
PyObject* new_matrix_i64(const int64_t* data, size_t rows, size_t cols);

inline PyObject* new_array_u64(const std::vector<uint64_t>& v) { return new_array_u64(v.data(), v.size()); }
inline PyObject* new_array_u32(const std::vector<uint32_t>& v) { return new_array_u32(v.data(), v.size()); }
inline PyObject* new_array_f32(const std::vector<float>& v) { return new_array_f32(v.data(), v.size()); }

// Hands `v`'s buffer to NumPy without copying: the array owns the vector.
PyObject* adopt_array_u32(std::vector<uint32_t>&& v);

// Python float holding exactly this float32 value.
inline PyObject* new_float(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }

}  // namespace zem::py
