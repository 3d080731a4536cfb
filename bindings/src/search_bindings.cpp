// PyZemSearcher: read-only search over a .zem corpus file.
//
//   PyZemSearcher.open(path, lazy=False, cache_size=0) -> PyZemSearcher
//   .n, .dim, .lazy, .cache_len
//   .search_batch(queries, k=10, nprobe=256, adaptive=False, margin_lo=0.01,
//                 margin_hi=0.1, min_probes=1, max_probes=5,
//                 return_routing=False) -> (indices, scores, routing | None)
//
// Every core failure is raised as ValueError with the core's message. Opening
// a missing or forbidden file raises PyZemSearcher.CorpusNotFoundError /
// .CorpusPermissionError, which are ValueError and also FileNotFoundError /
// PermissionError (errno and filename set), so that callers of either
// convention catch them; other refusals of the system at open raise
// .CorpusOSError (OSError and ValueError).
#include <cstdint>
#include <string>
#include <vector>

#include <cerrno>

#include "os_errors.hpp"
#include "registry.hpp"
#include "search/searcher.hpp"
#include "search_convert.hpp"

namespace zem::py {
namespace {

using SearcherObject = RecordObject<zem::search::Searcher>;

SearcherObject* as_searcher(PyObject* o) { return reinterpret_cast<SearcherObject*>(o); }

void set_open_error(const ModuleState& state, const zem::Status& st, const std::string& path) {
  PyObject* type = nullptr;
  if (st.os_errno != 0) type = state.corpus_os_error;
  if (st.os_errno == ENOENT) type = state.corpus_not_found_error;
  if (st.os_errno == EACCES || st.os_errno == EPERM) type = state.corpus_permission_error;
  if (type != nullptr) {
    set_os_error(type, st.os_errno, st.message, path);
  } else {
    set_value_error(st.message);
  }
}

// Creates class name(os_base, ValueError) as an attribute of PyZemSearcher:
// the module's own list of names stays as it is.
int add_open_error(PyObject* module, const char* name, PyObject* os_base, const char* doc,
                   PyObject* ModuleState::*slot) {
  ModuleState* state = state_of_module(module);
  PyRef bases = PyRef::steal(PyTuple_Pack(2, os_base, PyExc_ValueError));
  if (!bases) return -1;
  const std::string qualified = std::string("zem._core.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.get(), nullptr);
  if (type == nullptr) return -1;
  state->*slot = type;  // the state's reference
  return PyObject_SetAttrString(reinterpret_cast<PyObject*>(state->searcher_type), name, type);
}

// `cls`: the class (see add_static_method).
PyObject* searcher_open(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string path;
  bool lazy = false;
  size_t cache_size = 0;
  if (!parse_call("open", args, nargs, kwnames,
                  {required("path", path),
                   optional("lazy", lazy),
                   optional("cache_size", cache_size)}))
    return nullptr;

  ModuleState* state = state_of_type(reinterpret_cast<PyTypeObject*>(cls));
  if (!state) return nullptr;
  zem::search::Searcher searcher;
  zem::Status st;
  if (!run_core([&] { st = zem::search::open_searcher(path, lazy, cache_size, searcher); })) {
    return nullptr;
  }
  if (!st.ok()) {
    set_open_error(*state, st, path);
    return nullptr;
  }
  return new_record_object(state->searcher_type, std::move(searcher));
}

PyObject* searcher_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  AccessGuard guard;
  F32Matrix queries;
  zem::search::SearchParams p;
  bool return_routing = false;
  if (!parse_call("search_batch", args, nargs, kwnames, shared(guard, as_searcher(self)->flag),
                  {required<convert_contiguous_matrix>("queries", queries), optional("k", p.k),
                   optional("nprobe", p.nprobe), optional("adaptive", p.adaptive),
                   optional("margin_lo", p.margin_lo), optional("margin_hi", p.margin_hi),
                   optional("min_probes", p.min_probes), optional("max_probes", p.max_probes),
                   optional("return_routing", return_routing)}))
    return nullptr;

  const zem::search::Searcher& s = as_searcher(self)->record;
  if (p.k == 0) {
    set_value_error("k must be at least 1");
    return nullptr;
  }
  const size_t nq = queries.rows;
  if (nq > 0 && p.k > SIZE_MAX / sizeof(int64_t) / nq) {
    set_value_error("k = " + std::to_string(p.k) + " is too large for " + std::to_string(nq) +
                    " queries");
    return nullptr;
  }
  if (nq > 0 && queries.cols != s.dim) {
    set_value_error("queries have " + std::to_string(queries.cols) + " columns, expected dim " +
                    std::to_string(s.dim));
    return nullptr;
  }

  std::vector<int64_t> ids;
  std::vector<float> scores;
  zem::search::RoutingStats stats;
  zem::Status st;
  if (!run_core([&] {
        ids.resize(nq * p.k);
        scores.resize(nq * p.k);
        st = zem::search::search_batch(s, queries.data, nq, p, ids.data(), scores.data(),
                                       return_routing ? &stats : nullptr);
      })) {
    return nullptr;
  }
  if (!st.ok()) {
    // A lazy leaf its decoder refused is reported as the decoding error's
    // printed form, as if it had been raised and printed.
    set_value_error(st.kind == zem::ErrorKind::kUndecodable ? "ValueError: " + st.message
                                                            : st.message);
    return nullptr;
  }

  PyRef ids_arr, scores_arr;
  if (!new_result_pair(ids.data(), scores.data(), nq, p.k, ids_arr, scores_arr)) return nullptr;
  PyRef routing;
  if (return_routing) {
    routing = PyRef::steal(PyDict_New());
    if (!routing) return nullptr;
    PyRef arrays[4] = {PyRef::steal(new_array_u32(stats.leaves_probed)),
                       PyRef::steal(new_array_u32(stats.candidates_scored)),
                       PyRef::steal(new_array_f32(stats.min_margin)),
                       PyRef::steal(new_array_u32(stats.effective_nprobe))};
    static const char* const kKeys[4] = {"leaves_probed", "candidates_scored", "min_margin",
                                         "effective_nprobe"};
    for (int i = 0; i < 4; ++i) {
      if (!arrays[i] || PyDict_SetItemString(routing.get(), kKeys[i], arrays[i].get()) < 0) {
        return nullptr;
      }
    }
  } else {
    routing = PyRef::borrow(Py_None);
  }
  return PyTuple_Pack(3, ids_arr.get(), scores_arr.get(), routing.get());
}

PyObject* get_n(PyObject* self, void*) {
  SharedGuard guard(as_searcher(self)->flag);
  if (!guard.ok()) return nullptr;
  return PyLong_FromSize_t(as_searcher(self)->record.n);
}

PyObject* get_dim(PyObject* self, void*) {
  SharedGuard guard(as_searcher(self)->flag);
  if (!guard.ok()) return nullptr;
  return PyLong_FromSize_t(as_searcher(self)->record.dim);
}

PyObject* get_lazy(PyObject* self, void*) {
  SharedGuard guard(as_searcher(self)->flag);
  if (!guard.ok()) return nullptr;
  return PyBool_FromLong(as_searcher(self)->record.lazy ? 1 : 0);
}

PyObject* get_cache_len(PyObject* self, void*) {
  SharedGuard guard(as_searcher(self)->flag);
  if (!guard.ok()) return nullptr;
  return PyLong_FromSize_t(as_searcher(self)->record.cache->size());
}

// PyZemSearcher(path='...', n=..., dim=..., lazy=..., cache_len=...)
PyObject* searcher_repr(PyObject* self) {
  SharedGuard guard(as_searcher(self)->flag);
  if (!guard.ok()) return nullptr;
  const zem::search::Searcher& s = as_searcher(self)->record;
  PyRef path = PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(
      s.file.path.data(), static_cast<Py_ssize_t>(s.file.path.size())));
  if (!path) return nullptr;
  return PyUnicode_FromFormat("PyZemSearcher(path=%R, n=%zu, dim=%zu, lazy=%s, cache_len=%zu)",
                              path.get(), s.n, s.dim, s.lazy ? "True" : "False",
                              s.cache->size());
}

PyMethodDef kOpenDef = {
    "open", ZEM_FASTCALL(searcher_open), kFastCall,
    "open(path, lazy=False, cache_size=0)\n--\n\n"
    "Open a .zem. lazy=False preloads the whole corpus (fastest, most RAM);\n"
    "lazy=True decodes leaves on demand into a bounded LRU cache of at most\n"
    "`cache_size` leaves (0 = unbounded)."};

PyMethodDef kMethods[] = {
    {"search_batch", ZEM_FASTCALL(searcher_search_batch), kFastCall,
     "search_batch($self, queries, k=10, nprobe=256, adaptive=False, margin_lo=0.01, "
     "margin_hi=0.1, min_probes=1, max_probes=5, return_routing=False)\n--\n\n"
     "Top-k per query. (nq, dim) f32 -> (nq, k) i64 indices / f32 scores, padded\n"
     "with (-1, -inf), plus an optional routing dict.\n\n"
     "adaptive=True resolves per-query nprobe from the primary-path margin via\n"
     "linear interpolation (margin_lo/hi, min/max_probes): queries that pass close\n"
     "to a hyperplane probe more leaves. return_routing=True returns per-query arrays\n"
     "{leaves_probed, candidates_scored, min_margin, effective_nprobe}."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"n", get_n, nullptr, "Number of items in the corpus file.", nullptr},
    {"dim", get_dim, nullptr, "Embedding dimension of the corpus file.", nullptr},
    {"lazy", get_lazy, nullptr, "Whether leaves are decoded on demand instead of at open.", nullptr},
    {"cache_len", get_cache_len, nullptr,
     "Number of leaves currently held in the lazy LRU cache.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

char kClassDoc[] =
    "Top-k search over a .zem corpus file, routed best-first through its LSH tree.\n\n"
    "Made by PyZemSearcher.open(path, lazy=False, cache_size=0); search_batch(queries, k)\n"
    "returns (indices, scores, routing), routing being None unless return_routing=True.";

}  // namespace

int register_zem_searcher_class(PyObject* module) {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_record<zem::search::Searcher>)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kGetSet},
      {Py_tp_repr, reinterpret_cast<void*>(searcher_repr)},
      {Py_tp_doc, kClassDoc},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      "builtins.PyZemSearcher",
      static_cast<int>(sizeof(SearcherObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  if (add_type(module, &spec, &ModuleState::searcher_type) != 0 ||
      add_static_method(state_of_module(module)->searcher_type, &kOpenDef) != 0) {
    return -1;
  }
  if (add_open_error(module, "CorpusNotFoundError", PyExc_FileNotFoundError,
                     "The corpus file does not exist (a FileNotFoundError and a ValueError).",
                     &ModuleState::corpus_not_found_error) != 0 ||
      add_open_error(module, "CorpusPermissionError", PyExc_PermissionError,
                     "The corpus file may not be read (a PermissionError and a ValueError).",
                     &ModuleState::corpus_permission_error) != 0 ||
      add_open_error(module, "CorpusOSError", PyExc_OSError,
                     "The system refused to read the corpus file (an OSError and a ValueError).",
                     &ModuleState::corpus_os_error) != 0) {
    return -1;
  }
  return 0;
}

}  // namespace zem::py
