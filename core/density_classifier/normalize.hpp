// Unit-length rows: the working copy every fit makes of its input.
#pragma once

#include <cstddef>
#include <vector>

namespace zem {

// Returns a new n * dim buffer: row i of `data` (n * dim, row-major, not
// modified) divided by its Euclidean length. The squared length is summed in
// float32 in column order from 0; when it is > 0 every value is divided by
// sqrtf of it (one division per value), otherwise (0 or NaN) the row is copied
// unchanged. Rows are spread over the worker pool.
std::vector<float> normalize_embeddings_flat(const float* data, size_t n, size_t dim);

// The same rule applied in place to `data` (n * dim).
void normalize_embeddings_inplace(float* data, size_t n, size_t dim);

}  // namespace zem
