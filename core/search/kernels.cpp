#include "search/kernels.hpp"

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

// Four rows at once: four independent sets of eight partial sums, each added
// in the same order as dot(), so every result equals dot() bit for bit.
inline void dot4(const float* r0, const float* r1, const float* r2, const float* r3,
                 const float* q, size_t n, float* out) {
  float a0[8] = {}, a1[8] = {}, a2[8] = {}, a3[8] = {};
  size_t full = n - n % 8;
  for (size_t i = 0; i < full; i += 8) {
    for (size_t j = 0; j < 8; ++j) {
      float qv = q[i + j];
      a0[j] += r0[i + j] * qv;
      a1[j] += r1[i + j] * qv;
      a2[j] += r2[i + j] * qv;
      a3[j] += r3[i + j] * qv;
    }
  }
  float s0 = a0[0], s1 = a1[0], s2 = a2[0], s3 = a3[0];
  for (size_t j = 1; j < 8; ++j) {
    s0 += a0[j];
    s1 += a1[j];
    s2 += a2[j];
    s3 += a3[j];
  }
  for (size_t i = full; i < n; ++i) {
    s0 += r0[i] * q[i];
    s1 += r1[i] * q[i];
    s2 += r2[i] * q[i];
    s3 += r3[i] * q[i];
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

}  // namespace

__attribute__((target_clones("avx512f", "avx2", "default")))
void dot_rows(const float* const* rows, size_t count, const float* q, size_t n, float* out) {
  size_t r = 0;
  for (; r + 4 <= count; r += 4) dot4(rows[r], rows[r + 1], rows[r + 2], rows[r + 3], q, n, out + r);
  for (; r < count; ++r) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const float* a = rows[r];
    size_t full = n - n % 8;
    for (size_t i = 0; i < full; i += 8) {
      for (size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * q[i + j];
    }
    float s = acc[0];
    for (size_t j = 1; j < 8; ++j) s += acc[j];
    for (size_t i = full; i < n; ++i) s += a[i] * q[i];
    out[r] = s;
  }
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
