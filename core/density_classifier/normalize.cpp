#include "density_classifier/normalize.hpp"

#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <cstring>

#include "compute/kernels.hpp"
#include "compute/pool.hpp"

namespace zem {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

FloatBuffer::FloatBuffer(size_t count) : size_(count) {
  if (count == 0) return;
  if (count > SIZE_MAX / sizeof(float) - kHugePage) throw std::bad_alloc();
  const size_t bytes = count * sizeof(float);
  if (bytes >= kHugePage) {
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    data_ = static_cast<float*>(std::aligned_alloc(kHugePage, rounded));
    if (!data_) throw std::bad_alloc();
    madvise(data_, rounded, MADV_HUGEPAGE);  // a hint; failure is harmless
  } else {
    data_ = static_cast<float*>(std::malloc(bytes));
    if (!data_) throw std::bad_alloc();
  }
}

FloatBuffer::FloatBuffer(FloatBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

FloatBuffer& FloatBuffer::operator=(FloatBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

FloatBuffer::~FloatBuffer() { std::free(data_); }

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

void normalize_embeddings_into(const float* data, size_t n, size_t dim, float* out) {
  compute::parallel_for(n, kRowsPerChunk, [&](size_t begin, size_t end) {
    normalize_rows(data, out, begin, end, dim);
  });
}

FloatBuffer normalize_embeddings_buffer(const float* data, size_t n, size_t dim) {
  FloatBuffer out(n * dim);
  normalize_embeddings_into(data, n, dim, out.data());
  return out;
}

void normalize_embeddings_inplace(float* data, size_t n, size_t dim) {
  compute::parallel_for(n, kRowsPerChunk, [&](size_t begin, size_t end) {
    normalize_rows(data, data, begin, end, dim);
  });
}

}  // namespace zem
