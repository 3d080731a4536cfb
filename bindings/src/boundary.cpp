// Implementation of the boundary layer (see boundary.hpp).
#include "boundary.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace zem::py {

// ---------------------------------------------------------------------------
// Argument binding

bool bind_arguments(const char* func, const Param* params, size_t num_params,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
  for (size_t i = 0; i < num_params; ++i) out[i] = nullptr;
  if (nargs < 0) nargs = 0;
  if (static_cast<size_t>(nargs) > num_params) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zd given)",
                 func, num_params, num_params == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* kname = PyUnicode_AsUTF8(key);
    if (!kname) return false;
    size_t found = num_params;
    for (size_t i = 0; i < num_params; ++i) {
      if (std::strcmp(params[i].name, kname) == 0) {
        found = i;
        break;
      }
    }
    if (found == num_params) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", func, kname);
      return false;
    }
    if (out[found] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", func, kname);
      return false;
    }
    out[found] = args[nargs + k];
  }

  for (size_t i = 0; i < num_params; ++i) {
    if (params[i].required && out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", func,
                   params[i].name, i + 1);
      return false;
    }
  }
  return true;
}

bool bind_none(const char* func, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs > 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", func, nargs);
    return false;
  }
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    const char* kname = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, 0));
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", func,
                 kname ? kname : "?");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Errors

void set_argument_type_error(const char* name, const std::string& message) {
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, message.c_str());
}

void set_not_instance_error(const char* name, PyObject* obj, const char* expected) {
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object is not an instance of '%s'", name,
               Py_TYPE(obj)->tp_name, expected);
}

void prefix_pending_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  PyRef text = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr);
  const char* msg = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!msg) {
    PyErr_Clear();
    msg = "invalid value";
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, msg);
}

void set_value_error(const std::string& message) { PyErr_SetString(PyExc_ValueError, message.c_str()); }
void set_io_error(const std::string& message) { PyErr_SetString(PyExc_OSError, message.c_str()); }
void set_index_error(const std::string& message) { PyErr_SetString(PyExc_IndexError, message.c_str()); }

// ---------------------------------------------------------------------------
// Scalars

namespace {

// The integer value of obj through __index__, as a new reference; TypeError
// (prefixed) for non-integral objects.
PyRef index_of(PyObject* obj, const char* name) {
  PyRef value = PyRef::steal(PyNumber_Index(obj));
  if (!value) prefix_pending_type_error(name);
  return value;
}

}  // namespace

bool convert_u64(PyObject* obj, const char* name, uint64_t& out) {
  PyRef value = index_of(obj, name);
  if (!value) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(value.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

bool convert_u32(PyObject* obj, const char* name, uint32_t& out) {
  uint64_t v = 0;
  if (!convert_u64(obj, name, v)) return false;
  if (v > std::numeric_limits<uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

bool convert_usize(PyObject* obj, const char* name, size_t& out) {
  uint64_t v = 0;
  if (!convert_u64(obj, name, v)) return false;
  out = static_cast<size_t>(v);
  return true;
}

bool convert_f64(PyObject* obj, const char* name, double& out) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    prefix_pending_type_error(name);
    return false;
  }
  out = v;
  return true;
}

bool convert_f32(PyObject* obj, const char* name, float& out) {
  double v = 0.0;
  if (!convert_f64(obj, name, v)) return false;
  out = static_cast<float>(v);
  return true;
}

bool convert_bool(PyObject* obj, const char* name, bool& out) {
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  if (PyArray_IsScalar(obj, Bool)) {
    out = PyObject_IsTrue(obj) == 1;
    return true;
  }
  set_not_instance_error(name, obj, "bool");
  return false;
}

bool convert_str(PyObject* obj, const char* name, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    set_not_instance_error(name, obj, "str");
    return false;
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!s) {
    prefix_pending_type_error(name);
    return false;
  }
  out.assign(s, static_cast<size_t>(len));
  return true;
}

Py_ssize_t sequence_length(PyObject* obj, const char* name) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    set_not_instance_error(name, obj, "Sequence");
    return -1;
  }
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) prefix_pending_type_error(name);
  return n;
}

