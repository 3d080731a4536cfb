// The serialisation methods declared in serial_bindings.hpp: one template per
// method, instantiated per record type.
#include "serial_bindings.hpp"

#include <vector>

#include "density_classifier/serialize.hpp"

namespace zem::py {

namespace {

template <class Record>
PyObject* to_bytes_of(PyObject* self, const char* name, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_none(name, nargs, kwnames)) return nullptr;
  auto* obj = reinterpret_cast<RecordObject<Record>*>(self);
  SharedGuard guard(obj->flag);
  if (!guard.ok()) return nullptr;
  std::vector<uint8_t> bytes;
  if (!run_core([&] { bytes = zem::to_bytes(obj->record); })) return nullptr;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

template <class Record>
PyObject* from_bytes_of(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const Param kParams[] = {{"data", true}};
  BoundArgs<1> a;
  if (!bind("from_bytes", kParams, args, nargs, kwnames, a)) return nullptr;
  // Any object with a contiguous buffer (bytes, bytearray, memoryview); read
  // while the view is held, so the bytes cannot change underneath.
  Py_buffer view;
  if (PyObject_GetBuffer(a[0], &view, PyBUF_SIMPLE) < 0) {
    prefix_pending_type_error("data");
    return nullptr;
  }
  Record record;
  Status st = Status::success();
  const bool ran = run_core([&] {
    st = zem::from_bytes(static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len),
                         record);
  });
  PyBuffer_Release(&view);
  if (!ran) return nullptr;
  if (!st.ok()) {
    set_value_error(st.message);
    return nullptr;
  }
  return new_record_object(reinterpret_cast<PyTypeObject*>(cls), std::move(record));
}

template <class Record>
PyObject* reduce_of(PyObject* self, const char* class_name) {
  PyRef module = PyRef::steal(PyImport_ImportModule("zem._pickle"));
  if (!module) return nullptr;
  PyRef restore = PyRef::steal(PyObject_GetAttrString(module.get(), "restore"));
  if (!restore) return nullptr;
  PyRef bytes = PyRef::steal(to_bytes_of<Record>(self, "__reduce__", 0, nullptr));
  if (!bytes) return nullptr;
  return Py_BuildValue("(O(sO))", restore.get(), class_name, bytes.get());
}

template <class Record>
PyObject* copy_of(PyObject* self) {
  auto* obj = reinterpret_cast<RecordObject<Record>*>(self);
  SharedGuard guard(obj->flag);
  if (!guard.ok()) return nullptr;
  Record copy;
  if (!run_core([&] { copy = obj->record; })) return nullptr;
  return new_record_object(Py_TYPE(self), std::move(copy));
}

}  // namespace

#define ZEM_SERIAL_DEFINE(tag, Record, class_name)                                              \
  PyObject* serial_to_bytes_##tag(PyObject* self, PyObject* const*, Py_ssize_t nargs,           \
                                  PyObject* kwnames) {                                          \
    return to_bytes_of<Record>(self, "to_bytes", nargs, kwnames);                               \
  }                                                                                             \
  PyObject* serial_from_bytes_##tag(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,     \
                                    PyObject* kwnames) {                                        \
    return from_bytes_of<Record>(cls, args, nargs, kwnames);                                    \
  }                                                                                             \
  PyObject* serial_reduce_##tag(PyObject* self, PyObject*) {                                    \
    return reduce_of<Record>(self, class_name);                                                 \
  }                                                                                             \
  PyObject* serial_copy_##tag(PyObject* self, PyObject*) { return copy_of<Record>(self); }     \
  PyObject* serial_deepcopy_##tag(PyObject* self, PyObject*) { return copy_of<Record>(self); }

ZEM_SERIAL_DEFINE(classifier, zem::DensityClassifier, "PyDensityClassifier")
ZEM_SERIAL_DEFINE(report, zem::DensityReport, "PyDensityReport")
ZEM_SERIAL_DEFINE(bit_depth_stats, zem::BitDepthStats, "PyBitDepthStats")
ZEM_SERIAL_DEFINE(bridge_analysis, zem::BridgeAnalysis, "PyBridgeAnalysis")
ZEM_SERIAL_DEFINE(bridge_persistence, zem::BridgePersistence, "PyBridgePersistence")
ZEM_SERIAL_DEFINE(multi_resolution, zem::MultiResolutionAnalysis, "PyMultiResolutionAnalysis")

#undef ZEM_SERIAL_DEFINE

}  // namespace zem::py
