// Argument binding, errors and conversions (see arguments.hpp).
#include "arguments.hpp"

#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "arrays.hpp"  // numpy.bool_
#include "density_classifier/memory_limit.hpp"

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

}  // namespace zem::py
