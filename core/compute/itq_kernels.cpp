#include "compute/itq_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "compute/vec.hpp"

// The helpers below are always inlined into one wrapper per level of the two
// entry points, so each wrapper compiles them for its own registers. The
// baseline's are written over GCC's vector types (vec.hpp), those of AVX2 and
// AVX-512 over intrinsics (why: above their section); both share the blocking
// and the order of every sum.

namespace zem::compute {
namespace {

// Register blocking of one level: VW float lanes per vector; the W lanes of
// a row are done in slabs of S vectors, R rows at a time, so that the R * S
// accumulators, the S operand vectors and a broadcast stay in registers
// (16 of them below AVX-512, 32 with it). Each lane is its own sum, so the
// blocking never changes an accumulation order.
template <int VW, size_t W>
struct Blocking {
  static constexpr int kVectors = static_cast<int>(W) / VW;
  static constexpr int S = kVectors < 4 ? kVectors : 4;
  static constexpr int R = S == 4 ? (VW == 16 ? 6 : 2) : (S == 2 ? (VW == 16 ? 8 : VW == 8 ? 5 : 4) : 8);
};

// ---------------------------------------------------------------------------
// Vector-type loops, VW lanes (the baseline's 4).

// Codes of rows i0 .. i0+R-1.
template <int VW, size_t W, int R>
[[gnu::always_inline]] inline void codes_rows(const float* proj, size_t b, const float* rot,
                                              int8_t* codes, size_t i0) {
  constexpr int S = Blocking<VW, W>::S;
  for (int s0 = 0; s0 < Blocking<VW, W>::kVectors; s0 += S) {
    Vec<VW> z[R][S];
    for (int r = 0; r < R; ++r)
      for (int l = 0; l < S; ++l) z[r][l] = Vec<VW>{};
    for (size_t e = 0; e < b; ++e) {
      const float* re = rot + e * W + s0 * VW;
      Vec<VW> rv[S];
      for (int l = 0; l < S; ++l) rv[l] = load<VW>(re + l * VW);
      for (int r = 0; r < R; ++r) {
        const Vec<VW> ve = splat<VW>(proj[(i0 + r) * b + e]);
        for (int l = 0; l < S; ++l) z[r][l] = z[r][l] + ve * rv[l];
      }
    }
    for (int r = 0; r < R; ++r) {
      int8_t* ci = codes + (i0 + r) * W + s0 * VW;
      for (int l = 0; l < S; ++l)
        for (int k = 0; k < VW; ++k) ci[l * VW + k] = z[r][l][k] >= 0.0f ? 1 : -1;
    }
  }
}

template <int VW, size_t W>
[[gnu::always_inline]] inline void codes_fixed(const float* proj, size_t b, const float* rot,
                                               int8_t* codes, size_t begin, size_t end) {
  constexpr int R = Blocking<VW, W>::R;
  size_t i = begin;
  for (; i + R <= end; i += R) codes_rows<VW, W, R>(proj, b, rot, codes, i);
  for (; i < end; ++i) codes_rows<VW, W, 1>(proj, b, rot, codes, i);
}

// Rows e0 .. e0+E-1 of the correlation in one pass over the items: the codes
// are read once for E rows.
template <int VW, size_t W, int E>
[[gnu::always_inline]] inline void correlation_rows(const float* proj_t, size_t n, size_t e0,
                                                    const int8_t* codes, float* out) {
  constexpr int S = Blocking<VW, W>::S;
  for (int s0 = 0; s0 < Blocking<VW, W>::kVectors; s0 += S) {
    Vec<VW> acc[E][S];
    for (int r = 0; r < E; ++r)
      for (int l = 0; l < S; ++l) acc[r][l] = Vec<VW>{};
    for (size_t i = 0; i < n; ++i) {
      const int8_t* ci = codes + i * W + s0 * VW;
      Vec<VW> cv[S];
      for (int l = 0; l < S; ++l) cv[l] = load_bytes<VW>(ci + l * VW);
      for (int r = 0; r < E; ++r) {
        const Vec<VW> v = splat<VW>(proj_t[(e0 + r) * n + i]);
        for (int l = 0; l < S; ++l) acc[r][l] = acc[r][l] + v * cv[l];
      }
    }
    for (int r = 0; r < E; ++r)
      for (int l = 0; l < S; ++l) store<VW>(out + r * W + (s0 + l) * VW, acc[r][l]);
  }
}

// Blocks of R rows, then the rest as one block of its own size (E = rest <
// R), so a caller's short block still reads the codes once.
template <int VW, size_t W, int E>
[[gnu::always_inline]] inline void correlation_rest(const float* proj_t, size_t n, size_t e0,
                                                    size_t rest, const int8_t* codes, float* out) {
  if constexpr (E > 0) {
    if (rest == E) return correlation_rows<VW, W, E>(proj_t, n, e0, codes, out);
    correlation_rest<VW, W, E - 1>(proj_t, n, e0, rest, codes, out);
  }
}

template <int VW, size_t W>
[[gnu::always_inline]] inline void correlation_fixed(const float* proj_t, size_t n, size_t e0,
                                                     size_t count, const int8_t* codes,
                                                     float* out) {
  constexpr int R = Blocking<VW, W>::R;
  size_t r = 0;
  for (; r + R <= count; r += R) correlation_rows<VW, W, R>(proj_t, n, e0 + r, codes, out + r * W);
  correlation_rest<VW, W, R - 1>(proj_t, n, e0 + r, count - r, codes, out + r * W);
}

void codes_any(const float* proj, size_t b, const float* rot, size_t width, int8_t* codes,
               size_t begin, size_t end) {
  std::vector<float> z(width);
  for (size_t i = begin; i < end; ++i) {
    std::fill(z.begin(), z.end(), 0.0f);
    const float* vi = proj + i * b;
    for (size_t e = 0; e < b; ++e) {
      const float ve = vi[e];
      const float* re = rot + e * width;
      for (size_t k = 0; k < width; ++k) z[k] += ve * re[k];
    }
    int8_t* ci = codes + i * width;
    for (size_t k = 0; k < width; ++k) ci[k] = z[k] >= 0.0f ? 1 : -1;
  }
}

void correlation_any(const float* proj_t, size_t n, size_t e0, size_t count,
                     const int8_t* codes, size_t width, float* out) {
  for (size_t r = 0; r < count; ++r) {
    float* o = out + r * width;
    for (size_t k = 0; k < width; ++k) o[k] = 0.0f;
    const float* ve = proj_t + (e0 + r) * n;
    for (size_t i = 0; i < n; ++i) {
      const int8_t* ci = codes + i * width;
      for (size_t k = 0; k < width; ++k) o[k] += ve[i] * static_cast<float>(ci[k]);
    }
  }
}

}  // namespace

size_t itq_width(size_t b) {
  if (b <= 8) return 8;
  if (b <= 16) return 16;
  if (b <= 32) return 32;
  if (b <= 64) return 64;
  return b;
}

namespace {

// Baseline (SSE2, part of every x86-64).
void itq_codes_baseline(const float* proj, size_t b, const float* rot, size_t width,
                        int8_t* codes, size_t begin, size_t end) {
  switch (width) {
    case 8: return codes_fixed<4, 8>(proj, b, rot, codes, begin, end);
    case 16: return codes_fixed<4, 16>(proj, b, rot, codes, begin, end);
    case 32: return codes_fixed<4, 32>(proj, b, rot, codes, begin, end);
    case 64: return codes_fixed<4, 64>(proj, b, rot, codes, begin, end);
    default: return codes_any(proj, b, rot, width, codes, begin, end);
  }
}

void itq_correlation_baseline(const float* proj_t, size_t n, size_t e0, size_t count,
                              const int8_t* codes, size_t width, float* out) {
  switch (width) {
    case 8: return correlation_fixed<4, 8>(proj_t, n, e0, count, codes, out);
    case 16: return correlation_fixed<4, 16>(proj_t, n, e0, count, codes, out);
    case 32: return correlation_fixed<4, 32>(proj_t, n, e0, count, codes, out);
    case 64: return correlation_fixed<4, 64>(proj_t, n, e0, count, codes, out);
    default: return correlation_any(proj_t, n, e0, count, codes, width, out);
  }
}

// ---------------------------------------------------------------------------
// AVX2 and AVX-512: intrinsics, in templates that carry their level's target
// (an intrinsic cannot be inlined into a template compiled for the
// baseline). Written over GCC 12's vector types, these levels widened the
// int8 codes byte by byte through general registers (it converts char to int
// in two steps, lane by lane) and built each broadcast lane by lane, which
// also kept sums on the stack; here a code vector is one vpmovsxbd and one
// vcvtdq2ps, a broadcast one vbroadcastss. The sums are the same
// mul-then-add per lane in item (or e) order from +0 as in the scalar loops.

// Codes of one vector (8 or 16 lanes) as +1 / -1 bytes: z >= 0 gives +1, so
// NaN gives -1.
inline void store_signs(unsigned ge_mask, int lanes, int8_t* out) {
  for (int k = 0; k < lanes; ++k) out[k] = (ge_mask >> k) & 1u ? 1 : -1;
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256 codes8_avx2(const int8_t* p) {
  const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c));
}

// (The all-lanes masked forms: GCC 12 warns about the undefined pass-through
// operand of the unmasked ones; the instructions are the same.)
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 codes16_avx512(const int8_t* p) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  constexpr __mmask16 kAll = 0xffff;
  return _mm512_maskz_cvtepi32_ps(kAll, _mm512_maskz_cvtepi8_epi32(kAll, c));
}

