// Placeholder until the alternative fits land.
#include "registry.hpp"
namespace zem::py {
void append_alternative_fit_methods(std::vector<PyMethodDef>&) {}
}  // namespace zem::py
