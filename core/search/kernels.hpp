// Inner products and top-k selection shared by the tree searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zem::search {

// Sum of a[i] * b[i] over i < n in float32 with eight partial sums: partial j
// adds the products at 8m + j of every full block of eight; the partials
// (starting at 0) are then added in the order 0..7, and the n mod 8 remaining
// products one by one in ascending order. No fused multiply-add.
float dot(const float* a, const float* b, size_t n);

// out[r] = dot(rows[r], q, n) for r < count, bit-identical to dot(); several
// rows are interleaved to hide the latency of the partial sums. Picks an
// AVX2 kernel at run time when the CPU has it.
void dot_rows(const float* const* rows, size_t count, const float* q, size_t n, float* out);
// The plain scalar version of dot_rows (the reference the SIMD kernel matches).
void dot_rows_reference(const float* const* rows, size_t count, const float* q, size_t n,
                        float* out);

// Running float32 sums in ascending order starting from -0.0: returns
// sum a[i] * b[i].
float dot_sequential(const float* a, const float* b, size_t n);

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
