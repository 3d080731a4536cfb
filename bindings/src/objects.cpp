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

int add_type(PyObject* module, PyType_Spec* spec, PyTypeObject* ModuleState::*slot) {
  PyObject* type = PyType_FromModuleAndSpec(module, spec, nullptr);
  if (!type) return -1;
  state_of_module(module)->*slot = reinterpret_cast<PyTypeObject*>(type);  // the state's reference
  const char* dot = std::strrchr(spec->name, '.');
  const char* short_name = dot ? dot + 1 : spec->name;
  Py_INCREF(type);
  if (PyModule_AddObject(module, short_name, type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

int add_static_method(PyTypeObject* type, PyMethodDef* def) {
  PyRef fn = PyRef::steal(PyCFunction_NewEx(def, reinterpret_cast<PyObject*>(type), nullptr));
  if (!fn) return -1;
  PyRef method = PyRef::steal(PyStaticMethod_New(fn.get()));
  if (!method) return -1;
  return PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), def->ml_name, method.get());
}

int add_function(PyObject* module, PyMethodDef* def) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  PyRef fn = PyRef::steal(PyCFunction_NewEx(def, module, name.get()));
  if (!fn) return -1;
  if (PyModule_AddObject(module, def->ml_name, fn.get()) < 0) return -1;
  fn.release();  // the module holds it now
  return 0;
}

}  // namespace zem::py
