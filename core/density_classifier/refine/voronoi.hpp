// Voronoi refinements of a fitted assignment: every item is compared with the
// centroids of a few candidate buckets and moved to the most similar one.
// One pass: the centroids come from the assignment at the start of the call
// and stay fixed while items move; afterwards sizes and similarities are
// rebuilt from the new ids. The rows are used exactly as given (no
// unit-length copy), so callers pass the rows they fitted on, in fitted order.
//
// Preconditions (checked by the bindings): embeddings has n * dim floats,
// dim == classifier.embedding_dim, and n is 0 or the number of fitted items.
// Item indices are positions in `embeddings`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "density_classifier/classifier.hpp"

namespace zem {

// After classifier.bucket_ids has been replaced by `new_ids` (n ids): stores
// them and rebuilds num_buckets, bucket_sizes and centroid_similarities from
// them (dot of each row as given with its bucket centroid, column order).
// Isolation, stability scores and everything else stay as they were.
void refresh_bucket_stats(DensityClassifier& classifier, const float* embeddings, size_t n,
                          size_t dim, std::vector<uint64_t> new_ids);

// Every item against its own bucket and the existing buckets within
// max_hamming_distance bits (at most 3); with max_hamming_distance >= num_bits
// against every bucket. Equal similarities go to the later candidate (in full
// mode: the larger id). Returns the number of items whose id changed; 0 with
// nothing changed when n is 0, the classifier is unfitted or holds one bucket.
size_t voronoi_refine_flat(DensityClassifier& classifier, const float* embeddings, size_t n,
                           size_t dim, uint32_t max_hamming_distance);

// Only items whose smallest |projection| on the hyperplanes is below
// margin_threshold (strictly) are reconsidered, against the buckets within
// min(max_hamming_distance, 2) bits, by ordered float32 dot products; an item
// moves only to a strictly better candidate (ties keep the own bucket).
// Returns (items_checked, items_reassigned); (0, 0) or (checked, 0) with
// nothing changed in the early cases (no rows, unfitted, no hyperplanes, no
// low-margin item, one bucket).
std::pair<size_t, size_t> voronoi_refine_margin_flat(DensityClassifier& classifier,
                                                     const float* embeddings, size_t n,
                                                     size_t dim, uint32_t max_hamming_distance,
                                                     float margin_threshold);

// Every item against all existing buckets within a radius chosen from its
// stored centroid similarity s: 3 when s < 0.5, 2 when 0.5 <= s < 0.7, else 1
// (NaN included); candidates in ascending id order, ties to the last (largest
// id). Returns the number of items whose id changed.
size_t voronoi_refine_adaptive_flat(DensityClassifier& classifier, const float* embeddings,
                                    size_t n, size_t dim);

// The adaptive search radius of a stored centroid similarity.
uint32_t adaptive_radius(float similarity);

}  // namespace zem
