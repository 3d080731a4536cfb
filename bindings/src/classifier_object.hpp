// The Python object behind PyDensityClassifier, shared by every file that adds
// methods to the class.
#pragma once

#include "boundary.hpp"
#include "density_classifier/classifier.hpp"

namespace zem::py {

using ClassifierObject = RecordObject<zem::DensityClassifier>;

inline ClassifierObject* as_classifier(PyObject* self) {
  return reinterpret_cast<ClassifierObject*>(self);
}

// Raises ValueError "Classifier not fitted. Call fit() first." and returns
// false when the classifier has not been fitted.
bool require_fitted(const zem::DensityClassifier& c);

}  // namespace zem::py
