// Partial-aggregation functions of the default fit, for engines that split
// the rows into chunks (zem.dask wires them to Dask):
//
//   py_hash_rows(rows, hyperplanes) -> uint64 ids (n,)
//   py_centroid_partial(rows, ids, first_position) -> (ids, counts, first, sums)
//   py_merge_centroid_partials(partials) -> (ids, counts, first, sums)
//   py_finish_centroids(partial, min_size=2) -> (ids, counts, centroids)
//   py_stage_one_hyperplanes(dim, num_bits, seed) -> float32 (num_bits, dim)
//   py_hyperplanes_from_centroids(centroids, num_bits, seed, stage1_seed=None)
//       -> (hyperplanes, variance_explained, eigenvalues)
//   py_centroid_similarities(rows, ids, centroid_ids, centroids) -> float32 (n,)
//   py_isolation_sample(n, seed) -> uint64 positions
//   py_isolation_scores(rows, first_position, sample_rows, sample_positions) -> float32 (n,)
//   py_bucket_counts(ids) -> (ids, counts)
//   py_merge_bucket_counts(parts) -> (ids, counts)
//   py_bucket_sizes(ids, counts) -> uint32 (n,)
//
// A partial is a 4-tuple of arrays (bucket ids ascending uint64, counts
// uint64, first positions uint64, float32 sums (m, dim)); bucket counts a
// 2-tuple (ids, counts). All are plain arrays, so they pickle and travel.
#include <cstdint>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "density_classifier/partials.hpp"
#include "registry.hpp"

namespace zem::py {
namespace {

namespace zp = zem::partials;

bool convert_ids(PyObject* obj, const char* name, Array1D<uint64_t>& out) {
  return convert_array1d(obj, name, out);
}

bool check_rows_ids(const F32Matrix& rows, const Array1D<uint64_t>& ids) {
  if (ids.len == rows.rows) return true;
  PyErr_Format(PyExc_ValueError, "ids has %zu entries for %zu rows", ids.len, rows.rows);
  return false;
}

bool check_dim(const F32Matrix& m, size_t dim, const char* what) {
  if (m.cols == dim || m.rows == 0) return true;
  PyErr_Format(PyExc_ValueError, "%s has %zu columns, expected %zu", what, m.cols, dim);
  return false;
}

bool raise_status(const zem::Status& st) {
  set_value_error(st.message);
  return false;
}

zem::Matrix to_matrix(const F32Matrix& m) {
  zem::Matrix out;
  out.rows = m.rows;
  out.cols = m.cols;
  out.data.assign(m.data, m.data + m.rows * m.cols);
  return out;
}

PyObject* partial_tuple(const zp::CentroidPartial& p) {
  PyRef ids = PyRef::steal(new_array_u64(p.ids));
  PyRef counts = PyRef::steal(new_array_u64(p.counts));
  PyRef first = PyRef::steal(new_array_u64(p.first));
  PyRef sums = PyRef::steal(new_matrix_f32(p.sums.data(), p.ids.size(), p.dim));
  if (!ids || !counts || !first || !sums) return nullptr;
  return PyTuple_Pack(4, ids.get(), counts.get(), first.get(), sums.get());
}

PyObject* counts_tuple(const zp::BucketCounts& c) {
  PyRef ids = PyRef::steal(new_array_u64(c.ids));
  PyRef counts = PyRef::steal(new_array_u64(c.counts));
  if (!ids || !counts) return nullptr;
  return PyTuple_Pack(2, ids.get(), counts.get());
}

// A tuple (or list) of exactly `n` items.
bool unpack(PyObject* obj, const char* name, Py_ssize_t n, PyObject** items) {
  PyRef seq = PyRef::steal(PySequence_Fast(obj, "expected a tuple"));
  if (!seq || PySequence_Fast_GET_SIZE(seq.get()) != n) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a tuple of %zd arrays", name, n);
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) items[i] = PySequence_Fast_GET_ITEM(seq.get(), i);
  return true;  // items are kept alive by `obj`
}

bool convert_partial(PyObject* obj, const char* name, zp::CentroidPartial& out) {
  PyObject* items[4];
  if (!unpack(obj, name, 4, items)) return false;
  Array1D<uint64_t> ids, counts, first;
  F32Matrix sums;
  if (!convert_ids(items[0], name, ids) || !convert_ids(items[1], name, counts) ||
      !convert_ids(items[2], name, first) || !convert_f32_matrix(items[3], name, sums))
    return false;
  if (counts.len != ids.len || first.len != ids.len || sums.rows != ids.len) {
    PyErr_Format(PyExc_ValueError, "argument '%s': partial arrays of different lengths", name);
    return false;
  }
  for (size_t r = 1; r < ids.len; ++r) {
    if (ids.data[r - 1] >= ids.data[r]) {
      PyErr_Format(PyExc_ValueError, "argument '%s': partial bucket ids must be ascending", name);
      return false;
    }
  }
  out.dim = sums.cols;
  out.ids.assign(ids.data, ids.data + ids.len);
  out.counts.assign(counts.data, counts.data + counts.len);
  out.first.assign(first.data, first.data + first.len);
  out.sums.assign(sums.data, sums.data + sums.rows * sums.cols);
  return true;
}

bool convert_counts(PyObject* obj, const char* name, zp::BucketCounts& out) {
  PyObject* items[2];
  if (!unpack(obj, name, 2, items)) return false;
  Array1D<uint64_t> ids, counts;
  if (!convert_ids(items[0], name, ids) || !convert_ids(items[1], name, counts)) return false;
  if (counts.len != ids.len) {
    PyErr_Format(PyExc_ValueError, "argument '%s': ids and counts of different lengths", name);
    return false;
  }
  out.ids.assign(ids.data, ids.data + ids.len);
  out.counts.assign(counts.data, counts.data + counts.len);
  return true;
}

template <class T, class Convert>
bool convert_list(PyObject* obj, const char* name, std::vector<T>& out, Convert convert) {
  PyRef seq = PyRef::steal(PySequence_Fast(obj, "expected a sequence"));
  if (!seq) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence", name);
    return false;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  if (!reserve_reported(out, n)) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    out.emplace_back();
    if (!convert(PySequence_Fast_GET_ITEM(seq.get(), i), name, out.back())) return false;
  }
  return true;
}

