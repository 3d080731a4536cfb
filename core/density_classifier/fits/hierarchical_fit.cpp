// Hierarchical fit: a coarse hash from the PCA of all rows, then a fine hash
// inside every coarse region from the region's own PCA. The id of an item is
// (coarse id << fine_bits) | fine id.
#include "density_classifier/fits/fits.hpp"

#include <vector>

#include "density_classifier/centroids.hpp"
#include "density_classifier/fits/fit_support.hpp"
#include "density_classifier/hashing.hpp"
#include "density_classifier/normalize.hpp"
#include "density_classifier/pca.hpp"
#include "compute/random.hpp"

namespace zem {
namespace {

// Regions of at least this many items run one at a time with the whole pool
// for their own products; smaller regions run side by side.
constexpr size_t kLargeRegion = 16384;

// Combined ids of one region's members, in member order. Regions of at most
// fine_bits + 1 items get random fine hyperplanes seeded with seed + coarse id.
std::vector<uint64_t> region_ids(const DensityClassifier& c, const float* x, size_t n, size_t dim,
                                 size_t fine_bits, uint64_t coarse, const size_t* members,
                                 size_t s) {
  FloatBuffer gathered;
  const float* rows = x;
  if (s != n) {
    gathered = fits::gather_rows(x, dim, members, s);
    rows = gathered.data();
  }
  Matrix fine;
  if (s - 1 > fine_bits) {  // s > fine_bits + 1, without wrapping for a huge fine_bits
    fine = std::move(compute_pca_flat(c, rows, s, dim, fine_bits).hyperplanes);
  } else {
    RandomSource source = RandomSource::from_seed(c.seed + coarse);
    fine = generate_random_hyperplanes(static_cast<size_t>(c.embedding_dim), source, fine_bits);
  }
  std::vector<uint64_t> ids = hash_embeddings_flat(c, rows, s, dim, fine);
  const uint64_t high = coarse << (fine_bits % 64);
  for (uint64_t& id : ids) id |= high;
  return ids;
}

}  // namespace

void fit_hierarchical_flat(DensityClassifier& target, const float* data, size_t n, size_t dim,
                           size_t coarse_bits, size_t fine_bits) {
  DensityClassifier c = fits::staged_copy(target);
  fits::require_matrix_size(coarse_bits, c.embedding_dim);
  fits::require_matrix_size(fine_bits, c.embedding_dim);
  const FloatBuffer x = normalize_embeddings_buffer(data, n, dim);

  PcaResult coarse = compute_pca_flat(c, x.data(), n, dim, coarse_bits);
  const std::vector<uint64_t> coarse_ids =
      hash_embeddings_flat(c, x.data(), n, dim, coarse.hyperplanes);

  const BucketGroups regions = group_by_bucket(coarse_ids.data(), n);
  const size_t num_regions = regions.num_groups();
  std::vector<size_t> sizes(num_regions);
  for (size_t r = 0; r < num_regions; ++r) sizes[r] = regions.size_of(r);
  std::vector<std::vector<uint64_t>> region_results(num_regions);
  fits::run_tasks_by_size(sizes, kLargeRegion, [&](size_t r) {
    region_results[r] = region_ids(c, x.data(), n, dim, fine_bits, regions.ids[r],
                                   regions.members_of(r), sizes[r]);
  });

  // Every item belongs to exactly one region, so every position is written.
  std::vector<uint64_t> ids(n, 0);
  for (size_t r = 0; r < num_regions; ++r) {
    const size_t* members = regions.members_of(r);
    for (size_t k = 0; k < sizes[r]; ++k) ids[members[k]] = region_results[r][k];
  }

  c.stage1_variance_explained = coarse.variance_explained;
  c.hyperplanes = std::move(coarse.hyperplanes);
  c.num_bits = static_cast<uint64_t>(coarse_bits) + static_cast<uint64_t>(fine_bits);
  assign_and_score(c, x.data(), n, dim, std::move(ids));
  target = std::move(c);
}

}  // namespace zem
