// parse_call (see prologue.hpp).
#include "prologue.hpp"

namespace zem::py {

bool parse_call(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                FlagUse flag, std::initializer_list<Arg> params) {
  // The longest signature of the module has 13 parameters.
  constexpr size_t kMaxParams = 16;
  Param names[kMaxParams];
  PyObject* values[kMaxParams] = {};
  if (params.size() > kMaxParams) {
    PyErr_Format(PyExc_SystemError, "%s() declares more than %zu parameters", func, kMaxParams);
    return false;
  }
  const size_t n = params.size();
  size_t i = 0;
  for (const Arg& p : params) names[i++] = {p.name, p.required};
  if (!bind_arguments(func, names, n, args, nargs, kwnames, values)) return false;
  if (flag.guard && !flag.guard->acquire(*flag.flag, flag.access)) return false;
  i = 0;
  for (const Arg& p : params) {
    if (values[i] != nullptr && !p.convert(values[i], p.name, p.dest)) return false;
    ++i;
  }
  return true;
}

}  // namespace zem::py
