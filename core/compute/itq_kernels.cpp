#include "compute/itq_kernels.hpp"

#include <algorithm>
#include <vector>

#include "compute/vec.hpp"

// The helpers below are always inlined into one wrapper per level of the two
// entry points, so each wrapper compiles them for its own registers.

namespace zem::compute {
namespace {

// Eight float lanes; each lane is its own sum, so the vector width never
// changes an accumulation order (the baseline level splits it in two).
using V8 = Vec<8>;
typedef signed char C8 __attribute__((vector_size(8)));

__attribute__((always_inline)) inline V8 load8(const float* p) { return load<8>(p); }
__attribute__((always_inline)) inline void store8(float* p, V8 v) { store<8>(p, v); }
__attribute__((always_inline)) inline V8 load_codes8(const int8_t* p) {
  C8 c;
  __builtin_memcpy(&c, p, sizeof c);
  return __builtin_convertvector(c, V8);
}

// Rows are taken R at a time so that R * W / 8 independent sums are in
// flight instead of one dependent chain per row.
template <size_t W, size_t R>
__attribute__((always_inline)) inline void codes_rows(const float* proj, size_t b, const float* rot, int8_t* codes, size_t i0) {
  constexpr size_t L = W / 8;
  V8 z[R][L];
  for (size_t r = 0; r < R; ++r) {
    for (size_t l = 0; l < L; ++l) z[r][l] = V8{};
  }
  for (size_t e = 0; e < b; ++e) {
    const float* re = rot + e * W;
    V8 rv[L];
    for (size_t l = 0; l < L; ++l) rv[l] = load8(re + 8 * l);
    for (size_t r = 0; r < R; ++r) {
      const V8 ve = V8{} + proj[(i0 + r) * b + e];
      for (size_t l = 0; l < L; ++l) z[r][l] += ve * rv[l];
    }
  }
  for (size_t r = 0; r < R; ++r) {
    int8_t* ci = codes + (i0 + r) * W;
    for (size_t l = 0; l < L; ++l) {
      for (size_t k = 0; k < 8; ++k) ci[8 * l + k] = z[r][l][k] >= 0.0f ? 1 : -1;
    }
  }
}

template <size_t W>
__attribute__((always_inline)) inline void codes_fixed(const float* proj, size_t b, const float* rot, int8_t* codes, size_t begin,
                        size_t end) {
  constexpr size_t kRows = W <= 16 ? 4 : (W <= 32 ? 2 : 1);
  size_t i = begin;
  for (; i + kRows <= end; i += kRows) codes_rows<W, kRows>(proj, b, rot, codes, i);
  for (; i < end; ++i) codes_rows<W, 1>(proj, b, rot, codes, i);
}

// Rows e0 .. e0+E-1 of the correlation in one pass over the items: the codes
// are read once for E rows and E * W / 8 sums run side by side.
template <size_t W, size_t E>
__attribute__((always_inline)) inline void correlation_rows(const float* proj_t, size_t n, size_t e0, const int8_t* codes,
                             float* out) {
  constexpr size_t L = W / 8;
  V8 acc[E][L];
  for (size_t r = 0; r < E; ++r) {
    for (size_t l = 0; l < L; ++l) acc[r][l] = V8{};
  }
  for (size_t i = 0; i < n; ++i) {
    const int8_t* ci = codes + i * W;
    V8 cv[L];
    for (size_t l = 0; l < L; ++l) cv[l] = load_codes8(ci + 8 * l);
    for (size_t r = 0; r < E; ++r) {
      const V8 v = V8{} + proj_t[(e0 + r) * n + i];
      for (size_t l = 0; l < L; ++l) acc[r][l] += v * cv[l];
    }
  }
  for (size_t r = 0; r < E; ++r) {
    for (size_t l = 0; l < L; ++l) store8(out + r * W + 8 * l, acc[r][l]);
  }
}

template <size_t W>
__attribute__((always_inline)) inline void correlation_fixed(const float* proj_t, size_t n, size_t e0, size_t count,
                              const int8_t* codes, float* out) {
  constexpr size_t kRows = W <= 16 ? 4 : (W <= 32 ? 2 : 1);
  size_t r = 0;
  for (; r + kRows <= count; r += kRows) {
    correlation_rows<W, kRows>(proj_t, n, e0 + r, codes, out + r * W);
  }
  for (; r < count; ++r) correlation_rows<W, 1>(proj_t, n, e0 + r, codes, out + r * W);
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

[[gnu::always_inline]] inline void itq_codes_impl(const float* proj, size_t b, const float* rot,
                                                  size_t width, int8_t* codes, size_t begin,
                                                  size_t end) {
  switch (width) {
    case 8: return codes_fixed<8>(proj, b, rot, codes, begin, end);
    case 16: return codes_fixed<16>(proj, b, rot, codes, begin, end);
    case 32: return codes_fixed<32>(proj, b, rot, codes, begin, end);
    case 64: return codes_fixed<64>(proj, b, rot, codes, begin, end);
    default: return codes_any(proj, b, rot, width, codes, begin, end);
  }
}

[[gnu::always_inline]] inline void itq_correlation_rows_impl(const float* proj_t, size_t n,
                                                             size_t e0, size_t count,
                                                             const int8_t* codes, size_t width,
                                                             float* out) {
  switch (width) {
    case 8: return correlation_fixed<8>(proj_t, n, e0, count, codes, out);
    case 16: return correlation_fixed<16>(proj_t, n, e0, count, codes, out);
    case 32: return correlation_fixed<32>(proj_t, n, e0, count, codes, out);
    case 64: return correlation_fixed<64>(proj_t, n, e0, count, codes, out);
    default: return correlation_any(proj_t, n, e0, count, codes, width, out);
  }
}

[[gnu::target("avx512f")]] void itq_codes_avx512(const float* proj, size_t b, const float* rot,
                                                 size_t width, int8_t* codes, size_t begin,
                                                 size_t end) {
  itq_codes_impl(proj, b, rot, width, codes, begin, end);
}
[[gnu::target("avx2")]] void itq_codes_avx2(const float* proj, size_t b, const float* rot,
                                            size_t width, int8_t* codes, size_t begin,
                                            size_t end) {
  itq_codes_impl(proj, b, rot, width, codes, begin, end);
}
void itq_codes_baseline(const float* proj, size_t b, const float* rot, size_t width,
                        int8_t* codes, size_t begin, size_t end) {
  itq_codes_impl(proj, b, rot, width, codes, begin, end);
}

[[gnu::target("avx512f")]] void itq_correlation_avx512(const float* proj_t, size_t n, size_t e0,
                                                       size_t count, const int8_t* codes,
                                                       size_t width, float* out) {
  itq_correlation_rows_impl(proj_t, n, e0, count, codes, width, out);
}
[[gnu::target("avx2")]] void itq_correlation_avx2(const float* proj_t, size_t n, size_t e0,
                                                  size_t count, const int8_t* codes,
                                                  size_t width, float* out) {
  itq_correlation_rows_impl(proj_t, n, e0, count, codes, width, out);
}
void itq_correlation_baseline(const float* proj_t, size_t n, size_t e0, size_t count,
                              const int8_t* codes, size_t width, float* out) {
  itq_correlation_rows_impl(proj_t, n, e0, count, codes, width, out);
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
