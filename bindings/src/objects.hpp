// The Python objects of the module: access flags, heap types, module
// functions and the layout of objects that hold one record.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>

#include "module_state.hpp"

namespace zem::py {

// ---------------------------------------------------------------------------
// Access flags

// Any number of shared holders or one exclusive holder.
struct AccessFlag {
  int state = 0;  // > 0: shared holders, -1: held exclusively
};

enum class Access { kShared, kExclusive };

// Holds an access flag for its lifetime. Check ok() (or acquire's result);
// when refused, RuntimeError "Already borrowed" (exclusive use of a held
// object) / "Already mutably borrowed" (shared use of an object held
// exclusively) is set.
class AccessGuard {
 public:
  AccessGuard() = default;
  AccessGuard(AccessFlag& flag, Access access) { acquire(flag, access); }
  ~AccessGuard();
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;
  bool acquire(AccessFlag& flag, Access access);
  bool ok() const { return flag_ != nullptr; }

 private:
  AccessFlag* flag_ = nullptr;
  Access access_ = Access::kShared;
};

class SharedGuard : public AccessGuard {
 public:
  explicit SharedGuard(AccessFlag& flag) : AccessGuard(flag, Access::kShared) {}
};

class ExclusiveGuard : public AccessGuard {
 public:
  explicit ExclusiveGuard(AccessFlag& flag) : AccessGuard(flag, Access::kExclusive) {}
};

// ---------------------------------------------------------------------------
// Heap types

// Creates a heap type of `module` from `spec` (whose name must be
// "builtins.<Name>"), adds it to `module` under <Name> and keeps it in the
// module state's `slot`. Returns 0 or -1.
int add_type(PyObject* module, PyType_Spec* spec, PyTypeObject* ModuleState::*slot);

// Adds the static method `def` (flags without METH_STATIC) to `type`, its
// function bound to the class, which it receives as `self`: a METH_STATIC
// entry of the method table gets a null `self`, and the class is how the
// function reaches the module's state. (Functions taking their defining class,
// METH_METHOD, lose their docstring on Python 3.11-3.13.) Returns 0 or -1.
int add_static_method(PyTypeObject* type, PyMethodDef* def);

// Method table entries for METH_FASTCALL | METH_KEYWORDS functions
// (PyObject* f(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)).
#define ZEM_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))
inline constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

// Adds one module-level builtin function; its `self` is the module, whose
// state the function reaches with state_of_module(self). Returns 0 or -1.
int add_function(PyObject* module, PyMethodDef* def);

// Wrapper object layout for records: one record plus the access flag.
// tp_dealloc for such types: see dealloc_record<T>.
template <class Record>
struct RecordObject {
  PyObject_HEAD
  Record record;
  AccessFlag flag;
};

// Allocates an instance of `type` holding `record` (moved in). A null `type`
// (state lookup failed, or the module was already cleared at shutdown) fails
// with the pending error, or RuntimeError.
template <class Record>
PyObject* new_record_object(PyTypeObject* type, Record&& record) {
  if (!type) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "zem._core has been unloaded");
    return nullptr;
  }
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  auto* self = reinterpret_cast<RecordObject<Record>*>(obj);
  new (&self->record) Record(std::move(record));
  new (&self->flag) AccessFlag();
  return obj;
}

template <class Record>
void dealloc_record(PyObject* obj) {
  auto* self = reinterpret_cast<RecordObject<Record>*>(obj);
  PyTypeObject* tp = Py_TYPE(obj);
  self->record.~Record();
  tp->tp_free(obj);
  Py_DECREF(tp);
}

}  // namespace zem::py