bool convert_partial_list(PyObject* obj, const char* name, std::vector<zp::CentroidPartial>& out) {
  return convert_list(obj, name, out, convert_partial);
}

bool convert_counts_list(PyObject* obj, const char* name, std::vector<zp::BucketCounts>& out) {
  return convert_list(obj, name, out, convert_counts);
}

template <class T>
std::vector<const T*> pointers(const std::vector<T>& v) {
  std::vector<const T*> out;
  for (const T& x : v) out.push_back(&x);
  return out;
}

PyObject* py_hash_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  F32Matrix rows, planes;
  if (!parse_call("py_hash_rows", args, nargs, kwnames,
                  {required("rows", rows), required("hyperplanes", planes)}))
    return nullptr;
  if (planes.rows > 0 && !check_dim(planes, rows.cols, "hyperplanes")) return nullptr;
  std::vector<uint64_t> ids;
  if (!run_core([&] { ids = zp::hash_rows(rows.data, rows.rows, rows.cols, to_matrix(planes)); }))
    return nullptr;
  return new_array_u64(ids);
}

PyObject* py_centroid_partial(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  F32Matrix rows;
  Array1D<uint64_t> ids;
  uint64_t first = 0;
  if (!parse_call("py_centroid_partial", args, nargs, kwnames,
                  {required("rows", rows), required<convert_ids>("ids", ids),
                   required("first_position", first)}))
    return nullptr;
  if (!check_rows_ids(rows, ids)) return nullptr;
  zp::CentroidPartial p;
  if (!run_core([&] {
        p = zp::chunk_centroid_partial(rows.data, rows.rows, rows.cols, ids.data, first);
      }))
    return nullptr;
  return partial_tuple(p);
}

PyObject* py_merge_centroid_partials(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  std::vector<zp::CentroidPartial> parts;
  if (!parse_call("py_merge_centroid_partials", args, nargs, kwnames,
                  {required<convert_partial_list>("partials", parts)}))
    return nullptr;
  zp::CentroidPartial merged;
  zem::Status st;
  if (!run_core([&] {
        auto r = zp::merge_centroid_partials(pointers(parts));
        if (r.ok()) merged = std::move(r.value());
        else st = r.status();
      }))
    return nullptr;
  if (!st.ok()) return raise_status(st), nullptr;
  return partial_tuple(merged);
}

PyObject* py_finish_centroids(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  zp::CentroidPartial p;
  size_t min_size = 2;
  if (!parse_call("py_finish_centroids", args, nargs, kwnames,
                  {required<convert_partial>("partial", p), optional("min_size", min_size)}))
    return nullptr;
  zp::CentroidRows rows;
  if (!run_core([&] { rows = zp::finish_centroids(p, min_size); })) return nullptr;
  PyRef ids = PyRef::steal(new_array_u64(rows.ids));
  PyRef counts = PyRef::steal(new_array_u64(rows.counts));
  PyRef cents = PyRef::steal(new_matrix_f32(rows.rows.data(), rows.ids.size(), p.dim));
  if (!ids || !counts || !cents) return nullptr;
  return PyTuple_Pack(3, ids.get(), counts.get(), cents.get());
}

