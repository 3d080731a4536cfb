// The one boundary between Python and the core: strong references, argument
// binding, argument conversions, access flags, result arrays and heap types.
//
// Every wrapper reads the same way:
//   bind -> take the access flag -> convert to plain views -> validate
//   -> call core -> map its status -> build results.
// Each converter returns false with a Python exception set; the wrapper then
// returns nullptr. Converters never leave a half-filled destination that the
// caller is expected to clean up: destinations are RAII values.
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
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arrow_c_abi.hpp"
#include "core_call.hpp"

namespace zem::py {

// ---------------------------------------------------------------------------
// Strong references

// Move-only owner of one PyObject reference.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) { return PyRef(o); }
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller (for returning to Python).
  PyObject* release() {
    PyObject* o = p_;
    p_ = nullptr;
    return o;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Argument binding (METH_FASTCALL | METH_KEYWORDS)

struct Param {
  const char* name;
  bool required;  // optional parameters take the default of the signature line
};

// Binds positional and keyword arguments of `func` to `params` (in order).
// `out[i]` receives a borrowed reference, or nullptr when optional and omitted.
// TypeError naming `func` and the parameter for missing, surplus, unknown or
// doubled arguments.
bool bind_arguments(const char* func, const Param* params, size_t num_params,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);

template <size_t N>
struct BoundArgs {
  PyObject* v[N == 0 ? 1 : N] = {};
  PyObject* operator[](size_t i) const { return v[i]; }
  bool has(size_t i) const { return v[i] != nullptr; }
};

template <size_t N>
bool bind(const char* func, const Param (&params)[N], PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, BoundArgs<N>& out) {
  return bind_arguments(func, params, N, args, nargs, kwnames, out.v);
}

// For callables without parameters: refuses any argument.
bool bind_none(const char* func, Py_ssize_t nargs, PyObject* kwnames);

// ---------------------------------------------------------------------------
// Errors

// TypeError "argument '{name}': {message}".
void set_argument_type_error(const char* name, const std::string& message);
// TypeError "argument '{name}': '{type}' object is not an instance of '{expected}'".
void set_not_instance_error(const char* name, PyObject* obj, const char* expected);
// If the pending exception is a TypeError, re-raises it with the
// "argument '{name}': " prefix; other exception types pass through unchanged.
void prefix_pending_type_error(const char* name);

void set_value_error(const std::string& message);
void set_io_error(const std::string& message);
void set_index_error(const std::string& message);

// ---------------------------------------------------------------------------
// Scalar conversions. Integers go through __index__; negative or too large
// values raise the interpreter's OverflowError unchanged.

bool convert_u64(PyObject* obj, const char* name, uint64_t& out);
bool convert_u32(PyObject* obj, const char* name, uint32_t& out);
bool convert_usize(PyObject* obj, const char* name, size_t& out);
// Float protocol, then rounded to 32-bit float.
bool convert_f32(PyObject* obj, const char* name, float& out);
bool convert_f64(PyObject* obj, const char* name, double& out);
// Only True, False and numpy.bool_.
bool convert_bool(PyObject* obj, const char* name, bool& out);
bool convert_str(PyObject* obj, const char* name, std::string& out);

// The length of a sequence argument (anything with the sequence protocol but
// str); -1 with TypeError "... is not an instance of 'Sequence'" for other
// objects, or with the error of its __len__ (TypeErrors prefixed).
Py_ssize_t sequence_length(PyObject* obj, const char* name);

// Item i of a sequence argument (new reference); empty with the error of its
// __getitem__ set (TypeErrors prefixed). Safe whatever the sequence's length
// is by now: an index past a shrunken end raises the sequence's IndexError.
PyRef sequence_item(PyObject* obj, Py_ssize_t i, const char* name);

// Reserves room in `v` for a sequence's reported length, but for at most
// kReserveCap elements: a __len__ may report far more items than the sequence
// yields (which would make reserve throw or take memory for nothing), and the
// vector grows past the cap on demand. False with MemoryError set on failure.
template <class T>
bool reserve_reported(std::vector<T>& v, Py_ssize_t reported) noexcept {
  constexpr size_t kReserveCap = size_t{1} << 16;
  const size_t want = reported > 0 ? static_cast<size_t>(reported) : 0;
  try {
    v.reserve(want < kReserveCap ? want : kReserveCap);
    return true;
  } catch (...) {
    PyErr_NoMemory();
    return false;
  }
}

// A sequence (not str) of unsigned integers, each converted like an unsigned
// argument (OverflowError past T's range).
template <class T>
bool convert_uint_list(PyObject* obj, const char* name, std::vector<T>& out);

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

// Rows of floats from any sequence (not str) of sequences of numbers.
// All rows are converted (so type errors anywhere are reported); when a row's
// length differs from row 0, `ragged_row` is its index and `flat` is not
// usable. The caller words the error for ragged input.
struct FloatRows {
  std::vector<float> flat;  // rows * cols when not ragged
  size_t rows = 0;
  size_t cols = 0;
  static constexpr size_t kNotRagged = static_cast<size_t>(-1);
  size_t ragged_row = kNotRagged;
  size_t ragged_len = 0;
};
bool convert_float_rows(PyObject* obj, const char* name, FloatRows& out);

// Arrow C data interface import through __arrow_c_array__ (or PyArrow's
// _export_to_c). Releases both structs on destruction.
class ArrowImport {
 public:
  ArrowImport() = default;
  ArrowImport(const ArrowImport&) = delete;
  ArrowImport& operator=(const ArrowImport&) = delete;
  ~ArrowImport();
  ArrowSchema schema{};
  ArrowArray array{};
  bool imported = false;
};
// Imports `obj`. On failure returns false with `error` set and no Python
// exception pending (the owning method words the message) -- except for an
// interrupt raised by the exporter (KeyboardInterrupt, SystemExit: not an
// Exception), which is left pending as is; check PyErr_Occurred().
bool arrow_import(PyObject* obj, ArrowImport& out, std::string& error);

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

// ---------------------------------------------------------------------------
// Access flags

// Any number of shared holders or one exclusive holder.
struct AccessFlag {
  int state = 0;  // > 0: shared holders, -1: held exclusively
};

// RAII guards. Check ok() right after construction; when false, RuntimeError
// "Already borrowed" / "Already mutably borrowed" is set.
class SharedGuard {
 public:
  explicit SharedGuard(AccessFlag& flag);
  ~SharedGuard();
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;
  bool ok() const { return flag_ != nullptr; }

 private:
  AccessFlag* flag_ = nullptr;
};

class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(AccessFlag& flag);
  ~ExclusiveGuard();
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
  bool ok() const { return flag_ != nullptr; }

 private:
  AccessFlag* flag_ = nullptr;
};

// ---------------------------------------------------------------------------
// Heap types

// Creates a heap type from `spec` (whose name must be "builtins.<Name>"),
// adds it to `module` under <Name> and stores it in `*slot`. Returns 0 or -1.
int add_type(PyObject* module, PyType_Spec* spec, PyTypeObject** slot);

// Method table entries for METH_FASTCALL | METH_KEYWORDS functions
// (PyObject* f(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)).
#define ZEM_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))
inline constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

// Adds one module-level builtin function. Returns 0 or -1.
int add_function(PyObject* module, PyMethodDef* def);

// Wrapper object layout for records: one record plus the access flag.
// tp_dealloc for such types: see dealloc_record<T>.
template <class Record>
struct RecordObject {
  PyObject_HEAD
  Record record;
  AccessFlag flag;
};

// Allocates an instance of `type` holding `record` (moved in).
template <class Record>
PyObject* new_record_object(PyTypeObject* type, Record&& record) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  auto* self = reinterpret_cast<RecordObject<Record>*>(obj);
  new (&self->record) Record(std::move(record));
  new (&self->flag) AccessFlag();
  return obj;
}

template <class Record>
void dealloc_record(PyObject* obj) {
  auto* self = reinterpret_cast<RecordObject<Record>*>(obj);
  PyTypeObject* tp = Py_TYPE(obj);
  self->record.~Record();
  tp->tp_free(obj);
  Py_DECREF(tp);
}

}  // namespace zem::py
