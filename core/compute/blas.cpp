// OpenBLAS calls pinned to one thread behind fixed blocks (see blas.hpp).
#include "compute/blas.hpp"

#include <cblas.h>

#include <mutex>
#include <vector>

#include "compute/pool.hpp"

// The linked OpenBLAS may prefix its symbols (scipy-openblas32 names them
// scipy_cblas_sgemm, ...; its cblas.h declares them so): ZEM_BLAS_PREFIX is
// set by the build, and every BLAS or LAPACK name goes through BLAS_NAME.
#ifndef ZEM_BLAS_PREFIX
#define ZEM_BLAS_PREFIX
#endif
#define ZEM_BLAS_PASTE2(a, b) a##b
#define ZEM_BLAS_PASTE(a, b) ZEM_BLAS_PASTE2(a, b)
#define BLAS_NAME(name) ZEM_BLAS_PASTE(ZEM_BLAS_PREFIX, name)

extern "C" void BLAS_NAME(openblas_set_num_threads)(int num_threads);

extern "C" void BLAS_NAME(sgesvd_)(const char* jobu, const char* jobvt, const int* m, const int* n,
                                   float* a, const int* lda, float* s, float* u, const int* ldu,
                                   float* vt, const int* ldvt, float* work, const int* lwork,
                                   int* info);

namespace zem::compute {
namespace {

// Unprefixed names for the entry points used here.
constexpr auto& blas_sgemm = BLAS_NAME(cblas_sgemm);
constexpr auto& blas_sgemv = BLAS_NAME(cblas_sgemv);
constexpr auto& blas_sdot = BLAS_NAME(cblas_sdot);
constexpr auto& blas_set_num_threads = BLAS_NAME(openblas_set_num_threads);
constexpr auto& lapack_sgesvd = BLAS_NAME(sgesvd_);

inline blasint bi(size_t v) { return static_cast<blasint>(v); }

// Every call runs on the calling thread: the parallelism is ours (fixed row
// blocks on the pool), and a BLAS that split calls over its own threads would
// oversubscribe the cores.
void single_threaded_blas() {
  static std::once_flag once;
  std::call_once(once, [] { blas_set_num_threads(1); });
}

}  // namespace

void gemm_abt_serial(const float* a, size_t m, size_t k, const float* b, size_t n, float* c) {
  single_threaded_blas();
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (size_t i = 0; i < m * n; ++i) c[i] = 0.0f;
    return;
  }
  blas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, bi(m), bi(n), bi(k), 1.0f, a, bi(k), b, bi(k),
             0.0f, c, bi(n));
}

void gemm_ab_serial(const float* a, size_t m, size_t k, const float* b, size_t n, float* c) {
  single_threaded_blas();
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (size_t i = 0; i < m * n; ++i) c[i] = 0.0f;
    return;
  }
  blas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, bi(m), bi(n), bi(k), 1.0f, a, bi(k), b,
             bi(n), 0.0f, c, bi(n));
}

void gram_ata(const float* a, size_t m, size_t k, float* c) {
  if (k == 0) return;
  if (m == 0) {
    for (size_t i = 0; i < k * k; ++i) c[i] = 0.0f;
    return;
  }
  parallel_for(k, kColBlock, [&](size_t begin, size_t end) {
    single_threaded_blas();
    blas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, bi(k), bi(end - begin), bi(m), 1.0f, a,
               bi(k), a + begin, bi(k), 0.0f, c + begin, bi(k));
  });
}

void gemm_abt(const float* a, size_t m, size_t k, const float* b, size_t n, float* c) {
  parallel_for(m, kRowBlock, [&](size_t begin, size_t end) {
    gemm_abt_serial(a + begin * k, end - begin, k, b, n, c + begin * n);
  });
}

void gemv(const float* a, size_t m, size_t n, const float* x, float* y) {
  single_threaded_blas();
  if (m == 0) return;
  if (n == 0) {
    for (size_t i = 0; i < m; ++i) y[i] = 0.0f;
    return;
  }
  blas_sgemv(CblasRowMajor, CblasNoTrans, bi(m), bi(n), 1.0f, a, bi(n), x, 1, 0.0f, y, 1);
}

float sdot(const float* x, const float* y, size_t n) {
  single_threaded_blas();
  if (n == 0) return 0.0f;
  return blas_sdot(bi(n), x, 1, y, 1);
}

int svd_square(const float* a, size_t n, float* u, float* s, float* vt) {
  single_threaded_blas();
  if (n == 0) return 0;
  // LAPACK is column-major, so it sees a^T and returns a^T = U' S V'^T.
  // Then a = V' S U'^T: our row-major u is V', which is LAPACK's column-major
  // V'^T buffer read row by row, and our vt is LAPACK's U' buffer likewise.
  std::vector<float> work_a(a, a + n * n);
  const int ni = static_cast<int>(n);
  int info = 0;
  int lwork = -1;
  float query = 0.0f;
  const char job = 'A';
  lapack_sgesvd(&job, &job, &ni, &ni, work_a.data(), &ni, s, vt, &ni, u, &ni, &query, &lwork,
                &info);
  if (info != 0) return info;
  lwork = static_cast<int>(query);
  if (lwork < 1) lwork = 5 * ni;
  std::vector<float> work(static_cast<size_t>(lwork));
  lapack_sgesvd(&job, &job, &ni, &ni, work_a.data(), &ni, s, vt, &ni, u, &ni, work.data(), &lwork,
                &info);
  return info;
}

}  // namespace zem::compute
