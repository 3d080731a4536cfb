#include "density_classifier/analysis/persistence.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <new>
#include <string>

#include "compute/pool.hpp"
#include "density_classifier/memory_limit.hpp"
#include "density_classifier/bucket_index.hpp"
#include "density_classifier/refine/voronoi_common.hpp"

namespace zem {

using refine::bit_reverse;
using refine::low_bits_mask;

namespace {

// Items per task in the similarity phase: one 64-lane panel of rows against
// every coarse centroid, then the ratio tests of those rows.
constexpr size_t kRowsPerTask = 64;

// Start of row p in an upper triangle over u elements (entries (p, q), q > p).
inline size_t tri_row(size_t p, size_t u) { return p * (2 * u - p - 1) / 2; }

size_t mask_width(size_t num_depths) {
  return num_depths <= 16 ? 2 : num_depths <= 32 ? 4 : 8;
}

struct DepthTotals {
  size_t connectors = 0;
  size_t links = 0;
};

// One depth: coarse buckets, their centroids, the ratio test of every item and
// the depth bit of every pair of fine buckets whose coarse buckets a connector
// joined.
template <class Mask>
DepthTotals run_depth(const std::vector<uint64_t>& ids, const float* embeddings, size_t n,
                      size_t dim, float threshold, uint32_t depth,
                      const std::vector<uint64_t>& fine_order, std::vector<Mask>& masks,
                      BridgePersistence& out, size_t& num_coarse) {
  const uint64_t low = low_bits_mask(depth);
  std::vector<uint64_t> coarse(n);
  for (size_t i = 0; i < n; ++i) coarse[i] = ids[i] & low;
  const refine::SortedBuckets cb = refine::sort_buckets(coarse.data(), n);
  const size_t v = cb.size();
  num_coarse = v;
  if (v <= 1) return {};
  const std::vector<float> centroids = refine::bucket_centroids(cb, embeddings, dim);
  std::vector<uint32_t> column(n);
  for (size_t j = 0; j < v; ++j)
    for (size_t p = 0; p < cb.size_of(j); ++p) column[cb.members_of(j)[p]] = static_cast<uint32_t>(j);

  // Coarse pairs (a < b) joined by at least one connector: upper-triangle bit set.
  std::vector<uint64_t> joined((v * (v - 1) / 2 + 63) / 64, 0);
  const size_t blocks = (n + kRowsPerTask - 1) / kRowsPerTask;
  const std::vector<DepthTotals> block_totals = compute::parallel_map<DepthTotals>(
      blocks,
      [&](size_t blk) {
        DepthTotals t;
        const size_t begin = blk * kRowsPerTask;
        const size_t rows = std::min(n, begin + kRowsPerTask) - begin;
        const refine::PanelProducts sims =
            refine::range_products(embeddings, dim, begin, rows, centroids.data(), v);
        // Column by column, so each step reads one contiguous panel row.
        std::vector<float> own(rows), ratio(rows);
        std::vector<uint32_t> links(rows, 0);
        std::vector<uint8_t> active(rows);
        for (size_t r = 0; r < rows; ++r) {
          own[r] = sims.at(r, column[begin + r]);
          active[r] = own[r] > 0.0f;  // a non-positive own similarity never connects
        }
        for (size_t c = 0; c < v; ++c) {
          const float* col_values = sims.values.data() + c * sims.stride;
          for (size_t r = 0; r < rows; ++r) ratio[r] = col_values[r] / own[r];
          for (size_t r = 0; r < rows; ++r) {
            if (!(ratio[r] >= threshold) || !active[r]) continue;
            const size_t i = begin + r;
            const size_t own_col = column[i];
            if (c == own_col) continue;
            ++links[r];
            if (ratio[r] > out.bridge_ratio[i]) out.bridge_ratio[i] = ratio[r];
            const size_t a = std::min(own_col, c), b = std::max(own_col, c);
            const size_t bit = tri_row(a, v) + (b - a - 1);
            std::atomic_ref<uint64_t> word(joined[bit / 64]);
            const uint64_t m = uint64_t{1} << (bit % 64);
            if (!(word.load(std::memory_order_relaxed) & m)) word.fetch_or(m, std::memory_order_relaxed);
          }
        }
        for (size_t r = 0; r < rows; ++r) {
          if (links[r] == 0) continue;
          const size_t i = begin + r;
          ++out.bridge_persistence[i];
          out.max_bridge_depth[i] = depth;
          if (out.min_bridge_depth[i] == 0) out.min_bridge_depth[i] = depth;
          t.links += links[r];
          ++t.connectors;
        }
        return t;
      },
      1);
  DepthTotals totals;
  for (const DepthTotals& t : block_totals) {
    totals.connectors += t.connectors;
    totals.links += t.links;
  }
  if (totals.connectors == 0) return totals;

  // Partners of every coarse bucket, and the range of storage positions its
  // fine buckets occupy (contiguous in bit-reversed order).
  std::vector<std::vector<uint32_t>> partners(v);
  for (size_t a = 0; a < v; ++a) {
    const size_t row = tri_row(a, v);
    const size_t end = row + (v - a - 1);
    for (size_t bit = row; bit < end;) {
      const uint64_t word = joined[bit / 64] >> (bit % 64);
      if (word == 0) {
        bit = (bit / 64 + 1) * 64;
        continue;
      }
      bit += static_cast<size_t>(std::countr_zero(word));
      if (bit >= end) break;
      const size_t b = a + 1 + (bit - row);
      partners[a].push_back(static_cast<uint32_t>(b));
      partners[b].push_back(static_cast<uint32_t>(a));
      ++bit;
    }
  }
  const size_t u = fine_order.size();
  std::vector<size_t> lo(v, SIZE_MAX), hi(v, 0);
  std::vector<uint32_t> coarse_of_fine(u);
  for (size_t p = 0; p < u; ++p) {
    const uint32_t j = cb.index.find(fine_order[p] & low)->second;
    coarse_of_fine[p] = j;
    lo[j] = std::min(lo[j], p);
    hi[j] = std::max(hi[j], p + 1);
  }
  // Each fine pair (p, q), p < q, lies in row p; rows are disjoint.
  const Mask bit = static_cast<Mask>(Mask{1} << (depth - 1));
  compute::parallel_for_each(
      u,
      [&](size_t p) {
        const uint32_t a = coarse_of_fine[p];
        Mask* row = masks.data() + (tri_row(p, u) - p - 1);  // entry (p, q) at row + q
        for (uint32_t b : partners[a]) {
          if (lo[b] < lo[a]) continue;  // that rectangle lies in the partner's rows
          Mask* seg = row + lo[b];
          const size_t len = hi[b] - lo[b];
          for (size_t q = 0; q < len; ++q) seg[q] |= bit;
        }
      },
      16);
  return totals;
}

template <class Mask>
void decode_mask(Mask mask, const PairMasks& pm, uint32_t& persistence, uint32_t& min_depth,
                 uint32_t& max_depth) {
  const uint64_t m = mask;
  persistence = static_cast<uint32_t>(std::popcount(m));
  min_depth = static_cast<uint32_t>(std::countr_zero(m)) + 1;
  max_depth = 64 - static_cast<uint32_t>(std::countl_zero(m));
  if (pm.extra_depths > 0 && (m >> 63 & 1)) {
    persistence += pm.extra_depths;
    max_depth = 64 + pm.extra_depths;
  }
}

template <class Mask>
void count_pairs(PairMasks& pm, const std::vector<Mask>& masks, size_t num_bits) {
  const size_t u = pm.num_fine();
  std::vector<std::vector<size_t>> hist = compute::parallel_map<std::vector<size_t>>(
      u,
      [&](size_t p) {
        std::vector<size_t> h;
        const Mask* row = masks.data() + tri_row(p, u);
        for (size_t t = 0; t + p + 1 < u; ++t) {
          if (!row[t]) continue;
          uint32_t pers, mn, mx;
          decode_mask(row[t], pm, pers, mn, mx);
          if (h.size() <= pers) h.resize(pers + 1, 0);
          ++h[pers];
        }
        return h;
      },
      16);
  pm.pairs_by_persistence.assign(num_bits + 1, 0);
  pm.num_pairs = 0;
  for (const std::vector<size_t>& h : hist)
    for (size_t k = 0; k < h.size(); ++k) {
      pm.pairs_by_persistence[k] += h[k];
      pm.num_pairs += h[k];
    }
}

template <class Mask>
void run_all_depths(const std::vector<uint64_t>& ids, const float* embeddings, size_t n,
                    size_t dim, float threshold, BridgePersistence& out, std::vector<Mask>& masks) {
  PairMasks& pm = out.pairs;
  for (uint32_t depth = 1; depth <= pm.num_depths; ++depth) {
    size_t v = 0;
    const DepthTotals t =
        run_depth(ids, embeddings, n, dim, threshold, depth, pm.fine_ids, masks, out, v);
    out.buckets_per_depth.push_back(v);
    out.bridges_per_depth.push_back(t.connectors);
    out.pairs_per_depth.push_back(t.links);
  }
  // Depths past 64 keep every bit, so they repeat depth 64 exactly.
  for (uint32_t extra = 1; extra <= pm.extra_depths; ++extra) {
    out.buckets_per_depth.push_back(out.buckets_per_depth.back());
    out.bridges_per_depth.push_back(out.bridges_per_depth.back());
    out.pairs_per_depth.push_back(out.pairs_per_depth.back());
  }
  if (pm.extra_depths > 0)
    for (size_t i = 0; i < n; ++i)
      if (out.max_bridge_depth[i] == 64) {
        out.bridge_persistence[i] += pm.extra_depths;
        out.max_bridge_depth[i] = 64 + pm.extra_depths;
      }
  count_pairs(pm, masks, out.num_bits);
}

template <class Mask>
void collect_top(const PairMasks& pm, const std::vector<Mask>& masks, size_t top_k,
                 std::vector<PersistentPair>& out) {
  // The persistence level where the top_k-th pair sits: everything above it
  // is taken, and the first pairs at it (in storage order) fill the rest.
  size_t above = 0;
  size_t level = pm.pairs_by_persistence.size();
  while (level > 1 && above + pm.pairs_by_persistence[level - 1] < top_k)
    above += pm.pairs_by_persistence[--level];
  // The pairs sum to at least top_k, so the loop stops at a level >= 2.
  const size_t cut = level - 1;  // persistence value at the cut
  size_t quota = top_k - above;
  size_t need_above = above;
  const size_t u = pm.num_fine();
  for (size_t p = 0; p + 1 < u && (need_above > 0 || quota > 0); ++p) {
    const Mask* row = masks.data() + tri_row(p, u);  // entry (p, q) at row[q - p - 1]
    for (size_t q = p + 1; q < u; ++q) {
      const Mask m = row[q - p - 1];
      if (!m) continue;
      PersistentPair pair;
      decode_mask(m, pm, pair.persistence, pair.min_depth, pair.max_depth);
      if (pair.persistence > cut) {
        --need_above;
      } else if (pair.persistence == cut && quota > 0) {
        --quota;
      } else {
        continue;
      }
      pair.bucket_a = std::min(pm.fine_ids[p], pm.fine_ids[q]);
      pair.bucket_b = std::max(pm.fine_ids[p], pm.fine_ids[q]);
      out.push_back(pair);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const PersistentPair& x, const PersistentPair& y) {
    return x.persistence > y.persistence;
  });
}

}  // namespace

size_t pair_mask_bytes(size_t num_fine, size_t num_bits) {
  const size_t entries = num_fine < 2 ? 0 : num_fine * (num_fine - 1) / 2;
  return entries * mask_width(std::min<size_t>(num_bits, 64));
}

BridgePersistence bridge_persistence_analysis(const DensityClassifier& classifier,
                                              const float* embeddings, size_t n, size_t dim,
                                              float relative_threshold) {
  BridgePersistence out;
  out.num_bits = classifier.num_bits;
  out.relative_threshold = relative_threshold;
  if (n == 0 || !classifier.fitted) return out;
  // Depths and per-item depth counts are unsigned 32-bit, and each per-depth
  // list has num_bits entries: a bit count beyond that cannot be represented,
  // and lists that cannot be held fail here, before any work.
  if (out.num_bits >= UINT32_MAX) throw std::bad_alloc();
  out.buckets_per_depth.reserve(out.num_bits);
  out.bridges_per_depth.reserve(out.num_bits);
  out.pairs_per_depth.reserve(out.num_bits);
  const std::vector<uint64_t>& ids = classifier.bucket_ids;
  n = std::min(n, ids.size());
  out.n_items = n;
  out.bridge_persistence.assign(n, 0);
  out.max_bridge_depth.assign(n, 0);
  out.min_bridge_depth.assign(n, 0);
  out.bridge_ratio.assign(n, 0.0f);

  PairMasks& pm = out.pairs;
  pm.fine_ids = refine::distinct_sorted(ids.data(), n);
  std::sort(pm.fine_ids.begin(), pm.fine_ids.end(),
            [](uint64_t a, uint64_t b) { return bit_reverse(a) < bit_reverse(b); });
  pm.num_depths = static_cast<uint32_t>(std::min<size_t>(out.num_bits, 64));
  pm.extra_depths = static_cast<uint32_t>(out.num_bits - pm.num_depths);
  const size_t u = pm.fine_ids.size();
  const size_t entries = u < 2 ? 0 : u * (u - 1) / 2;
  const size_t bytes = pair_mask_bytes(u, out.num_bits);
  if (bytes > physical_memory_bytes())
    throw PairMasksTooLarge("bridge persistence needs " + std::to_string(bytes) +
                            " bytes for the depth masks of all pairs of the " + std::to_string(u) +
                            " fitted buckets, more than this machine's memory");

  switch (mask_width(pm.num_depths)) {
    case 2:
      pm.masks = std::vector<uint16_t>(entries, 0);
      run_all_depths(ids, embeddings, n, dim, relative_threshold, out,
                     std::get<std::vector<uint16_t>>(pm.masks));
      break;
    case 4:
      pm.masks = std::vector<uint32_t>(entries, 0);
      run_all_depths(ids, embeddings, n, dim, relative_threshold, out,
                     std::get<std::vector<uint32_t>>(pm.masks));
      break;
    default:
      pm.masks = std::vector<uint64_t>(entries, 0);
      run_all_depths(ids, embeddings, n, dim, relative_threshold, out,
                     std::get<std::vector<uint64_t>>(pm.masks));
      break;
  }
  return out;
}

void recount_pairs(PairMasks& pm, size_t num_bits) {
  std::visit([&](const auto& masks) { count_pairs(pm, masks, num_bits); }, pm.masks);
}

std::vector<PersistentPair> top_persistent_pairs(const BridgePersistence& result, size_t top_k) {
  std::vector<PersistentPair> out;
  const PairMasks& pm = result.pairs;
  if (top_k == 0 || pm.num_pairs == 0) return out;
  top_k = std::min(top_k, pm.num_pairs);
  std::visit([&](const auto& masks) { collect_top(pm, masks, top_k, out); }, pm.masks);
  return out;
}

PersistenceSummary summarize_persistence(const BridgePersistence& result) {
  PersistenceSummary s;
  uint32_t sum = 0;
  for (uint32_t p : result.bridge_persistence) {
    if (p > 0) ++s.connectors;
    if (p > s.max_persistence) s.max_persistence = p;
    sum += p;
  }
  if (s.connectors > 0)
    s.mean_persistence = static_cast<float>(sum) / static_cast<float>(s.connectors);
  for (float v : result.bridge_ratio)
    if (v > s.peak_ratio) s.peak_ratio = v;
  return s;
}

}  // namespace zem
