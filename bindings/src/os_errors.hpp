// Exceptions for failures the operating system reported (a Status carrying
// an errno): OSError built from (errno, text, filename), so that Python picks
// the subclass (FileNotFoundError, PermissionError, ...) and `filename` is
// set, as for the built-in open().
#pragma once

#include <Python.h>

#include <string>

#include "status.hpp"

namespace zem::py {

// Sets `type`(errno, message, path) as the pending exception; `type` is
// OSError or a subclass.
void set_os_error(PyObject* type, int os_errno, const std::string& message,
                  const std::string& path);

// IOError for a kIo Status: with its errno when it has one (the subclass and
// filename follow), else a plain OSError with the message.
void set_io_status_error(const zem::Status& status, const std::string& path);

}  // namespace zem::py
