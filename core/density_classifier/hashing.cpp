#include "density_classifier/hashing.hpp"

#include <cassert>
#include <cstring>

namespace zem {

std::vector<uint64_t> hash_embeddings_flat(const DensityClassifier& classifier, const float* data,
                                           size_t n, size_t dim, const Matrix& hyperplanes) {
  assert(hyperplanes.cols >= dim);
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
  return classifier.backend.hash_embeddings(data, n, dim, rows, b);
}

}  // namespace zem
