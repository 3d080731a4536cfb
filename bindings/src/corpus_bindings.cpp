// Module functions that create and rebuild corpus files, and the payload
// codecs the Python Corpus layer needs for appends and field layers:
//
//   py_write_corpus(path, embeddings, ids=None, leaf_size=512, bits_per_node=64,
//       dtype="float16", compression="zstd", metadata=None, overwrite=False,
//       seed=42, max_depth=32, memory_limit=1073741824) -> None
//   py_rebuild_corpus(path, memory_limit=1073741824) -> None
//   py_encode_item_batch(items, embeddings, dtype="float16", compression="zstd") -> bytes
//   py_encode_field_batch(items, name, values, compression="zstd") -> (bytes, arrow_type)
//   py_decode_item_batch(payload, dim) -> (items uint32, rows float32 (n, dim))
//   py_corpus_layout(path) -> build parameters and the base batches no leaf names
//
// Embeddings are 2-D float16 or float32 arrays, C-contiguous and aligned (the
// Python layer converts anything else); they are read in place, so a
// memory-mapped array is never loaded as a whole.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "format/container_writer.hpp"
#include "format/corpus_writer.hpp"
#include "compute/float16.hpp"
#include "format/ipc_writer.hpp"
#include "format/zem_file.hpp"
#include "registry.hpp"
#include "search/leaf_decode.hpp"
#include "tree/tree_builder.hpp"

namespace zem::py {
namespace {

namespace zf = zem::format;
namespace zt = zem::tree;

PyObject* raise_corpus_status(const zem::Status& s) {
  if (s.kind == zem::ErrorKind::kInvalidArgument || s.kind == zem::ErrorKind::kInvalidData) {
    set_value_error(s.message);
  } else if (s.message.rfind(zf::kTargetExists, 0) == 0) {
    PyErr_SetString(PyExc_FileExistsError, s.message.c_str());
  } else if (s.kind == zem::ErrorKind::kOutOfRange) {
    set_index_error(s.message);
  } else {
    set_io_error(s.message);
  }
  return nullptr;
}

// Borrowed view of a 2-D float16/float32 array (kept alive by `keep`).
struct RowsView {
  zt::RowSource src;
  PyRef keep;
};

bool convert_rows(PyObject* obj, const char* name, RowsView& out) {
  if (!PyArray_Check(obj)) {
    set_not_instance_error(name, obj, "ndarray");
    return false;
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != 2) {
    set_value_error(std::string(name) + " must be a 2-D array, got " +
                    std::to_string(PyArray_NDIM(arr)) + "-D");
    return false;
  }
  const int t = PyArray_TYPE(arr);
  if (t != NPY_FLOAT32 && t != NPY_FLOAT16) {
    set_argument_type_error(name, "expected a float16 or float32 array");
    return false;
  }
  if (!PyArray_IS_C_CONTIGUOUS(arr) || !PyArray_ISALIGNED(arr)) {
    set_argument_type_error(name, "The given array is not contiguous or is misaligned.");
    return false;
  }
  out.src.data = PyArray_DATA(arr);
  out.src.type = t == NPY_FLOAT32 ? zt::RowType::kFloat32 : zt::RowType::kFloat16;
  out.src.rows = static_cast<size_t>(PyArray_DIM(arr, 0));
  out.src.dim = static_cast<size_t>(PyArray_DIM(arr, 1));
  out.keep = PyRef::borrow(obj);
  return true;
}

bool convert_ids(PyObject* obj, const char* name, Array1D<uint32_t>& out) {
  return convert_array1d(obj, name, out);
}

bool convert_storage(PyObject* obj, const char* name, zf::ValueType& out) {
  std::string s;
  if (!convert_str(obj, name, s)) return false;
  if (s == "float16") {
    out = zf::ValueType::kFloat16;
  } else if (s == "float32") {
    out = zf::ValueType::kFloat32;
  } else {
    set_value_error(std::string(name) + " must be 'float16' or 'float32', got '" + s + "'");
    return false;
  }
  return true;
}

bool convert_codec(PyObject* obj, const char* name, zf::BodyCodec& out) {
  std::string s;
  if (!convert_str(obj, name, s)) return false;
  if (!zf::parse_body_codec(s, out)) {
    set_value_error(std::string(name) + " must be 'zstd', 'lz4' or 'none', got '" + s + "'");
    return false;
  }
  return true;
}

bool convert_metadata(PyObject* obj, std::vector<std::pair<std::string, std::string>>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyDict_Check(obj)) {
    set_not_instance_error("metadata", obj, "dict");
    return false;
  }
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &k, &v)) {
    std::string ks, vs;
    if (!convert_str(k, "metadata", ks) || !convert_str(v, "metadata", vs)) return false;
    out.emplace_back(std::move(ks), std::move(vs));
  }
  return true;
}

