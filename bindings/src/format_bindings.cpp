// PyZemFile: the Python face of a .zem corpus file.
//
//   PyZemFile.open(path) -> PyZemFile
//   .read_base_batch(batch_idx) / .read_overflow_batch(batch_idx)
//   .read_field_layer_batch(layer_idx, batch_idx) -> bytes
//   .append_items(batch_data, num_rows), .append_field_layer(name, field_name,
//   arrow_type, batch_data), .update_metadata(updates), .update_tree(),
//   .compact() -> None
//   properties path, total_items, embedding_dim, num_base_batches,
//   num_overflow_batches, num_field_layers, field_layer_names, metadata,
//   fragmentation; repr.
//
// Errors of the core operations become IOError with the core's message, except
// out-of-range indices (IndexError) and arguments the core refuses before any
// I/O (ValueError). A failure the system reported keeps its errno and names
// the corpus path, so it arrives as FileNotFoundError, PermissionError, ...
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "format/zem_file.hpp"
#include "os_errors.hpp"
#include "registry.hpp"
#include "result_types.hpp"

namespace zem::py {

namespace {

namespace zf = zem::format;

using ZemFileObject = RecordObject<zf::ZemFile>;


ZemFileObject* as_zem_file(PyObject* self) { return reinterpret_cast<ZemFileObject*>(self); }

// `path` is the corpus file's: system errors name it as `filename`.
PyObject* raise_status(const zem::Status& s, const std::string& path) {
  switch (s.kind) {
    case zem::ErrorKind::kOutOfRange:
      set_index_error(s.message);
      break;
    case zem::ErrorKind::kInvalidArgument:
      set_value_error(s.message);
      break;
    default:
      set_io_status_error(s, path);
      break;
  }
  return nullptr;
}

PyObject* status_to_none(const zem::Status& s, const std::string& path) {
  if (!s.ok()) return raise_status(s, path);
  Py_RETURN_NONE;
}

PyObject* bytes_result(const zem::Result<std::vector<uint8_t>>& r, const std::string& path) {
  if (!r.ok()) return raise_status(r.status(), path);
  const std::vector<uint8_t>& v = r.value();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                   static_cast<Py_ssize_t>(v.size()));
}

// File operations run without the interpreter lock and always to their end:
// a write is never left half done by an interrupt.
template <class F>
PyObject* status_call(const std::string& path, F&& op) {
  zem::Status st;
  if (!run_core([&] { st = op(); }, Interrupts::kIgnored)) return nullptr;
  return status_to_none(st, path);
}

template <class F>
PyObject* bytes_call(const std::string& path, F&& op) {
  std::optional<zem::Result<std::vector<uint8_t>>> r;
  if (!run_core([&] { r.emplace(op()); }, Interrupts::kIgnored)) return nullptr;
  return bytes_result(*r, path);
}

// ---------------------------------------------------------------------------
// Argument conversions of this class

// Views of a sequence of bytes-like objects (bytes, bytearray, memoryview ...),
// held for the duration of the call without copying the payloads.
class ByteViews {
 public:
  ByteViews() = default;
  ByteViews(const ByteViews&) = delete;
  ByteViews& operator=(const ByteViews&) = delete;
  ~ByteViews() {
    for (Py_buffer& b : buffers_) PyBuffer_Release(&b);
  }

  bool convert(PyObject* obj, const char* name) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) ||
        !PySequence_Check(obj)) {
      set_not_instance_error(name, obj, "Sequence");
      return false;
    }
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) {
      prefix_pending_type_error(name);
      return false;
    }
    // __len__ may claim more than a vector can hold or the memory there is.
    try {
      buffers_.reserve(static_cast<size_t>(n));
      spans_.reserve(static_cast<size_t>(n));
    } catch (const std::exception&) {  // bad_alloc, length_error
      PyErr_NoMemory();
      return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
      if (!item) {
        prefix_pending_type_error(name);
        return false;
      }
      Py_buffer view;
      if (PyObject_GetBuffer(item.get(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        set_argument_type_error(name, "item " + std::to_string(i) + ": '" +
                                          Py_TYPE(item.get())->tp_name +
                                          "' object is not a bytes-like object");
        return false;
      }
      // Only views recorded in buffers_ are released by the destructor, so the
      // view is released here when recording it fails.
      try {
        spans_.emplace_back(static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len));
        buffers_.push_back(view);
      } catch (const std::exception&) {
        PyBuffer_Release(&view);
        PyErr_NoMemory();
        return false;
      }
    }
    return true;
  }

  std::span<const std::span<const uint8_t>> spans() const { return spans_; }

 private:
  std::vector<Py_buffer> buffers_;
  std::vector<std::span<const uint8_t>> spans_;
};

