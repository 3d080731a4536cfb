// Placeholder until PyZemFile lands.
#include "registry.hpp"
namespace zem::py {
int register_zem_file_class(PyObject*) { return 0; }
}  // namespace zem::py
