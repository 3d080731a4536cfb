// Unit-length rows: the working copy every fit makes of its input.
#pragma once

#include <cstddef>
#include <vector>

namespace zem {

// Owner of an uninitialised float buffer for the large working copies of the
// fits. Large buffers are aligned to 2 MiB and offered to the kernel for
// transparent huge pages, which cuts the page faults of the first touch.
class FloatBuffer {
 public:
  FloatBuffer() = default;
  explicit FloatBuffer(size_t count);
  FloatBuffer(FloatBuffer&& other) noexcept;
  FloatBuffer& operator=(FloatBuffer&& other) noexcept;
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;
  ~FloatBuffer();
  float* data() { return data_; }
  const float* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  float* data_ = nullptr;
  size_t size_ = 0;
};

// Returns a new FloatBuffer of n * dim floats: row i of `data` (n * dim,
// row-major, not modified) divided by its Euclidean length. The squared
// length is summed in float32 in column order from 0; when it is > 0 every
// value is divided by sqrtf of it (one division per value), otherwise (0 or
// NaN) the row is copied unchanged. Rows are spread over the worker pool.
FloatBuffer normalize_embeddings_buffer(const float* data, size_t n, size_t dim);

// The same rule writing into `out` (n * dim floats, owned by the caller, may
// be uninitialised: each row is written by the task that normalises it, so
// fresh pages are first touched in parallel).
void normalize_embeddings_into(const float* data, size_t n, size_t dim, float* out);

// The same rule applied in place to `data` (n * dim).
void normalize_embeddings_inplace(float* data, size_t n, size_t dim);

}  // namespace zem
