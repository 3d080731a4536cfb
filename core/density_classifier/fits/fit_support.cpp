#include "density_classifier/fits/fit_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "compute/kernels.hpp"
#include "compute/pool.hpp"
#include "density_classifier/fit.hpp"

namespace zem::fits {

void scale_row_to_unit(float* row, size_t dim) {
  const float s = compute::sum_squares_ordered(row, dim);
  if (s > 0.0f) {
    const float norm = std::sqrt(s);
    for (size_t k = 0; k < dim; ++k) row[k] /= norm;
  }
}

DensityClassifier staged_copy(const DensityClassifier& c) {
  DensityClassifier staged = unfitted_copy(c);
  staged.hyperplanes = c.hyperplanes;
  staged.eigenvalues = c.eigenvalues;
  staged.stage1_variance_explained = c.stage1_variance_explained;
  return staged;
}

void require_matrix_size(uint64_t b, uint64_t dim) {
  constexpr uint64_t kMaxFloats = SIZE_MAX / sizeof(float);
  if (b != 0 && dim > kMaxFloats / b) throw std::bad_alloc();
}

FloatBuffer gather_rows(const float* x, size_t dim, const size_t* members, size_t count) {
  FloatBuffer out(count * dim);
  compute::parallel_for(count, 1024, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const float* src = x + members[r] * dim;
      std::copy(src, src + dim, out.data() + r * dim);
    }
  });
  return out;
}

}  // namespace zem::fits
