// Argument arrays and result arrays (see arrays.hpp).
#include "arrays.hpp"

#include <cstring>
#include <new>
#include <string>

#include "arguments.hpp"

namespace zem::py {

// ---------------------------------------------------------------------------
// Arrays

namespace {

template <class T>
struct NpyType;
template <> struct NpyType<float> { static constexpr int value = NPY_FLOAT32; };
template <> struct NpyType<double> { static constexpr int value = NPY_FLOAT64; };
template <> struct NpyType<uint8_t> { static constexpr int value = NPY_UINT8; };
template <> struct NpyType<uint16_t> { static constexpr int value = NPY_UINT16; };
template <> struct NpyType<uint32_t> { static constexpr int value = NPY_UINT32; };
template <> struct NpyType<uint64_t> { static constexpr int value = NPY_UINT64; };
template <> struct NpyType<int32_t> { static constexpr int value = NPY_INT32; };
template <> struct NpyType<int64_t> { static constexpr int value = NPY_INT64; };

// The ndarray `obj` if it has `ndim` dimensions and a dtype equivalent to
// `typenum`; otherwise TypeError with the argument prefix.
PyArrayObject* checked_array(PyObject* obj, const char* name, int ndim, int typenum) {
  if (!PyArray_Check(obj)) {
    set_not_instance_error(name, obj, "ndarray");
    return nullptr;
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  PyArray_Descr* want = PyArray_DescrFromType(typenum);
  const bool same = PyArray_EquivTypes(PyArray_DESCR(arr), want);
  Py_DECREF(want);
  if (!same) {
    PyRef have = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
    PyArray_Descr* wd = PyArray_DescrFromType(typenum);
    PyRef want_name = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(wd)));
    Py_DECREF(wd);
    PyErr_Format(PyExc_TypeError, "argument '%s': array dtype %s is not %s", name,
                 have ? PyUnicode_AsUTF8(have.get()) : "?",
                 want_name ? PyUnicode_AsUTF8(want_name.get()) : "?");
    return nullptr;
  }
  if (PyArray_NDIM(arr) != ndim) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a %d-dimensional array, got %d dimensions",
                 name, ndim, PyArray_NDIM(arr));
    return nullptr;
  }
  return arr;
}

bool is_row_major(PyArrayObject* arr) {
  // NumPy marks arrays with zero elements contiguous, as wanted.
  return PyArray_IS_C_CONTIGUOUS(arr) && PyArray_ISALIGNED(arr);
}

// Copies a 1- or 2-D array element by element in logical order (rows, then
// columns), whatever its strides; reads unaligned data with memcpy.
template <class T>
void copy_logical(PyArrayObject* arr, T* dst) {
  const int nd = PyArray_NDIM(arr);
  const npy_intp* shape = PyArray_DIMS(arr);
  const npy_intp* strides = PyArray_STRIDES(arr);
  const char* base = static_cast<const char*>(PyArray_DATA(arr));
  const npy_intp rows = nd == 2 ? shape[0] : 1;
  const npy_intp cols = nd == 2 ? shape[1] : shape[0];
  const npy_intp rs = nd == 2 ? strides[0] : 0;
  const npy_intp cs = nd == 2 ? strides[1] : strides[0];
  size_t k = 0;
  for (npy_intp r = 0; r < rows; ++r) {
    const char* row = base + r * rs;
    for (npy_intp c = 0; c < cols; ++c) {
      std::memcpy(&dst[k++], row + c * cs, sizeof(T));
    }
  }
}

