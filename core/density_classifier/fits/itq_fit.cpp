// ITQ fit: stage-1 hyperplanes of the default fit, then iterative
// quantisation. Each iteration fixes the binary codes B = sign(V R) and solves
// the orthogonal Procrustes problem max trace(R^T V^T B) by the SVD of the
// small b x b correlation V^T B. The final hyperplanes are R^T H.
//
// The sums of Z = V R (over e), C = V^T B (over items) and G = R^T H (over e)
// run in the fixed order given by their index, so the result does not depend
// on the thread count.
#include "density_classifier/fits/fits.hpp"

#include <algorithm>
#include <vector>

#include "compute/blas.hpp"
#include "compute/cancel.hpp"
#include "compute/pool.hpp"
#include "density_classifier/centroids.hpp"
#include "density_classifier/fit.hpp"
#include "density_classifier/fits/fit_support.hpp"
#include "compute/itq_kernels.hpp"
#include "density_classifier/hashing.hpp"
#include "density_classifier/normalize.hpp"

namespace zem {
namespace {

constexpr size_t kRowChunk = 4096;
// Below this many items an iteration is cheaper than waking the pool twice.
constexpr size_t kParallelItems = 32768;

// codes (n x width) = +1 where (V R)[i][k] >= 0, else -1 (NaN gives -1).
// V is n x b, rot is R padded to b x width with zero columns.
void binary_codes(const float* v, size_t n, size_t b, const float* rot, size_t width,
                  int8_t* codes) {
  if (n < kParallelItems) {
    compute::itq_codes(v, b, rot, width, codes, 0, n);
    return;
  }
  compute::parallel_for(n, kRowChunk, [&](size_t begin, size_t end) {
    compute::itq_codes(v, b, rot, width, codes, begin, end);
  });
}

// corr (b x b) = V^T codes, each entry summed over items 0..n-1 in order;
// v_t is V transposed (b x n). Blocks of kCorrRows rows of corr are
// independent tasks (each reads the codes once).
void correlation(const float* v_t, const int8_t* codes, size_t n, size_t b, size_t width,
                 float* corr) {
  constexpr size_t kCorrRows = 4;
  const size_t blocks = (b + kCorrRows - 1) / kCorrRows;
  auto one_block = [&](size_t blk) {
    const size_t e0 = blk * kCorrRows;
    const size_t count = std::min(kCorrRows, b - e0);
    std::vector<float> rows(count * width);
    compute::itq_correlation_rows(v_t, n, e0, count, codes, width, rows.data());
    for (size_t r = 0; r < count; ++r) {
      std::copy(rows.begin() + r * width, rows.begin() + r * width + b, corr + (e0 + r) * b);
    }
  };
  if (n < kParallelItems) {
    for (size_t blk = 0; blk < blocks; ++blk) one_block(blk);
    return;
  }
  compute::parallel_for_each(blocks, one_block, 1);
}

}  // namespace

void fit_itq_flat(DensityClassifier& target, const float* data, size_t n, size_t dim,
                  size_t max_iterations) {
  DensityClassifier c = fits::staged_copy(target);
  fits::require_matrix_size(c.num_bits, c.embedding_dim);
  const FloatBuffer x = normalize_embeddings_buffer(data, n, dim);
  StageOneResult stage1 =
      default_fit_hyperplanes(c, x.data(), n, dim, c.seed, static_cast<size_t>(c.num_bits));

  // The rotation acts on the hyperplanes that exist: fewer than num_bits when
  // the PCA found fewer components than requested.
  const Matrix& h = stage1.hyperplanes;
  const size_t b = h.rows;
  const size_t cols = h.cols;

  std::vector<float> rot(b * b, 0.0f);
  for (size_t e = 0; e < b; ++e) rot[e * b + e] = 1.0f;

  if (b > 0 && max_iterations > 0) {
    std::vector<float> proj(n * b);
    compute::gemm_abt(x.data(), n, dim, h.data.data(), b, proj.data());
    const size_t width = compute::itq_width(b);
    // Column e of V as one contiguous row: the correlation scans it once per e.
    std::vector<float> proj_t(b * n);
    compute::parallel_for(n, kRowChunk, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        for (size_t e = 0; e < b; ++e) proj_t[e * n + i] = proj[i * b + e];
      }
    });
    std::vector<int8_t> codes(n * width);
    std::vector<float> rot_padded(b * width, 0.0f);
    std::vector<float> corr(b * b), u(b * b), s(b), wt(b * b);
    for (size_t it = 0; it < max_iterations; ++it) {
      compute::check_cancel();
      for (size_t e = 0; e < b; ++e) {
        std::copy(rot.begin() + e * b, rot.begin() + (e + 1) * b, rot_padded.begin() + e * width);
      }
      binary_codes(proj.data(), n, b, rot_padded.data(), width, codes.data());
      correlation(proj_t.data(), codes.data(), n, b, width, corr.data());
      // A decomposition that fails (NaN input) keeps the last rotation.
      if (compute::svd_square(corr.data(), b, u.data(), s.data(), wt.data()) != 0) continue;
      compute::gemm_ab_serial(u.data(), b, b, wt.data(), b, rot.data());
    }
  }

  // G = R^T H: hyperplane k combines the stage-1 rows with column k of R.
  Matrix g;
  g.rows = b;
  g.cols = cols;
  g.data.assign(b * cols, 0.0f);
  for (size_t k = 0; k < b; ++k) {
    float* gk = g.data.data() + k * cols;
    for (size_t e = 0; e < b; ++e) {
      const float w = rot[e * b + k];
      const float* he = h.data.data() + e * cols;
      for (size_t l = 0; l < cols; ++l) gk[l] += w * he[l];
    }
    fits::scale_row_to_unit(gk, cols);
  }
  // The stage-1 PCA's figures, not the rotated hyperplanes', are recorded.
  c.eigenvalues = std::move(stage1.eigenvalues);
  c.stage1_variance_explained = stage1.variance_explained;
  c.hyperplanes = std::move(g);

  std::vector<uint64_t> ids = hash_embeddings_flat(c, x.data(), n, dim, *c.hyperplanes);
  assign_and_score(c, x.data(), n, dim, std::move(ids));
  target = std::move(c);
}

}  // namespace zem
