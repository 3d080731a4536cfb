#include "density_classifier/refine/voronoi.hpp"

#include <algorithm>
#include <cassert>
#include <vector>

#include "compute/panel_dots.hpp"
#include "compute/pool.hpp"
#include "density_classifier/centroids.hpp"
#include "density_classifier/bucket_index.hpp"
#include "density_classifier/refine/voronoi_common.hpp"

namespace zem {

namespace {

// Rows per task in the per-bucket phase: enough to fill the panel kernel's
// lanes, few enough to spread one large bucket over several tasks.
constexpr size_t kRowsPerTask = 256;
// Rows per task in full mode: one 64-lane panel against every centroid.
constexpr size_t kFullRowsPerTask = 64;

}  // namespace

void refresh_bucket_stats(DensityClassifier& classifier, const float* embeddings, size_t n,
                          size_t dim, std::vector<uint64_t> new_ids) {
  // The assignment step of the fits touches exactly ids, bucket count, sizes
  // and similarities, computed from the rows it is given. It works on a copy
  // so that a call stopped part-way (or out of memory) changes nothing.
  DensityClassifier staged = classifier;
  assign_buckets(staged, embeddings, n, dim, std::move(new_ids));
  classifier = std::move(staged);
}

namespace refine {

PanelProducts panel_products(const float* data, size_t dim, const size_t* rows, size_t count,
                             const float* vecs, size_t k) {
  PanelProducts p;
  p.stride = compute::panel_stride(count);
  std::vector<float> panel(dim * p.stride);
  compute::pack_panel(data, dim, rows, count, panel.data());
  p.values.resize(k * p.stride);
  compute::dots_panel(vecs, k, dim, panel.data(), p.stride, p.values.data());
  return p;
}

PanelProducts range_products(const float* data, size_t dim, size_t begin, size_t count,
                             const float* vecs, size_t k) {
  std::vector<size_t> rows(count);
  for (size_t r = 0; r < count; ++r) rows[r] = begin + r;
  return panel_products(data, dim, rows.data(), count, vecs, k);
}

size_t argmax_last(const PanelProducts& p, size_t t, size_t k) {
  size_t best = 0;
  float best_value = p.at(t, 0);
  for (size_t c = 1; c < k; ++c) {
    const float v = p.at(t, c);
    if (!(best_value > v)) {
      best = c;
      best_value = v;
    }
  }
  return best;
}

void assign_by_products(const float* embeddings, size_t dim, const size_t* members, size_t count,
                        const float* centroids, const std::vector<uint32_t>& candidates,
                        const std::vector<uint64_t>& unique_ids, uint64_t* refined) {
  const size_t k = candidates.size();
  std::vector<float> cand(k * dim);
  for (size_t c = 0; c < k; ++c)
    std::copy_n(centroids + static_cast<size_t>(candidates[c]) * dim, dim, cand.data() + c * dim);
  const PanelProducts p = panel_products(embeddings, dim, members, count, cand.data(), k);
  for (size_t t = 0; t < count; ++t)
    refined[members[t]] = unique_ids[candidates[argmax_last(p, t, k)]];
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
  assert(dim == classifier.embedding_dim && n == classifier.bucket_ids.size());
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
    refine::for_each_block(n, kFullRowsPerTask, [&](size_t begin, size_t rows) {
      const refine::PanelProducts p =
          refine::range_products(embeddings, dim, begin, rows, centroids.data(), u);
      for (size_t r = 0; r < rows; ++r)
        refined[begin + r] = buckets.ids[refine::argmax_last(p, r, u)];
    });
  }

  const size_t changed = refine::count_changed(refined, current);
  refresh_bucket_stats(classifier, embeddings, n, dim, std::move(refined));
  return changed;
}

}  // namespace zem
