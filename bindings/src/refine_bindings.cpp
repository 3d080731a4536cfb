// Voronoi refinements of PyDensityClassifier:
//   voronoi_refine(embeddings, max_hamming_distance=2) -> int
//   voronoi_refine_margin(embeddings, margin_threshold=0.1, max_hamming_distance=2)
//       -> (items_checked, items_reassigned)
//   voronoi_refine_adaptive(embeddings) -> int
// All three take the classifier exclusively and replace its assignment.
#include "classifier_object.hpp"
#include "density_classifier/refine/voronoi.hpp"
#include "refine_convert.hpp"
#include "registry.hpp"

namespace zem::py {

namespace {

PyObject* voronoi_refine(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const Param kParams[] = {{"embeddings", true}, {"max_hamming_distance", false}};
  if (!check_receiver(self, g_classifier_type)) return nullptr;
  BoundArgs<2> a;
  if (!bind("voronoi_refine", kParams, args, nargs, kwnames, a)) return nullptr;
  ExclusiveGuard guard(as_classifier(self)->flag);
  if (!guard.ok()) return nullptr;
  F32Matrix x;
  if (!convert_f32_matrix(a[0], "embeddings", x)) return nullptr;
  uint32_t max_hamming = 2;
  if (a.has(1) && !convert_u32(a[1], "max_hamming_distance", max_hamming)) return nullptr;
  zem::DensityClassifier& c = as_classifier(self)->record;
  if (!require_fitted(c) || !check_fitted_rows(c, x)) return nullptr;
  size_t changed = 0;
  if (!run_core([&] { changed = zem::voronoi_refine_flat(c, x.data, x.rows, x.cols, max_hamming); }))
    return nullptr;
  return PyLong_FromSize_t(changed);
}

PyObject* voronoi_refine_margin(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const Param kParams[] = {
      {"embeddings", true}, {"margin_threshold", false}, {"max_hamming_distance", false}};
  if (!check_receiver(self, g_classifier_type)) return nullptr;
  BoundArgs<3> a;
  if (!bind("voronoi_refine_margin", kParams, args, nargs, kwnames, a)) return nullptr;
  ExclusiveGuard guard(as_classifier(self)->flag);
  if (!guard.ok()) return nullptr;
  F32Matrix x;
  if (!convert_f32_matrix(a[0], "embeddings", x)) return nullptr;
  float margin_threshold = 0.1f;
  if (a.has(1) && !convert_f32(a[1], "margin_threshold", margin_threshold)) return nullptr;
  uint32_t max_hamming = 2;
  if (a.has(2) && !convert_u32(a[2], "max_hamming_distance", max_hamming)) return nullptr;
  zem::DensityClassifier& c = as_classifier(self)->record;
  if (!require_fitted(c) || !check_fitted_rows(c, x)) return nullptr;
  std::pair<size_t, size_t> counts;
  if (!run_core([&] {
        counts = zem::voronoi_refine_margin_flat(c, x.data, x.rows, x.cols, max_hamming,
                                                 margin_threshold);
      }))
    return nullptr;
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(counts.first),
                       static_cast<Py_ssize_t>(counts.second));
}

PyObject* voronoi_refine_adaptive(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Param kParams[] = {{"embeddings", true}};
  if (!check_receiver(self, g_classifier_type)) return nullptr;
  BoundArgs<1> a;
  if (!bind("voronoi_refine_adaptive", kParams, args, nargs, kwnames, a)) return nullptr;
  ExclusiveGuard guard(as_classifier(self)->flag);
  if (!guard.ok()) return nullptr;
  F32Matrix x;
  if (!convert_f32_matrix(a[0], "embeddings", x)) return nullptr;
  zem::DensityClassifier& c = as_classifier(self)->record;
  if (!require_fitted(c) || !check_fitted_rows(c, x)) return nullptr;
  size_t changed = 0;
  if (!run_core([&] { changed = zem::voronoi_refine_adaptive_flat(c, x.data, x.rows, x.cols); }))
    return nullptr;
  return PyLong_FromSize_t(changed);
}

const char kRefineDoc[] =
    "voronoi_refine($self, embeddings, max_hamming_distance=2)\n"
    "--\n"
    "\n"
    "Voronoi refinement: reassign items to nearest centroid among Hamming neighbors\n"
    "\n"
    "For each item, checks buckets within `max_hamming_distance` bits of its current\n"
    "bucket and moves it to the bucket whose centroid is most similar. Centroids are\n"
    "computed once from the assignment at the start of the call; bucket sizes and\n"
    "centroid similarities are rebuilt afterwards.\n"
    "\n"
    "# Arguments\n"
    "* `embeddings` - The embeddings used for fitting (n_samples, embedding_dim), float32\n"
    "* `max_hamming_distance` - Maximum bit difference to consider (default: 2)\n"
    "\n"
    "# Returns\n"
    "Number of items reassigned to different buckets\n"
    "\n"
    "# Example\n"
    "    >>> clf.fit(embeddings)\n"
    "    >>> moved = clf.voronoi_refine(embeddings, max_hamming_distance=2)\n";

const char kMarginDoc[] =
    "voronoi_refine_margin($self, embeddings, margin_threshold=0.1, max_hamming_distance=2)\n"
    "--\n"
    "\n"
    "Margin-based selective Voronoi refinement\n"
    "\n"
    "Only refines items that are close to hyperplane boundaries (low margin).\n"
    "Items with high confidence (far from all boundaries) are skipped.\n"
    "\n"
    "This is more efficient than full Voronoi when most items are well-assigned.\n"
    "\n"
    "# Arguments\n"
    "* `embeddings` - The embeddings used for fitting (n_samples, embedding_dim), float32\n"
    "* `margin_threshold` - Items with margin below this are refined (default: 0.1)\n"
    "* `max_hamming_distance` - Hamming radius for neighbor search (default: 2)\n"
    "\n"
    "# Returns\n"
    "Tuple of (items_checked, items_reassigned)\n"
    "\n"
    "# Example\n"
    "    >>> clf.fit(embeddings)\n"
    "    >>> checked, moved = clf.voronoi_refine_margin(embeddings, margin_threshold=0.05)\n";

const char kAdaptiveDoc[] =
    "voronoi_refine_adaptive($self, embeddings)\n"
    "--\n"
    "\n"
    "Adaptive Voronoi refinement: search radius based on item confidence\n"
    "\n"
    "Low-confidence items (low centroid_similarity) get wider Hamming search.\n"
    "- sim < 0.5: Hamming ≤ 3 (wide search)\n"
    "- sim 0.5-0.7: Hamming ≤ 2 (medium)\n"
    "- sim > 0.7: Hamming ≤ 1 (narrow)\n"
    "\n"
    "# Returns\n"
    "Number of items reassigned to different buckets\n";

}  // namespace

void append_refine_methods(std::vector<PyMethodDef>& m) {
  m.push_back({"voronoi_refine", ZEM_FASTCALL(voronoi_refine), kFastCall, kRefineDoc});
  m.push_back({"voronoi_refine_margin", ZEM_FASTCALL(voronoi_refine_margin), kFastCall, kMarginDoc});
  m.push_back(
      {"voronoi_refine_adaptive", ZEM_FASTCALL(voronoi_refine_adaptive), kFastCall, kAdaptiveDoc});
}

}  // namespace zem::py
