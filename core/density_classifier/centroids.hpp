// Bucket grouping, bucket centroids and the assignment step that turns bucket
// ids into the classifier's per-item metrics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "density_classifier/classifier.hpp"

namespace zem {

// The group map of one assignment in CSR form: group g has id ids[g] and the
// positions members[offsets[g] .. offsets[g+1]), ascending. Groups are in
// order of first occurrence (the group of position 0 first), which makes
// every table built from them deterministic.
struct BucketGroups {
  std::vector<uint64_t> ids;      // distinct bucket ids
  std::vector<size_t> offsets;    // ids.size() + 1 entries, offsets[0] = 0
  std::vector<size_t> members;    // n positions
  size_t num_groups() const { return ids.size(); }
  size_t size_of(size_t g) const { return offsets[g + 1] - offsets[g]; }
  const size_t* members_of(size_t g) const { return members.data() + offsets[g]; }
};

// Groups positions 0..n-1 of `bucket_ids` (n ids) by id, in one pass.
BucketGroups group_by_bucket(const uint64_t* bucket_ids, size_t n);

// Bucket centroid of the rows listed in `members` (count positions, summed in
// the order given) of `data` (row-major, `dim` columns): float32 component
// sums from zero, divided by (float)count, then scaled to unit length when the
// ordered sum of squares is > 0. count = 0 gives dim zeros.
// `out` receives dim floats.
void compute_centroid_into(const float* data, size_t dim, const size_t* members, size_t count,
                           float* out);
// Turns a bucket's component sums (dim floats, count >= 1 rows) into its
// centroid in place: divided by (float)count, then scaled to unit length
// when the ordered sum of squares is > 0 (a zero vector stays zero).
void finish_centroid(float* sum, size_t count, size_t dim);

std::vector<float> compute_centroid_flat(const float* data, size_t dim,
                                         const std::vector<size_t>& members);

// Centroids of every bucket with at least `min_size` items, with the bucket id
// and item count of each row.
struct CentroidTable {
  std::vector<uint64_t> ids;     // m bucket ids, order of first occurrence
  std::vector<uint32_t> counts;  // m item counts
  std::vector<float> rows;       // m * dim, row r = centroid of bucket ids[r]
  size_t size() const { return ids.size(); }
};

// data: n * dim row-major; bucket_ids: n ids. Each row equals
// compute_centroid_flat of that bucket's ascending member list.
CentroidTable compute_centroid_table_flat(const float* data, size_t n, size_t dim,
                                          const uint64_t* bucket_ids, size_t min_size);

// Just the rows of compute_centroid_table_flat (m * dim floats; empty when no
// bucket has min_size items). The default fit passes min_size = 2.
std::vector<float> compute_all_centroids_flat(const float* data, size_t n, size_t dim,
                                              const std::vector<uint64_t>& bucket_ids,
                                              size_t min_size);

// Assignment only: stores `bucket_ids`, `num_buckets`, per-item
// `bucket_sizes` (size of the item's group) and `centroid_similarities` (dot
// of the item's row with its group centroid, float32 in column order, not
// clamped). unit_rows: n * dim. Touches no other field (refinements use it).
void assign_buckets(DensityClassifier& classifier, const float* unit_rows, size_t n, size_t dim,
                    std::vector<uint64_t> bucket_ids);

// assign_buckets, then isolation and stability scores (in that order) unless
// skip_isolation (then isolation all 0, stability all 1), then fitted = true.
void assign_and_score(DensityClassifier& classifier, const float* unit_rows, size_t n, size_t dim,
                      std::vector<uint64_t> bucket_ids);

}  // namespace zem