PyObject* py_stage_one_hyperplanes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  size_t dim = 0;
  uint64_t bits = 0, seed = 0;
  if (!parse_call("py_stage_one_hyperplanes", args, nargs, kwnames,
                  {required("dim", dim), required("num_bits", bits), required("seed", seed)}))
    return nullptr;
  zem::Matrix m;
  if (!run_core([&] { m = zp::stage_one_hyperplanes(dim, bits, seed); })) return nullptr;
  return new_matrix_f32(m.data.data(), m.rows, m.cols);
}

PyObject* py_hyperplanes_from_centroids(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  F32Matrix cents;
  uint64_t bits = 0, seed = 0;
  PyObject* stage1 = nullptr;
  if (!parse_call("py_hyperplanes_from_centroids", args, nargs, kwnames,
                  {required("centroids", cents), required("num_bits", bits),
                   required("seed", seed), optional("stage1_seed", stage1)}))
    return nullptr;
  uint64_t stage1_seed = seed;
  if (stage1 != nullptr && stage1 != Py_None && !convert_u64(stage1, "stage1_seed", stage1_seed))
    return nullptr;
  zp::FittedHyperplanes h;
  if (!run_core([&] {
        h = zp::hyperplanes_from_centroids(cents.data, cents.rows, cents.cols, bits, seed,
                                          stage1_seed);
      }))
    return nullptr;
  PyRef planes = PyRef::steal(new_matrix_f32(h.hyperplanes.data.data(), h.hyperplanes.rows,
                                             h.hyperplanes.cols));
  PyRef figure = PyRef::steal(new_float(h.variance_explained));
  PyRef eig = PyRef::steal(new_array_f32(h.eigenvalues));
  if (!planes || !figure || !eig) return nullptr;
  return PyTuple_Pack(3, planes.get(), figure.get(), eig.get());
}

PyObject* py_centroid_similarities(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  F32Matrix rows, cents;
  Array1D<uint64_t> ids, cids;
  if (!parse_call("py_centroid_similarities", args, nargs, kwnames,
                  {required("rows", rows), required<convert_ids>("ids", ids),
                   required<convert_ids>("centroid_ids", cids), required("centroids", cents)}))
    return nullptr;
  if (!check_rows_ids(rows, ids) || !check_dim(cents, rows.cols, "centroids")) return nullptr;
  if (cents.rows != cids.len) {
    PyErr_Format(PyExc_ValueError, "centroid_ids has %zu entries for %zu centroids", cids.len,
                 cents.rows);
    return nullptr;
  }
  zp::CentroidRows table;
  table.ids.assign(cids.data, cids.data + cids.len);
  table.rows.assign(cents.data, cents.data + cents.rows * cents.cols);
  std::vector<float> sims;
  zem::Status st;
  if (!run_core([&] {
        auto r = zp::centroid_similarities(rows.data, rows.rows, rows.cols, ids.data, table);
        if (r.ok()) sims = std::move(r.value());
        else st = r.status();
      }))
    return nullptr;
  if (!st.ok()) return raise_status(st), nullptr;
  return new_array_f32(sims);
}

PyObject* py_isolation_sample(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  size_t n = 0;
  uint64_t seed = 0;
  if (!parse_call("py_isolation_sample", args, nargs, kwnames,
                  {required("n", n), required("seed", seed)}))
    return nullptr;
  std::vector<uint64_t> positions;
  if (!run_core([&] {
        const std::vector<size_t> p = zp::isolation_sample_positions(n, seed);
        positions.assign(p.begin(), p.end());
      }))
    return nullptr;
  return new_array_u64(positions);
}

PyObject* py_isolation_scores(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  F32Matrix rows, sample;
  uint64_t first = 0;
  Array1D<uint64_t> positions;
  if (!parse_call("py_isolation_scores", args, nargs, kwnames,
                  {required("rows", rows), required("first_position", first),
                   required("sample_rows", sample),
                   required<convert_ids>("sample_positions", positions)}))
    return nullptr;
  if (!check_dim(sample, rows.cols, "sample_rows")) return nullptr;
  if (positions.len != sample.rows) {
    PyErr_Format(PyExc_ValueError, "sample_positions has %zu entries for %zu sample rows",
                 positions.len, sample.rows);
    return nullptr;
  }
  std::vector<float> scores;
  if (!run_core([&] {
        scores = zp::isolation_scores(rows.data, rows.rows, rows.cols, first, sample.data,
                                      positions.data, sample.rows);
      }))
    return nullptr;
  return new_array_f32(scores);
}

