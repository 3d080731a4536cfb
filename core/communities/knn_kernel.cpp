#include "communities/knn_kernel.hpp"

// The 64-byte vector type only ever lives in registers of always-inlined
// helpers, so the ABI note about passing it by value does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cstring>

#include "compute/pool.hpp"

namespace zem::knn {
namespace {

// Sixteen float lanes. GCC lowers the type to whatever the enclosing
// function's target supports (one zmm, two ymm or four xmm registers), with
// IEEE single-precision semantics per lane.
typedef float V16 __attribute__((vector_size(64)));

[[gnu::always_inline]] inline V16 load16(const float* p) {
  V16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// R rows x C panels of weights; each accumulator is one pair sum per lane,
// advanced one dimension at a time. `rows` holds R row pointers (tail groups
// repeat the last valid row); only the first `rows_valid` rows are stored.
template <int R, int C>
[[gnu::always_inline]] inline void micro_kernel(const float* const* rows, const float* panel,
                                                size_t panel_stride, size_t dim, float* out,
                                                size_t ld, size_t rows_valid) {
  V16 acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = V16{};
  for (size_t d = 0; d < dim; ++d) {
    V16 p[C];
    for (int c = 0; c < C; ++c) p[c] = load16(panel + c * panel_stride + d * kPanelWidth);
    for (int r = 0; r < R; ++r) {
      const float x = rows[r][d];
      for (int c = 0; c < C; ++c) acc[r][c] = acc[r][c] + x * p[c];
    }
  }
  const V16 zero{};
  for (size_t r = 0; r < rows_valid; ++r) {
    for (int c = 0; c < C; ++c) {
      // max(s, 0) with NaN -> 0: the comparison is false for NaN and -0.
      const V16 w = acc[r][c] > zero ? acc[r][c] : zero;
      std::memcpy(out + r * ld + c * kPanelWidth, &w, sizeof w);
    }
  }
}

template <int R, int C>
[[gnu::always_inline]] inline void score_tile_blocked(const float* data, size_t dim, size_t row0,
                                                      size_t num_rows, const float* panels,
                                                      size_t panel0, size_t num_panels,
                                                      float* out, size_t ld) {
  const size_t stride = dim * kPanelWidth;
  const float* first_panel = panels + panel0 * stride;
  for (size_t r0 = 0; r0 < num_rows; r0 += R) {
    const size_t valid = std::min<size_t>(R, num_rows - r0);
    const float* rows[R];
    for (int r = 0; r < R; ++r)
      rows[r] = data + (row0 + r0 + std::min<size_t>(r, valid - 1)) * dim;
    float* out_rows = out + r0 * ld;
    size_t p = 0;
    for (; p + C <= num_panels; p += C)
      micro_kernel<R, C>(rows, first_panel + p * stride, stride, dim, out_rows + p * kPanelWidth,
                         ld, valid);
    for (; p < num_panels; ++p)
      micro_kernel<R, 1>(rows, first_panel + p * stride, stride, dim, out_rows + p * kPanelWidth,
                         ld, valid);
  }
}

// Register blocking per target: 16 accumulators fill half of AVX-512's 32
// registers; the narrower units get smaller blocks to avoid spills.
[[gnu::target("avx512f")]] void score_tile_avx512(const float* data, size_t dim, size_t row0,
                                                  size_t num_rows, const float* panels,
                                                  size_t panel0, size_t num_panels, float* out,
                                                  size_t ld) {
  score_tile_blocked<8, 2>(data, dim, row0, num_rows, panels, panel0, num_panels, out, ld);
}

[[gnu::target("avx2")]] void score_tile_avx2(const float* data, size_t dim, size_t row0,
                                             size_t num_rows, const float* panels, size_t panel0,
                                             size_t num_panels, float* out, size_t ld) {
  score_tile_blocked<6, 1>(data, dim, row0, num_rows, panels, panel0, num_panels, out, ld);
}

void score_tile_generic(const float* data, size_t dim, size_t row0, size_t num_rows,
                        const float* panels, size_t panel0, size_t num_panels, float* out,
                        size_t ld) {
  score_tile_blocked<2, 1>(data, dim, row0, num_rows, panels, panel0, num_panels, out, ld);
}

using TileFn = void (*)(const float*, size_t, size_t, size_t, const float*, size_t, size_t,
                        float*, size_t);

TileFn tile_fn(TileIsa isa) {
  switch (isa) {
    case TileIsa::kAvx512: return score_tile_avx512;
    case TileIsa::kAvx2: return score_tile_avx2;
    case TileIsa::kGeneric: break;
  }
  return score_tile_generic;
}

TileFn pick_tile_fn() {
  if (tile_isa_supported(TileIsa::kAvx512)) return score_tile_avx512;
  if (tile_isa_supported(TileIsa::kAvx2)) return score_tile_avx2;
  return score_tile_generic;
}

}  // namespace

std::vector<float> pack_panels(const float* data, size_t n, size_t dim) {
  const size_t num_panels = (n + kPanelWidth - 1) / kPanelWidth;
  std::vector<float> panels(num_panels * dim * kPanelWidth, 0.0f);
  compute::parallel_for_each(
      num_panels,
      [&](size_t p) {
        const size_t end = std::min(n, (p + 1) * kPanelWidth);
        float* block = panels.data() + p * dim * kPanelWidth;
        for (size_t i = p * kPanelWidth; i < end; ++i) {
          const float* row = data + i * dim;
          float* col = block + i % kPanelWidth;
          for (size_t d = 0; d < dim; ++d) col[d * kPanelWidth] = row[d];
        }
      },
      16);
  return panels;
}

void score_tile(const float* data, size_t dim, size_t row0, size_t num_rows, const float* panels,
                size_t panel0, size_t num_panels, float* out, size_t ld) {
  static const TileFn fn = pick_tile_fn();
  fn(data, dim, row0, num_rows, panels, panel0, num_panels, out, ld);
}

bool tile_isa_supported(TileIsa isa) {
  __builtin_cpu_init();
  switch (isa) {
    case TileIsa::kAvx512: return __builtin_cpu_supports("avx512f");
    case TileIsa::kAvx2: return __builtin_cpu_supports("avx2");
    case TileIsa::kGeneric: break;
  }
  return true;
}

void score_tile_isa(TileIsa isa, const float* data, size_t dim, size_t row0, size_t num_rows,
                    const float* panels, size_t panel0, size_t num_panels, float* out, size_t ld) {
  tile_fn(isa)(data, dim, row0, num_rows, panels, panel0, num_panels, out, ld);
}

float pair_weight(const float* a, const float* b, size_t dim) {
  float s = 0.0f;
  for (size_t d = 0; d < dim; ++d) s = s + a[d] * b[d];
  return s > 0.0f ? s : 0.0f;
}

}  // namespace zem::knn
