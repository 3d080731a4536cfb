#include "density_classifier/refine/voronoi.hpp"

#include <algorithm>
#include <vector>

#include "compute/blas.hpp"
#include "compute/pool.hpp"
#include "density_classifier/centroids.hpp"
#include "density_classifier/refine/bucket_index.hpp"
#include "density_classifier/refine/voronoi_common.hpp"

namespace zem {

namespace {

// Rows per matrix product in the per-bucket and full-mode phases: large
// enough for an efficient sgemm, small enough to bound the product buffer
// and to spread one large bucket over several tasks.
constexpr size_t kRowsPerTask = 256;

}  // namespace

void refresh_bucket_stats(DensityClassifier& classifier, const float* embeddings, size_t n,
                          size_t dim, std::vector<uint64_t> new_ids) {
  // The assignment step of the fits touches exactly ids, bucket count, sizes
  // and similarities, computed from the rows it is given.
  assign_buckets(classifier, embeddings, n, dim, std::move(new_ids));
}

namespace refine {

size_t argmax_last(const float* values, size_t count) {
  size_t best = 0;
  float best_value = values[0];
  for (size_t c = 1; c < count; ++c) {
    // The running best survives only when strictly greater.
    if (!(best_value > values[c])) {
      best = c;
      best_value = values[c];
    }
  }
  return best;
}

void assign_by_products(const float* embeddings, size_t dim, const size_t* members, size_t count,
                        const float* centroids, const std::vector<uint32_t>& candidates,
                        const std::vector<uint64_t>& unique_ids, uint64_t* refined) {
  const size_t k = candidates.size();
  std::vector<float> rows(count * dim);
  for (size_t t = 0; t < count; ++t)
    std::copy_n(embeddings + members[t] * dim, dim, rows.data() + t * dim);
  std::vector<float> cand(k * dim);
  for (size_t c = 0; c < k; ++c)
    std::copy_n(centroids + static_cast<size_t>(candidates[c]) * dim, dim, cand.data() + c * dim);
  std::vector<float> product(count * k);
  compute::gemm_abt_serial(rows.data(), count, dim, cand.data(), k, product.data());
  for (size_t t = 0; t < count; ++t)
    refined[members[t]] = unique_ids[candidates[argmax_last(product.data() + t * k, k)]];
}

size_t count_changed(const std::vector<uint64_t>& refined, const std::vector<uint64_t>& current) {
  const size_t m = std::min(refined.size(), current.size());
  size_t changed = 0;
  for (size_t i = 0; i < m; ++i) changed += refined[i] != current[i];
  return changed;
}

}  // namespace refine

size_t voronoi_refine_flat(DensityClassifier& classifier, const float* embeddings, size_t n,
                           size_t dim, uint32_t max_hamming_distance) {
  if (n == 0 || !classifier.fitted) return 0;
  const std::vector<uint64_t>& current = classifier.bucket_ids;
  const size_t fitted_n = std::min(n, current.size());
  refine::SortedBuckets buckets = refine::sort_buckets(current.data(), fitted_n);
  const size_t u = buckets.size();
  if (u <= 1) return 0;
  const std::vector<float> centroids = refine::bucket_centroids(buckets, embeddings, dim);

  std::vector<uint64_t> refined(n, 0);
  if (max_hamming_distance < classifier.num_bits) {
    const uint64_t num_bits = classifier.num_bits;
    const std::vector<std::vector<uint32_t>> candidates =
        compute::parallel_map<std::vector<uint32_t>>(
            u,
            [&](size_t j) {
              return refine::hamming_candidates(buckets.ids[j], max_hamming_distance,
                                                buckets.index, num_bits);
            },
            8);
    const std::vector<refine::MemberChunk> chunks =
        refine::member_chunks(buckets.offsets, kRowsPerTask);
    compute::parallel_for_each(
        chunks.size(),
        [&](size_t t) {
          const refine::MemberChunk& ch = chunks[t];
          refine::assign_by_products(embeddings, dim, buckets.members_of(ch.bucket) + ch.begin,
                                     ch.end - ch.begin, centroids.data(), candidates[ch.bucket],
                                     buckets.ids, refined.data());
        },
        1);
  } else {
    // Every item against every centroid, one row block per task so the
    // n x U product never has to exist at once.
    const size_t blocks = (n + kRowsPerTask - 1) / kRowsPerTask;
    compute::parallel_for_each(
        blocks,
        [&](size_t blk) {
          const size_t begin = blk * kRowsPerTask;
          const size_t rows = std::min(n, begin + kRowsPerTask) - begin;
          std::vector<float> product(rows * u);
          compute::gemm_abt_serial(embeddings + begin * dim, rows, dim, centroids.data(), u,
                                   product.data());
          for (size_t r = 0; r < rows; ++r)
            refined[begin + r] = buckets.ids[refine::argmax_last(product.data() + r * u, u)];
        },
        1);
  }

  const size_t changed = refine::count_changed(refined, current);
  refresh_bucket_stats(classifier, embeddings, n, dim, std::move(refined));
  return changed;
}

}  // namespace zem