// Codes of rows i0 .. i0+R-1 (the loop of codes_rows, 8 lanes a vector).
template <size_t W, int R>
[[gnu::target("avx2"), gnu::always_inline]] inline void codes_rows_avx2(const float* proj,
                                                                        size_t b,
                                                                        const float* rot,
                                                                        int8_t* codes, size_t i0) {
  using B = Blocking<8, W>;
  constexpr int S = B::S;
  for (int s0 = 0; s0 < B::kVectors; s0 += S) {
    __m256 z[R][S];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
      for (int l = 0; l < S; ++l) z[r][l] = _mm256_setzero_ps();
    for (size_t e = 0; e < b; ++e) {
      const float* re = rot + e * W + s0 * 8;
      __m256 rv[S];
#pragma GCC unroll 16
      for (int l = 0; l < S; ++l) rv[l] = _mm256_loadu_ps(re + l * 8);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const __m256 ve = _mm256_broadcast_ss(proj + (i0 + r) * b + e);
#pragma GCC unroll 16
        for (int l = 0; l < S; ++l) z[r][l] = _mm256_add_ps(z[r][l], _mm256_mul_ps(ve, rv[l]));
      }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
      for (int l = 0; l < S; ++l) {
        const __m256 ge = _mm256_cmp_ps(z[r][l], _mm256_setzero_ps(), _CMP_GE_OQ);
        store_signs(static_cast<unsigned>(_mm256_movemask_ps(ge)), 8,
                    codes + (i0 + r) * W + (s0 + l) * 8);
      }
  }
}

