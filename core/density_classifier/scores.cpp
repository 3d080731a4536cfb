#include "density_classifier/scores.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "compute/kernels.hpp"
#include "compute/pool.hpp"
#include "density_classifier/fit.hpp"
#include "density_classifier/hashing.hpp"
#include "density_classifier/random.hpp"

namespace zem {

std::vector<size_t> isolation_sample(uint64_t seed, size_t n) {
  std::vector<size_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = i;
  if (n <= kIsolationSampleSize) return p;
  RandomSource source = RandomSource::from_seed(seed);
  for (size_t j = 0; j < kIsolationSampleSize; ++j) {
    const size_t t = static_cast<size_t>(source.uniform_index(j, n));
    std::swap(p[j], p[t]);
  }
  p.resize(kIsolationSampleSize);
  return p;
}

namespace {

// Stable merge sort, descending, where NaN compares equal to everything: an
// element of the right run goes first only when it is strictly greater. Used
// when NaNs are present, where selection would not reproduce the order.
void stable_sort_desc(float* v, float* tmp, size_t n) {
  if (n < 2) return;
  const size_t half = n / 2;
  stable_sort_desc(v, tmp, half);
  stable_sort_desc(v + half, tmp, n - half);
  size_t i = 0, j = half, k = 0;
  while (i < half && j < n) tmp[k++] = (v[j] > v[i]) ? v[j++] : v[i++];
  while (i < half) tmp[k++] = v[i++];
  while (j < n) tmp[k++] = v[j++];
  std::copy(tmp, tmp + n, v);
}

// Mean of the `top` largest minus the element at h/2 of the descending
// order; `v` (h values) is reordered.
float score_from_sims(float* v, size_t h, std::vector<float>& tmp) {
  if (h == 0) return 0.0f;
  const size_t top = std::min(h, kIsolationTopK);
  const size_t mid = h / 2;
  bool has_nan = false;
  for (size_t t = 0; t < h; ++t) has_nan |= std::isnan(v[t]);
  if (has_nan || mid < top) {
    tmp.resize(h);
    stable_sort_desc(v, tmp.data(), h);
  } else {
    // Without NaN, equal values are interchangeable, so selection gives the
    // sorted order's values: the median by nth_element, then the top values
    // (all in front of it) sorted descending for the summation order.
    std::nth_element(v, v + mid, v + h, std::greater<float>());
    std::partial_sort(v, v + top, v + mid, std::greater<float>());
  }
  float sum = 0.0f;
  for (size_t t = 0; t < top; ++t) sum += v[t];
  const float mean = sum / static_cast<float>(top);
  return mean - v[mid];
}

constexpr size_t kItemsPerChunk = 64;

}  // namespace

void compute_isolation_scores_flat(DensityClassifier& classifier, const float* unit_rows, size_t n,
                                   size_t dim) {
  classifier.isolation_scores.assign(n, 0.0f);
  const std::vector<size_t> sample = isolation_sample(classifier.seed + kIsolationSeedOffset, n);
  const size_t count = sample.size();
  const size_t stride = compute::panel_stride(count);
  std::vector<float> panel(dim * stride);
  compute::pack_panel(unit_rows, dim, sample.data(), count, panel.data());

  // (position, sample slot) sorted by position, to find an item's own slot.
  std::vector<std::pair<size_t, size_t>> slot_of(count);
  for (size_t t = 0; t < count; ++t) slot_of[t] = {sample[t], t};
  std::sort(slot_of.begin(), slot_of.end());

  std::vector<float> scores(n, 0.0f);
  compute::parallel_for(n, kItemsPerChunk, [&](size_t begin, size_t end) {
    std::vector<float> dots((end - begin) * stride);
    compute::dots_panel(unit_rows + begin * dim, end - begin, dim, panel.data(), stride,
                        dots.data());
    std::vector<float> sims(count), tmp;
    for (size_t a = begin; a < end; ++a) {
      const float* d = dots.data() + (a - begin) * stride;
      auto it = std::lower_bound(slot_of.begin(), slot_of.end(), std::make_pair(a, size_t{0}));
      const size_t self = (it != slot_of.end() && it->first == a) ? it->second : count;
      size_t h = 0;
      for (size_t t = 0; t < count; ++t)
        if (t != self) sims[h++] = d[t];
      scores[a] = score_from_sims(sims.data(), h, tmp);
    }
  });
  classifier.isolation_scores = std::move(scores);
}

void compute_stability_scores_flat(DensityClassifier& classifier, const float* unit_rows, size_t n,
                                   size_t dim) {
  const uint64_t runs_wanted = classifier.num_stability_seeds;
  if (runs_wanted < 2) {
    classifier.stability_scores.assign(n, 1.0f);
    return;
  }
  const size_t s = static_cast<size_t>(runs_wanted);
  std::vector<std::vector<uint64_t>> runs;
  runs.reserve(s);
  for (uint64_t r = 1; r <= runs_wanted; ++r) {
    StageOneResult stage =
        default_fit_hyperplanes(classifier, unit_rows, n, dim, classifier.seed + kStabilitySeedStep * r,
                                static_cast<size_t>(classifier.num_bits));
    runs.push_back(hash_embeddings_flat(classifier, unit_rows, n, dim, stage.hyperplanes));
  }
  const float denom = static_cast<float>(s) - 1.0f;
  std::vector<float> scores(n);
  compute::parallel_for(n, 256, [&](size_t begin, size_t end) {
    std::vector<uint64_t> vals(s);
    for (size_t i = begin; i < end; ++i) {
      for (size_t r = 0; r < s; ++r) vals[r] = runs[r][i];
      std::sort(vals.begin(), vals.end());
      const size_t distinct =
          static_cast<size_t>(std::unique(vals.begin(), vals.end()) - vals.begin());
      scores[i] = 1.0f - (static_cast<float>(distinct) - 1.0f) / denom;
    }
  });
  classifier.stability_scores = std::move(scores);
}

}  // namespace zem
