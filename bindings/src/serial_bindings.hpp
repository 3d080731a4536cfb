// to_bytes / from_bytes / __reduce__ / __copy__ / __deepcopy__ of the
// classifier and the result classes, over the byte images of
// core/density_classifier/serialize.hpp. Each class's method table takes the
// five entries with ZEM_SERIAL_METHOD_DEFS(tag).
//
// Pickles name only the package function zem._pickle.restore and a class
// name from a fixed list; the payload is those bytes, which loading verifies
// like any other untrusted input.
#pragma once

#include "boundary.hpp"

namespace zem::py {

#define ZEM_SERIAL_DECLARE(tag)                                                                \
  PyObject* serial_to_bytes_##tag(PyObject* self, PyObject* const* args, Py_ssize_t nargs,     \
                                  PyObject* kwnames);                                          \
  PyObject* serial_from_bytes_##tag(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,    \
                                    PyObject* kwnames);                                        \
  PyObject* serial_reduce_##tag(PyObject* self, PyObject*);                                    \
  PyObject* serial_copy_##tag(PyObject* self, PyObject*);                                      \
  PyObject* serial_deepcopy_##tag(PyObject* self, PyObject* memo);

ZEM_SERIAL_DECLARE(classifier)
ZEM_SERIAL_DECLARE(report)
ZEM_SERIAL_DECLARE(bit_depth_stats)
ZEM_SERIAL_DECLARE(bridge_analysis)
ZEM_SERIAL_DECLARE(bridge_persistence)
ZEM_SERIAL_DECLARE(multi_resolution)

#undef ZEM_SERIAL_DECLARE

#define ZEM_SERIAL_METHOD_DEFS(tag)                                                            \
  {"to_bytes", ZEM_FASTCALL(serial_to_bytes_##tag), kFastCall,                                 \
   "to_bytes($self)\n--\n\n"                                                                   \
   "The object as versioned bytes (magic, format version, length, CRC-32 checksum).\n"        \
   "from_bytes() of them gives an equal, independent object."},                              \
      {"from_bytes", ZEM_FASTCALL(serial_from_bytes_##tag), kFastCall | METH_CLASS,            \
       "from_bytes($type, data)\n--\n\n"                                                       \
       "Rebuild an object from to_bytes() output.\n\n"                                         \
       "The bytes are checked (format version, length, checksum, consistency of\n"            \
       "every field) and never executed; corrupted, truncated or foreign bytes raise\n"        \
       "ValueError."},                                                                         \
      {"__reduce__", reinterpret_cast<PyCFunction>(serial_reduce_##tag), METH_NOARGS,          \
       "__reduce__($self, /)\n--\n\nPickle support through to_bytes()."},                     \
      {"__copy__", reinterpret_cast<PyCFunction>(serial_copy_##tag), METH_NOARGS,              \
       "__copy__($self, /)\n--\n\nAn independent copy (the object owns all its data)."},      \
      {"__deepcopy__", reinterpret_cast<PyCFunction>(serial_deepcopy_##tag), METH_O,           \
       "__deepcopy__($self, memo, /)\n--\n\nAn independent copy (the object owns all its data)."}

}  // namespace zem::py
