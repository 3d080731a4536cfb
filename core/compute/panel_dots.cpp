#include "compute/panel_dots.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "compute/vec.hpp"

namespace zem::compute {

size_t panel_stride(size_t count) { return (count + kPanelBlock - 1) / kPanelBlock * kPanelBlock; }

void pack_panel_blocks(const float* x, size_t dim, const size_t* rows, size_t count,
                       size_t block_begin, size_t block_end, float* panel) {
  if (dim == 0) return;  // an empty panel (its buffer may be null)
  for (size_t q = block_begin; q < block_end; ++q) {
    float* block = panel + q * dim * kPanelBlock;
    std::memset(block, 0, sizeof(float) * dim * kPanelBlock);
    const size_t end = std::min(count, (q + 1) * kPanelBlock);
    for (size_t t = q * kPanelBlock; t < end; ++t) {
      const float* row = x + (rows != nullptr ? rows[t] : t) * dim;
      float* col = block + t % kPanelBlock;
      for (size_t c = 0; c < dim; ++c) col[c * kPanelBlock] = row[c];
    }
  }
}

void pack_panel(const float* x, size_t dim, const size_t* rows, size_t count, float* panel) {
  pack_panel_blocks(x, dim, rows, count, 0, panel_stride(count) / kPanelBlock, panel);
}

void dots_panel_scalar(const float* a, size_t num_a, size_t dim, const float* panel,
                       size_t stride, float* out) {
  for (size_t i = 0; i < num_a; ++i) {
    for (size_t t = 0; t < stride; ++t) {
      const float* p = panel + (t / kPanelBlock) * dim * kPanelBlock + t % kPanelBlock;
      float s = 0.0f;
      for (size_t c = 0; c < dim; ++c) s += a[i * dim + c] * p[c * kPanelBlock];
      out[i * stride + t] = s;
    }
  }
}

namespace {

// Columns per pass: a pass keeps the column slice of a group of panel blocks
// (C * 16 lanes * kColumnBlock floats) and of the rows in L1 while every row
// group streams by; the running sums go through `out` between passes.
constexpr size_t kColumnBlock = 128;

// R rows x (C blocks of 16 lanes) of sums over columns [c0, c1), started
// from zero (first pass) or from the partial sums already in `out`. The
// accumulators are R * C * 16 / W registers of W lanes. `rows` holds R row
// pointers (a short group repeats its last row); only `valid` rows are
// stored.
template <int W, int R, int C>
[[gnu::always_inline]] inline void micro_kernel(const float* const* rows, const float* blocks,
                                                size_t dim, size_t c0, size_t c1, bool resume,
                                                float* out, size_t stride, size_t valid) {
  constexpr int L = static_cast<int>(kPanelBlock) / W;  // vectors per block
  Vec<W> acc[R][C * L];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < C * L; ++v)
      acc[r][v] = resume ? load<W>(out + std::min<size_t>(r, valid - 1) * stride + v * W)
                         : Vec<W>{};
  const size_t block_size = dim * kPanelBlock;
  for (size_t c = c0; c < c1; ++c) {
    Vec<W> p[C * L];
    for (int b = 0; b < C; ++b)
      for (int l = 0; l < L; ++l) p[b * L + l] = load<W>(blocks + b * block_size + c * kPanelBlock + l * W);
    for (int r = 0; r < R; ++r) {
      const float x = rows[r][c];
      for (int v = 0; v < C * L; ++v) acc[r][v] = acc[r][v] + x * p[v];
    }
  }
  for (size_t r = 0; r < valid; ++r)
    for (int v = 0; v < C * L; ++v) store<W>(out + r * stride + v * W, acc[r][v]);
}

template <int W, int R, int C>
[[gnu::always_inline]] inline void dots_panel_blocked(const float* a, size_t num_a, size_t dim,
                                                      const float* panel, size_t stride,
                                                      float* out) {
  const size_t num_blocks = stride / kPanelBlock;
  const size_t block_size = dim * kPanelBlock;
  if (dim == 0) {
    std::fill(out, out + num_a * stride, 0.0f);
    return;
  }
  for (size_t c0 = 0; c0 < dim; c0 += kColumnBlock) {
    const size_t c1 = std::min(dim, c0 + kColumnBlock);
    const bool resume = c0 > 0;
    size_t q = 0;
    for (; q < num_blocks; q += C) {
      const size_t group = std::min<size_t>(C, num_blocks - q);
      for (size_t i0 = 0; i0 < num_a; i0 += R) {
        const size_t valid = std::min<size_t>(R, num_a - i0);
        const float* rows[R];
        for (int r = 0; r < R; ++r) rows[r] = a + (i0 + std::min<size_t>(r, valid - 1)) * dim;
        float* o = out + i0 * stride + q * kPanelBlock;
        if (group == static_cast<size_t>(C))
          micro_kernel<W, R, C>(rows, panel + q * block_size, dim, c0, c1, resume, o, stride,
                                valid);
        else
          for (size_t b = 0; b < group; ++b)
            micro_kernel<W, R, 1>(rows, panel + (q + b) * block_size, dim, c0, c1, resume,
                                  o + b * kPanelBlock, stride, valid);
      }
    }
  }
}

// Register blocking per level, with the accumulators, the panel vectors of
// one column, a broadcast and a product within the register file: AVX-512
// 8 rows x 2 blocks (16 of 32 zmm), AVX2 5 x 1 block (10 of 16 ymm), SSE2
// 2 x 1 block (8 of 16 xmm).
[[gnu::target("avx512f")]] void dots_panel_avx512(const float* a, size_t num_a, size_t dim,
                                                  const float* panel, size_t stride, float* out) {
  dots_panel_blocked<16, 8, 2>(a, num_a, dim, panel, stride, out);
}

[[gnu::target("avx2")]] void dots_panel_avx2(const float* a, size_t num_a, size_t dim,
                                             const float* panel, size_t stride, float* out) {
  dots_panel_blocked<8, 5, 1>(a, num_a, dim, panel, stride, out);
}

void dots_panel_baseline(const float* a, size_t num_a, size_t dim, const float* panel,
                         size_t stride, float* out) {
  dots_panel_blocked<4, 2, 1>(a, num_a, dim, panel, stride, out);
}

}  // namespace

void dots_panel_at(Isa level, const float* a, size_t num_a, size_t dim, const float* panel,
                   size_t stride, float* out) {
  assert(stride % kPanelBlock == 0 && "a panel has whole blocks of lanes");
  if (num_a == 0 || stride == 0) return;
  switch (level) {
    case Isa::kAvx512: return dots_panel_avx512(a, num_a, dim, panel, stride, out);
    case Isa::kAvx2: return dots_panel_avx2(a, num_a, dim, panel, stride, out);
    case Isa::kBaseline: break;
  }
  dots_panel_baseline(a, num_a, dim, panel, stride, out);
}

void dots_panel(const float* a, size_t num_a, size_t dim, const float* panel, size_t stride,
                float* out) {
  dots_panel_at(active_isa(), a, num_a, dim, panel, stride, out);
}

}  // namespace zem::compute
