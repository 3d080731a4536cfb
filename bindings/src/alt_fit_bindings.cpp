// The alternative fits of PyDensityClassifier: fit_raw_pca, fit_itq,
// fit_ensemble, fit_iterative, fit_recursive and fit_hierarchical. Each takes
// the classifier exclusively, converts embeddings and then its counts in
// signature order, checks the rows, and calls one core fit.
#include <new>
#include <stdexcept>
#include <string>

#include "classifier_object.hpp"
#include "density_classifier/fits/fits.hpp"
#include "registry.hpp"

namespace zem::py {
namespace {

// ValueError for empty input or a wrong column count; false when raised.
bool check_embeddings(const zem::DensityClassifier& c, const F32Matrix& x) {
  if (x.rows == 0) {
    set_value_error("Embeddings cannot be empty");
    return false;
  }
  if (x.cols != c.embedding_dim) {
    set_value_error("Embedding dimension mismatch: expected " + std::to_string(c.embedding_dim) +
                    ", got " + std::to_string(x.cols));
    return false;
  }
  // A classifier built with embedding_dim 0 matches only empty rows, which
  // no fit can work with (the default fit refuses them the same way).
  if (x.cols == 0) {
    set_value_error("Embedding dimension must be at least 1");
    return false;
  }
  return true;
}

PyObject* fit_raw_pca(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  AccessGuard guard;
  F32Matrix x;
  if (!parse_call("fit_raw_pca", args, nargs, kwnames,
                  exclusive(guard, as_classifier(self)->flag),
                  {required("embeddings", x)}))
    return nullptr;
  zem::DensityClassifier& c = as_classifier(self)->record;
  if (!check_embeddings(c, x)) return nullptr;
  if (!run_core([&] { zem::fit_raw_pca_flat(c, x.data, x.rows, x.cols); })) return nullptr;
  Py_RETURN_NONE;
}

PyObject* fit_itq(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  AccessGuard guard;
  F32Matrix x;
  size_t max_iterations = 50;
  if (!parse_call("fit_itq", args, nargs, kwnames,
                  exclusive(guard, as_classifier(self)->flag),
                  {required("embeddings", x),
                   optional("max_iterations", max_iterations)}))
    return nullptr;
  zem::DensityClassifier& c = as_classifier(self)->record;
  if (!check_embeddings(c, x)) return nullptr;
  if (!run_core([&] { zem::fit_itq_flat(c, x.data, x.rows, x.cols, max_iterations); })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* fit_ensemble(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  AccessGuard guard;
  F32Matrix x;
  size_t num_seeds = 5;
  if (!parse_call("fit_ensemble", args, nargs, kwnames,
                  exclusive(guard, as_classifier(self)->flag),
                  {required("embeddings", x),
                   optional("num_seeds", num_seeds)}))
    return nullptr;
  zem::DensityClassifier& c = as_classifier(self)->record;
  if (!check_embeddings(c, x)) return nullptr;
  uint64_t changed = 0;
  if (!run_core([&] { changed = zem::fit_ensemble_flat(c, x.data, x.rows, x.cols, num_seeds); })) {
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(changed);
}

PyObject* fit_iterative(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  AccessGuard guard;
  F32Matrix x;
  size_t max_iterations = 10;
  if (!parse_call("fit_iterative", args, nargs, kwnames,
                  exclusive(guard, as_classifier(self)->flag),
                  {required("embeddings", x),
                   optional("max_iterations", max_iterations)}))
    return nullptr;
  zem::DensityClassifier& c = as_classifier(self)->record;
  if (!check_embeddings(c, x)) return nullptr;
  std::pair<size_t, size_t> result{0, 0};
  if (!run_core([&] {
        result = zem::fit_iterative_flat(c, x.data, x.rows, x.cols, max_iterations);
      })) {
    return nullptr;
  }
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(result.first),
                       static_cast<Py_ssize_t>(result.second));
}

PyObject* fit_recursive(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  AccessGuard guard;
  F32Matrix x;
  size_t bits_per_level = 4, max_depth = 4, min_bucket_size = 20;
  if (!parse_call("fit_recursive", args, nargs, kwnames,
                  exclusive(guard, as_classifier(self)->flag),
                  {required("embeddings", x),
                   optional("bits_per_level", bits_per_level),
                   optional("max_depth", max_depth),
                   optional("min_bucket_size", min_bucket_size)}))
    return nullptr;
  zem::DensityClassifier& c = as_classifier(self)->record;
  if (!check_embeddings(c, x)) return nullptr;
  bool representable = true;
  if (!run_core([&] {
        representable = zem::fit_recursive_flat(c, x.data, x.rows, x.cols, bits_per_level,
                                                max_depth, min_bucket_size);
      })) {
    return nullptr;
  }
  if (!representable) {
    PyErr_SetString(PyExc_OverflowError,
                    "bits_per_level x levels run does not fit in a 64-bit num_bits");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* fit_hierarchical(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  AccessGuard guard;
  F32Matrix x;
  size_t coarse_bits = 6, fine_bits = 4;
  if (!parse_call("fit_hierarchical", args, nargs, kwnames,
                  exclusive(guard, as_classifier(self)->flag),
                  {required("embeddings", x),
                   optional("coarse_bits", coarse_bits),
                   optional("fine_bits", fine_bits)}))
    return nullptr;
  zem::DensityClassifier& c = as_classifier(self)->record;
  if (!check_embeddings(c, x)) return nullptr;
  if (!run_core([&] {
        zem::fit_hierarchical_flat(c, x.data, x.rows, x.cols, coarse_bits, fine_bits);
      })) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

const char kRawPcaDoc[] =
    "fit_raw_pca($self, embeddings)\n--\n\n"
    "Fit using PCA computed directly on the full dataset\n\n"
    "Runs the PCA on every (unit-length) row instead of on the centroids of a\n"
    "first random-hyperplane hash. Gives better hyperplane\n"
    "quality than the default centroid-PCA approach.\n\n"
    "Args:\n"
    "    embeddings: 2D numpy array of shape (n_samples, embedding_dim), dtype float32\n";

const char kItqDoc[] =
    "fit_itq($self, embeddings, max_iterations=50)\n--\n\n"
    "ITQ fit: Iterative Quantization for better hashing\n\n"
    "Learns a rotation matrix that minimizes quantization error when binarizing.\n"
    "Typically gives 5-15% improvement over raw PCA-LSH.\n\n"
    "Args:\n"
    "    embeddings: 2D numpy array of shape (n_samples, embedding_dim), dtype float32\n"
    "    max_iterations: number of rotation iterations (default: 50)\n\n"
    "Example:\n"
    "    >>> clf = DensityClassifier(embedding_dim=384)\n"
    "    >>> clf.fit_itq(embeddings, max_iterations=50)\n"
    "    >>> ids = clf.get_bucket_ids()\n";

const char kEnsembleDoc[] =
    "fit_ensemble($self, embeddings, num_seeds=5)\n--\n\n"
    "Ensemble fit: use consensus voting across multiple seeds\n\n"
    "Runs PCA-LSH with multiple seeds and assigns each item to\n"
    "its most common bucket (majority vote). Reduces boundary noise.\n\n"
    "Returns number of items where consensus differed from primary seed.";

const char kIterativeDoc[] =
    "fit_iterative($self, embeddings, max_iterations=10)\n--\n\n"
    "Iterative fit: refine hyperplanes through multiple PCA iterations\n\n"
    "Starts from seeded random hyperplanes and their hash; each iteration:\n"
    "    1. computes the centroids of the current buckets (at least 2 items)\n"
    "    2. runs PCA on the centroids\n"
    "    3. moves each hyperplane half-way towards its principal direction\n"
    "    4. re-hashes all items and counts those that changed bucket\n"
    "Stops after max_iterations, when too few centroids remain, or when fewer\n"
    "than 1% of the items changed bucket.\n\n"
    "Args:\n"
    "    embeddings: 2D numpy array of shape (n_samples, embedding_dim), dtype float32\n"
    "    max_iterations: maximum number of iterations (default: 10)\n\n"
    "Returns (iterations_run, items_changed_last_iter)";

const char kRecursiveDoc[] =
    "fit_recursive($self, embeddings, bits_per_level=4, max_depth=4, min_bucket_size=20)\n--\n\n"
    "Recursive density-based splitting\n\n"
    "Subdivides dense buckets recursively. Sparse regions stop early,\n"
    "dense regions get more splits. Adaptive resolution.\n\n"
    "Each level re-hashes the buckets larger than min_bucket_size with\n"
    "hyperplanes fitted to their own items and puts the new bits above the\n"
    "bits already assigned. num_bits becomes bits_per_level x levels run.\n\n"
    "Args:\n"
    "    embeddings: 2D numpy array of shape (n_samples, embedding_dim), dtype float32\n"
    "    bits_per_level: bits added per level (default: 4)\n"
    "    max_depth: maximum number of levels (default: 4)\n"
    "    min_bucket_size: Stop splitting below this (default: 20)\n\n"
    "Example:\n"
    "    >>> clf = DensityClassifier(embedding_dim=384)\n"
    "    >>> clf.fit_recursive(embeddings, bits_per_level=4, max_depth=4)\n"
    "    >>> ids = clf.get_bucket_ids()\n";

const char kHierarchicalDoc[] =
    "fit_hierarchical($self, embeddings, coarse_bits=6, fine_bits=4)\n--\n\n"
    "Hierarchical fit: coarse global hash + fine region-specific hash\n\n"
    "Stage 1: PCA on all items gives coarse_bits global hyperplanes; their hash\n"
    "splits the items into regions.\n"
    "Stage 2: every region gets fine_bits hyperplanes from the PCA of its own\n"
    "items (seeded random ones for regions of at most fine_bits + 1 items).\n\n"
    "Final bucket ID combines both: (coarse_id << fine_bits) | fine_id\n\n"
    "Args:\n"
    "    embeddings: 2D numpy array of shape (n_samples, embedding_dim), dtype float32\n"
    "    coarse_bits: bits of the global hash (default: 6)\n"
    "    fine_bits: bits of each region's hash (default: 4)\n\n"
    "Example:\n"
    "    >>> clf = DensityClassifier(embedding_dim=384)\n"
    "    >>> clf.fit_hierarchical(embeddings, coarse_bits=6, fine_bits=4)\n"
    "    >>> ids = clf.get_bucket_ids()\n";

}  // namespace

void append_alternative_fit_methods(std::vector<PyMethodDef>& m) {
  m.push_back({"fit_raw_pca", ZEM_FASTCALL(fit_raw_pca), kFastCall, kRawPcaDoc});
  m.push_back({"fit_itq", ZEM_FASTCALL(fit_itq), kFastCall, kItqDoc});
  m.push_back({"fit_ensemble", ZEM_FASTCALL(fit_ensemble), kFastCall, kEnsembleDoc});
  m.push_back({"fit_iterative", ZEM_FASTCALL(fit_iterative), kFastCall, kIterativeDoc});
  m.push_back({"fit_recursive", ZEM_FASTCALL(fit_recursive), kFastCall, kRecursiveDoc});
  m.push_back({"fit_hierarchical", ZEM_FASTCALL(fit_hierarchical), kFastCall, kHierarchicalDoc});
}

}  // namespace zem::py