PyObject* bytes_of(const std::vector<uint8_t>& v) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                   static_cast<Py_ssize_t>(v.size()));
}

PyObject* write_corpus(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string path;
  RowsView rows;
  PyObject* ids_obj = nullptr;
  PyObject* metadata = nullptr;
  Array1D<uint32_t> ids;
  uint32_t leaf_size = 512, bits = 64, max_depth = 32;
  uint64_t seed = 42;
  size_t memory_limit = size_t{1} << 30;
  zf::CorpusWriteOptions opt;
  if (!parse_call("py_write_corpus", args, nargs, kwnames,
                  {required("path", path), required<convert_rows>("embeddings", rows),
                   optional("ids", ids_obj), optional("leaf_size", leaf_size),
                   optional("bits_per_node", bits),
                   optional<convert_storage>("dtype", opt.storage),
                   optional<convert_codec>("compression", opt.codec),
                   optional("metadata", metadata), optional("overwrite", opt.overwrite),
                   optional("seed", seed), optional("max_depth", max_depth),
                   optional("memory_limit", memory_limit)}))
    return nullptr;
  const bool has_ids = ids_obj != nullptr && ids_obj != Py_None;
  if ((has_ids && !convert_ids(ids_obj, "ids", ids)) || !convert_metadata(metadata, opt.metadata))
    return nullptr;
  if (has_ids && ids.len != rows.src.rows) {
    set_value_error("ids has " + std::to_string(ids.len) + " entries for " +
                    std::to_string(rows.src.rows) + " rows");
    return nullptr;
  }
  if (leaf_size < 4) {
    set_value_error("leaf_size must be at least 4");
    return nullptr;
  }
  if (bits < 1 || bits > 64) {
    set_value_error("bits_per_node must be between 1 and 64");
    return nullptr;
  }
  if (max_depth < 1 || max_depth > 255) {
    set_value_error("max_depth must be between 1 and 255");
    return nullptr;
  }
  // The format stores min_leaf_size; the largest leaf is four times it.
  opt.tree.min_leaf_size = leaf_size / 4;
  opt.tree.max_leaf_size = opt.tree.min_leaf_size * 4;
  opt.tree.bits_per_node = static_cast<uint8_t>(bits);
  opt.tree.max_depth = static_cast<uint8_t>(max_depth);
  opt.tree.seed = seed;
  opt.tree.memory_limit = memory_limit;
  zem::Status status;
  if (!run_core([&] {
        zem::Result<zf::ZemFile> r =
            zf::write_corpus_file(path, rows.src, has_ids ? ids.data : nullptr, opt);
        if (!r.ok()) status = r.status();
      })) {
    return nullptr;
  }
  if (!status.ok()) return raise_corpus_status(status);
  Py_RETURN_NONE;
}

PyObject* rebuild_corpus(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string path;
  size_t memory_limit = size_t{1} << 30;
  if (!parse_call("py_rebuild_corpus", args, nargs, kwnames,
                  {required("path", path), optional("memory_limit", memory_limit)}))
    return nullptr;
  zem::Status status;
  if (!run_core([&] {
        zem::Result<zf::ZemFile> f = zf::open_zem_file(path);
        status = f.ok() ? zf::rebuild_corpus_file(f.value(), memory_limit) : f.status();
      })) {
    return nullptr;
  }
  if (!status.ok()) return raise_corpus_status(status);
  Py_RETURN_NONE;
}