// A dict of str -> str, as pairs in the dict's iteration order.
bool convert_str_dict(PyObject* obj, const char* name,
                      std::vector<std::pair<std::string, std::string>>& out) {
  if (!PyDict_Check(obj)) {
    set_not_instance_error(name, obj, "dict");
    return false;
  }
  out.reserve(static_cast<size_t>(PyDict_GET_SIZE(obj)));
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::pair<std::string, std::string> kv;
    if (!convert_str(key, name, kv.first)) return false;
    if (!convert_str(value, name, kv.second)) return false;
    out.push_back(std::move(kv));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Methods

// `cls`: the class (see add_static_method).
PyObject* zem_file_open(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string path;
  if (!parse_call("open", args, nargs, kwnames, {required("path", path)})) return nullptr;
  std::optional<zem::Result<zf::ZemFile>> file;
  if (!run_core([&] { file.emplace(zf::open_zem_file(path)); }, Interrupts::kIgnored)) {
    return nullptr;
  }
  if (!file->ok()) return raise_status(file->status(), path);
  ModuleState* state = state_of_type(reinterpret_cast<PyTypeObject*>(cls));
  if (!state) return nullptr;
  return new_record_object(state->zem_file_type, std::move(*file).value());
}

bool convert_byte_views(PyObject* obj, const char* name, ByteViews& out) {
  return out.convert(obj, name);
}

PyObject* read_base_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  AccessGuard guard;
  size_t batch_idx = 0;
  if (!parse_call("read_base_batch", args, nargs, kwnames, shared(guard, as_zem_file(self)->flag),
                  {required("batch_idx", batch_idx)}))
    return nullptr;
  zf::ZemFile& file = as_zem_file(self)->record;
  return bytes_call(file.path, [&] { return zf::read_base_batch(file, batch_idx); });
}

PyObject* read_overflow_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  AccessGuard guard;
  size_t batch_idx = 0;
  if (!parse_call("read_overflow_batch", args, nargs, kwnames,
                  shared(guard, as_zem_file(self)->flag), {required("batch_idx", batch_idx)}))
    return nullptr;
  zf::ZemFile& file = as_zem_file(self)->record;
  return bytes_call(file.path, [&] { return zf::read_overflow_batch(file, batch_idx); });
}

PyObject* read_field_layer_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  AccessGuard guard;
  size_t layer_idx = 0, batch_idx = 0;
  if (!parse_call("read_field_layer_batch", args, nargs, kwnames,
                  shared(guard, as_zem_file(self)->flag),
                  {required("layer_idx", layer_idx), required("batch_idx", batch_idx)}))
    return nullptr;
  zf::ZemFile& file = as_zem_file(self)->record;
  return bytes_call(file.path, [&] {
    return zf::read_field_layer_batch(file, layer_idx, batch_idx);
  });
}

PyObject* append_items(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  AccessGuard guard;
  ByteViews batch_data;
  std::vector<uint32_t> num_rows;
  if (!parse_call("append_items", args, nargs, kwnames, exclusive(guard, as_zem_file(self)->flag),
                  {required<convert_byte_views>("batch_data", batch_data),
                   required("num_rows", num_rows)}))
    return nullptr;
  zf::ZemFile& file = as_zem_file(self)->record;
  if (batch_data.spans().size() != num_rows.size()) {
    set_value_error("batch_data and num_rows must have the same length (got " +
                    std::to_string(batch_data.spans().size()) + " and " +
                    std::to_string(num_rows.size()) + ")");
    return nullptr;
  }
  return status_call(file.path, [&] {
    return zf::append_items(file, batch_data.spans(), num_rows);
  });
}