PyRef sequence_item(PyObject* obj, Py_ssize_t i, const char* name) {
  PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
  if (!item) prefix_pending_type_error(name);
  return item;
}

template <class T>
bool convert_uint_list(PyObject* obj, const char* name, std::vector<T>& out) {
  out.clear();
  const Py_ssize_t n = sequence_length(obj, name);
  if (n < 0) return false;
  // A length whose items could never be held is refused at once: the items
  // of such a sequence are not worth converting one by one until memory runs
  // out. Below that, the reservation is capped like any reported length.
  if (static_cast<size_t>(n) > zem::physical_memory_bytes() / sizeof(T)) {
    PyErr_NoMemory();
    return false;
  }
  if (!reserve_reported(out, n)) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = sequence_item(obj, i, name);
    if (!item) return false;
    uint64_t v = 0;
    if (!convert_u64(item.get(), name, v)) return false;
    if (v > std::numeric_limits<T>::max()) {
      PyErr_Format(PyExc_OverflowError, "Python int too large to convert to a %zu-bit unsigned integer",
                   sizeof(T) * 8);
      return false;
    }
    try {
      out.push_back(static_cast<T>(v));
    } catch (const std::exception&) {  // bad_alloc, length_error
      PyErr_NoMemory();
      return false;
    }
  }
  return true;
}
template bool convert_uint_list<uint32_t>(PyObject*, const char*, std::vector<uint32_t>&);
template bool convert_uint_list<uint64_t>(PyObject*, const char*, std::vector<uint64_t>&);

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

namespace {

// A sequence other than str; otherwise TypeError naming Sequence.
bool check_sequence(PyObject* obj, const char* name) {
  if (PyUnicode_Check(obj)) {
    set_argument_type_error(name, "a str is not accepted as a sequence of numbers");
    return false;
  }
  if (!PySequence_Check(obj)) {
    set_not_instance_error(name, obj, "Sequence");
    return false;
  }
  return true;
}

}  // namespace

bool convert_float_rows(PyObject* obj, const char* name, FloatRows& out) {
  out = FloatRows{};
  if (!check_sequence(obj, name)) return false;
  const Py_ssize_t nrows = sequence_length(obj, name);
  if (nrows < 0) return false;
  // Lengths can change under us (items are computed by Python code); every
  // item is fetched through the sequence protocol, so an index past a
  // shrunken end is the sequence's own IndexError, never a stale read.
  for (Py_ssize_t r = 0; r < nrows; ++r) {
    PyRef row = sequence_item(obj, r, name);
    if (!row) return false;
    if (!check_sequence(row.get(), name)) return false;
    const Py_ssize_t len = sequence_length(row.get(), name);
    if (len < 0) return false;
    if (r == 0) out.cols = static_cast<size_t>(len);
    const bool ragged = static_cast<size_t>(len) != out.cols;
    if (ragged && out.ragged_row == FloatRows::kNotRagged) {
      out.ragged_row = static_cast<size_t>(r);
      out.ragged_len = static_cast<size_t>(len);
    }
    for (Py_ssize_t c = 0; c < len; ++c) {
      PyRef item = sequence_item(row.get(), c, name);
      if (!item) return false;
      double v = PyFloat_AsDouble(item.get());
      if (v == -1.0 && PyErr_Occurred()) {
        prefix_pending_type_error(name);
        return false;
      }
      if (out.ragged_row == FloatRows::kNotRagged) {
        try {
          out.flat.push_back(static_cast<float>(v));
        } catch (const std::bad_alloc&) {
          PyErr_NoMemory();
          return false;
        }
      }
    }
    out.rows = static_cast<size_t>(r) + 1;
  }
  if (out.ragged_row != FloatRows::kNotRagged) out.flat.clear();
  return true;
}

// ---------------------------------------------------------------------------
// Arrow import

ArrowImport::~ArrowImport() {
  // The producer's release callbacks may run Python code (a producer written
  // in Python, or buffers that drop Python references). The destructor often
  // runs while the call's own exception is pending, and Python code must not
  // run with one set, so the exception is kept aside meanwhile.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (array.release) array.release(&array);
  if (schema.release) schema.release(&schema);
  PyErr_Restore(type, value, tb);
}

