#include "density_classifier/partials.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "compute/kernels.hpp"
#include "compute/pool.hpp"
#include "compute/random.hpp"
#include "density_classifier/centroids.hpp"
#include "density_classifier/hashing.hpp"
#include "density_classifier/normalize.hpp"
#include "density_classifier/pca.hpp"
#include "density_classifier/scores.hpp"

namespace zem::partials {
namespace {

DensityClassifier hashing_classifier(size_t dim) {
  DensityClassifier c;
  c.embedding_dim = dim;
  return c;
}

// Positions of `ids` (sorted ascending) in a lookup keyed by id.
std::unordered_map<uint64_t, size_t> index_of(const std::vector<uint64_t>& ids) {
  std::unordered_map<uint64_t, size_t> where;
  where.reserve(ids.size() * 2);
  for (size_t r = 0; r < ids.size(); ++r) where.emplace(ids[r], r);
  return where;
}

}  // namespace

std::vector<uint64_t> hash_rows(const float* rows, size_t n, size_t dim, const Matrix& hyperplanes) {
  if (n == 0) return {};
  if (hyperplanes.rows == 0) return std::vector<uint64_t>(n, 0);  // no bit is set
  const FloatBuffer unit = normalize_embeddings_buffer(rows, n, dim);
  return hash_embeddings_flat(hashing_classifier(dim), unit.data(), n, dim, hyperplanes);
}

CentroidPartial chunk_centroid_partial(const float* rows, size_t n, size_t dim,
                                       const uint64_t* ids, uint64_t first_position) {
  CentroidPartial out;
  out.dim = dim;
  if (n == 0) return out;
  const FloatBuffer unit = normalize_embeddings_buffer(rows, n, dim);
  const BucketGroups groups = group_by_bucket(ids, n);
  std::vector<size_t> order(groups.num_groups());
  for (size_t g = 0; g < order.size(); ++g) order[g] = g;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return groups.ids[a] < groups.ids[b]; });
  const size_t m = order.size();
  out.ids.resize(m);
  out.counts.resize(m);
  out.first.resize(m);
  out.sums.assign(m * dim, 0.0f);
  compute::parallel_for(m, 16, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const size_t g = order[r];
      const size_t* members = groups.members_of(g);
      const size_t count = groups.size_of(g);
      out.ids[r] = groups.ids[g];
      out.counts[r] = count;
      out.first[r] = first_position + members[0];
      // The fit's centroid sums: each component over the members in order.
      compute::sum_member_rows(unit.data(), dim, members, count, out.sums.data() + r * dim);
    }
  });
  return out;
}

Result<CentroidPartial> merge_centroid_partials(const std::vector<const CentroidPartial*>& parts) {
  CentroidPartial out;
  if (parts.empty()) return out;
  out.dim = parts[0]->dim;
  std::vector<uint64_t> all;
  for (const CentroidPartial* p : parts) {
    if (p->dim != out.dim)
      return Status::error(ErrorKind::kInvalidArgument,
                           "partials of different dimensions: " + std::to_string(out.dim) +
                               " and " + std::to_string(p->dim));
    const size_t m = p->ids.size();
    if (p->counts.size() != m || p->first.size() != m || p->sums.size() != m * p->dim)
      return Status::error(ErrorKind::kInvalidArgument, "partial with inconsistent lengths");
    all.insert(all.end(), p->ids.begin(), p->ids.end());
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  const size_t dim = out.dim;
  out.ids = all;
  out.counts.assign(all.size(), 0);
  out.first.assign(all.size(), UINT64_MAX);
  out.sums.assign(all.size() * dim, 0.0f);
  const auto where = index_of(out.ids);
  for (const CentroidPartial* p : parts) {
    for (size_t r = 0; r < p->ids.size(); ++r) {
      const size_t t = where.at(p->ids[r]);
      out.counts[t] += p->counts[r];
      out.first[t] = std::min(out.first[t], p->first[r]);
      float* sum = out.sums.data() + t * dim;
      const float* add = p->sums.data() + r * dim;
      for (size_t c = 0; c < dim; ++c) sum[c] += add[c];
    }
  }
  return out;
}

CentroidRows finish_centroids(const CentroidPartial& partial, size_t min_size) {
  const size_t dim = partial.dim;
  std::vector<size_t> selected;
  for (size_t r = 0; r < partial.ids.size(); ++r)
    if (partial.counts[r] >= min_size) selected.push_back(r);
  std::sort(selected.begin(), selected.end(),
            [&](size_t a, size_t b) { return partial.first[a] < partial.first[b]; });
  CentroidRows out;
  out.ids.resize(selected.size());
  out.counts.resize(selected.size());
  out.rows.resize(selected.size() * dim);
  compute::parallel_for(selected.size(), 64, [&](size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      const size_t r = selected[t];
      out.ids[t] = partial.ids[r];
      out.counts[t] = partial.counts[r];
      float* row = out.rows.data() + t * dim;
      const float* sum = partial.sums.data() + r * dim;
      std::copy(sum, sum + dim, row);
      if (partial.counts[r] > 0) finish_centroid(row, static_cast<size_t>(partial.counts[r]), dim);
    }
  });
  return out;
}

