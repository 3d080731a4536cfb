#include "compute/dot8_block.hpp"

#include <immintrin.h>

#include <algorithm>
#include <vector>

namespace zem::compute {
namespace {

// One pair's eight partial sums added in lane order, then its tail products.
inline float finish(const float* lanes, const float* a, const float* b, size_t full, size_t n) {
  float s = lanes[0];
  for (int j = 1; j < 8; ++j) s += lanes[j];
  for (size_t i = full; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Row pointers of the tile starting at row r0; a short last tile repeats the
// final row, so every tile runs full width (the repeats are not stored).
template <int R>
inline void tile_rows(const float* rows, size_t nrows, size_t dim, size_t r0, const float** a) {
  for (int t = 0; t < R; ++t) a[t] = rows + std::min(r0 + t, nrows - 1) * dim;
}

// Stores a tile's R x C results (res[t * C + c]) for its real rows.
template <int R, int C>
inline void store_tile(const float* res, size_t nrows, size_t r0, float* out, size_t ld) {
  const size_t real = std::min<size_t>(R, nrows - r0);
  for (size_t t = 0; t < real; ++t) {
    for (int c = 0; c < C; ++c) out[c * ld + r0 + t] = res[t * C + c];
  }
}

// C queries starting at q against every row, tile by tile. The tile (one
// per level, compiled for it) keeps its sums in registers; this loop only
// hands it row pointers and stores its results.
using TileFn = void (*)(const float* const* a, const float* const* b, size_t full, size_t n,
                        float* res);

template <int R, int C, TileFn tile>
void rows_tiled(const float* rows, size_t nrows, const float* q, size_t dim, float* out,
                size_t ld) {
  const size_t full = dim - dim % 8;
  const float* b[C];
  for (int c = 0; c < C; ++c) b[c] = q + c * dim;
  const float* a[R];
  float res[R * C];
  for (size_t r0 = 0; r0 < nrows; r0 += R) {
    tile_rows<R>(rows, nrows, dim, r0, a);
    tile(a, b, full, dim, res);
    store_tile<R, C>(res, nrows, r0, out, ld);
  }
}

// ---------------------------------------------------------------------------
// Baseline (SSE2, part of every x86-64): a pair's partials in two registers.

template <int R, int C>
void tile_sse2(const float* const* a, const float* const* b, size_t full, size_t n, float* res) {
  __m128 lo[R][C], hi[R][C];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) lo[r][c] = hi[r][c] = _mm_setzero_ps();
  }
  for (size_t i = 0; i < full; i += 8) {
    __m128 al[R], ah[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      al[r] = _mm_loadu_ps(a[r] + i);
      ah[r] = _mm_loadu_ps(a[r] + i + 4);
    }
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) {
      const __m128 bl = _mm_loadu_ps(b[c] + i), bh = _mm_loadu_ps(b[c] + i + 4);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        lo[r][c] = _mm_add_ps(lo[r][c], _mm_mul_ps(al[r], bl));
        hi[r][c] = _mm_add_ps(hi[r][c], _mm_mul_ps(ah[r], bh));
      }
    }
  }
  alignas(16) float lanes[8];
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c) {
      _mm_store_ps(lanes, lo[r][c]);
      _mm_store_ps(lanes + 4, hi[r][c]);
      res[r * C + c] = finish(lanes, a[r], b[c], full, n);
    }
  }
}

void block_sse2(const float* rows, size_t nrows, const float* queries, size_t nq, size_t dim,
                float* out, size_t ld) {
  constexpr int kC = 2;
  for (size_t q0 = 0; q0 < nq; q0 += kC) {
    const float* q = queries + q0 * dim;
    float* o = out + q0 * ld;
    if (nq - q0 >= 2) {
      rows_tiled<2, 2, tile_sse2<2, 2>>(rows, nrows, q, dim, o, ld);
    } else {
      rows_tiled<2, 1, tile_sse2<2, 1>>(rows, nrows, q, dim, o, ld);
    }
  }
}