template <size_t W, int R>
[[gnu::target("avx512f"), gnu::always_inline]] inline void codes_rows_avx512(const float* proj,
                                                                             size_t b,
                                                                             const float* rot,
                                                                             int8_t* codes,
                                                                             size_t i0) {
  using B = Blocking<16, W>;
  constexpr int S = B::S;
  for (int s0 = 0; s0 < B::kVectors; s0 += S) {
    __m512 z[R][S];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
      for (int l = 0; l < S; ++l) z[r][l] = _mm512_setzero_ps();
    for (size_t e = 0; e < b; ++e) {
      const float* re = rot + e * W + s0 * 16;
      __m512 rv[S];
#pragma GCC unroll 16
      for (int l = 0; l < S; ++l) rv[l] = _mm512_loadu_ps(re + l * 16);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
        const __m512 ve = _mm512_set1_ps(proj[(i0 + r) * b + e]);
#pragma GCC unroll 16
        for (int l = 0; l < S; ++l) z[r][l] = _mm512_add_ps(z[r][l], _mm512_mul_ps(ve, rv[l]));
      }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
      for (int l = 0; l < S; ++l) {
        const __mmask16 ge = _mm512_cmp_ps_mask(z[r][l], _mm512_setzero_ps(), _CMP_GE_OQ);
        store_signs(ge, 16, codes + (i0 + r) * W + (s0 + l) * 16);
      }
  }
}

