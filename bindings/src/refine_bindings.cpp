// Placeholder until the Voronoi refinements land.
#include "registry.hpp"
namespace zem::py {
void append_refine_methods(std::vector<PyMethodDef>&) {}
}  // namespace zem::py