Matrix stage_one_hyperplanes(size_t dim, uint64_t num_bits, uint64_t seed) {
  RandomSource source = RandomSource::from_seed(seed);
  return generate_random_hyperplanes(dim, source, static_cast<size_t>(num_bits));
}

FittedHyperplanes hyperplanes_from_centroids(const float* centroids, size_t m, size_t dim,
                                             uint64_t num_bits, uint64_t seed,
                                             uint64_t stage1_seed) {
  FittedHyperplanes out;
  if (num_bits < m) {
    DensityClassifier c = hashing_classifier(dim);
    c.seed = seed;
    c.num_bits = num_bits;
    PcaResult pca = compute_pca_flat(c, centroids, m, dim, static_cast<size_t>(num_bits));
    out.hyperplanes = std::move(pca.hyperplanes);
    out.variance_explained = pca.variance_explained;
    out.eigenvalues = std::move(pca.eigenvalues);
  } else {
    out.hyperplanes = stage_one_hyperplanes(dim, num_bits, stage1_seed);
  }
  return out;
}

Result<std::vector<float>> centroid_similarities(const float* rows, size_t n, size_t dim,
                                                 const uint64_t* ids, const CentroidRows& table) {
  std::vector<float> out(n, 0.0f);
  if (n == 0) return out;
  const auto where = index_of(table.ids);
  std::vector<size_t> slot(n);
  for (size_t i = 0; i < n; ++i) {
    auto it = where.find(ids[i]);
    if (it == where.end())
      return Status::error(ErrorKind::kInvalidArgument,
                           "bucket id " + std::to_string(ids[i]) + " of row " + std::to_string(i) +
                               " has no centroid");
    slot[i] = it->second;
  }
  const FloatBuffer unit = normalize_embeddings_buffer(rows, n, dim);
  compute::parallel_for(n, 1024, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      out[i] = compute::dot_ordered(unit.data() + i * dim, table.rows.data() + slot[i] * dim, dim);
  });
  return out;
}

std::vector<size_t> isolation_sample_positions(size_t n, uint64_t seed) {
  return isolation_sample(seed + kIsolationSeedOffset, n);
}

std::vector<float> isolation_scores(const float* rows, size_t n, size_t dim,
                                    uint64_t first_position, const float* sample_rows,
                                    const uint64_t* sample_positions, size_t count) {
  std::vector<float> out(n, 0.0f);
  if (n == 0) return out;
  const FloatBuffer unit = normalize_embeddings_buffer(rows, n, dim);
  std::vector<float> sample_unit(count * dim);
  if (count > 0) normalize_embeddings_into(sample_rows, count, dim, sample_unit.data());
  isolation_scores_against(unit.data(), n, dim, first_position, sample_unit.data(),
                           sample_positions, count, out.data());
  return out;
}

BucketCounts bucket_counts(const uint64_t* ids, size_t n) {
  BucketCounts out;
  std::vector<uint64_t> sorted(ids, ids + n);
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && sorted[j] == sorted[i]) ++j;
    out.ids.push_back(sorted[i]);
    out.counts.push_back(j - i);
    i = j;
  }
  return out;
}

BucketCounts merge_bucket_counts(const std::vector<const BucketCounts*>& parts) {
  std::unordered_map<uint64_t, uint64_t> total;
  for (const BucketCounts* p : parts)
    for (size_t r = 0; r < p->ids.size() && r < p->counts.size(); ++r) total[p->ids[r]] += p->counts[r];
  BucketCounts out;
  out.ids.reserve(total.size());
  for (const auto& kv : total) out.ids.push_back(kv.first);
  std::sort(out.ids.begin(), out.ids.end());
  out.counts.reserve(out.ids.size());
  for (uint64_t id : out.ids) out.counts.push_back(total[id]);
  return out;
}

Result<std::vector<uint32_t>> bucket_sizes(const uint64_t* ids, size_t n, const BucketCounts& counts) {
  std::vector<uint32_t> out(n);
  const auto where = index_of(counts.ids);
  for (size_t i = 0; i < n; ++i) {
    auto it = where.find(ids[i]);
    if (it == where.end())
      return Status::error(ErrorKind::kInvalidArgument,
                           "bucket id " + std::to_string(ids[i]) + " of row " + std::to_string(i) +
                               " is not counted");
    const uint64_t c = counts.counts[it->second];
    out[i] = c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c);
  }
  return out;
}

}  // namespace zem::partials