PyObject* append_field_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  AccessGuard guard;
  std::string name;
  zf::FieldDescriptor field;
  ByteViews batch_data;
  if (!parse_call("append_field_layer", args, nargs, kwnames,
                  exclusive(guard, as_zem_file(self)->flag),
                  {required("name", name), required("field_name", field.name),
                   required("arrow_type", field.arrow_type),
                   required<convert_byte_views>("batch_data", batch_data)}))
    return nullptr;
  zf::ZemFile& file = as_zem_file(self)->record;
  std::vector<zf::FieldDescriptor> fields;
  fields.push_back(std::move(field));
  return status_call(file.path, [&] {
    return zf::append_field_layer(file, name, std::move(fields), batch_data.spans());
  });
}

PyObject* update_metadata(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  AccessGuard guard;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!parse_call("update_metadata", args, nargs, kwnames,
                  exclusive(guard, as_zem_file(self)->flag),
                  {required<convert_str_dict>("updates", pairs)}))
    return nullptr;
  zf::ZemFile& file = as_zem_file(self)->record;
  return status_call(file.path, [&] { return zf::update_metadata(file, pairs); });
}

PyObject* update_tree(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_none("update_tree", nargs, kwnames)) return nullptr;
  ExclusiveGuard guard(as_zem_file(self)->flag);
  if (!guard.ok()) return nullptr;
  zf::ZemFile& file = as_zem_file(self)->record;
  return status_call(file.path, [&] { return zf::update_tree(file); });
}

PyObject* compact(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_none("compact", nargs, kwnames)) return nullptr;
  ExclusiveGuard guard(as_zem_file(self)->flag);
  if (!guard.ok()) return nullptr;
  zf::ZemFile& file = as_zem_file(self)->record;
  return status_call(file.path, [&] { return zf::compact(file); });
}

// ---------------------------------------------------------------------------
// Properties and repr

#define ZEM_FILE_GETTER(fname, expr)                        \
  PyObject* fname(PyObject* self, void*) {                  \
    SharedGuard guard(as_zem_file(self)->flag);             \
    if (!guard.ok()) return nullptr;                        \
    const zf::ZemFile& file = as_zem_file(self)->record;    \
    return expr;                                            \
  }

ZEM_FILE_GETTER(get_path, new_str(file.path))
ZEM_FILE_GETTER(get_total_items, PyLong_FromUnsignedLongLong(file.total_items))
ZEM_FILE_GETTER(get_embedding_dim, PyLong_FromUnsignedLong(file.embedding_dim))
ZEM_FILE_GETTER(get_num_base_batches, PyLong_FromSize_t(file.batches.size()))
ZEM_FILE_GETTER(get_num_overflow_batches, PyLong_FromSize_t(file.overflow_batches.size()))
ZEM_FILE_GETTER(get_num_field_layers, PyLong_FromSize_t(file.field_layers.size()))
ZEM_FILE_GETTER(get_fragmentation, new_float(zf::fragmentation(file)))

#undef ZEM_FILE_GETTER

PyObject* get_field_layer_names(PyObject* self, void*) {
  SharedGuard guard(as_zem_file(self)->flag);
  if (!guard.ok()) return nullptr;
  const zf::ZemFile& file = as_zem_file(self)->record;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(file.field_layers.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < file.field_layers.size(); ++i) {
    PyObject* name = new_str(file.field_layers[i].name);
    if (!name) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
  }
  return list.release();
}

PyObject* get_metadata(PyObject* self, void*) {
  SharedGuard guard(as_zem_file(self)->flag);
  if (!guard.ok()) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [k, v] : as_zem_file(self)->record.metadata) {
    PyRef key = PyRef::steal(new_str(k));
    if (!key) return nullptr;
    PyRef value = PyRef::steal(new_str(v));
    if (!value) return nullptr;
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
  }
  return dict.release();
}

