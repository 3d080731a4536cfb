// Dense single-precision kernels on OpenBLAS. Every call runs on the calling
// thread (the library is pinned to one thread); the parallelism is our pool's,
// which calls OpenBLAS from several workers at once: the build links a
// threaded OpenBLAS, the kind that is safe under concurrent callers (see
// cmake/dependencies.cmake). Parallel products split their output into fixed
// blocks, each one single-threaded sgemm call, so the result does not depend
// on the thread count. All matrices are row-major; shapes are (rows x cols).
#pragma once

#include <cstddef>

namespace zem::compute {

constexpr size_t kRowBlock = 256;

// c (m x n) = a (m x k) * b^T, with b (n x k). Parallel over row blocks of a.
void gemm_abt(const float* a, size_t m, size_t k, const float* b, size_t n, float* c);

// c (k x k) = a^T * a with a (m x k): the scatter (Gram) matrix. Parallel
// over fixed blocks of kColBlock output columns, each one serial sgemm, so
// every element comes from one call whatever the thread count.
constexpr size_t kColBlock = 32;
void gram_ata(const float* a, size_t m, size_t k, float* c);

// Serial single calls (for use inside tasks or on small data).
void gemm_abt_serial(const float* a, size_t m, size_t k, const float* b, size_t n, float* c);
void gemm_ab_serial(const float* a, size_t m, size_t k, const float* b, size_t n, float* c);
// y (m) = a (m x n) * x (n)
void gemv(const float* a, size_t m, size_t n, const float* x, float* y);
float sdot(const float* x, const float* y, size_t n);

// Full SVD of a square n x n row-major matrix a = u * diag(s) * vt (LAPACK
// sgesvd with both orthogonal factors). u and vt are n x n row-major, s has n
// values in descending order. Returns LAPACK's info (0 on success).
int svd_square(const float* a, size_t n, float* u, float* s, float* vt);

}  // namespace zem::compute
