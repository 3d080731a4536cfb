// Query normalisation and top-k selection shared by the tree searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compute/kernels.hpp"

namespace zem::search {

// The scoring dots (dot, dot_rows, dot_sequential) are the compute kernels.
using compute::dot;
using compute::dot_rows;
using compute::dot_sequential;

// Query normalisation shared by both searches: s = float32 sum of squares in
// ascending order, out[i] = q[i] / (sqrt(s) + 1e-12) (divisions, not a
// reciprocal). q, out: n floats.
void normalize_query(const float* q, size_t n, float* out);

struct Candidate {
  float score;
  int64_t id;
};

// Orders candidates best first: higher scores first, NaN scores after every
// number (NaN compares equal to NaN).
inline bool better(const Candidate& a, const Candidate& b) {
  bool a_nan = a.score != a.score, b_nan = b.score != b.score;
  if (a_nan) return false;
  return b_nan || a.score > b.score;
}

// Keeps the k best candidates (partial selection when there are more than k)
// and sorts them best first (insertion sort below 21 entries).
void select_top_k(std::vector<Candidate>& candidates, size_t k);

// Writes one output row of k entries: the candidates' ids and scores, then
// -1 / -infinity padding. candidates.size() <= k.
void write_row(const std::vector<Candidate>& candidates, size_t k, int64_t* ids, float* scores);

}  // namespace zem::search
