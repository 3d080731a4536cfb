#include "density_classifier/scores.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <functional>
#include <utility>

#include "compute/panel_dots.hpp"
#include "compute/rank_bins.hpp"
#include "compute/pool.hpp"
#include "density_classifier/fit.hpp"
#include "density_classifier/hashing.hpp"
#include "compute/random.hpp"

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

// Reusable per-task buffers of the selection.
struct SelectScratch {
  std::vector<float> tmp;
  std::vector<float> picked;  // values of the bins holding the top ranks
  std::vector<float> middle;  // values of the bin holding the median rank
  std::vector<int32_t> bin;   // -1 for the item's own slot
  compute::Isa level = compute::active_isa();
};

constexpr size_t kBins = static_cast<size_t>(compute::kRankBins);
constexpr size_t kMaxHistogramCount = 65535;

// Exact order statistics of the NaN-free values v[0 .. count-1] without
// v[self] (self >= count: all of them; h values either way) by a histogram
// over [mn, mx], their range: the bin index is a monotonic function of the
// value, so every value of a higher bin is >= every value of a lower one,
// and only the bins holding the wanted ranks need sorting. The own slot is
// masked (set to mn, taken out of its bin's count, its bin set to -1) rather
// than the values moved.
// Returns false (nothing done) when the range is not finite or there are
// more than kMaxHistogramCount values, so the caller falls back to sorting.
bool select_by_histogram(float* v, size_t count, size_t self, size_t top, size_t mid,
                         float mn, float mx, SelectScratch& s, float& sum_top, float& median) {
  if (!std::isfinite(mn) || !std::isfinite(mx)) return false;
  const float range = mx - mn;
  if (!std::isfinite(range)) return false;
  if (range == 0.0f) {
    // All equal: the top values and the median are that value.
    sum_top = 0.0f;
    for (size_t t = 0; t < top; ++t) sum_top += mx;
    median = mx;
    return true;
  }
  const float scale = static_cast<float>(kBins) / range;
  // A range narrower than kBins / FLT_MAX has no finite reciprocal: (v - mn)
  // * scale would be NaN for v = mn, and NaN has no integer bin.
  if (!std::isfinite(scale)) return false;
  // Beyond what the 16-bit counters below hold.
  if (count > kMaxHistogramCount) return false;
  if (s.bin.size() < count) s.bin.resize(count);
  int32_t* bin = s.bin.data();
  // The bins first (the own slot included once it holds mn), then the
  // counts in four interleaved histograms: neighbouring values often share
  // a bin, and one counter per bin would chain every increment through
  // memory.
  if (self < count) v[self] = mn;
  compute::rank_bins_at(s.level, v, count, mn, scale, bin);
  // 16-bit counters keep the histograms to 2 KiB (a way holds at most a
  // quarter of the values, plus the tail).
  constexpr size_t kWays = 4;
  uint16_t ways[kWays][kBins] = {};
  size_t t = 0;
  for (; t + kWays <= count; t += kWays) {
    ++ways[0][bin[t]];
    ++ways[1][bin[t + 1]];
    ++ways[2][bin[t + 2]];
    ++ways[3][bin[t + 3]];
  }
  for (; t < count; ++t) ++ways[0][bin[t]];
  if (self < count) {
    --ways[0][bin[self]];
    bin[self] = -1;
  }
  // The bins and the sums of groups of them, so the walks from the top
  // step over whole groups.
  constexpr size_t kGroup = 16;
  uint32_t hist[kBins], group[kBins / kGroup];
  for (size_t g = 0; g < kBins / kGroup; ++g) {
    uint32_t sum = 0;
    for (size_t b = g * kGroup; b < (g + 1) * kGroup; ++b) {
      hist[b] = uint32_t{ways[0][b]} + ways[1][b] + ways[2][b] + ways[3][b];
      sum += hist[b];
    }
    group[g] = sum;
  }
  // The bin holding descending rank r (r < h), and how many values lie in
  // the bins above it.
  const auto bin_of_rank = [&](size_t r, size_t& above) {
    size_t acc = 0, g = kBins / kGroup - 1;
    while (acc + group[g] <= r) acc += group[g--];
    size_t b = (g + 1) * kGroup - 1;
    while (acc + hist[b] <= r) acc += hist[b--];
    above = acc;
    return b;
  };
  size_t above_top = 0, above_mid = 0;
  const size_t top_bin = bin_of_rank(top - 1, above_top);
  const size_t mid_bin = bin_of_rank(mid, above_mid);
  // One pass gathers both the values of the top bins and those of the
  // median's bin, in slot order.
  const size_t room = count + compute::kGatherSlack;
  if (s.picked.size() < room) s.picked.resize(room);
  if (s.middle.size() < room) s.middle.resize(room);
  float* picked = s.picked.data();
  float* middle = s.middle.data();
  const compute::BinGather kept =
      compute::gather_bins_at(s.level, v, bin, count, static_cast<int32_t>(top_bin),
                              static_cast<int32_t>(mid_bin), picked, middle);
  std::partial_sort(picked, picked + top, picked + kept.picked, std::greater<float>());
  sum_top = 0.0f;
  for (size_t u = 0; u < top; ++u) sum_top += picked[u];
  const size_t rank = mid - above_mid;
  std::nth_element(middle, middle + rank, middle + kept.middle, std::greater<float>());
  median = middle[rank];
  return true;
}

