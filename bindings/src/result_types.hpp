// The result classes (PyDensityReport, PyBitDepthStats, PyBridgeAnalysis,
// PyBridgePersistence, PyMultiResolutionAnalysis): non-constructible
// snapshots holding one record each. Nothing changes a result object after
// it was made, so reading one takes no access flag.
#pragma once

#include <string>
#include <vector>

#include "boundary.hpp"

namespace zem::py {

template <class Record>
const Record& record_of(PyObject* self) {
  return reinterpret_cast<RecordObject<Record>*>(self)->record;
}

// A new str holding the UTF-8 text `s`.
inline PyObject* new_str(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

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
  const auto& value = record_of<Record>(self).*Member;
  if constexpr (requires { value.size(); }) {
    return to_py_list(value);
  } else {
    return to_py(value);
  }
}

// tp_str / tp_repr from a core formatter of the record.
template <class Record, std::string (*format)(const Record&)>
PyObject* format_record(PyObject* self) {
  return new_str(format(record_of<Record>(self)));
}

struct ResultClass {
  const char* name;  // "builtins.<Name>"
  const char* doc;
  PyMethodDef* methods;  // static tables (they live as long as the type)
  PyGetSetDef* getset;
  reprfunc str;
  reprfunc repr;
};

// Creates the class, adds it to `module` and keeps it in the state's `slot`.
template <class Record>
int register_result_class(PyObject* module, const ResultClass& c,
                          PyTypeObject* ModuleState::*slot) {
  static PyMethodDef kNoMethods[] = {{nullptr, nullptr, 0, nullptr}};
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<Record>)},
      {Py_tp_doc, const_cast<char*>(c.doc)},
      {Py_tp_methods, c.methods ? c.methods : kNoMethods},
      {Py_tp_getset, c.getset},
      {Py_tp_str, reinterpret_cast<void*>(c.str)},
      {Py_tp_repr, reinterpret_cast<void*>(c.repr)},
      {0, nullptr},
  };
  PyType_Spec spec = {c.name, static_cast<int>(sizeof(RecordObject<Record>)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return add_type(module, &spec, slot);
}

}  // namespace zem::py