// Rows e0 .. e0+E-1 of the correlation in one pass over the items (the loop
// of correlation_rows, 8 lanes a vector).
template <size_t W, int E>
[[gnu::target("avx2"), gnu::always_inline]] inline void correlation_rows_avx2(
    const float* proj_t, size_t n, size_t e0, const int8_t* codes, float* out) {
  using B = Blocking<8, W>;
  constexpr int S = B::S;
  for (int s0 = 0; s0 < B::kVectors; s0 += S) {
    __m256 acc[E][S];
#pragma GCC unroll 16
    for (int r = 0; r < E; ++r)
#pragma GCC unroll 16
      for (int l = 0; l < S; ++l) acc[r][l] = _mm256_setzero_ps();
    for (size_t i = 0; i < n; ++i) {
      const int8_t* ci = codes + i * W + s0 * 8;
      __m256 cv[S];
#pragma GCC unroll 16
      for (int l = 0; l < S; ++l) cv[l] = codes8_avx2(ci + l * 8);
#pragma GCC unroll 16
      for (int r = 0; r < E; ++r) {
        const __m256 v = _mm256_broadcast_ss(proj_t + (e0 + r) * n + i);
#pragma GCC unroll 16
        for (int l = 0; l < S; ++l) acc[r][l] = _mm256_add_ps(acc[r][l], _mm256_mul_ps(v, cv[l]));
      }
    }
#pragma GCC unroll 16
    for (int r = 0; r < E; ++r)
#pragma GCC unroll 16
      for (int l = 0; l < S; ++l) _mm256_storeu_ps(out + r * W + (s0 + l) * 8, acc[r][l]);
  }
}

template <size_t W, int E>
[[gnu::target("avx512f"), gnu::always_inline]] inline void correlation_rows_avx512(
    const float* proj_t, size_t n, size_t e0, const int8_t* codes, float* out) {
  using B = Blocking<16, W>;
  constexpr int S = B::S;
  for (int s0 = 0; s0 < B::kVectors; s0 += S) {
    __m512 acc[E][S];
#pragma GCC unroll 16
    for (int r = 0; r < E; ++r)
#pragma GCC unroll 16
      for (int l = 0; l < S; ++l) acc[r][l] = _mm512_setzero_ps();
    for (size_t i = 0; i < n; ++i) {
      const int8_t* ci = codes + i * W + s0 * 16;
      __m512 cv[S];
#pragma GCC unroll 16
      for (int l = 0; l < S; ++l) cv[l] = codes16_avx512(ci + l * 16);
#pragma GCC unroll 16
      for (int r = 0; r < E; ++r) {
        const __m512 v = _mm512_set1_ps(proj_t[(e0 + r) * n + i]);
#pragma GCC unroll 16
        for (int l = 0; l < S; ++l) acc[r][l] = _mm512_add_ps(acc[r][l], _mm512_mul_ps(v, cv[l]));
      }
    }
#pragma GCC unroll 16
    for (int r = 0; r < E; ++r)
#pragma GCC unroll 16
      for (int l = 0; l < S; ++l) _mm512_storeu_ps(out + r * W + (s0 + l) * 16, acc[r][l]);
  }
}

