// Partial-aggregation building blocks of the default fit, for engines that
// split the rows into chunks (Dask, Spark, a loop over files): each function
// is pure, and a chunk's result depends on the chunk's rows and the explicit
// inputs only (its first row's position where positions matter), so any
// engine can run them in any order and combine the partials in a fixed one.
//
// Every function takes raw rows and scales them to unit length first with
// the rule of the single-machine fit, so a chunk's unit rows, bucket ids,
// isolation scores and per-bucket sums over the chunk are bit-identical to
// the fit's. What differs is only the order in which the per-bucket sums of
// different chunks are added (chunk by chunk instead of row by row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "density_classifier/classifier.hpp"
#include "status.hpp"

namespace zem::partials {

// Bucket ids of `n` rows (`rows`: n * dim raw values) by the signs of their
// unit rows' projections on `hyperplanes` (b x dim), as the fit hashes.
std::vector<uint64_t> hash_rows(const float* rows, size_t n, size_t dim, const Matrix& hyperplanes);

// Per-bucket sums of unit rows. Buckets are sorted by id; `first` is the
// smallest position of the bucket, which lets the finished table list
// buckets in order of first occurrence, as the single-machine fit does.
struct CentroidPartial {
  size_t dim = 0;
  std::vector<uint64_t> ids;     // ascending
  std::vector<uint64_t> counts;  // items per bucket
  std::vector<uint64_t> first;   // smallest position per bucket
  std::vector<float> sums;       // ids.size() * dim, float32 sums in position order
};

// Partial of one chunk whose first row has position `first_position`:
// rows (n * dim raw values) with their bucket ids (n values). Each bucket's
// sum runs over its rows in ascending position from zero.
CentroidPartial chunk_centroid_partial(const float* rows, size_t n, size_t dim,
                                       const uint64_t* ids, uint64_t first_position);

// Adds partials in the order given: a bucket's merged sum is parts[0]'s sum
// + parts[1]'s + ... (component-wise, float32). Requires equal dims.
Result<CentroidPartial> merge_centroid_partials(const std::vector<const CentroidPartial*>& parts);

// Unit-length centroids of the buckets with at least `min_size` items, in
// order of first occurrence: sum / (float)count, then scaled to unit length
// when the ordered sum of squares is positive (the fit's rule).
struct CentroidRows {
  std::vector<uint64_t> ids;
  std::vector<uint64_t> counts;
  std::vector<float> rows;  // ids.size() * dim
};
CentroidRows finish_centroids(const CentroidPartial& partial, size_t min_size);

// The fit's hyperplanes from the stage-one centroids (m x dim): the PCA of
// the centroids when num_bits < m (its power iteration and fallback seeded
// with `seed`, the classifier's), otherwise the random hyperplanes of stage
// one drawn with `stage1_seed` (the classifier's seed for the fit itself,
// seed + 1000 r for stability run r); with the PCA's figure and eigenvalues.
struct FittedHyperplanes {
  Matrix hyperplanes;
  float variance_explained = 0.0f;
  std::vector<float> eigenvalues;
};
FittedHyperplanes hyperplanes_from_centroids(const float* centroids, size_t m, size_t dim,
                                             uint64_t num_bits, uint64_t seed,
                                             uint64_t stage1_seed);

// The seeded random hyperplanes of stage one (num_bits x dim).
Matrix stage_one_hyperplanes(size_t dim, uint64_t num_bits, uint64_t seed);

// Dot of each unit row with the centroid of its bucket (float32, column
// order). Fails when a row's bucket is not in `table`.
Result<std::vector<float>> centroid_similarities(const float* rows, size_t n, size_t dim,
                                                 const uint64_t* ids, const CentroidRows& table);

// The isolation reference sample of a corpus of n rows for `seed`, in sample
// order (positions).
std::vector<size_t> isolation_sample_positions(size_t n, uint64_t seed);

// Isolation scores of a chunk whose first row has position `first_position`,
// against the sample (sample_rows: count * dim raw rows at the positions
// `sample_positions`, in sample order). A row is not compared with itself.
std::vector<float> isolation_scores(const float* rows, size_t n, size_t dim,
                                    uint64_t first_position, const float* sample_rows,
                                    const uint64_t* sample_positions, size_t count);

// Items per bucket: ids ascending with their counts.
struct BucketCounts {
  std::vector<uint64_t> ids;
  std::vector<uint64_t> counts;
};
BucketCounts bucket_counts(const uint64_t* ids, size_t n);
BucketCounts merge_bucket_counts(const std::vector<const BucketCounts*>& parts);

// The size of each item's bucket (uint32, as the classifier stores it).
// Fails when an id is missing from `counts`.
Result<std::vector<uint32_t>> bucket_sizes(const uint64_t* ids, size_t n, const BucketCounts& counts);

}  // namespace zem::partials