namespace {

std::string pending_error_text() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
  std::string text = "unknown error";
  if (v) {
    PyRef s = PyRef::steal(PyObject_Str(v.get()));
    const char* c = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (c) text = c;
  }
  PyErr_Clear();
  return text;
}

}  // namespace

// The message of a failed export, clearing it; false (and the exception left
// pending) for interrupts such as KeyboardInterrupt, which must not be
// reworded into a conversion error.
bool take_export_error(std::string& error) {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  error = pending_error_text();
  return true;
}

bool arrow_import(PyObject* obj, ArrowImport& out, std::string& error) {
  PyRef result;
  if (PyObject_HasAttrString(obj, "__arrow_c_array__")) {
    result = PyRef::steal(PyObject_CallMethod(obj, "__arrow_c_array__", nullptr));
    if (!result) {
      take_export_error(error);
      return false;
    }
    if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 2) {
      error = "__arrow_c_array__ must return a tuple of two capsules";
      return false;
    }
    PyObject* schema_capsule = PyTuple_GET_ITEM(result.get(), 0);
    PyObject* array_capsule = PyTuple_GET_ITEM(result.get(), 1);
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(schema_capsule, "arrow_schema"));
    if (!schema) {
      error = pending_error_text();
      return false;
    }
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(array_capsule, "arrow_array"));
    if (!array) {
      error = pending_error_text();
      return false;
    }
    if (!schema->release || !array->release) {
      error = "the exported Arrow structures were already released";
      return false;
    }
    // Move the structures out of the capsules: the capsules' destructors then
    // see released structs and do nothing; we release ours on destruction.
    out.schema = *schema;
    schema->release = nullptr;
    out.array = *array;
    array->release = nullptr;
    out.imported = true;
    return true;
  }
  if (PyObject_HasAttrString(obj, "_export_to_c")) {
    PyRef rv = PyRef::steal(PyObject_CallMethod(
        obj, "_export_to_c", "KK", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&out.array)),
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&out.schema))));
    if (!rv) {
      take_export_error(error);
      return false;
    }
    out.imported = true;
    return true;
  }
  error = std::string("'") + Py_TYPE(obj)->tp_name +
          "' object does not implement the Arrow PyCapsule interface (__arrow_c_array__)";
  return false;
}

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

// ---------------------------------------------------------------------------
// Access flags

SharedGuard::SharedGuard(AccessFlag& flag) {
  if (flag.state < 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return;
  }
  ++flag.state;
  flag_ = &flag;
}

SharedGuard::~SharedGuard() {
  if (flag_) --flag_->state;
}

ExclusiveGuard::ExclusiveGuard(AccessFlag& flag) {
  if (flag.state != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return;
  }
  flag.state = -1;
  flag_ = &flag;
}

ExclusiveGuard::~ExclusiveGuard() {
  if (flag_) flag_->state = 0;
}

// ---------------------------------------------------------------------------
// Types and functions

int add_type(PyObject* module, PyType_Spec* spec, PyTypeObject** slot) {
  if (!*slot) {
    PyObject* type = PyType_FromSpec(spec);
    if (!type) return -1;
    *slot = reinterpret_cast<PyTypeObject*>(type);
  }
  const char* dot = std::strrchr(spec->name, '.');
  const char* short_name = dot ? dot + 1 : spec->name;
  Py_INCREF(*slot);
  if (PyModule_AddObject(module, short_name, reinterpret_cast<PyObject*>(*slot)) < 0) {
    Py_DECREF(*slot);
    return -1;
  }
  return 0;
}

int add_function(PyObject* module, PyMethodDef* def) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  PyRef fn = PyRef::steal(PyCFunction_NewEx(def, nullptr, name.get()));
  if (!fn) return -1;
  if (PyModule_AddObject(module, def->ml_name, fn.get()) < 0) return -1;
  fn.release();  // the module holds it now
  return 0;
}


}  // namespace zem::py