PyObject* encode_item_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  Array1D<uint32_t> items;
  RowsView rows;
  zf::ValueType storage = zf::ValueType::kFloat16;
  zf::BodyCodec codec = zf::BodyCodec::kZstd;
  if (!parse_call("py_encode_item_batch", args, nargs, kwnames,
                  {required<convert_ids>("items", items),
                   required<convert_rows>("embeddings", rows),
                   optional<convert_storage>("dtype", storage),
                   optional<convert_codec>("compression", codec)}))
    return nullptr;
  if (rows.src.type != zt::RowType::kFloat32) {
    set_argument_type_error("embeddings", "expected a float32 array");
    return nullptr;
  }
  if (items.len != rows.src.rows) {
    set_value_error("items has " + std::to_string(items.len) + " entries for " +
                    std::to_string(rows.src.rows) + " rows");
    return nullptr;
  }
  zem::Status status;
  std::vector<uint8_t> out;
  if (!run_core([&] {
        const size_t d = rows.src.dim, n = rows.src.rows;
        const float* src = static_cast<const float*>(rows.src.data);
        std::vector<uint8_t> halves;
        const void* values = src;
        if (storage == zf::ValueType::kFloat16) {
          halves.resize(n * d * 2);
          zem::compute::floats_to_halves(src, n * d, halves.data());
          values = halves.data();
        }
        std::vector<uint32_t> it(items.data, items.data + n);
        zem::Result<std::vector<uint8_t>> r = zf::encode_item_batch(it, values, storage, d, codec);
        if (r.ok()) {
          out = std::move(r).value();
        } else {
          status = r.status();
        }
      })) {
    return nullptr;
  }
  if (!status.ok()) return raise_corpus_status(status);
  return bytes_of(out);
}

PyObject* encode_field_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  Array1D<uint32_t> items;
  std::string name;
  PyObject* values_obj = nullptr;
  zf::BodyCodec codec = zf::BodyCodec::kZstd;
  if (!parse_call("py_encode_field_batch", args, nargs, kwnames,
                  {required<convert_ids>("items", items), required("name", name),
                   required("values", values_obj), optional<convert_codec>("compression", codec)}))
    return nullptr;
  if (!PyArray_Check(values_obj) ||
      PyArray_NDIM(reinterpret_cast<PyArrayObject*>(values_obj)) != 1) {
    set_value_error("values must be a 1-D array");
    return nullptr;
  }
  PyRef values = PyRef::steal(PyArray_FromAny(
      values_obj, nullptr, 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED,
      nullptr));
  if (!values) return nullptr;
  auto* arr = reinterpret_cast<PyArrayObject*>(values.get());
  zf::ValueType type;
  const std::string dtype_name =
      PyArray_TYPE(arr) == NPY_FLOAT16 ? "float16"
      : PyArray_ISFLOAT(arr)           ? "float" + std::to_string(PyArray_ITEMSIZE(arr) * 8)
      : PyArray_ISUNSIGNED(arr)        ? "uint" + std::to_string(PyArray_ITEMSIZE(arr) * 8)
      : PyArray_ISSIGNED(arr)          ? "int" + std::to_string(PyArray_ITEMSIZE(arr) * 8)
                                       : "";
  if (!zf::parse_value_type(dtype_name, type)) {
    set_value_error("values must have an integer or float dtype");
    return nullptr;
  }
  const size_t n = static_cast<size_t>(PyArray_DIM(arr, 0));
  if (items.len != n) {
    set_value_error("items has " + std::to_string(items.len) + " entries for " +
                    std::to_string(n) + " values");
    return nullptr;
  }
  zem::Status status;
  std::vector<uint8_t> out;
  if (!run_core([&] {
        std::vector<zf::ColumnView> cols = {{"item_index", zf::ValueType::kUInt32, 0, items.data},
                                            {name, type, 0, PyArray_DATA(arr)}};
        zem::Result<std::vector<uint8_t>> r = zf::encode_ipc_stream(cols, n, codec);
        if (r.ok()) {
          out = std::move(r).value();
        } else {
          status = r.status();
        }
      })) {
    return nullptr;
  }
  if (!status.ok()) return raise_corpus_status(status);
  PyRef bytes = PyRef::steal(bytes_of(out));
  if (!bytes) return nullptr;
  PyRef tname = PyRef::steal(PyUnicode_FromString(zf::value_type_name(type)));
  if (!tname) return nullptr;
  return PyTuple_Pack(2, bytes.get(), tname.get());
}

