// Exact-order kernels. The SIMD versions keep every individual sum in the
// scalar order (one lane per sum, separate multiply and add, no FMA), so the
// dispatch target never changes a result.
#include "compute/kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace zem::compute {

float sum_squares_ordered(const float* x, size_t n) {
  float s = 0.0f;
  for (size_t c = 0; c < n; ++c) s += x[c] * x[c];
  return s;
}

float dot_ordered(const float* a, const float* b, size_t n) {
  float s = 0.0f;
  for (size_t c = 0; c < n; ++c) s += a[c] * b[c];
  return s;
}

namespace {

constexpr size_t kRowGroup = 16;  // independent sums kept side by side

// Sixteen rows' sums advance together one column at a time: sixteen
// independent dependency chains instead of one, each still in column order.
__attribute__((target_clones("avx512f", "avx2", "default")))
void sum_squares_group(const float* const* rows, size_t count, size_t dim, float* out) {
  float acc[kRowGroup] = {};
  for (size_t c = 0; c < dim; ++c) {
    for (size_t r = 0; r < kRowGroup; ++r) {
      const float v = rows[r][c];
      acc[r] += v * v;
    }
  }
  for (size_t r = 0; r < count; ++r) out[r] = acc[r];
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void dots_group(const float* const* rows, size_t count, size_t dim, const float* v, float* out) {
  float acc[kRowGroup] = {};
  for (size_t c = 0; c < dim; ++c) {
    const float vc = v[c];
    for (size_t r = 0; r < kRowGroup; ++r) acc[r] += rows[r][c] * vc;
  }
  for (size_t r = 0; r < count; ++r) out[r] = acc[r];
}

}  // namespace

void sum_squares_rows(const float* x, size_t rows, size_t dim, float* out) {
  const float* ptrs[kRowGroup];
  for (size_t r0 = 0; r0 < rows; r0 += kRowGroup) {
    const size_t count = std::min(kRowGroup, rows - r0);
    // Short groups repeat their last row so the kernel always runs 16 lanes.
    for (size_t r = 0; r < kRowGroup; ++r) ptrs[r] = x + (r0 + std::min(r, count - 1)) * dim;
    sum_squares_group(ptrs, count, dim, out + r0);
  }
}

void dots_rows_vector(const float* x, size_t dim, const size_t* rows, size_t count,
                      const float* v, float* out) {
  const float* ptrs[kRowGroup];
  for (size_t t0 = 0; t0 < count; t0 += kRowGroup) {
    const size_t k = std::min(kRowGroup, count - t0);
    for (size_t r = 0; r < kRowGroup; ++r) ptrs[r] = x + rows[t0 + std::min(r, k - 1)] * dim;
    dots_group(ptrs, k, dim, v, out + t0);
  }
}

size_t panel_stride(size_t count) { return (count + 15) / 16 * 16; }

void pack_panel(const float* x, size_t dim, const size_t* rows, size_t count, float* panel) {
  const size_t stride = panel_stride(count);
  std::memset(panel, 0, sizeof(float) * dim * stride);
  for (size_t t = 0; t < count; ++t) {
    const float* row = x + rows[t] * dim;
    for (size_t c = 0; c < dim; ++c) panel[c * stride + t] = row[c];
  }
}

void dots_panel_scalar(const float* a, size_t num_a, size_t dim, const float* panel,
                       size_t stride, float* out) {
  for (size_t i = 0; i < num_a; ++i) {
    float* o = out + i * stride;
    for (size_t t = 0; t < stride; ++t) o[t] = 0.0f;
    for (size_t c = 0; c < dim; ++c) {
      const float ac = a[i * dim + c];
      const float* p = panel + c * stride;
      for (size_t t = 0; t < stride; ++t) o[t] += ac * p[t];
    }
  }
}

namespace {

// Lanes of the panel processed per pass: a slice of dim * kLaneBlock floats
// (96 KiB at dim 384) stays in L2 while every item of the call streams by.
constexpr size_t kLaneBlock = 64;

// NA items x 64 lanes of accumulators (NA * 4 zmm registers).
template <int NA>
__attribute__((target("avx512f")))
void panel_tile_avx512(const float* a, size_t dim, const float* panel, size_t stride, size_t t0,
                       size_t lanes, float* out) {
  __m512 acc[NA][4];
  for (int i = 0; i < NA; ++i)
    for (int q = 0; q < 4; ++q) acc[i][q] = _mm512_setzero_ps();
  const int nq = static_cast<int>(lanes / 16);
  if (nq == 4) {
    for (size_t c = 0; c < dim; ++c) {
      const float* p = panel + c * stride + t0;
      const __m512 p0 = _mm512_loadu_ps(p), p1 = _mm512_loadu_ps(p + 16),
                   p2 = _mm512_loadu_ps(p + 32), p3 = _mm512_loadu_ps(p + 48);
      for (int i = 0; i < NA; ++i) {
        const __m512 ac = _mm512_set1_ps(a[i * dim + c]);
        acc[i][0] = _mm512_add_ps(acc[i][0], _mm512_mul_ps(ac, p0));
        acc[i][1] = _mm512_add_ps(acc[i][1], _mm512_mul_ps(ac, p1));
        acc[i][2] = _mm512_add_ps(acc[i][2], _mm512_mul_ps(ac, p2));
        acc[i][3] = _mm512_add_ps(acc[i][3], _mm512_mul_ps(ac, p3));
      }
    }
  } else {
    for (size_t c = 0; c < dim; ++c) {
      const float* p = panel + c * stride + t0;
      for (int q = 0; q < nq; ++q) {
        const __m512 pv = _mm512_loadu_ps(p + 16 * q);
        for (int i = 0; i < NA; ++i) {
          const __m512 ac = _mm512_set1_ps(a[i * dim + c]);
          acc[i][q] = _mm512_add_ps(acc[i][q], _mm512_mul_ps(ac, pv));
        }
      }
    }
  }
  for (int i = 0; i < NA; ++i)
    for (int q = 0; q < nq; ++q) _mm512_storeu_ps(out + i * stride + t0 + 16 * q, acc[i][q]);
}

template <int NA>
__attribute__((target("avx2")))
void panel_tile_avx2(const float* a, size_t dim, const float* panel, size_t stride, size_t t0,
                     size_t lanes, float* out) {
  // 8-lane registers: the 64-lane block is done as two halves of 32 lanes.
  for (size_t h = 0; h < lanes; h += 32) {
    const int nq = static_cast<int>(std::min<size_t>(32, lanes - h) / 8);
    __m256 acc[NA][4];
    for (int i = 0; i < NA; ++i)
      for (int q = 0; q < 4; ++q) acc[i][q] = _mm256_setzero_ps();
    for (size_t c = 0; c < dim; ++c) {
      const float* p = panel + c * stride + t0 + h;
      for (int q = 0; q < nq; ++q) {
        const __m256 pv = _mm256_loadu_ps(p + 8 * q);
        for (int i = 0; i < NA; ++i) {
          const __m256 ac = _mm256_set1_ps(a[i * dim + c]);
          acc[i][q] = _mm256_add_ps(acc[i][q], _mm256_mul_ps(ac, pv));
        }
      }
    }
    for (int i = 0; i < NA; ++i)
      for (int q = 0; q < nq; ++q) _mm256_storeu_ps(out + i * stride + t0 + h + 8 * q, acc[i][q]);
  }
}


// Narrow panels (at most 16 lanes, e.g. the hyperplanes of a hash): one
// register of lanes per item, so more items side by side keep the adders
// busy.
template <int NA>
__attribute__((target("avx512f")))
void narrow_tile_avx512(const float* a, size_t dim, const float* panel, float* out) {
  __m512 acc[NA];
  for (int i = 0; i < NA; ++i) acc[i] = _mm512_setzero_ps();
  for (size_t c = 0; c < dim; ++c) {
    const __m512 pv = _mm512_loadu_ps(panel + c * 16);
    for (int i = 0; i < NA; ++i)
      acc[i] = _mm512_add_ps(acc[i], _mm512_mul_ps(_mm512_set1_ps(a[i * dim + c]), pv));
  }
  for (int i = 0; i < NA; ++i) _mm512_storeu_ps(out + i * 16, acc[i]);
}

template <int NA>
__attribute__((target("avx2")))
void narrow_tile_avx2(const float* a, size_t dim, const float* panel, float* out) {
  __m256 lo[NA], hi[NA];
  for (int i = 0; i < NA; ++i) lo[i] = hi[i] = _mm256_setzero_ps();
  for (size_t c = 0; c < dim; ++c) {
    const __m256 p0 = _mm256_loadu_ps(panel + c * 16), p1 = _mm256_loadu_ps(panel + c * 16 + 8);
    for (int i = 0; i < NA; ++i) {
      const __m256 ac = _mm256_set1_ps(a[i * dim + c]);
      lo[i] = _mm256_add_ps(lo[i], _mm256_mul_ps(ac, p0));
      hi[i] = _mm256_add_ps(hi[i], _mm256_mul_ps(ac, p1));
    }
  }
  for (int i = 0; i < NA; ++i) {
    _mm256_storeu_ps(out + i * 16, lo[i]);
    _mm256_storeu_ps(out + i * 16 + 8, hi[i]);
  }
}

using Isa = PanelIsa;

Isa detect_isa() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Isa::kAvx512;
  if (__builtin_cpu_supports("avx2")) return Isa::kAvx2;
  return Isa::kScalar;
}

const Isa kDetectedIsa = detect_isa();

constexpr int kItemTile = 4;

template <int NA>
void run_tile(Isa isa, const float* a, size_t dim, const float* panel, size_t stride, size_t t0,
              size_t lanes, float* out) {
  if (isa == Isa::kAvx512)
    panel_tile_avx512<NA>(a, dim, panel, stride, t0, lanes, out);
  else
    panel_tile_avx2<NA>(a, dim, panel, stride, t0, lanes, out);
}

}  // namespace

