#include "density_classifier/analysis/multi_resolution.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "density_classifier/bucket_index.hpp"

namespace zem {

using refine::bit_reverse;
using refine::low_bits_mask;

namespace {

// n / 2^k in float32: both operands converted to float first.
float expected_size(size_t n, size_t k) {
  return static_cast<float>(n) / std::ldexp(1.0f, static_cast<int>(std::min<size_t>(k, 1000)));
}

}  // namespace

MultiResolutionAnalysis multi_resolution_analysis(const DensityClassifier& classifier,
                                                  uint32_t dense_threshold) {
  MultiResolutionAnalysis out;
  out.num_bits = classifier.num_bits;
  out.dense_threshold = dense_threshold;
  const std::vector<uint64_t>& ids = classifier.bucket_ids;
  const size_t n = ids.size();
  if (n == 0 || !classifier.fitted) return out;
  // Depths are stored as unsigned 32-bit values (num_bits + 1 included), and
  // each per-depth list has num_bits entries: a bit count beyond that cannot
  // be represented, and a list that cannot be held fails here, before any work.
  if (out.num_bits >= UINT32_MAX) throw std::bad_alloc();
  const size_t num_bits = out.num_bits;
  out.buckets_per_depth.reserve(num_bits);
  out.mean_size_per_depth.reserve(num_bits);
  out.n_items = n;
  const uint32_t never = static_cast<uint32_t>(num_bits + 1);
  out.recovery_depth.assign(n, never);
  out.recovery_ratio.assign(n, 0.0f);

  const std::vector<uint32_t>& sizes = classifier.bucket_sizes;
  const float expected_full = expected_size(n, num_bits);
  for (size_t i = 0; i < std::min(n, sizes.size()); ++i) {
    if (sizes[i] < dense_threshold) continue;
    out.recovery_depth[i] = 0;
    const float size = static_cast<float>(sizes[i]);
    out.recovery_ratio[i] = expected_full > 0.0f ? size / expected_full : size;
  }

  // Items ordered by their bit-reversed ids: for every depth K the items
  // sharing the low K bits are then one contiguous run, so one sort serves
  // every depth and each depth is a single linear pass.
  std::vector<std::pair<uint64_t, size_t>> keyed(n);
  for (size_t i = 0; i < n; ++i) keyed[i] = {bit_reverse(ids[i]), i};
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> count_of(n);
  // Beyond 64 bits the mask keeps every bit, so each further depth repeats
  // depth 64 exactly: same coarse buckets, and nobody left is recovered there.
  const size_t counted_depths = std::min<size_t>(num_bits, 64);
  for (size_t k = 1; k <= counted_depths; ++k) {
    const uint64_t low = low_bits_mask(k);
    size_t distinct = 0;
    uint32_t total = 0;  // sum of the coarse sizes, unsigned 32-bit
    for (size_t s = 0; s < n;) {
      const uint64_t coarse = ids[keyed[s].second] & low;
      size_t e = s + 1;
      while (e < n && (ids[keyed[e].second] & low) == coarse) ++e;
      const uint32_t c = static_cast<uint32_t>(e - s);
      for (size_t t = s; t < e; ++t) count_of[keyed[t].second] = c;
      ++distinct;
      total += c;
      s = e;
    }
    out.buckets_per_depth.push_back(distinct);
    out.mean_size_per_depth.push_back(distinct == 0 ? 0.0f
                                                    : static_cast<float>(total) /
                                                          static_cast<float>(distinct));
    const float expected = expected_size(n, k);
    const float divisor = expected > 0.0f ? expected : 1.0f;
    const uint32_t depth = static_cast<uint32_t>(k);
    for (size_t i = 0; i < n; ++i) {
      if (out.recovery_depth[i] != never || count_of[i] < dense_threshold) continue;
      out.recovery_depth[i] = depth;
      out.recovery_ratio[i] = static_cast<float>(count_of[i]) / divisor;
    }
  }
  if (num_bits > counted_depths) {
    out.buckets_per_depth.resize(num_bits, out.buckets_per_depth.back());
    out.mean_size_per_depth.resize(num_bits, out.mean_size_per_depth.back());
  }
  return out;
}

std::vector<uint64_t> ids_at_depth(const std::vector<uint64_t>& bucket_ids, size_t k) {
  const uint64_t low = low_bits_mask(k);
  std::vector<uint64_t> out(bucket_ids.size());
  for (size_t i = 0; i < bucket_ids.size(); ++i) out[i] = bucket_ids[i] & low;
  return out;
}

}  // namespace zem
