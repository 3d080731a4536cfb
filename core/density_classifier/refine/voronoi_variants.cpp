// The margin and adaptive variants of the Voronoi refinement.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <vector>

#include "compute/pool.hpp"
#include "density_classifier/bucket_index.hpp"
#include "density_classifier/refine/voronoi.hpp"
#include "density_classifier/refine/voronoi_common.hpp"

namespace zem {

namespace {

constexpr size_t kRowsPerTask = 256;
constexpr uint32_t kMaxMarginRadius = 2;
constexpr uint32_t kMaxAdaptiveRadius = 3;

// margins[i] = smallest |row i . hyperplane k| over the hyperplane rows,
// starting from column 0 (so a NaN there sticks); 0 without hyperplanes.
// hyperplane_rows: h * dim row-major.
std::vector<float> item_margins(const float* embeddings, size_t n, size_t dim,
                                const float* hyperplane_rows, size_t h) {
  std::vector<float> margins(n, 0.0f);
  if (h == 0) return margins;
  refine::for_each_block(n, kRowsPerTask, [&](size_t begin, size_t rows) {
    const refine::PanelProducts p =
        refine::range_products(embeddings, dim, begin, rows, hyperplane_rows, h);
    for (size_t r = 0; r < rows; ++r) {
      float m = std::abs(p.at(r, 0));
      for (size_t k = 1; k < h; ++k) {
        const float a = std::abs(p.at(r, k));
        if (a < m) m = a;
      }
      margins[begin + r] = m;
    }
  });
  return margins;
}

}  // namespace

uint32_t adaptive_radius(float similarity) {
  if (similarity < 0.5f) return 3;
  if (similarity < 0.7f) return 2;
  return 1;  // >= 0.7 and NaN
}

std::pair<size_t, size_t> voronoi_refine_margin_flat(DensityClassifier& classifier,
                                                     const float* embeddings, size_t n,
                                                     size_t dim, uint32_t max_hamming_distance,
                                                     float margin_threshold) {
  if (n == 0 || !classifier.fitted || !classifier.hyperplanes) return {0, 0};
  assert(dim == classifier.embedding_dim && n == classifier.bucket_ids.size());
  const Matrix& planes = classifier.hyperplanes.value();
  if (planes.rows > 0 && planes.cols < dim) return {0, 0};  // no usable hyperplanes
  // The first `dim` columns of each hyperplane, row-major.
  std::vector<float> plane_rows(planes.rows * dim);
  for (size_t k = 0; k < planes.rows; ++k)
    std::copy_n(planes.data.data() + k * planes.cols, dim, plane_rows.data() + k * dim);
  const std::vector<float> margins = item_margins(embeddings, n, dim, plane_rows.data(), planes.rows);

  size_t checked = 0;
  for (size_t i = 0; i < n; ++i) checked += margins[i] < margin_threshold;
  if (checked == 0) return {0, 0};

  const std::vector<uint64_t>& current = classifier.bucket_ids;
  const size_t fitted_n = std::min(n, current.size());
  refine::SortedBuckets buckets = refine::sort_buckets(current.data(), fitted_n);
  const size_t u = buckets.size();
  if (u <= 1) return {checked, 0};
  const std::vector<float> centroids = refine::bucket_centroids(buckets, embeddings, dim);
  const uint32_t radius = std::min(max_hamming_distance, kMaxMarginRadius);
  // Here the FIRST of equal values wins, so only each id's first occurrence in
  // the candidate enumeration matters. Above 64 bits the positions repeat;
  // within radius 2 every first occurrence lies among positions 0..63, so
  // enumerating those gives the same choice at bounded cost.
  const uint64_t num_bits = std::min<uint64_t>(classifier.num_bits, 64);
  const std::vector<std::vector<uint32_t>> candidates =
      compute::parallel_map<std::vector<uint32_t>>(
          u,
          [&](size_t j) {
            return refine::hamming_candidates(buckets.ids[j], radius, buckets.index, num_bits);
          },
          8);

  // Items keep their id unless they are checked and find a strictly better
  // candidate. The checked members of each bucket share one candidate list,
  // so their ordered dot products are computed side by side.
  std::vector<uint64_t> refined(current.begin(), current.begin() + fitted_n);
  refined.resize(n, 0);
  const std::vector<refine::MemberChunk> chunks =
      refine::member_chunks(buckets.offsets, kRowsPerTask);
  const std::vector<size_t> moved = compute::parallel_map<size_t>(
      chunks.size(),
      [&](size_t t) -> size_t {
        const refine::MemberChunk& ch = chunks[t];
        const size_t* members = buckets.members_of(ch.bucket);
        std::vector<size_t> low;
        for (size_t p = ch.begin; p < ch.end; ++p)
          if (margins[members[p]] < margin_threshold) low.push_back(members[p]);
        if (low.empty()) return 0;
        const std::vector<uint32_t>& cand = candidates[ch.bucket];
        const size_t k = cand.size();
        std::vector<float> cand_rows(k * dim);
        for (size_t c = 0; c < k; ++c)
          std::copy_n(centroids.data() + static_cast<size_t>(cand[c]) * dim, dim,
                      cand_rows.data() + c * dim);
        const refine::PanelProducts dots =
            refine::panel_products(embeddings, dim, low.data(), low.size(), cand_rows.data(), k);
        size_t count = 0;
        for (size_t t2 = 0; t2 < low.size(); ++t2) {
          const size_t item = low[t2];
          float best_value = -std::numeric_limits<float>::infinity();
          uint64_t best = current[item];
          for (size_t c = 0; c < k; ++c) {
            const float v = dots.at(t2, c);
            if (v > best_value) {
              best_value = v;
              best = buckets.ids[cand[c]];
            }
          }
          if (best != current[item]) ++count;
          refined[item] = best;
        }
        return count;
      },
      1);
  size_t reassigned = 0;
  for (size_t m : moved) reassigned += m;

  refresh_bucket_stats(classifier, embeddings, n, dim, std::move(refined));
  return {checked, reassigned};
}

size_t voronoi_refine_adaptive_flat(DensityClassifier& classifier, const float* embeddings,
                                    size_t n, size_t dim) {
  if (n == 0 || !classifier.fitted) return 0;
  assert(dim == classifier.embedding_dim && n == classifier.bucket_ids.size());
  const std::vector<uint64_t>& current = classifier.bucket_ids;
  const std::vector<float>& sims = classifier.centroid_similarities;
  const size_t fitted_n = std::min(n, current.size());
  std::vector<uint8_t> radius(fitted_n, 0);
  for (size_t i = 0; i < std::min(fitted_n, sims.size()); ++i)
    radius[i] = static_cast<uint8_t>(adaptive_radius(sims[i]));

  refine::SortedBuckets buckets = refine::sort_buckets(current.data(), fitted_n);
  const size_t u = buckets.size();
  if (u <= 1) return 0;
  const std::vector<float> centroids = refine::bucket_centroids(buckets, embeddings, dim);

  // Per bucket: every bucket within kMaxAdaptiveRadius bits (itself included),
  // ascending, with its distance; smaller radii filter this list. Two ways
  // give the same lists: comparing with every bucket (U per bucket), or
  // flipping every set of at most three of the bits the ids use and looking
  // the result up (ids have no bits above those, so nothing is missed);
  // whichever is cheaper is used.
  struct Near {
    uint32_t index;
    uint8_t distance;
  };
  uint64_t used = 0;
  for (uint64_t id : buckets.ids) used |= id;
  const size_t bits = used == 0 ? 0 : 64 - static_cast<size_t>(std::countl_zero(used));
  const size_t flips = 1 + bits + bits * (bits - 1) / 2 + bits * (bits - 1) * (bits - 2) / 6;
  const bool enumerate = flips < u;
  const std::vector<std::vector<Near>> near = compute::parallel_map<std::vector<Near>>(
      u,
      [&](size_t j) {
        std::vector<Near> out;
        const uint64_t b = buckets.ids[j];
        if (enumerate) {
          auto add = [&](uint64_t id, uint8_t d) {
            auto it = buckets.index.find(id);
            if (it != buckets.index.end()) out.push_back({it->second, d});
          };
          add(b, 0);
          for (size_t x = 0; x < bits; ++x) {
            const uint64_t bx = b ^ (uint64_t{1} << x);
            add(bx, 1);
            for (size_t y = x + 1; y < bits; ++y) {
              const uint64_t by = bx ^ (uint64_t{1} << y);
              add(by, 2);
              for (size_t z = y + 1; z < bits; ++z) add(by ^ (uint64_t{1} << z), 3);
            }
          }
          std::sort(out.begin(), out.end(),
                    [](const Near& p, const Near& q) { return p.index < q.index; });
        } else {
          for (size_t v = 0; v < u; ++v) {
            const int d = std::popcount(buckets.ids[v] ^ b);
            if (d <= static_cast<int>(kMaxAdaptiveRadius))
              out.push_back({static_cast<uint32_t>(v), static_cast<uint8_t>(d)});
          }
        }
        return out;
      },
      4);

  // Work groups (bucket j, radius r) at index j * 3 + r - 1, members ascending.
  const size_t num_groups = u * kMaxAdaptiveRadius;
  std::vector<size_t> offsets(num_groups + 1, 0);
  std::vector<size_t> members;
  members.reserve(fitted_n);
  for (size_t j = 0; j < u; ++j) {
    for (uint32_t r = 1; r <= kMaxAdaptiveRadius; ++r) {
      const size_t* m = buckets.members_of(j);
      for (size_t p = 0; p < buckets.size_of(j); ++p)
        if (radius[m[p]] == r) members.push_back(m[p]);
      offsets[j * kMaxAdaptiveRadius + r] = members.size();
    }
  }

  std::vector<uint64_t> refined(n, 0);
  const std::vector<refine::MemberChunk> chunks = refine::member_chunks(offsets, kRowsPerTask);
  compute::parallel_for_each(
      chunks.size(),
      [&](size_t t) {
        const refine::MemberChunk& ch = chunks[t];
        const size_t j = ch.bucket / kMaxAdaptiveRadius;
        const uint32_t r = static_cast<uint32_t>(ch.bucket % kMaxAdaptiveRadius) + 1;
        std::vector<uint32_t> cand;
        for (const Near& nb : near[j])
          if (nb.distance <= r) cand.push_back(nb.index);
        refine::assign_by_products(embeddings, dim, members.data() + offsets[ch.bucket] + ch.begin,
                                   ch.end - ch.begin, centroids.data(), cand, buckets.ids,
                                   refined.data());
      },
      1);

  const size_t changed = refine::count_changed(refined, current);
  refresh_bucket_stats(classifier, embeddings, n, dim, std::move(refined));
  return changed;
}

}  // namespace zem
