// Running a core operation from a Python call: with the interpreter lock
// released, Ctrl-C honoured, and every C++ exception turned into a Python one.
//
// The wrapper converts and validates with the lock held and keeps the
// object's access flag for the whole call; only plain buffers and numbers
// cross into the core, so other Python threads run meanwhile, and another
// call on the same object gets the access-flag error instead of a torn state.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <stdexcept>

#include "compute/cancel.hpp"
#include "density_classifier/memory_limit.hpp"

namespace zem::py {

enum class Interrupts {
  kHonoured,  // pending signals are looked at every ~40 ms; Ctrl-C stops the call
  kIgnored,   // the call runs to its end (file writes, pool resizing)
};

// Releases the interpreter lock for its lifetime. With interrupts honoured on
// the main thread (the only one Python runs signal handlers on), it opens a
// cancellation scope whose poll takes the lock back briefly and runs the
// pending signal handlers; an exception they raise stays pending and stops
// the call at its next check-point.
class ReleasedInterpreter {
 public:
  explicit ReleasedInterpreter(Interrupts interrupts);
  ~ReleasedInterpreter();
  ReleasedInterpreter(const ReleasedInterpreter&) = delete;
  ReleasedInterpreter& operator=(const ReleasedInterpreter&) = delete;

 private:
  static bool poll(void* self);
  PyThreadState* state_ = nullptr;
  std::optional<compute::CancelScope> scope_;
};

// Records the interpreter's main thread; called once by the module's
// initialisation. Returns 0, or -1 with an exception set.
int remember_main_thread();

// Runs `call` (which must not touch Python objects) with the lock released.
// The core reports user errors as values; what it can still throw becomes a
// Python exception: a cancelled call leaves the signal handler's exception
// (KeyboardInterrupt), a working set refused in advance or std::bad_alloc /
// std::length_error MemoryError, anything else RuntimeError, so no C++
// exception ever unwinds into the interpreter. Returns false with the
// exception set.
template <class F>
bool run_core(F&& call, Interrupts interrupts = Interrupts::kHonoured) noexcept {
  try {
    {
      ReleasedInterpreter released(interrupts);
      call();
    }
    // A handler that raised after the last check-point still wins.
    return !PyErr_Occurred();
  } catch (const compute::Cancelled&) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const zem::WorkingSetTooLarge& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected failure in the native core");
  }
  return false;
}

}  // namespace zem::py
