// Ensemble fit: hash with the stage-1 hyperplanes and with perturbed copies,
// then let every item take the id most runs agree on.
#include "density_classifier/fits/fits.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "compute/pool.hpp"
#include "density_classifier/centroids.hpp"
#include "density_classifier/fit.hpp"
#include "density_classifier/fits/fit_support.hpp"
#include "density_classifier/memory_limit.hpp"
#include "density_classifier/hashing.hpp"
#include "density_classifier/normalize.hpp"
#include "compute/random.hpp"
#include "density_classifier/scores.hpp"

namespace zem {
namespace {

constexpr float kPerturbScale = 0.02f;
constexpr float kPerturbHalfWidth = 0.01f;

// Uniform in [-0.01, 0.01) from one word: a float in [1, 2) carrying the high
// 23 bits of the word as its mantissa, shifted and scaled.
float perturbation(RandomSource& source) {
  for (;;) {
    const uint32_t w = source.next_u32();
    const float f = std::bit_cast<float>((w >> 9) | 0x3F800000u);
    const float u = (f - 1.0f) * kPerturbScale - kPerturbHalfWidth;
    if (u < kPerturbHalfWidth) return u;
  }
}

// Adds seeded noise to every component of every row of `h`, row by row, and
// rescales each row to unit length.
void perturb(Matrix& h, uint64_t seed) {
  RandomSource source = RandomSource::from_seed(seed);
  for (size_t j = 0; j < h.rows; ++j) {
    float* row = h.data.data() + j * h.cols;
    for (size_t k = 0; k < h.cols; ++k) row[k] += perturbation(source);
    fits::scale_row_to_unit(row, h.cols);
  }
}

struct Vote {
  uint64_t winner = 0;
  size_t distinct = 0;
};

// The id with the most votes among runs[0..S)[i]; ties go to the tied id that
// appears in the earliest run. `scratch` holds (id, run) pairs.
Vote vote(const std::vector<std::vector<uint64_t>>& runs, size_t i,
          std::vector<std::pair<uint64_t, size_t>>& scratch) {
  const size_t num_runs = runs.size();
  scratch.clear();
  for (size_t s = 0; s < num_runs; ++s) scratch.emplace_back(runs[s][i], s);
  std::sort(scratch.begin(), scratch.end());
  Vote v;
  size_t best_count = 0;
  size_t best_first = num_runs;
  for (size_t g = 0; g < num_runs;) {
    size_t end = g;
    while (end < num_runs && scratch[end].first == scratch[g].first) ++end;
    const size_t count = end - g;
    const size_t first = scratch[g].second;  // sorted by run within equal ids
    if (count > best_count || (count == best_count && first < best_first)) {
      best_count = count;
      best_first = first;
      v.winner = scratch[g].first;
    }
    ++v.distinct;
    g = end;
  }
  return v;
}

}  // namespace

uint64_t fit_ensemble_flat(DensityClassifier& target, const float* data, size_t n, size_t dim,
                           size_t num_seeds) {
  if (num_seeds == 0 || n == 0 || dim != target.embedding_dim) {
    target.fitted = true;
    return 0;
  }
  DensityClassifier c = fits::staged_copy(target);
  fits::require_matrix_size(c.num_bits, c.embedding_dim);
  fits::require_matrix_size(num_seeds, n * 2);  // the runs: num_seeds x n ids of 8 bytes
  // All runs are held at once; more of them than the machine could ever hold
  // fail now, before any allocation, instead of filling the memory.
  if (num_seeds > physical_memory_bytes() / sizeof(uint64_t) / n) {
    throw WorkingSetTooLarge("fit_ensemble needs " + std::to_string(num_seeds) + " x " +
                                   std::to_string(n) +
                                   " bucket ids at once, more than this machine's memory");
  }
  const FloatBuffer x = normalize_embeddings_buffer(data, n, dim);
  StageOneResult stage1 =
      default_fit_hyperplanes(c, x.data(), n, dim, c.seed, static_cast<size_t>(c.num_bits));
  const Matrix& h = stage1.hyperplanes;

  std::vector<std::vector<uint64_t>> runs;
  runs.reserve(num_seeds);
  runs.push_back(hash_embeddings_flat(c, x.data(), n, dim, h));
  for (size_t s = 1; s < num_seeds; ++s) {
    Matrix copy = h;
    perturb(copy, c.seed + static_cast<uint64_t>(s) * kStabilitySeedStep);
    runs.push_back(hash_embeddings_flat(c, x.data(), n, dim, copy));
  }

  std::vector<uint64_t> consensus(n);
  std::vector<float> stability(n);
  std::vector<uint8_t> moved(n);
  const float denom = static_cast<float>(num_seeds) - 1.0f;
  compute::parallel_for(n, 1024, [&](size_t begin, size_t end) {
    std::vector<std::pair<uint64_t, size_t>> scratch;
    scratch.reserve(num_seeds);
    for (size_t i = begin; i < end; ++i) {
      const Vote v = vote(runs, i, scratch);
      consensus[i] = v.winner;
      moved[i] = v.winner != runs[0][i];
      stability[i] = num_seeds < 2
                         ? 1.0f
                         : 1.0f - (static_cast<float>(v.distinct) - 1.0f) / denom;
    }
  });
  uint64_t changed = 0;
  for (size_t i = 0; i < n; ++i) changed += moved[i];
  runs.clear();

  if (stage1.used_pca) c.stage1_variance_explained = stage1.variance_explained;
  c.hyperplanes = std::move(stage1.hyperplanes);
  assign_buckets(c, x.data(), n, dim, std::move(consensus));
  c.stability_scores = std::move(stability);
  if (c.skip_isolation) {
    c.isolation_scores.assign(n, 0.0f);
  } else {
    compute_isolation_scores_flat(c, x.data(), n, dim);
  }
  c.fitted = true;
  target = std::move(c);
  return changed;
}

}  // namespace zem