PyObject* zem_file_repr(PyObject* self) {
  SharedGuard guard(as_zem_file(self)->flag);
  if (!guard.ok()) return nullptr;
  const zf::ZemFile& f = as_zem_file(self)->record;
  const std::string text = "ZemFile(path='" + f.path + "', items=" + std::to_string(f.total_items) +
                           ", dim=" + std::to_string(f.embedding_dim) +
                           ", base_batches=" + std::to_string(f.batches.size()) +
                           ", overflow=" + std::to_string(f.overflow_batches.size()) +
                           ", layers=" + std::to_string(f.field_layers.size()) + ")";
  return new_str(text);
}

PyMethodDef kOpenDef = {"open", ZEM_FASTCALL(zem_file_open), kFastCall,
                        "open(path)\n--\n\nOpen an existing ZEM2 file."};

PyMethodDef kMethods[] = {
    {"append_items", ZEM_FASTCALL(append_items), kFastCall,
     "append_items($self, batch_data, num_rows)\n--\n\nAppend overflow item batches.\n\nArgs:\n"
     "    batch_data: List of raw Arrow IPC bytes\n"
     "    num_rows: List of row counts for each batch"},
    {"append_field_layer", ZEM_FASTCALL(append_field_layer), kFastCall,
     "append_field_layer($self, name, field_name, arrow_type, batch_data)\n--\n\n"
     "Append a field layer with raw Arrow IPC batch bytes.\n\nArgs:\n"
     "    name: Layer name (e.g., \"community_id\")\n"
     "    field_name: Field name within the layer\n"
     "    arrow_type: Arrow type string (e.g., \"int32\", \"float32\")\n"
     "    batch_data: List of bytes objects, one per batch"},
    {"update_metadata", ZEM_FASTCALL(update_metadata), kFastCall,
     "update_metadata($self, updates)\n--\n\nUpdate metadata key-value pairs."},
    {"update_tree", ZEM_FASTCALL(update_tree), kFastCall,
     "update_tree($self)\n--\n\nRewrite the footer after tree mutations."},
    {"compact", ZEM_FASTCALL(compact), kFastCall,
     "compact($self)\n--\n\nCompact the file: merge overflow batches into base batches.\n"
     "Full rewrite \xE2\x80\x94 use when fragmentation is high."},
    {"read_base_batch", ZEM_FASTCALL(read_base_batch), kFastCall,
     "read_base_batch($self, batch_idx)\n--\n\nRead a base batch's raw Arrow IPC bytes."},
    {"read_overflow_batch", ZEM_FASTCALL(read_overflow_batch), kFastCall,
     "read_overflow_batch($self, batch_idx)\n--\n\nRead an overflow batch's raw Arrow IPC bytes."},
    {"read_field_layer_batch", ZEM_FASTCALL(read_field_layer_batch), kFastCall,
     "read_field_layer_batch($self, layer_idx, batch_idx)\n--\n\n"
     "Read a field layer batch's raw Arrow IPC bytes."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"path", get_path, nullptr, "File path.", nullptr},
    {"total_items", get_total_items, nullptr, "Total items in the file.", nullptr},
    {"embedding_dim", get_embedding_dim, nullptr, "Embedding dimension.", nullptr},
    {"num_base_batches", get_num_base_batches, nullptr, "Number of base batches.", nullptr},
    {"num_overflow_batches", get_num_overflow_batches, nullptr, "Number of overflow batches.",
     nullptr},
    {"num_field_layers", get_num_field_layers, nullptr, "Number of field layers.", nullptr},
    {"field_layer_names", get_field_layer_names, nullptr, "Field layer names.", nullptr},
    {"metadata", get_metadata, nullptr, "Metadata as a Python dict.", nullptr},
    {"fragmentation", get_fragmentation, nullptr,
     "Fragmentation ratio (overflow_items / total_items).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

int register_zem_file_class(PyObject* module) {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<zf::ZemFile>)},
      {Py_tp_repr, reinterpret_cast<void*>(zem_file_repr)},
      {Py_tp_doc, const_cast<char*>("Python wrapper for ZemFile (ZEM2 format).")},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kGetSet},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      "builtins.PyZemFile",
      static_cast<int>(sizeof(ZemFileObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  if (add_type(module, &spec, &ModuleState::zem_file_type) < 0) return -1;
  return add_static_method(state_of_module(module)->zem_file_type, &kOpenDef);
}

}  // namespace zem::py
