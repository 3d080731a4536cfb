// Access flags, heap types and module functions (see objects.hpp).
#include "objects.hpp"

#include <cstring>
#include <string>

#include "py_ref.hpp"

namespace zem::py {

// ---------------------------------------------------------------------------
// Access flags

bool AccessGuard::acquire(AccessFlag& flag, Access access) {
  if (access == Access::kShared) {
    if (flag.state < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    ++flag.state;
  } else {
    if (flag.state != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return false;
    }
    flag.state = -1;
  }
  flag_ = &flag;
  access_ = access;
  return true;
}

AccessGuard::~AccessGuard() {
  if (!flag_) return;
  if (access_ == Access::kShared) {
    --flag_->state;
  } else {
    flag_->state = 0;
  }
}

// ---------------------------------------------------------------------------
// Types and functions

int add_type(PyObject* module, PyType_Spec* spec, PyTypeObject** slot) {
  if (!*slot) {
    PyObject* type = PyType_FromSpec(spec);
    if (!type) return -1;
    *slot = reinterpret_cast<PyTypeObject*>(type);
  }
  const char* dot = std::strrchr(spec->name, '.');
  const char* short_name = dot ? dot + 1 : spec->name;
  Py_INCREF(*slot);
  if (PyModule_AddObject(module, short_name, reinterpret_cast<PyObject*>(*slot)) < 0) {
    Py_DECREF(*slot);
    return -1;
  }
  return 0;
}

int add_function(PyObject* module, PyMethodDef* def) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  PyRef fn = PyRef::steal(PyCFunction_NewEx(def, nullptr, name.get()));
  if (!fn) return -1;
  if (PyModule_AddObject(module, def->ml_name, fn.get()) < 0) return -1;
  fn.release();  // the module holds it now
  return 0;
}

}  // namespace zem::py
