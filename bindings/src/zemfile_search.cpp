// Placeholder until PyZemSearcher lands.
#include "registry.hpp"
namespace zem::py {
int register_zem_searcher_class(PyObject*) { return 0; }
}  // namespace zem::py
