// Placeholder until the fit methods land.
#include "registry.hpp"
namespace zem::py {
void append_fit_methods(std::vector<PyMethodDef>&) {}
}  // namespace zem::py
