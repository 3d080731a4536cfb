// Alternative ways of learning the hyperplanes of a DensityClassifier. Each
// fit replaces the classifier's fitted state (the fields each one writes are
// listed with it) and sets `fitted`.
//
// Common contract: `data` is n x dim float32, row-major, n >= 1 and
// dim == classifier.embedding_dim (the bindings check both). The caller's
// buffer is never modified; every fit works on one unit-length copy of it.
// Each fit builds its state aside and swaps it in when complete: one that
// runs out of memory (std::bad_alloc) leaves the classifier as it was.
// None of them has a failure path; degenerate data ends in the documented
// fallbacks (random hyperplanes, skipped iterations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "density_classifier/classifier.hpp"

namespace zem {

// PCA on all n unit-length rows (num_bits components) when n > num_bits,
// otherwise num_bits random hyperplanes from `seed`; then hash and score.
// Writes hyperplanes, eigenvalues, stage1_variance_explained and the
// assignment and scores. num_bits is unchanged.
void fit_raw_pca_flat(DensityClassifier& c, const float* data, size_t n, size_t dim);

// Stage 1 of the default fit (random hash, centroid PCA), then exactly
// `max_iterations` iterative-quantisation rotations of those hyperplanes.
// The rotation has as many rows as the stage-1 hyperplanes that exist
// (fewer than num_bits when the PCA found fewer components); with no
// hyperplane at all the iterations are skipped. Writes every fitted field.
void fit_itq_flat(DensityClassifier& c, const float* data, size_t n, size_t dim,
                  size_t max_iterations);

// Stage-1 hyperplanes H, then `num_seeds` hashes with H (run 0) and with
// perturbed copies of it (runs 1...); each item takes the id most runs agree
// on (ties: the tied id that occurred in the earliest run). Stability scores
// are the runs' agreement. Returns the number of items whose consensus id
// differs from their run-0 id. num_seeds == 0 only sets `fitted`. All runs
// are held at once: more ids than physical memory holds throw
// WorkingSetTooLarge (a std::bad_alloc) before anything is allocated.
// Leaves eigenvalues alone; stage1_variance_explained changes only when the
// PCA ran.
uint64_t fit_ensemble_flat(DensityClassifier& c, const float* data, size_t n, size_t dim,
                           size_t num_seeds);

// Random hyperplanes, then up to `max_iterations` rounds of centroid PCA
// blended half-way into the current hyperplanes, stopping early when the
// centroids run out (m <= num_bits) or fewer than n / 100 items changed.
// Returns (iterations run, items changed in the last iteration; n if none).
// Leaves eigenvalues alone.
std::pair<size_t, size_t> fit_iterative_flat(DensityClassifier& c, const float* data, size_t n,
                                             size_t dim, size_t max_iterations);

// Level-by-level splitting of every node larger than `min_bucket_size` with
// `bits_per_level` hyperplanes fitted to the node's own items, for at most
// `max_depth` levels. num_bits becomes bits_per_level x levels run; stability
// scores are all 1.0; hyperplanes, eigenvalues and stage1_variance_explained
// are left alone. Returns false, storing nothing, when bits_per_level x levels
// run does not fit in 64 bits (absurd depths whose nodes never stop).
bool fit_recursive_flat(DensityClassifier& c, const float* data, size_t n, size_t dim,
                        size_t bits_per_level, size_t max_depth, size_t min_bucket_size);

// Coarse hash from the PCA of all rows (`coarse_bits` components), then one
// fine hash per coarse region from the region's own PCA (`fine_bits`
// components; seeded random hyperplanes for regions of at most fine_bits + 1
// items). Ids are (coarse << fine_bits) | fine. num_bits becomes
// coarse_bits + fine_bits; hyperplanes are the coarse ones; eigenvalues are
// left alone.
void fit_hierarchical_flat(DensityClassifier& c, const float* data, size_t n, size_t dim,
                           size_t coarse_bits, size_t fine_bits);

}  // namespace zem
