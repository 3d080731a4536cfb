#include "search/kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zem::search {

__attribute__((target_clones("avx512f", "avx2", "default")))
float dot(const float* a, const float* b, size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t full = n - n % 8;
  for (size_t i = 0; i < full; i += 8) {
    for (size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  }
  float s = acc[0];
  for (size_t j = 1; j < 8; ++j) s += acc[j];
  for (size_t i = full; i < n; ++i) s += a[i] * b[i];
  return s;
}

namespace {

// Plain reference: each row through dot() itself.
void dot_rows_scalar(const float* const* rows, size_t count, const float* q, size_t n,
                     float* out) {
  for (size_t r = 0; r < count; ++r) out[r] = dot(rows[r], q, n);
}

// One 256-bit register holds a row's eight partial sums, lane j = partial j,
// so the arithmetic is exactly dot()'s; eight rows are interleaved to hide
// the latency of the additions.
__attribute__((target("avx2"))) inline float finish_lanes(__m256 acc, const float* a,
                                                           const float* q, size_t full, size_t n) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float s = lanes[0];
  for (size_t j = 1; j < 8; ++j) s += lanes[j];
  for (size_t i = full; i < n; ++i) s += a[i] * q[i];
  return s;
}

__attribute__((target("avx2")))
void dot_rows_avx2(const float* const* rows, size_t count, const float* q, size_t n, float* out) {
  const size_t full = n - n % 8;
  size_t r = 0;
  for (; r + 8 <= count; r += 8) {
    const float* p[8];
    __m256 acc[8];
    for (int k = 0; k < 8; ++k) {
      p[k] = rows[r + k];
      acc[k] = _mm256_setzero_ps();
    }
    for (size_t i = 0; i < full; i += 8) {
      __m256 qv = _mm256_loadu_ps(q + i);
      for (int k = 0; k < 8; ++k) {
        acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(_mm256_loadu_ps(p[k] + i), qv));
      }
    }
    for (int k = 0; k < 8; ++k) out[r + k] = finish_lanes(acc[k], p[k], q, full, n);
  }
  for (; r < count; ++r) {
    __m256 acc = _mm256_setzero_ps();
    for (size_t i = 0; i < full; i += 8) {
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(rows[r] + i), _mm256_loadu_ps(q + i)));
    }
    out[r] = finish_lanes(acc, rows[r], q, full, n);
  }
}

using DotRowsFn = void (*)(const float* const*, size_t, const float*, size_t, float*);

DotRowsFn pick_dot_rows() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? dot_rows_avx2 : dot_rows_scalar;
}

}  // namespace

void dot_rows(const float* const* rows, size_t count, const float* q, size_t n, float* out) {
  static const DotRowsFn fn = pick_dot_rows();
  fn(rows, count, q, n, out);
}

void dot_rows_reference(const float* const* rows, size_t count, const float* q, size_t n,
                        float* out) {
  dot_rows_scalar(rows, count, q, n, out);
}

float dot_sequential(const float* a, const float* b, size_t n) {
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void normalize_query(const float* q, size_t n, float* out) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += q[i] * q[i];
  float denom = std::sqrt(s) + 1e-12f;
  for (size_t i = 0; i < n; ++i) out[i] = q[i] / denom;
}

void select_top_k(std::vector<Candidate>& c, size_t k) {
  if (c.size() > k) {
    std::nth_element(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(k), c.end(), better);
    c.resize(k);
  }
  if (c.size() < 21) {
    for (size_t i = 1; i < c.size(); ++i) {
      Candidate x = c[i];
      size_t j = i;
      while (j > 0 && better(x, c[j - 1])) {
        c[j] = c[j - 1];
        --j;
      }
      c[j] = x;
    }
  } else {
    std::sort(c.begin(), c.end(), better);
  }
}

void write_row(const std::vector<Candidate>& c, size_t k, int64_t* ids, float* scores) {
  size_t i = 0;
  for (; i < c.size() && i < k; ++i) {
    ids[i] = c[i].id;
    scores[i] = c[i].score;
  }
  for (; i < k; ++i) {
    ids[i] = -1;
    scores[i] = -std::numeric_limits<float>::infinity();
  }
}

}  // namespace zem::search
