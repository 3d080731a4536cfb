// Importing Arrow arrays through the Arrow C data interface.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "format/arrow_c_abi.hpp"

namespace zem::py {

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

}  // namespace zem::py
