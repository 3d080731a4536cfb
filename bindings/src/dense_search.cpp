// Placeholder until py_dense_search_batch lands.
#include "registry.hpp"
namespace zem::py {
int register_dense_search_function(PyObject*) { return 0; }
}  // namespace zem::py
