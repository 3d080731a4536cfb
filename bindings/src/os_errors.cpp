#include "os_errors.hpp"

#include "boundary.hpp"

namespace zem::py {

void set_os_error(PyObject* type, int os_errno, const std::string& message,
                  const std::string& path) {
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;
  // Paths are bytes to the system; the file system encoding round-trips them.
  PyRef name = PyRef::steal(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!name) return;
  PyRef args = PyRef::steal(Py_BuildValue("(iOO)", os_errno, text.get(), name.get()));
  if (!args) return;
  PyErr_SetObject(type, args.get());
}

void set_io_status_error(const zem::Status& status, const std::string& path) {
  if (status.os_errno != 0) {
    set_os_error(PyExc_OSError, status.os_errno, status.message, path);
  } else {
    set_io_error(status.message);
  }
}

}  // namespace zem::py