PyObject* py_bucket_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Array1D<uint64_t> ids;
  if (!parse_call("py_bucket_counts", args, nargs, kwnames, {required<convert_ids>("ids", ids)}))
    return nullptr;
  zp::BucketCounts c;
  if (!run_core([&] { c = zp::bucket_counts(ids.data, ids.len); })) return nullptr;
  return counts_tuple(c);
}

PyObject* py_merge_bucket_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  std::vector<zp::BucketCounts> parts;
  if (!parse_call("py_merge_bucket_counts", args, nargs, kwnames,
                  {required<convert_counts_list>("parts", parts)}))
    return nullptr;
  zp::BucketCounts merged;
  if (!run_core([&] { merged = zp::merge_bucket_counts(pointers(parts)); })) return nullptr;
  return counts_tuple(merged);
}

PyObject* py_bucket_sizes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Array1D<uint64_t> ids;
  zp::BucketCounts counts;
  if (!parse_call("py_bucket_sizes", args, nargs, kwnames,
                  {required<convert_ids>("ids", ids), required<convert_counts>("counts", counts)}))
    return nullptr;
  std::vector<uint32_t> sizes;
  zem::Status st;
  if (!run_core([&] {
        auto r = zp::bucket_sizes(ids.data, ids.len, counts);
        if (r.ok()) sizes = std::move(r.value());
        else st = r.status();
      }))
    return nullptr;
  if (!st.ok()) return raise_status(st), nullptr;
  return new_array_u32(sizes);
}

#define ZEM_FN(name, doc)                                                                       \
  PyMethodDef{#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)),         \
              METH_FASTCALL | METH_KEYWORDS, doc}

PyMethodDef kDefs[] = {
    ZEM_FN(py_hash_rows,
           "py_hash_rows(rows, hyperplanes)\n--\n\n"
           "Bucket ids (uint64) of raw rows: the rows are scaled to unit length and hashed by the\n"
           "signs of their projections on the hyperplanes, exactly as a fit hashes them."),
    ZEM_FN(py_centroid_partial,
           "py_centroid_partial(rows, ids, first_position)\n--\n\n"
           "Per-bucket sums of the unit rows of one chunk whose first row is at position\n"
           "first_position: (bucket ids ascending, counts, first positions, float32 sums)."),
    ZEM_FN(py_merge_centroid_partials,
           "py_merge_centroid_partials(partials)\n--\n\n"
           "Merges centroid partials, adding the sums in the order given (keep chunk order for\n"
           "results that depend only on the chunking)."),
    ZEM_FN(py_finish_centroids,
           "py_finish_centroids(partial, min_size=2)\n--\n\n"
           "Unit-length centroids of the buckets of a partial with at least min_size items, in\n"
           "order of first occurrence: (bucket ids, counts, centroids)."),
    ZEM_FN(py_stage_one_hyperplanes,
           "py_stage_one_hyperplanes(dim, num_bits, seed)\n--\n\n"
           "The seeded random hyperplanes of the first stage of a default fit."),
    ZEM_FN(py_hyperplanes_from_centroids,
           "py_hyperplanes_from_centroids(centroids, num_bits, seed, stage1_seed=None)\n--\n\n"
           "The fitted hyperplanes from the first stage's centroids: their PCA (seeded with\n"
           "seed) when num_bits is below the number of centroids, else the first stage's random\n"
           "hyperplanes drawn with stage1_seed (default: seed).\n"
           "Returns (hyperplanes, variance_explained, eigenvalues)."),
    ZEM_FN(py_centroid_similarities,
           "py_centroid_similarities(rows, ids, centroid_ids, centroids)\n--\n\n"
           "Cosine of each unit row with the centroid of its bucket (float32)."),
    ZEM_FN(py_isolation_sample,
           "py_isolation_sample(n, seed)\n--\n\n"
           "Positions of the isolation reference sample of a corpus of n rows, in sample order."),
    ZEM_FN(py_isolation_scores,
           "py_isolation_scores(rows, first_position, sample_rows, sample_positions)\n--\n\n"
           "Isolation scores of a chunk whose first row is at first_position against the\n"
           "reference sample rows (raw rows at sample_positions, in sample order)."),
    ZEM_FN(py_bucket_counts,
           "py_bucket_counts(ids)\n--\n\nItems per bucket: (bucket ids ascending, counts)."),
    ZEM_FN(py_merge_bucket_counts,
           "py_merge_bucket_counts(parts)\n--\n\nSums bucket counts of several chunks."),
    ZEM_FN(py_bucket_sizes,
           "py_bucket_sizes(ids, counts)\n--\n\n"
           "The size of each item's bucket (uint32) from merged bucket counts."),
};

#undef ZEM_FN

}  // namespace

int register_partial_functions(PyObject* module) {
  for (PyMethodDef& def : kDefs)
    if (add_function(module, &def) < 0) return -1;
  return 0;
}

}  // namespace zem::py
