#include "tree/builder_support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "compute/blas.hpp"
#include "compute/float16.hpp"
#include "search/kernels.hpp"

namespace zem::tree {

void load_row(const RowSource& src, size_t r, float* tmp, float* out) {
  const size_t d = src.dim;
  if (src.type == RowType::kFloat32) {
    search::normalize_query(static_cast<const float*>(src.data) + r * d, d, out);
  } else {
    compute::halves_to_floats(static_cast<const uint8_t*>(src.data) + r * d * 2, d, tmp);
    search::normalize_query(tmp, d, out);
  }
}

void normalize(float* v, size_t d) {
  float sq = 0.0f;
  for (size_t i = 0; i < d; ++i) sq += v[i] * v[i];
  const float r = std::sqrt(sq);
  if (r > 1e-20f) {
    for (size_t i = 0; i < d; ++i) v[i] /= r;
  }
}

float median(std::vector<float>& v) {
  if (v.empty()) return 0.0f;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

void best_two(const float* sims, size_t s, size_t k, std::vector<uint32_t>& best,
              std::vector<float>* first, std::vector<float>* second) {
  best.resize(s);
  if (first) first->resize(s);
  if (second) second->resize(s);
  for (size_t i = 0; i < s; ++i) {
    const float* r = sims + i * k;
    size_t b = 0;
    float b2 = -std::numeric_limits<float>::infinity();
    for (size_t j = 1; j < k; ++j) {
      if (r[j] > r[b]) {
        b2 = r[b];
        b = j;
      } else if (r[j] > b2) {
        b2 = r[j];
      }
    }
    best[i] = static_cast<uint32_t>(b);
    if (first) (*first)[i] = r[b];
    if (second) (*second)[i] = b2;
  }
}

float one_hot_tilt(const std::vector<float>& x, size_t s, size_t d, const float* c, size_t k,
                   const float* m) {
  if (k < 2 || s == 0) return 0.0f;
  std::vector<float> sims(s * k), first, second, mx(s);
  std::vector<uint32_t> best;
  compute::gemm_abt(x.data(), s, d, c, k, sims.data());
  best_two(sims.data(), s, k, best, &first, &second);
  compute::gemv(x.data(), s, d, m, mx.data());
  std::vector<float> ratio;
  ratio.reserve(s);
  for (size_t i = 0; i < s; ++i) {
    if (mx[i] > 1e-3f) ratio.push_back(0.5f * (first[i] + second[i]) / mx[i]);
  }
  return median(ratio);
}

}  // namespace zem::tree