// Mean of the `top` largest minus the element at h/2 of the descending
// order of the values d[0 .. count-1] without d[self] (self >= count: all of
// them), given their bounds from the product kernel. `d` is the item's row of
// products, owned by the caller's scratch: without NaN the selection only
// looks at values and masks the own slot; with NaN the stable sort's
// placement of NaNs decides, so the exact order is rebuilt here.
float score_row(float* d, size_t count, size_t self, const compute::DotBounds& bounds,
                SelectScratch& scratch) {
  const size_t h = self < count ? count - 1 : count;
  if (h == 0) return 0.0f;
  const size_t top = std::min(h, kIsolationTopK);
  const size_t mid = h / 2;
  float sum = 0.0f, median = 0.0f;
  // Without NaN, equal values are interchangeable, so selection yields the
  // same values as the stable sort (the top ones summed in descending
  // order).
  if (bounds.nan ||
      !select_by_histogram(d, count, self, top, mid, bounds.min, bounds.max, scratch, sum,
                           median)) {
    // Shifting the values after the own slot down gives the exact order.
    if (self < count) std::copy(d + self + 1, d + count, d + self);
    scratch.tmp.resize(h);
    stable_sort_desc(d, scratch.tmp.data(), h);
    sum = 0.0f;
    for (size_t t = 0; t < top; ++t) sum += d[t];
    median = d[mid];
  }
  const float mean = sum / static_cast<float>(top);
  return mean - median;
}

// Items per task: the products of a chunk (64 rows of the sample's lanes)
// stay in the core's L2 cache while their scores are selected.
constexpr size_t kItemsPerChunk = 64;

// Per-worker buffers, reused by every chunk the worker runs.
struct IsolationScratch {
  std::vector<float> dots;
  std::vector<size_t> self;  // each item's own sample slot (count: none)
  std::vector<compute::DotBounds> bounds;
  SelectScratch select;
};

}  // namespace

void isolation_scores_against(const float* unit_rows, size_t n, size_t dim, uint64_t first_position,
                              const float* sample_rows, const uint64_t* sample_positions,
                              size_t count, float* out) {
  const size_t stride = compute::panel_stride(count);
  std::vector<float> panel(dim * stride);
  compute::pack_panel(sample_rows, dim, nullptr, count, panel.data());

  // The sample slot of every sampled position (count = not sampled).
  std::vector<std::pair<uint64_t, size_t>> slot_of(count);
  for (size_t t = 0; t < count; ++t) slot_of[t] = {sample_positions[t], t};
  std::sort(slot_of.begin(), slot_of.end());

  compute::parallel_for(n, kItemsPerChunk, [&](size_t begin, size_t end) {
    thread_local IsolationScratch scratch;
    const size_t items = end - begin;
    scratch.dots.resize(items * stride);
    scratch.self.assign(items, count);
    scratch.bounds.resize(items);
    auto it = std::lower_bound(slot_of.begin(), slot_of.end(),
                               std::make_pair(first_position + begin, size_t{0}));
    for (; it != slot_of.end() && it->first < first_position + end; ++it)
      scratch.self[it->first - first_position - begin] = it->second;
    compute::dots_panel_bounds(unit_rows + begin * dim, items, dim, panel.data(), stride, count,
                               scratch.self.data(), scratch.dots.data(), scratch.bounds.data());
    for (size_t i = 0; i < items; ++i)
      out[begin + i] = score_row(scratch.dots.data() + i * stride, count, scratch.self[i],
                                 scratch.bounds[i], scratch.select);
  });
}

void compute_isolation_scores_flat(DensityClassifier& classifier, const float* unit_rows, size_t n,
                                   size_t dim) {
  classifier.isolation_scores.assign(n, 0.0f);
  const std::vector<size_t> sample = isolation_sample(classifier.seed + kIsolationSeedOffset, n);
  const size_t count = sample.size();
  std::vector<float> sample_rows(count * dim);
  std::vector<uint64_t> positions(count);
  for (size_t t = 0; t < count; ++t) {
    std::copy(unit_rows + sample[t] * dim, unit_rows + (sample[t] + 1) * dim,
              sample_rows.data() + t * dim);
    positions[t] = sample[t];
  }
  std::vector<float> scores(n, 0.0f);
  isolation_scores_against(unit_rows, n, dim, 0, sample_rows.data(), positions.data(), count,
                           scores.data());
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
