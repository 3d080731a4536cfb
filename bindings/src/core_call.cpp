// Releasing the interpreter lock around core calls (see core_call.hpp).
#include "core_call.hpp"

#include <chrono>

#include "py_ref.hpp"

namespace zem::py {
namespace {

// Long enough that taking the lock back costs nothing measurable, short
// enough that Ctrl-C stops a call well within a fifth of a second.
constexpr auto kPollInterval = std::chrono::milliseconds(40);

unsigned long g_main_thread = 0;
bool g_main_thread_known = false;

bool on_main_thread() {
  return g_main_thread_known && PyThread_get_thread_ident() == g_main_thread &&
         PyThreadState_GetInterpreter(PyThreadState_Get()) == PyInterpreterState_Main();
}

}  // namespace

int remember_main_thread() {
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  if (!threading) return -1;
  PyRef main = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return -1;
  PyRef ident = PyRef::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return -1;
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) return -1;
  g_main_thread = value;
  g_main_thread_known = true;
  return 0;
}

ReleasedInterpreter::ReleasedInterpreter(Interrupts interrupts) {
  const bool poll_signals = interrupts == Interrupts::kHonoured && on_main_thread();
  state_ = PyEval_SaveThread();
  if (poll_signals) scope_.emplace(&ReleasedInterpreter::poll, this, kPollInterval);
}

ReleasedInterpreter::~ReleasedInterpreter() {
  scope_.reset();
  PyEval_RestoreThread(state_);
}

bool ReleasedInterpreter::poll(void* self) {
  auto* r = static_cast<ReleasedInterpreter*>(self);
  PyEval_RestoreThread(r->state_);
  const bool stop = PyErr_CheckSignals() != 0;
  r->state_ = PyEval_SaveThread();
  return stop;
}

}  // namespace zem::py
