// Placeholder until the report and bit-depth analysis land.
#include "registry.hpp"
#include "density_classifier/classifier.hpp"
namespace zem::py {
void append_report_methods(std::vector<PyMethodDef>&) {}
int register_report_class(PyObject*) { return 0; }
int register_bit_depth_stats_class(PyObject*) { return 0; }
int register_bit_depth_functions(PyObject*) { return 0; }
PyObject* fitted_classifier_repr(const zem::DensityClassifier&) {
  return PyUnicode_FromString("DensityClassifier(fitted=True)");
}
}  // namespace zem::py