// correlation_rest and correlation_fixed per level.
template <size_t W, int E>
[[gnu::target("avx2"), gnu::always_inline]] inline void correlation_rest_avx2(
    const float* proj_t, size_t n, size_t e0, size_t rest, const int8_t* codes, float* out) {
  if constexpr (E > 0) {
    if (rest == E) return correlation_rows_avx2<W, E>(proj_t, n, e0, codes, out);
    correlation_rest_avx2<W, E - 1>(proj_t, n, e0, rest, codes, out);
  }
}

template <size_t W, int E>
[[gnu::target("avx512f"), gnu::always_inline]] inline void correlation_rest_avx512(
    const float* proj_t, size_t n, size_t e0, size_t rest, const int8_t* codes, float* out) {
  if constexpr (E > 0) {
    if (rest == E) return correlation_rows_avx512<W, E>(proj_t, n, e0, codes, out);
    correlation_rest_avx512<W, E - 1>(proj_t, n, e0, rest, codes, out);
  }
}

template <size_t W>
[[gnu::target("avx2"), gnu::always_inline]] inline void correlation_avx2_fixed(
    const float* proj_t, size_t n, size_t e0, size_t count, const int8_t* codes, float* out) {
  constexpr int R = Blocking<8, W>::R;
  size_t r = 0;
  for (; r + R <= count; r += R) correlation_rows_avx2<W, R>(proj_t, n, e0 + r, codes, out + r * W);
  correlation_rest_avx2<W, R - 1>(proj_t, n, e0 + r, count - r, codes, out + r * W);
}

template <size_t W>
[[gnu::target("avx512f"), gnu::always_inline]] inline void correlation_avx512_fixed(
    const float* proj_t, size_t n, size_t e0, size_t count, const int8_t* codes, float* out) {
  constexpr int R = Blocking<16, W>::R;
  size_t r = 0;
  for (; r + R <= count; r += R) {
    correlation_rows_avx512<W, R>(proj_t, n, e0 + r, codes, out + r * W);
  }
  correlation_rest_avx512<W, R - 1>(proj_t, n, e0 + r, count - r, codes, out + r * W);
}

template <size_t W>
[[gnu::target("avx2"), gnu::always_inline]] inline void codes_avx2_fixed(
    const float* proj, size_t b, const float* rot, int8_t* codes, size_t begin, size_t end) {
  constexpr int R = Blocking<8, W>::R;
  size_t i = begin;
  for (; i + R <= end; i += R) codes_rows_avx2<W, R>(proj, b, rot, codes, i);
  for (; i < end; ++i) codes_rows_avx2<W, 1>(proj, b, rot, codes, i);
}

template <size_t W>
[[gnu::target("avx512f"), gnu::always_inline]] inline void codes_avx512_fixed(
    const float* proj, size_t b, const float* rot, int8_t* codes, size_t begin, size_t end) {
  constexpr int R = Blocking<16, W>::R;
  size_t i = begin;
  for (; i + R <= end; i += R) codes_rows_avx512<W, R>(proj, b, rot, codes, i);
  for (; i < end; ++i) codes_rows_avx512<W, 1>(proj, b, rot, codes, i);
}

// A width-8 row is one ymm vector, also on AVX-512.
[[gnu::target("avx2")]] void itq_codes_avx2(const float* proj, size_t b, const float* rot,
                                            size_t width, int8_t* codes, size_t begin,
                                            size_t end) {
  switch (width) {
    case 8: return codes_avx2_fixed<8>(proj, b, rot, codes, begin, end);
    case 16: return codes_avx2_fixed<16>(proj, b, rot, codes, begin, end);
    case 32: return codes_avx2_fixed<32>(proj, b, rot, codes, begin, end);
    case 64: return codes_avx2_fixed<64>(proj, b, rot, codes, begin, end);
    default: return codes_any(proj, b, rot, width, codes, begin, end);
  }
}