// ---------------------------------------------------------------------------
// AVX2: one register per pair; R rows x C queries of them.

template <int R, int C>
[[gnu::target("avx2")]] void tile_avx2(const float* const* a, const float* const* b, size_t full,
                                       size_t n, float* res) {
  __m256 acc[R][C];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
  }
  for (size_t i = 0; i < full; i += 8) {
    __m256 av[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) av[r] = _mm256_loadu_ps(a[r] + i);
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) {
      const __m256 bv = _mm256_loadu_ps(b[c] + i);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) acc[r][c] = _mm256_add_ps(acc[r][c], _mm256_mul_ps(av[r], bv));
    }
  }
  alignas(32) float lanes[8];
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c) {
      _mm256_store_ps(lanes, acc[r][c]);
      res[r * C + c] = finish(lanes, a[r], b[c], full, n);
    }
  }
}

// 3 rows x 4 queries: twelve accumulators, three row registers and one
// query register fill the sixteen ymm registers without spilling; fewer
// queries take more rows.
[[gnu::target("avx2")]] void block_avx2(const float* rows, size_t nrows, const float* queries,
                                        size_t nq, size_t dim, float* out, size_t ld) {
  constexpr int kC = 4;
  for (size_t q0 = 0; q0 < nq; q0 += kC) {
    const float* q = queries + q0 * dim;
    float* o = out + q0 * ld;
    switch (std::min<size_t>(kC, nq - q0)) {
      case 4: rows_tiled<3, 4, tile_avx2<3, 4>>(rows, nrows, q, dim, o, ld); break;
      case 3: rows_tiled<4, 3, tile_avx2<4, 3>>(rows, nrows, q, dim, o, ld); break;
      case 2: rows_tiled<5, 2, tile_avx2<5, 2>>(rows, nrows, q, dim, o, ld); break;
      default: rows_tiled<8, 1, tile_avx2<8, 1>>(rows, nrows, q, dim, o, ld); break;
    }
  }
}

// ---------------------------------------------------------------------------
// AVX-512: two pairs per register. A row's block of eight is broadcast to
// both halves; the queries are packed two by two so that one load gives
// query 2p's block in the low half and query 2p+1's in the high half.

// packed[p * 2 * full + 16 m + h * 8 + j] = query (2p + h)[8m + j]; a missing
// odd query packs as zeros.
void pack_pairs(const float* q, size_t count, size_t dim, size_t full, float* packed) {
  const size_t pairs = (count + 1) / 2;
  for (size_t p = 0; p < pairs; ++p) {
    float* dst = packed + p * 2 * full;
    for (int h = 0; h < 2; ++h) {
      const size_t which = 2 * p + h;
      for (size_t i = 0; i < full; i += 8) {
        for (int j = 0; j < 8; ++j) dst[2 * i + h * 8 + j] = which < count ? q[which * dim + i + j] : 0.0f;
      }
    }
  }
}

template <int R, int P>
[[gnu::target("avx512f")]] inline void tile_avx512(const float* const* a, const float* packed,
                                                   const float* const* b, size_t full, size_t n,
                                                   float* res) {
  __m512 acc[R][P];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) acc[r][p] = _mm512_setzero_ps();
  }
  for (size_t i = 0; i < full; i += 8) {
    __m512 av[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      av[r] = _mm512_castpd_ps(
          _mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(a[r] + i))));
    }
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) {
      const __m512 bv = _mm512_loadu_ps(packed + p * 2 * full + 2 * i);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) acc[r][p] = _mm512_add_ps(acc[r][p], _mm512_mul_ps(av[r], bv));
    }
  }
  alignas(64) float lanes[16];
  for (int r = 0; r < R; ++r) {
    for (int p = 0; p < P; ++p) {
      _mm512_store_ps(lanes, acc[r][p]);
      res[r * 2 * P + 2 * p] = finish(lanes, a[r], b[2 * p], full, n);
      res[r * 2 * P + 2 * p + 1] = finish(lanes + 8, a[r], b[2 * p + 1], full, n);
    }
  }
}

