// Binding a call's arguments to its parameters, the errors of the boundary,
// and the conversions of scalars and sequences.
//
// Each converter returns false with a Python exception set; the wrapper then
// returns nullptr. Converters never leave a half-filled destination that the
// caller is expected to clean up: destinations are RAII values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "py_ref.hpp"

namespace zem::py {

// ---------------------------------------------------------------------------
// Argument binding (METH_FASTCALL | METH_KEYWORDS)

struct Param {
  const char* name;
  bool required;  // optional parameters take the default of the signature line
};

// Binds positional and keyword arguments of `func` to `params` (in order);
// wrappers call it through parse_call (prologue.hpp).
// `out[i]` receives a borrowed reference, or nullptr when optional and omitted.
// TypeError naming `func` and the parameter for missing, surplus, unknown or
// doubled arguments.
bool bind_arguments(const char* func, const Param* params, size_t num_params,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);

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

}  // namespace zem::py
