// Isolation and stability scores of the items of a fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "density_classifier/classifier.hpp"

namespace zem {

constexpr size_t kIsolationSampleSize = 1000;
constexpr size_t kIsolationTopK = 10;
constexpr uint64_t kIsolationSeedOffset = 12345;
constexpr uint64_t kStabilitySeedStep = 1000;

// The reference sample: all positions 0..n-1 when n <= 1000, otherwise the
// first 1000 entries of a forward partial Fisher-Yates shuffle of 0..n-1 with
// uniform_index(j, n) from RandomSource::from_seed(seed).
std::vector<size_t> isolation_sample(uint64_t seed, size_t n);

// Isolation scores of n unit rows (n * dim) at positions first_position + i
// against `count` unit sample rows (count * dim, in sample order) at
// `sample_positions`: the dots with every sample row at another position,
// then the score rule above. out: n floats. The classifier's computation is
// this with the whole corpus and its own sample.
void isolation_scores_against(const float* unit_rows, size_t n, size_t dim, uint64_t first_position,
                              const float* sample_rows, const uint64_t* sample_positions,
                              size_t count, float* out);

// Replaces classifier.isolation_scores (n values). For item a: the dots of row
// a with every sample row s != a (float32, column order), sorted descending
// (stable, NaN equal to everything); score = mean of the first min(h, 10)
// minus the value at index h/2; 0 when h = 0. Sample seed: seed + 12345.
// unit_rows: n * dim, n >= 1.
void compute_isolation_scores_flat(DensityClassifier& classifier, const float* unit_rows, size_t n,
                                   size_t dim);

// Replaces classifier.stability_scores (n values). S = num_stability_seeds:
// S < 2 gives all 1. Otherwise run r = 1..S hashes unit_rows with the
// hyperplanes of default_fit_hyperplanes(seed + 1000 r, num_bits), and the
// score is 1 - (c - 1) / (S - 1), c = distinct ids of the item across runs.
void compute_stability_scores_flat(DensityClassifier& classifier, const float* unit_rows, size_t n,
                                   size_t dim);

}  // namespace zem
