#include "density_classifier/hashing.hpp"

#include <cassert>
#include <algorithm>
#include <cstring>

#include "compute/panel_dots.hpp"
#include "compute/pool.hpp"

namespace zem {

std::vector<uint64_t> hash_embeddings(const float* data, size_t n, size_t dim,
                                      const float* hyperplane_rows, size_t b) {
  std::vector<uint64_t> ids(n, 0);
  if (n == 0 || b == 0 || dim == 0) return ids;
  // Projections by the exact-order panel kernel rather than BLAS: each
  // P[i][j] is summed in column order, so ids depend neither on the thread
  // count nor on the SIMD level (an sgemm blocks and fuses its sums in a
  // way that differs between CPUs and library versions).
  const size_t stride = compute::panel_stride(b);
  std::vector<float> panel(dim * stride);
  compute::pack_panel(hyperplane_rows, dim, nullptr, b, panel.data());
  // Rows per task: 256, fewer when there are very many hyperplanes, so each
  // task's projection scratch stays near 4 MiB.
  const size_t block = std::max<size_t>(1, std::min<size_t>(256, (size_t{1} << 20) / stride));
  compute::parallel_for(n, block, [&](size_t begin, size_t end) {
    thread_local std::vector<float> proj;
    proj.resize((end - begin) * stride);
    compute::dots_panel(data + begin * dim, end - begin, dim, panel.data(), stride, proj.data());
    for (size_t r = begin; r < end; ++r) {
      const float* p = proj.data() + (r - begin) * stride;
      uint64_t id = 0;
      for (size_t j = 0; j < b; ++j) {
        if (p[j] > 0.0f) id |= uint64_t{1} << (j % 64);
      }
      ids[r] = id;
    }
  });
  return ids;
}

std::vector<uint64_t> hash_embeddings_flat(const DensityClassifier& classifier, const float* data,
                                           size_t n, size_t dim, const Matrix& hyperplanes) {
  assert(hyperplanes.cols >= dim);
  (void)classifier;  // the CPU back end carries no state
  const size_t b = hyperplanes.rows;
  const float* rows = hyperplanes.data.data();
  std::vector<float> packed;
  if (hyperplanes.cols != dim) {
    // Only the first dim columns of each hyperplane take part.
    packed.resize(b * dim);
    for (size_t j = 0; j < b; ++j)
      std::memcpy(packed.data() + j * dim, hyperplanes.data.data() + j * hyperplanes.cols,
                  sizeof(float) * dim);
    rows = packed.data();
  }
  return hash_embeddings(data, n, dim, rows, b);
}

}  // namespace zem
