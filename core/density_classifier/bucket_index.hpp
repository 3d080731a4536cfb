// The working tables every refinement and bucket-level analysis starts from:
// the distinct bucket ids in ascending order (a bucket's position there is its
// bucket index), the id -> index map, the member lists by bucket index, and
// the centroid table of those buckets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace zem::refine {

// The low k bits of an id (all 64 for k >= 64): the coarse id at depth k.
inline uint64_t low_bits_mask(size_t k) { return k >= 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1; }

// Bits of x in reverse order. Sorting ids by it makes the ids that share
// their low k bits contiguous, for every k at once.
inline uint64_t bit_reverse(uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
  return __builtin_bswap64(x);
}

struct SortedBuckets {
  std::vector<uint64_t> ids;                      // U distinct ids, ascending
  std::unordered_map<uint64_t, uint32_t> index;   // id -> position in `ids`
  std::vector<size_t> offsets;                    // U + 1 entries
  std::vector<size_t> members;                    // n item positions, grouped by bucket index

  size_t size() const { return ids.size(); }
  size_t size_of(size_t j) const { return offsets[j + 1] - offsets[j]; }
  const size_t* members_of(size_t j) const { return members.data() + offsets[j]; }
};

// Groups positions 0..n-1 of `bucket_ids` (n ids) by id; bucket j holds the
// positions carrying ids[j], ascending.
SortedBuckets sort_buckets(const uint64_t* bucket_ids, size_t n);

// Distinct values of `bucket_ids` (n ids), ascending.
std::vector<uint64_t> distinct_sorted(const uint64_t* bucket_ids, size_t n);

// Centroid table: U * dim floats, row j = the unit-length mean of the member
// rows of bucket j (compute_centroid_into, members summed in ascending order).
// data: row-major with `dim` columns, at least one row per member position.
// Buckets are spread over the worker pool.
std::vector<float> bucket_centroids(const SortedBuckets& buckets, const float* data, size_t dim);

// Candidate buckets of id `b` within `radius` flipped bits, as bucket indices,
// in this order: b's own index; then b ^ 2^i for i = 0..num_bits-1; then
// b ^ 2^i ^ 2^j for i < j (lexicographic); then the triples i < j < k. Only
// ids present in `index` are listed; bit indices are taken modulo 64, and
// radii above 3 enumerate no further than 3. `b` must be present in `index`.
// Above 192 bits only the last 192 positions are enumerated: that keeps the
// last occurrence of every id in its place, which is all that a caller whose
// equal values go to the later candidate can observe.
std::vector<uint32_t> hamming_candidates(uint64_t b, uint32_t radius,
                                         const std::unordered_map<uint64_t, uint32_t>& index,
                                         uint64_t num_bits);

// Rows split into chunks of at most `max_rows` consecutive members of one
// bucket (or group): the unit of work of the per-bucket parallel phases, so a
// very large bucket does not end up on one thread.
struct MemberChunk {
  size_t bucket;  // bucket (or group) index
  size_t begin;   // offset into that bucket's member list
  size_t end;
};
std::vector<MemberChunk> member_chunks(const std::vector<size_t>& offsets, size_t max_rows);

}  // namespace zem::refine
