#include "density_classifier/bucket_index.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>

#include "compute/pool.hpp"
#include "density_classifier/centroids.hpp"

namespace zem::refine {

SortedBuckets sort_buckets(const uint64_t* bucket_ids, size_t n) {
  SortedBuckets out;
  out.ids = distinct_sorted(bucket_ids, n);
  const size_t u = out.ids.size();
  out.index.reserve(u * 2);
  for (size_t j = 0; j < u; ++j) out.index.emplace(out.ids[j], static_cast<uint32_t>(j));

  // Counting sort of the positions by bucket index keeps them ascending.
  std::vector<uint32_t> bucket_of(n);
  out.offsets.assign(u + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t j = out.index.find(bucket_ids[i])->second;
    bucket_of[i] = j;
    ++out.offsets[j + 1];
  }
  for (size_t j = 0; j < u; ++j) out.offsets[j + 1] += out.offsets[j];
  out.members.resize(n);
  std::vector<size_t> fill(out.offsets.begin(), out.offsets.end() - 1);
  for (size_t i = 0; i < n; ++i) out.members[fill[bucket_of[i]]++] = i;
  return out;
}

std::vector<uint64_t> distinct_sorted(const uint64_t* bucket_ids, size_t n) {
  std::vector<uint64_t> ids(bucket_ids, bucket_ids + n);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<float> bucket_centroids(const SortedBuckets& buckets, const float* data, size_t dim) {
  const size_t u = buckets.size();
  std::vector<float> table(u * dim);
  compute::parallel_for_each(
      u,
      [&](size_t j) {
        compute_centroid_into(data, dim, buckets.members_of(j), buckets.size_of(j),
                              table.data() + j * dim);
      },
      4);
  return table;
}

std::vector<uint32_t> hamming_candidates(uint64_t b, uint32_t radius,
                                         const std::unordered_map<uint64_t, uint32_t>& index,
                                         uint64_t num_bits) {
  assert(index.count(b) == 1);
  std::vector<uint32_t> out;
  out.push_back(index.find(b)->second);
  auto add = [&](uint64_t id) {
    auto it = index.find(id);
    if (it != index.end()) out.push_back(it->second);
  };
  auto bit = [](uint64_t i) { return uint64_t{1} << (i % 64); };
  // Above 64 bits the bit positions repeat, so the full enumeration lists the
  // same ids again and again. The callers keep the last of the best values,
  // and a repeated id always has the same value, so only the order of each
  // id's LAST occurrence matters. Every last occurrence of a single, pair or
  // triple of positions lies among the final 3 x 64 positions (a residue's
  // last three indices are there), so enumerating only those positions gives
  // the same choice while the work stays bounded however large num_bits is.
  constexpr uint64_t kWindow = 3 * 64;
  const uint64_t lo = num_bits > kWindow ? num_bits - kWindow : 0;
  if (radius >= 1)
    for (uint64_t i = lo; i < num_bits; ++i) add(b ^ bit(i));
  if (radius >= 2)
    for (uint64_t i = lo; i < num_bits; ++i)
      for (uint64_t j = i + 1; j < num_bits; ++j) add(b ^ bit(i) ^ bit(j));
  if (radius >= 3)
    for (uint64_t i = lo; i < num_bits; ++i)
      for (uint64_t j = i + 1; j < num_bits; ++j)
        for (uint64_t k = j + 1; k < num_bits; ++k) add(b ^ bit(i) ^ bit(j) ^ bit(k));
  return out;
}

std::vector<MemberChunk> member_chunks(const std::vector<size_t>& offsets, size_t max_rows) {
  std::vector<MemberChunk> chunks;
  for (size_t j = 0; j + 1 < offsets.size(); ++j) {
    const size_t size = offsets[j + 1] - offsets[j];
    for (size_t begin = 0; begin < size; begin += max_rows)
      chunks.push_back({j, begin, std::min(size, begin + max_rows)});
  }
  return chunks;
}

}  // namespace zem::refine
