// Placeholder until the structure analyses land.
#include "registry.hpp"
namespace zem::py {
void append_analysis_methods(std::vector<PyMethodDef>&) {}
int register_bridge_analysis_class(PyObject*) { return 0; }
int register_bridge_persistence_class(PyObject*) { return 0; }
int register_multi_resolution_class(PyObject*) { return 0; }
}  // namespace zem::py