[[gnu::target("avx512f")]] void itq_codes_avx512(const float* proj, size_t b, const float* rot,
                                                 size_t width, int8_t* codes, size_t begin,
                                                 size_t end) {
  switch (width) {
    case 8: return codes_avx2_fixed<8>(proj, b, rot, codes, begin, end);
    case 16: return codes_avx512_fixed<16>(proj, b, rot, codes, begin, end);
    case 32: return codes_avx512_fixed<32>(proj, b, rot, codes, begin, end);
    case 64: return codes_avx512_fixed<64>(proj, b, rot, codes, begin, end);
    default: return codes_any(proj, b, rot, width, codes, begin, end);
  }
}

[[gnu::target("avx2")]] void itq_correlation_avx2(const float* proj_t, size_t n, size_t e0,
                                                  size_t count, const int8_t* codes,
                                                  size_t width, float* out) {
  switch (width) {
    case 8: return correlation_avx2_fixed<8>(proj_t, n, e0, count, codes, out);
    case 16: return correlation_avx2_fixed<16>(proj_t, n, e0, count, codes, out);
    case 32: return correlation_avx2_fixed<32>(proj_t, n, e0, count, codes, out);
    case 64: return correlation_avx2_fixed<64>(proj_t, n, e0, count, codes, out);
    default: return correlation_any(proj_t, n, e0, count, codes, width, out);
  }
}

[[gnu::target("avx512f")]] void itq_correlation_avx512(const float* proj_t, size_t n, size_t e0,
                                                       size_t count, const int8_t* codes,
                                                       size_t width, float* out) {
  switch (width) {
    case 8: return correlation_avx2_fixed<8>(proj_t, n, e0, count, codes, out);
    case 16: return correlation_avx512_fixed<16>(proj_t, n, e0, count, codes, out);
    case 32: return correlation_avx512_fixed<32>(proj_t, n, e0, count, codes, out);
    case 64: return correlation_avx512_fixed<64>(proj_t, n, e0, count, codes, out);
    default: return correlation_any(proj_t, n, e0, count, codes, width, out);
  }
}

}  // namespace

void itq_codes_at(Isa level, const float* proj, size_t b, const float* rot, size_t width,
                  int8_t* codes, size_t begin, size_t end) {
  switch (level) {
    case Isa::kAvx512: return itq_codes_avx512(proj, b, rot, width, codes, begin, end);
    case Isa::kAvx2: return itq_codes_avx2(proj, b, rot, width, codes, begin, end);
    case Isa::kBaseline: break;
  }
  itq_codes_baseline(proj, b, rot, width, codes, begin, end);
}

void itq_codes(const float* proj, size_t b, const float* rot, size_t width, int8_t* codes,
               size_t begin, size_t end) {
  itq_codes_at(active_isa(), proj, b, rot, width, codes, begin, end);
}

void itq_correlation_rows_at(Isa level, const float* proj_t, size_t n, size_t e0, size_t count,
                             const int8_t* codes, size_t width, float* out) {
  switch (level) {
    case Isa::kAvx512: return itq_correlation_avx512(proj_t, n, e0, count, codes, width, out);
    case Isa::kAvx2: return itq_correlation_avx2(proj_t, n, e0, count, codes, width, out);
    case Isa::kBaseline: break;
  }
  itq_correlation_baseline(proj_t, n, e0, count, codes, width, out);
}

void itq_correlation_rows(const float* proj_t, size_t n, size_t e0, size_t count,
                          const int8_t* codes, size_t width, float* out) {
  itq_correlation_rows_at(active_isa(), proj_t, n, e0, count, codes, width, out);
}

void itq_codes_scalar(const float* proj, size_t b, const float* rot, size_t width, int8_t* codes,
                      size_t begin, size_t end) {
  codes_any(proj, b, rot, width, codes, begin, end);
}

void itq_correlation_rows_scalar(const float* proj_t, size_t n, size_t e0, size_t count,
                                 const int8_t* codes, size_t width, float* out) {
  correlation_any(proj_t, n, e0, count, codes, width, out);
}

}  // namespace zem::compute