void dots_panel(const float* a, size_t num_a, size_t dim, const float* panel, size_t stride,
                float* out) {
  dots_panel_isa(kDetectedIsa, a, num_a, dim, panel, stride, out);
}

bool panel_isa_supported(PanelIsa isa) {
  switch (isa) {
    case Isa::kScalar: return true;
    case Isa::kAvx2: return kDetectedIsa != Isa::kScalar;
    case Isa::kAvx512: return kDetectedIsa == Isa::kAvx512;
  }
  return false;
}

void dots_panel_isa(PanelIsa isa, const float* a, size_t num_a, size_t dim, const float* panel,
                    size_t stride, float* out) {
  if (isa == Isa::kScalar) {
    dots_panel_scalar(a, num_a, dim, panel, stride, out);
    return;
  }
  if (stride == 16) {
    constexpr int kNarrowTile = 8;
    size_t i = 0;
    for (; i + kNarrowTile <= num_a; i += kNarrowTile) {
      if (isa == Isa::kAvx512)
        narrow_tile_avx512<kNarrowTile>(a + i * dim, dim, panel, out + i * 16);
      else
        narrow_tile_avx2<kNarrowTile>(a + i * dim, dim, panel, out + i * 16);
    }
    for (; i < num_a; ++i) {
      if (isa == Isa::kAvx512)
        narrow_tile_avx512<1>(a + i * dim, dim, panel, out + i * 16);
      else
        narrow_tile_avx2<1>(a + i * dim, dim, panel, out + i * 16);
    }
    return;
  }
  for (size_t t0 = 0; t0 < stride; t0 += kLaneBlock) {
    const size_t lanes = std::min(kLaneBlock, stride - t0);
    size_t i = 0;
    for (; i + kItemTile <= num_a; i += kItemTile)
      run_tile<kItemTile>(isa, a + i * dim, dim, panel, stride, t0, lanes, out + i * stride);
    switch (num_a - i) {
      case 3: run_tile<3>(isa, a + i * dim, dim, panel, stride, t0, lanes, out + i * stride); break;
      case 2: run_tile<2>(isa, a + i * dim, dim, panel, stride, t0, lanes, out + i * stride); break;
      case 1: run_tile<1>(isa, a + i * dim, dim, panel, stride, t0, lanes, out + i * stride); break;
      default: break;
    }
  }
}

}  // namespace zem::compute
