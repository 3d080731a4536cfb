// Bit-depth analysis: the default fit at several bit counts and a rule to
// pick one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zem {

// Bucket-weighted statistics of one bit depth (each bucket counts once).
struct BitDepthStats {
  uint64_t bits = 0;
  uint64_t num_buckets = 0;
  uint64_t max_bucket_size = 0;
  uint64_t median_bucket_size = 0;  // sorted bucket sizes [m / 2]
  uint64_t min_bucket_size = 0;
  float mean_bucket_size = 0.0f;    // (float)sum / (float)m
  uint64_t buckets_over_1000 = 0;   // size > 1000
  uint64_t buckets_under_10 = 0;    // size < 10
};

// One entry per depth min_bits .. max_bits - 1 (empty when min_bits >=
// max_bits): a fresh classifier (embedding_dim = dim, that depth, `seed`,
// skip_isolation) default-fitted on `data` (n * dim, n >= 1, dim >= 1).
std::vector<BitDepthStats> analyze_bit_depths(const float* data, size_t n, size_t dim,
                                              uint64_t min_bits, uint64_t max_bits, uint64_t seed);

// First entry with mean >= target and max <= max_bucket; else the entry with
// the smallest truncated |mean - target| among those with max <= 2*max_bucket
// (earliest on ties); else the first entry; none when `stats` is empty.
std::optional<uint64_t> select_optimal_bit_depth(const std::vector<BitDepthStats>& stats,
                                                 float target_mean_bucket, uint64_t max_bucket);

std::string format_bit_depth_stats(const BitDepthStats& s);
std::string format_bit_depth_stats_repr(const BitDepthStats& s);

}  // namespace zem
