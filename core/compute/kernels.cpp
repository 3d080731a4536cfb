#include "compute/kernels.hpp"

#include <algorithm>
#include <utility>

#include "compute/vec.hpp"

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

float dot_sequential(const float* a, const float* b, size_t n) {
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float dot_scalar(const float* a, const float* b, size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const size_t full = n - n % 8;
  for (size_t i = 0; i < full; i += 8)
    for (size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  float s = acc[0];
  for (size_t j = 1; j < 8; ++j) s += acc[j];
  for (size_t i = full; i < n; ++i) s += a[i] * b[i];
  return s;
}

void sum_member_rows_scalar(const float* data, size_t dim, const size_t* members, size_t count,
                            float* out) {
  for (size_t c = 0; c < dim; ++c) out[c] = 0.0f;
  for (size_t t = 0; t < count; ++t)
    for (size_t c = 0; c < dim; ++c) out[c] += data[members[t] * dim + c];
}

bool min_max_nan_scalar(const float* v, size_t h, float& mn, float& mx) {
  bool nan = false;
  mn = mx = v[0];
  for (size_t t = 0; t < h; ++t) {
    const float x = v[t];
    mn = x < mn ? x : mn;
    mx = x > mx ? x : mx;
    nan |= x != x;
  }
  return nan;
}

namespace {

// Sixteen rows' sums advance together one column at a time: sixteen
// independent dependency chains (one lane each) instead of one, each still
// in column order. `rows` holds 16 row pointers (a short group repeats its
// last row); kSquares squares the rows, otherwise they are dotted with v.
constexpr size_t kRowGroup = 16;

// Lane k = column c of row rows[k], built in registers.
template <int W, size_t... K>
[[gnu::always_inline]] inline Vec<W> column(const float* const* rows, size_t c,
                                            std::index_sequence<K...>) {
  return Vec<W>{rows[K][c]...};
}

template <int W, bool kSquares>
[[gnu::always_inline]] inline void row_group_sums(const float* const* rows, size_t count,
                                                  size_t dim, const float* v, float* out) {
  constexpr int L = static_cast<int>(kRowGroup) / W;
  Vec<W> acc[L];
  for (int l = 0; l < L; ++l) acc[l] = Vec<W>{};
  for (size_t c = 0; c < dim; ++c) {
    for (int l = 0; l < L; ++l) {
      const Vec<W> x = column<W>(rows + l * W, c, std::make_index_sequence<W>{});
      if constexpr (kSquares)
        acc[l] = acc[l] + x * x;
      else
        acc[l] = acc[l] + x * v[c];
    }
  }
  if (count == kRowGroup) {
    for (int l = 0; l < L; ++l) store<W>(out + l * W, acc[l]);
    return;
  }
  float sums[kRowGroup];
  for (int l = 0; l < L; ++l) store<W>(sums + l * W, acc[l]);
  for (size_t r = 0; r < count; ++r) out[r] = sums[r];
}

template <int W>
[[gnu::always_inline]] inline void sum_squares_rows_impl(const float* x, size_t rows, size_t dim,
                                                         float* out) {
  const float* ptrs[kRowGroup];
  for (size_t r0 = 0; r0 < rows; r0 += kRowGroup) {
    const size_t count = std::min(kRowGroup, rows - r0);
    for (size_t r = 0; r < kRowGroup; ++r) ptrs[r] = x + (r0 + std::min(r, count - 1)) * dim;
    row_group_sums<W, true>(ptrs, count, dim, nullptr, out + r0);
  }
}

template <int W>
[[gnu::always_inline]] inline void dots_rows_vector_impl(const float* x, size_t dim,
                                                         const size_t* rows, size_t count,
                                                         const float* v, float* out) {
  const float* ptrs[kRowGroup];
  for (size_t t0 = 0; t0 < count; t0 += kRowGroup) {
    const size_t k = std::min(kRowGroup, count - t0);
    for (size_t r = 0; r < kRowGroup; ++r) ptrs[r] = x + rows[t0 + std::min(r, k - 1)] * dim;
    row_group_sums<W, false>(ptrs, k, dim, v, out + t0);
  }
}

// dot(): one 8-lane vector holds a row's eight partial sums (lane j =
// partial j), so the arithmetic is exactly the scalar loop's.
[[gnu::always_inline]] inline float finish_partials(Vec<8> acc, const float* a, const float* q,
                                                    size_t full, size_t n) {
  float s = acc[0];
  for (int j = 1; j < 8; ++j) s += acc[j];
  for (size_t i = full; i < n; ++i) s += a[i] * q[i];
  return s;
}

[[gnu::always_inline]] inline float dot_impl(const float* a, const float* b, size_t n) {
  const size_t full = n - n % 8;
  Vec<8> acc{};
  for (size_t i = 0; i < full; i += 8) acc = acc + load<8>(a + i) * load<8>(b + i);
  return finish_partials(acc, a, b, full, n);
}

// K rows interleaved hide the latency of the additions.
template <int K>
[[gnu::always_inline]] inline void dot_rows_impl(const float* const* rows, size_t count,
                                                 const float* q, size_t n, float* out) {
  const size_t full = n - n % 8;
  size_t r = 0;
  for (; r + K <= count; r += K) {
    Vec<8> acc[K];
    for (int k = 0; k < K; ++k) acc[k] = Vec<8>{};
    for (size_t i = 0; i < full; i += 8) {
      const Vec<8> qv = load<8>(q + i);
      for (int k = 0; k < K; ++k) acc[k] = acc[k] + load<8>(rows[r + k] + i) * qv;
    }
    for (int k = 0; k < K; ++k) out[r + k] = finish_partials(acc[k], rows[r + k], q, full, n);
  }
  for (; r < count; ++r) out[r] = dot_impl(rows[r], q, n);
}

// Column blocks of 8 vectors stay in registers while the member rows stream
// by; each column's sum still runs over the members in order.
constexpr size_t kPrefetchAhead = 4;

template <int W>
[[gnu::always_inline]] inline void sum_member_rows_impl(const float* data, size_t dim,
                                                        const size_t* members, size_t count,
                                                        float* out) {
  constexpr size_t kVecs = 8;
  constexpr size_t kCols = kVecs * W;
  size_t c0 = 0;
  for (; c0 + kCols <= dim; c0 += kCols) {
    Vec<W> acc[kVecs];
    for (size_t v = 0; v < kVecs; ++v) acc[v] = Vec<W>{};
    for (size_t t = 0; t < count; ++t) {
      // Member rows are scattered: ask for one a few members ahead.
      if (t + kPrefetchAhead < count) {
        const float* ahead = data + members[t + kPrefetchAhead] * dim + c0;
        for (size_t c = 0; c < kCols; c += 16) __builtin_prefetch(ahead + c);
      }
      const float* row = data + members[t] * dim + c0;
      for (size_t v = 0; v < kVecs; ++v) acc[v] = acc[v] + load<W>(row + v * W);
    }
    for (size_t v = 0; v < kVecs; ++v) store<W>(out + c0 + v * W, acc[v]);
  }
  if (c0 == dim) return;
  for (size_t c = c0; c < dim; ++c) out[c] = 0.0f;
  for (size_t t = 0; t < count; ++t) {
    const float* row = data + members[t] * dim;
    for (size_t c = c0; c < dim; ++c) out[c] += row[c];
  }
}

template <int W>
[[gnu::always_inline]] inline bool min_max_nan_impl(const float* v, size_t h, float& mn,
                                                    float& mx) {
  Vec<W> lo = Vec<W>{} + v[0], hi = lo;
  IVec<W> nan{};
  size_t t = 0;
  for (; t + W <= h; t += W) {
    const Vec<W> x = load<W>(v + t);
    lo = x < lo ? x : lo;
    hi = x > hi ? x : hi;
    nan |= x != x;
  }
  bool any = false;
  mn = lo[0];
  mx = hi[0];
  for (int l = 0; l < W; ++l) {
    mn = lo[l] < mn ? lo[l] : mn;
    mx = hi[l] > mx ? hi[l] : mx;
    any |= nan[l] != 0;
  }
  for (; t < h; ++t) {
    const float x = v[t];
    mn = x < mn ? x : mn;
    mx = x > mx ? x : mx;
    any |= x != x;
  }
  return any;
}

// One wrapper per level and kernel: the same inlined body compiled for the
// level's registers.
#define ZEM_LEVELS(NAME, RET, PARAMS, ARGS, W512, W256, W128)                  \
  [[gnu::target("avx512f")]] RET NAME##_avx512 PARAMS { return W512 ARGS; }   \
  [[gnu::target("avx2")]] RET NAME##_avx2 PARAMS { return W256 ARGS; }        \
  RET NAME##_baseline PARAMS { return W128 ARGS; }

ZEM_LEVELS(sum_squares_rows, void, (const float* x, size_t rows, size_t dim, float* out),
           (x, rows, dim, out), sum_squares_rows_impl<16>, sum_squares_rows_impl<8>,
           sum_squares_rows_impl<4>)
ZEM_LEVELS(dots_rows_vector, void,
           (const float* x, size_t dim, const size_t* rows, size_t count, const float* v,
            float* out),
           (x, dim, rows, count, v, out), dots_rows_vector_impl<16>, dots_rows_vector_impl<8>,
           dots_rows_vector_impl<4>)
ZEM_LEVELS(dot, float, (const float* a, const float* b, size_t n), (a, b, n), dot_impl,
           dot_impl, dot_impl)
ZEM_LEVELS(dot_rows, void,
           (const float* const* rows, size_t count, const float* q, size_t n, float* out),
           (rows, count, q, n, out), dot_rows_impl<8>, dot_rows_impl<8>, dot_rows_impl<4>)
ZEM_LEVELS(sum_member_rows, void,
           (const float* data, size_t dim, const size_t* members, size_t count, float* out),
           (data, dim, members, count, out), sum_member_rows_impl<16>, sum_member_rows_impl<8>,
           sum_member_rows_impl<4>)
ZEM_LEVELS(min_max_nan, bool, (const float* v, size_t h, float& mn, float& mx), (v, h, mn, mx),
           min_max_nan_impl<16>, min_max_nan_impl<8>, min_max_nan_impl<4>)

#undef ZEM_LEVELS

}  // namespace

#define ZEM_DISPATCH(NAME, RET, PARAMS, ARGS)                   \
  RET NAME##_at(Isa level, ZEM_UNPAREN PARAMS) {                \
    switch (level) {                                            \
      case Isa::kAvx512: return NAME##_avx512 ARGS;             \
      case Isa::kAvx2: return NAME##_avx2 ARGS;                 \
      case Isa::kBaseline: break;                               \
    }                                                           \
    return NAME##_baseline ARGS;                                \
  }                                                             \
  RET NAME(ZEM_UNPAREN PARAMS) { return NAME##_at(active_isa(), ZEM_UNPAREN ARGS); }
#define ZEM_UNPAREN(...) __VA_ARGS__

ZEM_DISPATCH(sum_squares_rows, void, (const float* x, size_t rows, size_t dim, float* out),
             (x, rows, dim, out))
ZEM_DISPATCH(dots_rows_vector, void,
             (const float* x, size_t dim, const size_t* rows, size_t count, const float* v,
              float* out),
             (x, dim, rows, count, v, out))
ZEM_DISPATCH(dot, float, (const float* a, const float* b, size_t n), (a, b, n))
ZEM_DISPATCH(dot_rows, void,
             (const float* const* rows, size_t count, const float* q, size_t n, float* out),
             (rows, count, q, n, out))
ZEM_DISPATCH(sum_member_rows, void,
             (const float* data, size_t dim, const size_t* members, size_t count, float* out),
             (data, dim, members, count, out))
ZEM_DISPATCH(min_max_nan, bool, (const float* v, size_t h, float& mn, float& mx), (v, h, mn, mx))

#undef ZEM_DISPATCH
#undef ZEM_UNPAREN

}  // namespace zem::compute