bool matrix_from(PyObject* obj, const char* name, F32Matrix& out, bool require_contiguous,
                 PyObject* exc_type, const char* exc_message) {
  PyArrayObject* arr = checked_array(obj, name, 2, NPY_FLOAT32);
  if (!arr) return false;
  out.rows = static_cast<size_t>(PyArray_DIM(arr, 0));
  out.cols = static_cast<size_t>(PyArray_DIM(arr, 1));
  out.keep = PyRef::borrow(obj);
  if (is_row_major(arr)) {
    out.data = static_cast<const float*>(PyArray_DATA(arr));
    return true;
  }
  if (require_contiguous) {
    PyErr_SetString(exc_type, exc_message);
    return false;
  }
  try {
    out.owned.resize(out.rows * out.cols);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  copy_logical(arr, out.owned.data());
  out.data = out.owned.data();
  return true;
}

template <class T>
bool array1d_from(PyObject* obj, const char* name, Array1D<T>& out, bool require_contiguous,
                  PyObject* exc_type, const char* exc_message) {
  PyArrayObject* arr = checked_array(obj, name, 1, NpyType<T>::value);
  if (!arr) return false;
  out.len = static_cast<size_t>(PyArray_DIM(arr, 0));
  out.keep = PyRef::borrow(obj);
  if (is_row_major(arr)) {
    out.data = static_cast<const T*>(PyArray_DATA(arr));
    return true;
  }
  if (require_contiguous) {
    PyErr_SetString(exc_type, exc_message);
    return false;
  }
  try {
    out.owned.resize(out.len);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  copy_logical(arr, out.owned.data());
  out.data = out.owned.data();
  return true;
}

}  // namespace

bool convert_f32_matrix(PyObject* obj, const char* name, F32Matrix& out) {
  return matrix_from(obj, name, out, false, nullptr, nullptr);
}

bool convert_f32_matrix_contiguous(PyObject* obj, const char* name, F32Matrix& out,
                                   PyObject* not_contiguous_type,
                                   const char* not_contiguous_message) {
  return matrix_from(obj, name, out, true, not_contiguous_type, not_contiguous_message);
}

template <class T>
bool convert_array1d(PyObject* obj, const char* name, Array1D<T>& out) {
  return array1d_from(obj, name, out, false, nullptr, nullptr);
}

template <class T>
bool convert_array1d_contiguous(PyObject* obj, const char* name, Array1D<T>& out,
                                PyObject* not_contiguous_type,
                                const char* not_contiguous_message) {
  return array1d_from(obj, name, out, true, not_contiguous_type, not_contiguous_message);
}

#define ZEM_INSTANTIATE_ARRAY1D(T)                                                          \
  template bool convert_array1d<T>(PyObject*, const char*, Array1D<T>&);                    \
  template bool convert_array1d_contiguous<T>(PyObject*, const char*, Array1D<T>&, PyObject*, \
                                              const char*);
ZEM_INSTANTIATE_ARRAY1D(float)
ZEM_INSTANTIATE_ARRAY1D(double)
ZEM_INSTANTIATE_ARRAY1D(uint8_t)
ZEM_INSTANTIATE_ARRAY1D(uint16_t)
ZEM_INSTANTIATE_ARRAY1D(uint32_t)
ZEM_INSTANTIATE_ARRAY1D(uint64_t)
ZEM_INSTANTIATE_ARRAY1D(int32_t)
ZEM_INSTANTIATE_ARRAY1D(int64_t)
#undef ZEM_INSTANTIATE_ARRAY1D

// ---------------------------------------------------------------------------
// Results

namespace {

template <class T>
PyObject* new_array(const T* data, size_t n, int typenum) {
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  PyObject* arr = PyArray_SimpleNew(1, dims, typenum);
  if (!arr) return nullptr;
  if (n) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), data, n * sizeof(T));
  return arr;
}

template <class T>
PyObject* new_matrix(const T* data, size_t rows, size_t cols, int typenum) {
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  PyObject* arr = PyArray_SimpleNew(2, dims, typenum);
  if (!arr) return nullptr;
  if (rows * cols != 0)
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), data, rows * cols * sizeof(T));
  return arr;
}

void free_u32_vector(PyObject* capsule) {
  delete static_cast<std::vector<uint32_t>*>(PyCapsule_GetPointer(capsule, "zem.u32_buffer"));
}

}  // namespace

PyObject* new_array_u64(const uint64_t* data, size_t n) { return new_array(data, n, NPY_UINT64); }
PyObject* new_array_u32(const uint32_t* data, size_t n) { return new_array(data, n, NPY_UINT32); }
PyObject* new_array_f32(const float* data, size_t n) { return new_array(data, n, NPY_FLOAT32); }
PyObject* new_matrix_f32(const float* data, size_t rows, size_t cols) {
  return new_matrix(data, rows, cols, NPY_FLOAT32);
}
PyObject* new_matrix_i64(const int64_t* data, size_t rows, size_t cols) {
  return new_matrix(data, rows, cols, NPY_INT64);
}

PyObject* adopt_array_u32(std::vector<uint32_t>&& v) {
  std::vector<uint32_t>* owner = nullptr;
  try {
    owner = new std::vector<uint32_t>(std::move(v));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  PyRef capsule = PyRef::steal(PyCapsule_New(owner, "zem.u32_buffer", free_u32_vector));
  if (!capsule) {
    delete owner;
    return nullptr;
  }
  npy_intp dims[1] = {static_cast<npy_intp>(owner->size())};
  // An empty vector may have no buffer; NumPy still wants a valid pointer.
  static uint32_t empty_slot = 0;
  void* data = owner->empty() ? static_cast<void*>(&empty_slot) : static_cast<void*>(owner->data());
  PyRef arr = PyRef::steal(PyArray_SimpleNewFromData(1, dims, NPY_UINT32, data));
  if (!arr) return nullptr;
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) < 0) {
    return nullptr;
  }
  return arr.release();
}

}  // namespace zem::py
