// Thread control: set_num_threads, get_num_threads, the C entry points that
// threadpoolctl's controller calls, and the checks made once at import (the
// main thread, for Ctrl-C; an unusable ZEM_NUM_THREADS, as a RuntimeWarning).
#include <string>

#include "boundary.hpp"
#include "compute/pool.hpp"
#include "registry.hpp"

// Called through ctypes, which releases the interpreter lock around them.
extern "C" __attribute__((visibility("default"))) int zem_get_num_threads(void) {
  return static_cast<int>(zem::compute::num_threads());
}

extern "C" __attribute__((visibility("default"))) void zem_set_num_threads(int threads) {
  zem::compute::set_num_threads(threads > 0 ? static_cast<size_t>(threads) : 1);
}

namespace zem::py {
namespace {

PyObject* set_num_threads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  size_t n = 0;
  if (!parse_call("set_num_threads", args, nargs, kwnames, {required("n", n)})) return nullptr;
  const size_t most = compute::max_threads();
  if (n == 0 || n > most) {
    set_value_error("n must be between 1 and " + std::to_string(most) + ", got " +
                    std::to_string(n));
    return nullptr;
  }
  // Waits for the running job of another thread, so without the lock.
  if (!run_core([&] { compute::set_num_threads(n); }, Interrupts::kIgnored)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* get_num_threads(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_none("get_num_threads", nargs, kwnames)) return nullptr;
  size_t n = 0;
  if (!run_core([&] { n = compute::num_threads(); }, Interrupts::kIgnored)) return nullptr;
  return PyLong_FromSize_t(n);
}

PyMethodDef kSetDef = {
    "set_num_threads", ZEM_FASTCALL(set_num_threads), kFastCall,
    "set_num_threads(n)\n--\n\n"
    "Set the number of threads of zem's worker pool (the calling thread included).\n\n"
    "Waits for a call running on another thread to finish its current step. n must\n"
    "be between 1 and the limit (four threads per CPU, at least 64)."};

PyMethodDef kGetDef = {
    "get_num_threads", ZEM_FASTCALL(get_num_threads), kFastCall,
    "get_num_threads()\n--\n\n"
    "Number of threads of zem's worker pool (the calling thread included)."};

}  // namespace

int register_thread_functions(PyObject* module) {
  if (remember_main_thread() < 0) return -1;
  const std::string problem = compute::thread_setting_problem();
  if (!problem.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, problem.c_str(), 1) < 0) return -1;
  if (add_function(module, &kSetDef) < 0) return -1;
  return add_function(module, &kGetDef);
}

}  // namespace zem::py
