// Arrow C data interface import (see arrow_import.hpp).
#include "arrow_import.hpp"

#include <cstring>
#include <string>

#include "arguments.hpp"
#include "py_ref.hpp"

namespace zem::py {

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

}  // namespace zem::py
