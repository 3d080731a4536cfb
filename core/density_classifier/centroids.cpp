#include "density_classifier/centroids.hpp"

#include <algorithm>
#include <cmath>

#include "compute/kernels.hpp"
#include "compute/pool.hpp"
#include "density_classifier/scores.hpp"

namespace zem {

namespace {

// Open-addressing map from bucket id to group index (linear probing, load
// factor at most 1/2). Lookups of the same few thousand ids dominate, so a
// flat table that stays in cache beats a node-based map.
class GroupIndex {
 public:
  explicit GroupIndex(size_t expected) {
    size_t cap = 64;
    while (cap < 2 * expected) cap <<= 1;
    resize(cap);
  }

  // Index of `id`, inserting `next` when absent (then *inserted = true).
  uint32_t find_or_insert(uint64_t id, uint32_t next, bool* inserted) {
    if (2 * (size_ + 1) > keys_.size()) grow();
    size_t slot = hash(id) & mask_;
    while (used_[slot]) {
      if (keys_[slot] == id) {
        *inserted = false;
        return values_[slot];
      }
      slot = (slot + 1) & mask_;
    }
    used_[slot] = 1;
    keys_[slot] = id;
    values_[slot] = next;
    ++size_;
    *inserted = true;
    return next;
  }

 private:
  static uint64_t hash(uint64_t x) {
    // splitmix64 finaliser: ids often differ only in high or low bits.
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  }
  void resize(size_t cap) {
    keys_.assign(cap, 0);
    values_.assign(cap, 0);
    used_.assign(cap, 0);
    mask_ = cap - 1;
  }
  void grow() {
    std::vector<uint64_t> keys = std::move(keys_);
    std::vector<uint32_t> values = std::move(values_);
    std::vector<uint8_t> used = std::move(used_);
    resize(keys.size() * 2);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!used[i]) continue;
      size_t slot = hash(keys[i]) & mask_;
      while (used_[slot]) slot = (slot + 1) & mask_;
      used_[slot] = 1;
      keys_[slot] = keys[i];
      values_[slot] = values[i];
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> values_;
  std::vector<uint8_t> used_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace

BucketGroups group_by_bucket(const uint64_t* bucket_ids, size_t n) {
  BucketGroups g;
  std::vector<uint32_t> group_of(n);
  std::vector<size_t> counts;
  GroupIndex index(1024);
  for (size_t i = 0; i < n; ++i) {
    bool inserted = false;
    const uint32_t k =
        index.find_or_insert(bucket_ids[i], static_cast<uint32_t>(g.ids.size()), &inserted);
    if (inserted) {
      g.ids.push_back(bucket_ids[i]);
      counts.push_back(0);
    }
    group_of[i] = k;
    ++counts[k];
  }
  g.offsets.assign(g.ids.size() + 1, 0);
  for (size_t k = 0; k < counts.size(); ++k) g.offsets[k + 1] = g.offsets[k] + counts[k];
  g.members.resize(n);
  std::vector<size_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (size_t i = 0; i < n; ++i) g.members[fill[group_of[i]]++] = i;
  return g;
}

namespace {

// Scales `v` (dim values) to unit length when its ordered sum of squares is
// positive.

// Groups at least this large are finished with the pool's help (column
// slices for the sum, member chunks for the dots) instead of by one task.
constexpr size_t kLargeGroup = 16384;

// compute_centroid_into for one large group: column slices in parallel, each
// column still summed over the members in order, so the result is the same.
void compute_centroid_parallel(const float* data, size_t dim, const size_t* members, size_t count,
                               float* out) {
  constexpr size_t kCols = 16;
  compute::parallel_for((dim + kCols - 1) / kCols, 1, [&](size_t begin, size_t end) {
    for (size_t blk = begin; blk < end; ++blk) {
      const size_t c0 = blk * kCols;
      const size_t c1 = std::min(dim, c0 + kCols);
      float acc[kCols] = {};
      for (size_t t = 0; t < count; ++t) {
        const float* row = data + members[t] * dim;
        for (size_t c = c0; c < c1; ++c) acc[c - c0] += row[c];
      }
      for (size_t c = c0; c < c1; ++c) out[c] = acc[c - c0];
    }
  });
  finish_centroid(out, count, dim);
}

}  // namespace

void compute_centroid_into(const float* data, size_t dim, const size_t* members, size_t count,
                           float* out) {
  // Component-wise adds: each component's sum runs over the members in order.
  compute::sum_member_rows(data, dim, members, count, out);
  if (count == 0) return;
  finish_centroid(out, count, dim);
}

void finish_centroid(float* sum, size_t count, size_t dim) {
  const float denom = static_cast<float>(count);
  for (size_t c = 0; c < dim; ++c) sum[c] /= denom;
  const float s = compute::sum_squares_ordered(sum, dim);
  if (s > 0.0f) {
    const float len = std::sqrt(s);
    for (size_t c = 0; c < dim; ++c) sum[c] /= len;
  }
}

std::vector<float> compute_centroid_flat(const float* data, size_t dim,
                                         const std::vector<size_t>& members) {
  std::vector<float> out(dim);
  compute_centroid_into(data, dim, members.data(), members.size(), out.data());
  return out;
}

CentroidTable compute_centroid_table_flat(const float* data, size_t n, size_t dim,
                                          const uint64_t* bucket_ids, size_t min_size) {
  const BucketGroups groups = group_by_bucket(bucket_ids, n);
  CentroidTable table;
  std::vector<size_t> selected;
  for (size_t g = 0; g < groups.num_groups(); ++g) {
    if (groups.size_of(g) >= min_size) {
      selected.push_back(g);
      table.ids.push_back(groups.ids[g]);
      table.counts.push_back(static_cast<uint32_t>(groups.size_of(g)));
    }
  }
  table.rows.resize(selected.size() * dim);
  for (size_t r = 0; r < selected.size(); ++r) {
    const size_t g = selected[r];
    if (groups.size_of(g) >= kLargeGroup)
      compute_centroid_parallel(data, dim, groups.members_of(g), groups.size_of(g),
                                table.rows.data() + r * dim);
  }
  // A bucket's sum over its ascending members equals the sum of a walk over
  // all items in ascending position, so buckets can be summed independently.
  compute::parallel_for_each(
      selected.size(),
      [&](size_t r) {
        const size_t g = selected[r];
        if (groups.size_of(g) >= kLargeGroup) return;
        compute_centroid_into(data, dim, groups.members_of(g), groups.size_of(g),
                              table.rows.data() + r * dim);
      },
      4);
  return table;
}

std::vector<float> compute_all_centroids_flat(const float* data, size_t n, size_t dim,
                                              const std::vector<uint64_t>& bucket_ids,
                                              size_t min_size) {
  return compute_centroid_table_flat(data, n, dim, bucket_ids.data(), min_size).rows;
}

void assign_buckets(DensityClassifier& classifier, const float* unit_rows, size_t n, size_t dim,
                    std::vector<uint64_t> bucket_ids) {
  const BucketGroups groups = group_by_bucket(bucket_ids.data(), n);
  std::vector<uint32_t> sizes(n, 0);
  std::vector<float> sims(n, 0.0f);
  for (size_t g = 0; g < groups.num_groups(); ++g) {
    const size_t count = groups.size_of(g);
    if (count < kLargeGroup) continue;
    const size_t* members = groups.members_of(g);
    std::vector<float> centroid(dim);
    compute_centroid_parallel(unit_rows, dim, members, count, centroid.data());
    compute::parallel_for(count, 1024, [&](size_t begin, size_t end) {
      std::vector<float> dots(end - begin);
      compute::dots_rows_vector(unit_rows, dim, members + begin, end - begin, centroid.data(),
                                dots.data());
      for (size_t t = begin; t < end; ++t) {
        sizes[members[t]] = static_cast<uint32_t>(count);
        sims[members[t]] = dots[t - begin];
      }
    });
  }
  // Groups in chunks, each chunk with its own scratch (many buckets are
  // tiny, so per-group allocations would dominate).
  compute::parallel_for(groups.num_groups(), 16, [&](size_t begin, size_t end) {
    std::vector<float> centroid(dim);
    std::vector<float> dots;
    for (size_t g = begin; g < end; ++g) {
      const size_t count = groups.size_of(g);
      if (count >= kLargeGroup) continue;
      const size_t* members = groups.members_of(g);
      compute_centroid_into(unit_rows, dim, members, count, centroid.data());
      dots.resize(count);
      compute::dots_rows_vector(unit_rows, dim, members, count, centroid.data(), dots.data());
      for (size_t t = 0; t < count; ++t) {
        sizes[members[t]] = static_cast<uint32_t>(count);
        sims[members[t]] = dots[t];
      }
    }
  });
  classifier.bucket_ids = std::move(bucket_ids);
  classifier.num_buckets = groups.num_groups();
  classifier.bucket_sizes = std::move(sizes);
  classifier.centroid_similarities = std::move(sims);
}

void assign_and_score(DensityClassifier& classifier, const float* unit_rows, size_t n, size_t dim,
                      std::vector<uint64_t> bucket_ids) {
  assign_buckets(classifier, unit_rows, n, dim, std::move(bucket_ids));
  if (!classifier.skip_isolation) {
    compute_isolation_scores_flat(classifier, unit_rows, n, dim);
    compute_stability_scores_flat(classifier, unit_rows, n, dim);
  } else {
    classifier.isolation_scores.assign(n, 0.0f);
    classifier.stability_scores.assign(n, 1.0f);
  }
  classifier.fitted = true;
}

}  // namespace zem
