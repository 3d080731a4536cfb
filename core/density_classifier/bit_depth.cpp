#include "density_classifier/bit_depth.hpp"

#include <algorithm>
#include <cmath>

#include "compute/cancel.hpp"
#include "density_classifier/centroids.hpp"
#include "density_classifier/classifier.hpp"
#include "density_classifier/fit.hpp"
#include "density_classifier/normalize.hpp"
#include "density_classifier/report.hpp"

namespace zem {

std::vector<BitDepthStats> analyze_bit_depths(const float* data, size_t n, size_t dim,
                                              uint64_t min_bits, uint64_t max_bits, uint64_t seed) {
  std::vector<BitDepthStats> out;
  if (min_bits >= max_bits) return out;
  // Every depth's fit starts from the same unit-length rows; normalising once
  // gives exactly what a fresh fit_flat per depth would.
  const FloatBuffer unit = normalize_embeddings_buffer(data, n, dim);
  for (uint64_t bits = min_bits; bits < max_bits; ++bits) {
    compute::check_cancel();
    DensityClassifier c = make_classifier(dim, bits, seed, 0, true);
    fit_internal_flat(c, unit.data(), n, dim);
    const BucketGroups groups = group_by_bucket(c.bucket_ids.data(), n);
    std::vector<uint64_t> sizes(groups.num_groups());
    for (size_t g = 0; g < sizes.size(); ++g) sizes[g] = groups.size_of(g);
    std::sort(sizes.begin(), sizes.end());
    BitDepthStats s;
    s.bits = c.num_bits;
    s.num_buckets = sizes.size();
    if (!sizes.empty()) {
      s.max_bucket_size = sizes.back();
      s.median_bucket_size = sizes[sizes.size() / 2];
      s.min_bucket_size = sizes.front();
      uint64_t total = 0;
      for (uint64_t v : sizes) {
        total += v;
        if (v > 1000) ++s.buckets_over_1000;
        if (v < 10) ++s.buckets_under_10;
      }
      s.mean_bucket_size = static_cast<float>(total) / static_cast<float>(sizes.size());
    }
    out.push_back(s);
  }
  return out;
}

namespace {

// |mean - target| truncated toward zero to an unsigned integer, saturating;
// NaN gives 0.
uint64_t distance_key(float mean, float target) {
  const float d = std::fabs(mean - target);
  if (std::isnan(d)) return 0;
  if (d >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

}  // namespace

std::optional<uint64_t> select_optimal_bit_depth(const std::vector<BitDepthStats>& stats,
                                                 float target_mean_bucket, uint64_t max_bucket) {
  if (stats.empty()) return std::nullopt;
  for (const BitDepthStats& s : stats) {
    if (s.mean_bucket_size >= target_mean_bucket && s.max_bucket_size <= max_bucket) return s.bits;
  }
  const uint64_t loose = max_bucket * 2;  // wraps like the unsigned product it is
  const BitDepthStats* best = nullptr;
  uint64_t best_key = 0;
  for (const BitDepthStats& s : stats) {
    if (s.max_bucket_size > loose) continue;
    const uint64_t key = distance_key(s.mean_bucket_size, target_mean_bucket);
    if (!best || key < best_key) {
      best = &s;
      best_key = key;
    }
  }
  return best ? best->bits : stats.front().bits;
}

std::string format_bit_depth_stats(const BitDepthStats& s) {
  return "Bits: " + std::to_string(s.bits) + "\n  Buckets: " + std::to_string(s.num_buckets) +
         "\n  Mean: " + format_fixed(s.mean_bucket_size, 1) +
         ", Median: " + std::to_string(s.median_bucket_size) +
         ", Max: " + std::to_string(s.max_bucket_size) +
         ", Min: " + std::to_string(s.min_bucket_size) +
         "\n  >1000: " + std::to_string(s.buckets_over_1000) +
         ", <10: " + std::to_string(s.buckets_under_10);
}

std::string format_bit_depth_stats_repr(const BitDepthStats& s) {
  return "BitDepthStats(bits=" + std::to_string(s.bits) +
         ", buckets=" + std::to_string(s.num_buckets) +
         ", mean=" + format_fixed(s.mean_bucket_size, 1) +
         ", max=" + std::to_string(s.max_bucket_size) + ")";
}

}  // namespace zem