PyObject* decode_item_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  PyObject* payload = nullptr;
  size_t dim = 0;
  if (!parse_call("py_decode_item_batch", args, nargs, kwnames,
                  {required("payload", payload), required("dim", dim)}))
    return nullptr;
  if (!PyBytes_Check(payload)) {
    set_not_instance_error("payload", payload, "bytes");
    return nullptr;
  }
  if (dim == 0) {
    set_value_error("dim must be at least 1");
    return nullptr;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(payload));
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(payload));
  std::vector<uint32_t> items;
  std::vector<float> rows;
  zem::Status status;
  if (!run_core([&] { status = zem::search::decode_contiguous(data, size, dim, items, rows); })) {
    return nullptr;
  }
  if (!status.ok()) return raise_corpus_status(status);
  PyRef mat = PyRef::steal(new_matrix_f32(rows.data(), items.size(), dim));
  if (!mat) return nullptr;
  PyRef ids = PyRef::steal(adopt_array_u32(std::move(items)));
  if (!ids) return nullptr;
  return PyTuple_Pack(2, ids.get(), mat.get());
}

PyObject* corpus_layout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string path;
  if (!parse_call("py_corpus_layout", args, nargs, kwnames, {required("path", path)}))
    return nullptr;
  zem::Status status;
  zf::BuildParams bp;
  std::vector<size_t> unreached;
  if (!run_core([&] {
        zem::Result<zf::ZemFile> f = zf::open_zem_file(path);
        if (!f.ok()) {
          status = f.status();
          return;
        }
        bp = f->build_params;
        unreached = zt::batches_without_leaf(f->tree, f->batches.size());
      })) {
    return nullptr;
  }
  if (!status.ok()) {
    set_io_error(status.message);
    return nullptr;
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(unreached.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < unreached.size(); ++i) {
    PyObject* v = PyLong_FromSize_t(unreached[i]);
    if (v == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return Py_BuildValue("{s:s,s:s,s:K,s:I,s:I,s:I,s:O}", "quantization", bp.quantization.c_str(),
                       "compression", bp.compression.c_str(), "seed",
                       static_cast<unsigned long long>(bp.seed), "min_leaf_size",
                       static_cast<unsigned>(bp.min_leaf_size), "max_depth",
                       static_cast<unsigned>(bp.max_depth), "num_bits",
                       static_cast<unsigned>(bp.num_bits), "unreached_batches", list.get());
}

PyMethodDef kCorpusDefs[] = {
    {"py_write_corpus", ZEM_FASTCALL(write_corpus), kFastCall,
     "py_write_corpus(path, embeddings, ids=None, leaf_size=512, bits_per_node=64, "
     "dtype='float16', compression='zstd', metadata=None, overwrite=False, seed=42, "
     "max_depth=32, memory_limit=1073741824)\n--\n\n"
     "Build an LSH tree over the rows and write a new .zem file (temporary file + rename)."},
    {"py_rebuild_corpus", ZEM_FASTCALL(rebuild_corpus), kFastCall,
     "py_rebuild_corpus(path, memory_limit=1073741824)\n--\n\n"
     "Rewrite a .zem file with a new tree over all its items, appended ones included."},
    {"py_encode_item_batch", ZEM_FASTCALL(encode_item_batch), kFastCall,
     "py_encode_item_batch(items, embeddings, dtype='float16', compression='zstd')\n--\n\n"
     "Arrow IPC stream bytes of one item batch (item_index uint32, embedding list)."},
    {"py_encode_field_batch", ZEM_FASTCALL(encode_field_batch), kFastCall,
     "py_encode_field_batch(items, name, values, compression='zstd')\n--\n\n"
     "Arrow IPC stream bytes of one field-layer batch and the Arrow type name of values."},
    {"py_decode_item_batch", ZEM_FASTCALL(decode_item_batch), kFastCall,
     "py_decode_item_batch(payload, dim)\n--\n\n"
     "Item batch bytes -> (item indices uint32, embeddings float32 (n, dim)), as stored."},
    {"py_corpus_layout", ZEM_FASTCALL(corpus_layout), kFastCall,
     "py_corpus_layout(path)\n--\n\n"
     "Build parameters of a .zem file and the base batches no tree leaf names\n"
     "(dict: quantization, compression, seed, min_leaf_size, max_depth, num_bits,\n"
     "unreached_batches)."},
};

}  // namespace

int register_corpus_functions(PyObject* module) {
  for (PyMethodDef& def : kCorpusDefs) {
    if (add_function(module, &def) < 0) return -1;
  }
  return 0;
}

}  // namespace zem::py
