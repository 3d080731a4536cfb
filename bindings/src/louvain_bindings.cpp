// Placeholder until the community functions land.
#include "registry.hpp"
namespace zem::py {
int register_louvain_functions(PyObject*) { return 0; }
}  // namespace zem::py
