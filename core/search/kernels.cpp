#include "search/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zem::search {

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
