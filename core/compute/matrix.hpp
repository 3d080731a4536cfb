// Matrix: the plain row-major float32 matrix that the random source, the
// hashing and the fits pass around.
#pragma once

#include <cstddef>
#include <vector>

namespace zem {

// Row-major float32 matrix, rows x cols, owning its values.
struct Matrix {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<float> data;  // size rows * cols
};

}  // namespace zem
