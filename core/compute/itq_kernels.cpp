#include "compute/itq_kernels.hpp"

#include <algorithm>
#include <vector>

#include "compute/vec.hpp"

// The helpers below are always inlined into one wrapper per level of the two
// entry points, so each wrapper compiles them for its own registers.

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

template <int VW, size_t W>
[[gnu::always_inline]] inline void correlation_fixed(const float* proj_t, size_t n, size_t e0,
                                                     size_t count, const int8_t* codes,
                                                     float* out) {
  constexpr int R = Blocking<VW, W>::R;
  size_t r = 0;
  for (; r + R <= count; r += R) correlation_rows<VW, W, R>(proj_t, n, e0 + r, codes, out + r * W);
  for (; r < count; ++r) correlation_rows<VW, W, 1>(proj_t, n, e0 + r, codes, out + r * W);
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

// VW: the level's vector width in floats (a width-8 row uses 8 lanes).
template <int VW>
[[gnu::always_inline]] inline void itq_codes_impl(const float* proj, size_t b, const float* rot,
                                                  size_t width, int8_t* codes, size_t begin,
                                                  size_t end) {
  constexpr int V8 = VW < 8 ? VW : 8;
  switch (width) {
    case 8: return codes_fixed<V8, 8>(proj, b, rot, codes, begin, end);
    case 16: return codes_fixed<VW, 16>(proj, b, rot, codes, begin, end);
    case 32: return codes_fixed<VW, 32>(proj, b, rot, codes, begin, end);
    case 64: return codes_fixed<VW, 64>(proj, b, rot, codes, begin, end);
    default: return codes_any(proj, b, rot, width, codes, begin, end);
  }
}

template <int VW>
[[gnu::always_inline]] inline void itq_correlation_rows_impl(const float* proj_t, size_t n,
                                                             size_t e0, size_t count,
                                                             const int8_t* codes, size_t width,
                                                             float* out) {
  constexpr int V8 = VW < 8 ? VW : 8;
  switch (width) {
    case 8: return correlation_fixed<V8, 8>(proj_t, n, e0, count, codes, out);
    case 16: return correlation_fixed<VW, 16>(proj_t, n, e0, count, codes, out);
    case 32: return correlation_fixed<VW, 32>(proj_t, n, e0, count, codes, out);
    case 64: return correlation_fixed<VW, 64>(proj_t, n, e0, count, codes, out);
    default: return correlation_any(proj_t, n, e0, count, codes, width, out);
  }
}

[[gnu::target("avx512f")]] void itq_codes_avx512(const float* proj, size_t b, const float* rot,
                                                 size_t width, int8_t* codes, size_t begin,
                                                 size_t end) {
  itq_codes_impl<16>(proj, b, rot, width, codes, begin, end);
}
[[gnu::target("avx2")]] void itq_codes_avx2(const float* proj, size_t b, const float* rot,
                                            size_t width, int8_t* codes, size_t begin,
                                            size_t end) {
  itq_codes_impl<8>(proj, b, rot, width, codes, begin, end);
}
void itq_codes_baseline(const float* proj, size_t b, const float* rot, size_t width,
                        int8_t* codes, size_t begin, size_t end) {
  itq_codes_impl<4>(proj, b, rot, width, codes, begin, end);
}

[[gnu::target("avx512f")]] void itq_correlation_avx512(const float* proj_t, size_t n, size_t e0,
                                                       size_t count, const int8_t* codes,
                                                       size_t width, float* out) {
  itq_correlation_rows_impl<16>(proj_t, n, e0, count, codes, width, out);
}
[[gnu::target("avx2")]] void itq_correlation_avx2(const float* proj_t, size_t n, size_t e0,
                                                  size_t count, const int8_t* codes,
                                                  size_t width, float* out) {
  itq_correlation_rows_impl<8>(proj_t, n, e0, count, codes, width, out);
}
void itq_correlation_baseline(const float* proj_t, size_t n, size_t e0, size_t count,
                              const int8_t* codes, size_t width, float* out) {
  itq_correlation_rows_impl<4>(proj_t, n, e0, count, codes, width, out);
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
