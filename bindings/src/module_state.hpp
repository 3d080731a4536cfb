// Per-module state: the heap types and exception classes the module creates
// when it is executed. Each module object owns its own set (a second
// interpreter, or a reload after the first module object is gone, gets fresh
// ones), so nothing of the module lives in process-wide globals.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zem::py {

struct ModuleState {
  PyTypeObject* classifier_type;         // PyDensityClassifier
  PyTypeObject* report_type;             // PyDensityReport
  PyTypeObject* bridge_analysis_type;    // PyBridgeAnalysis
  PyTypeObject* bridge_persistence_type; // PyBridgePersistence
  PyTypeObject* multi_resolution_type;   // PyMultiResolutionAnalysis
  PyTypeObject* bit_depth_stats_type;    // PyBitDepthStats
  PyTypeObject* zem_file_type;           // PyZemFile
  PyTypeObject* searcher_type;           // PyZemSearcher
  PyObject* corpus_not_found_error;      // PyZemSearcher.CorpusNotFoundError
  PyObject* corpus_permission_error;     // PyZemSearcher.CorpusPermissionError
  PyObject* corpus_os_error;             // PyZemSearcher.CorpusOSError
};

// The module's definition (module.cpp); its m_size is sizeof(ModuleState).
extern PyModuleDef g_module_def;

// State of the `_core` module object itself (the `self` of module functions).
inline ModuleState* state_of_module(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// State of the module that defined `type` or one of its bases. Types are only
// made by the module's execution step, so every type passed here (the `self`
// of a static method, the type of a `self` instance) has one.
ModuleState* state_of_type(PyTypeObject* type);

// State of the module whose class `self` is an instance of.
inline ModuleState* state_of(PyObject* self) { return state_of_type(Py_TYPE(self)); }

// The class `member` of `state`; null with RuntimeError set when the state
// was already cleared (a function or method called during shutdown).
inline PyTypeObject* class_in(const ModuleState& state, PyTypeObject* ModuleState::*member) {
  PyTypeObject* type = state.*member;
  if (!type) PyErr_SetString(PyExc_RuntimeError, "zem._core has been unloaded");
  return type;
}

// The class `member` of `module` (for module functions).
inline PyTypeObject* module_class(PyObject* module, PyTypeObject* ModuleState::*member) {
  return class_in(*state_of_module(module), member);
}

// The class `member` of the module that defined the class of `self` (for
// methods that return objects of a sibling class); null with an error set
// when there is none.
inline PyTypeObject* sibling_type(PyObject* self, PyTypeObject* ModuleState::*member) {
  ModuleState* state = state_of(self);
  return state ? class_in(*state, member) : nullptr;
}

// m_traverse / m_clear / m_free of the module definition.
int traverse_module_state(PyObject* module, visitproc visit, void* arg);
int clear_module_state(PyObject* module);
void free_module_state(void* module);

}  // namespace zem::py
