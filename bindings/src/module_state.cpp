// Lookup and garbage-collector support of the per-module state.
#include "module_state.hpp"

namespace zem::py {
namespace {

template <class F>
void for_each_reference(ModuleState& s, F&& f) {
  f(reinterpret_cast<PyObject*&>(s.classifier_type));
  f(reinterpret_cast<PyObject*&>(s.report_type));
  f(reinterpret_cast<PyObject*&>(s.bridge_analysis_type));
  f(reinterpret_cast<PyObject*&>(s.bridge_persistence_type));
  f(reinterpret_cast<PyObject*&>(s.multi_resolution_type));
  f(reinterpret_cast<PyObject*&>(s.bit_depth_stats_type));
  f(reinterpret_cast<PyObject*&>(s.zem_file_type));
  f(reinterpret_cast<PyObject*&>(s.searcher_type));
  f(s.corpus_not_found_error);
  f(s.corpus_permission_error);
  f(s.corpus_os_error);
}

}  // namespace

ModuleState* state_of_type(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
  PyObject* module = PyType_GetModuleByDef(type, &g_module_def);
#else
  // What PyType_GetModuleByDef (3.11) does: the first heap type of the MRO
  // made by this module definition.
  PyObject* module = nullptr;
  PyObject* mro = type->tp_mro;
  const Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0;
  for (Py_ssize_t i = 0; i < n && !module; ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE)) continue;
    PyObject* owner = reinterpret_cast<PyHeapTypeObject*>(base)->ht_module;
    if (owner && PyModule_GetDef(owner) == &g_module_def) module = owner;
  }
  if (!module) {
    PyErr_Format(PyExc_TypeError,
                 "PyType_GetModuleByDef: No superclass of '%s' has the given module",
                 type->tp_name);
  }
#endif
  return module ? state_of_module(module) : nullptr;
}

int traverse_module_state(PyObject* module, visitproc visit, void* arg) {
  ModuleState* s = state_of_module(module);
  if (!s) return 0;
  int rc = 0;
  for_each_reference(*s, [&](PyObject*& ref) {
    if (rc == 0 && ref) rc = visit(ref, arg);
  });
  return rc;
}

int clear_module_state(PyObject* module) {
  ModuleState* s = state_of_module(module);
  if (!s) return 0;
  for_each_reference(*s, [](PyObject*& ref) { Py_CLEAR(ref); });
  return 0;
}

void free_module_state(void* module) { clear_module_state(static_cast<PyObject*>(module)); }

}  // namespace zem::py
