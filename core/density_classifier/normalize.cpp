#include "density_classifier/normalize.hpp"

#include <cmath>
#include <cstring>

#include "compute/kernels.hpp"
#include "compute/pool.hpp"

namespace zem {

namespace {

constexpr size_t kRowsPerChunk = 64;

// Rows [begin, end) of `src` (may equal `dst`) scaled into `dst`.
void normalize_rows(const float* src, float* dst, size_t begin, size_t end, size_t dim) {
  float sq[kRowsPerChunk];
  compute::sum_squares_rows(src + begin * dim, end - begin, dim, sq);
  for (size_t r = begin; r < end; ++r) {
    const float s = sq[r - begin];
    const float* in = src + r * dim;
    float* out = dst + r * dim;
    if (s > 0.0f) {
      const float len = std::sqrt(s);
      for (size_t c = 0; c < dim; ++c) out[c] = in[c] / len;
    } else if (in != out) {
      std::memcpy(out, in, sizeof(float) * dim);
    }
  }
}

}  // namespace

std::vector<float> normalize_embeddings_flat(const float* data, size_t n, size_t dim) {
  std::vector<float> out(n * dim);
  compute::parallel_for(n, kRowsPerChunk, [&](size_t begin, size_t end) {
    normalize_rows(data, out.data(), begin, end, dim);
  });
  return out;
}

void normalize_embeddings_inplace(float* data, size_t n, size_t dim) {
  compute::parallel_for(n, kRowsPerChunk, [&](size_t begin, size_t end) {
    normalize_rows(data, data, begin, end, dim);
  });
}

}  // namespace zem