// count queries (2P - 1 or 2P of them) starting at q, already packed.
template <int R, int P>
[[gnu::target("avx512f")]] void rows_avx512(const float* rows, size_t nrows, const float* q,
                                            size_t count, const float* packed, size_t dim,
                                            float* out, size_t ld) {
  const size_t full = dim - dim % 8;
  const float* b[2 * P];
  for (size_t c = 0; c < 2 * P; ++c) b[c] = q + std::min(c, count - 1) * dim;
  const float* a[R];
  float res[R * 2 * P];
  for (size_t r0 = 0; r0 < nrows; r0 += R) {
    tile_rows<R>(rows, nrows, dim, r0, a);
    tile_avx512<R, P>(a, packed, b, full, dim, res);
    const size_t real = std::min<size_t>(R, nrows - r0);
    for (size_t t = 0; t < real; ++t) {
      for (size_t c = 0; c < count; ++c) out[c * ld + r0 + t] = res[t * 2 * P + c];
    }
  }
}

// 4 rows x 4 pairs (8 queries): sixteen accumulators and four row registers
// of the 32 zmm registers. Fewer pairs (the group's last queries) take more
// rows, so the tile keeps enough independent sums in flight.
[[gnu::target("avx512f")]] void block_avx512(const float* rows, size_t nrows,
                                             const float* queries, size_t nq, size_t dim,
                                             float* out, size_t ld) {
  constexpr int kP = 4;
  const size_t full = dim - dim % 8;
  std::vector<float> packed(2 * kP * full);
  for (size_t q0 = 0; q0 < nq; q0 += 2 * kP) {
    const size_t count = std::min<size_t>(2 * kP, nq - q0);
    const float* q = queries + q0 * dim;
    pack_pairs(q, count, dim, full, packed.data());
    float* o = out + q0 * ld;
    switch ((count + 1) / 2) {
      case 4: rows_avx512<4, 4>(rows, nrows, q, count, packed.data(), dim, o, ld); break;
      case 3: rows_avx512<5, 3>(rows, nrows, q, count, packed.data(), dim, o, ld); break;
      case 2: rows_avx512<8, 2>(rows, nrows, q, count, packed.data(), dim, o, ld); break;
      default: rows_avx512<12, 1>(rows, nrows, q, count, packed.data(), dim, o, ld); break;
    }
  }
}

}  // namespace

void dot8_block_reference(const float* rows, size_t nrows, const float* queries, size_t nq,
                          size_t dim, float* out, size_t ld) {
  const size_t full = dim - dim % 8;
  for (size_t q = 0; q < nq; ++q) {
    const float* b = queries + q * dim;
    for (size_t r = 0; r < nrows; ++r) {
      const float* a = rows + r * dim;
      float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (size_t i = 0; i < full; i += 8) {
        for (int j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
      }
      out[q * ld + r] = finish(acc, a, b, full, dim);
    }
  }
}

void dot8_block_at(Isa level, const float* rows, size_t nrows, const float* queries, size_t nq,
                   size_t dim, float* out, size_t ld) {
  switch (level) {
    case Isa::kAvx512: block_avx512(rows, nrows, queries, nq, dim, out, ld); return;
    case Isa::kAvx2: block_avx2(rows, nrows, queries, nq, dim, out, ld); return;
    case Isa::kBaseline: break;
  }
  block_sse2(rows, nrows, queries, nq, dim, out, ld);
}

void dot8_block(const float* rows, size_t nrows, const float* queries, size_t nq, size_t dim,
                float* out, size_t ld) {
  dot8_block_at(active_isa(), rows, nrows, queries, nq, dim, out, ld);
}

}  // namespace zem::compute
