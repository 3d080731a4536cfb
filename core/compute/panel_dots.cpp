#include "compute/panel_dots.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>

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

void dots_panel_bounds_scalar(const float* a, size_t num_a, size_t dim, const float* panel,
                              size_t stride, size_t count, const size_t* self, float* out,
                              DotBounds* bounds) {
  dots_panel_scalar(a, num_a, dim, panel, stride, out);
  for (size_t i = 0; i < num_a; ++i) {
    DotBounds& b = bounds[i];
    b.min = __builtin_inff();
    b.max = -__builtin_inff();
    b.nan = false;
    const size_t own = self != nullptr ? self[i] : count;
    for (size_t t = 0; t < count; ++t) {
      if (t == own) continue;
      const float x = out[i * stride + t];
      b.min = x < b.min ? x : b.min;
      b.max = x > b.max ? x : b.max;
      b.nan |= x != x;
    }
  }
}

namespace {

// Columns per pass: a pass keeps the column slice of a group of panel blocks
// (C * 16 lanes * kColumnBlock floats) and of the rows in L1 while every row
// group streams by; the running sums go through `out` between passes.
constexpr size_t kColumnBlock = 128;

// The lane-wise running bounds of a batch of rows during its last column
// pass (dots_panel_bounds): per row, the smallest and largest dot seen so
// far in each lane position, and a NaN seen there (else 0). Only tiles whose
// lanes all count are folded, unmasked: GCC lowers lane masks (and integer
// flag vectors) element by element in these kernels, so the few other lanes
// (a partial last tile, the own slot) are settled by reduce_bounds.
template <int W>
struct Fold {
  Vec<W> lo[kBoundsRows], hi[kBoundsRows], nan[kBoundsRows];
};

// R rows x (C blocks of 16 lanes) of sums over columns [c0, c1), started
// from zero (first pass) or from the partial sums already in `out`. The
// accumulators are R * C * 16 / W registers of W lanes. `rows` holds R row
// pointers (a short group repeats its last row); only `valid` rows are
// stored. With a fold (last pass of dots_panel_bounds), the finished sums
// also update the bounds of rows fold_row .. fold_row + valid - 1 while they
// are still in L1.
template <int W, int R, int C>
[[gnu::always_inline]] inline void micro_kernel(const float* const* rows, const float* blocks,
                                                size_t dim, size_t c0, size_t c1, bool resume,
                                                float* out, size_t stride, size_t valid,
                                                Fold<W>* fold, size_t fold_row) {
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
  if (fold == nullptr) return;
  // The tile just stored, read back from L1: folding from the accumulators
  // themselves would keep them alive past the stores, beyond the baseline's
  // sixteen registers. Unrolled over the whole group (not `valid`); a NaN
  // fails both comparisons and is kept apart.
  for (int r = 0; r < R; ++r) {
    if (static_cast<size_t>(r) < valid) {
      const size_t row = fold_row + r;
      Vec<W> lo = fold->lo[row], hi = fold->hi[row], nan = fold->nan[row];
      for (int v = 0; v < C * L; ++v) {
        const Vec<W> x = load<W>(out + r * stride + v * W);
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
        nan = x != x ? x : nan;
      }
      fold->lo[row] = lo;
      fold->hi[row] = hi;
      fold->nan[row] = nan;
    }
  }
}

// With a fold, the tiles wholly below `count` lanes are folded.
template <int W, int R, int C>
[[gnu::always_inline]] inline void dots_panel_blocked(const float* a, size_t num_a, size_t dim,
                                                      const float* panel, size_t stride,
                                                      float* out, Fold<W>* fold = nullptr,
                                                      size_t count = 0) {
  const size_t num_blocks = stride / kPanelBlock;
  const size_t block_size = dim * kPanelBlock;
  if (dim == 0) {
    std::fill(out, out + num_a * stride, 0.0f);
    return;
  }
  for (size_t c0 = 0; c0 < dim; c0 += kColumnBlock) {
    const size_t c1 = std::min(dim, c0 + kColumnBlock);
    const bool resume = c0 > 0;
    Fold<W>* last = c1 == dim ? fold : nullptr;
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
                                valid, (q + C) * kPanelBlock <= count ? last : nullptr, i0);
        else
          for (size_t b = 0; b < group; ++b)
            micro_kernel<W, R, 1>(rows, panel + (q + b) * block_size, dim, c0, c1, resume,
                                  o + b * kPanelBlock, stride, valid,
                                  (q + b + 1) * kPanelBlock <= count ? last : nullptr, i0);
      }
    }
  }
}

// The lanes dots_panel_blocked<.., C> folds for `count` counted lanes: the
// tiles (groups of C blocks, then single blocks) wholly below count, which
// are a prefix of the lanes.
size_t folded_lanes(size_t num_blocks, size_t group_blocks, size_t count) {
  size_t q = 0;
  for (; q + group_blocks <= num_blocks; q += group_blocks)
    if ((q + group_blocks) * kPanelBlock > count) return q * kPanelBlock;
  for (; q < num_blocks; ++q)
    if ((q + 1) * kPanelBlock > count) return q * kPanelBlock;
  return q * kPanelBlock;
}

// Lanes to rows: bounds[r] from the `width` lanes of row r of the folded
// state (lanes [0, folded)), then from the dots in `out` of lanes [folded,
// count). A row with an own slot is scanned whole instead: the fold saw that
// slot (at most one row per sample item has one). Out of line, outside the
// level variants: it runs once per row.
[[gnu::noinline]] void reduce_bounds(const float* lo, const float* hi, const float* nan,
                                     size_t rows, size_t width, const float* out, size_t stride,
                                     size_t count, size_t folded, const size_t* self,
                                     DotBounds* bounds) {
  for (size_t r = 0; r < rows; ++r) {
    DotBounds& b = bounds[r];
    b.min = __builtin_inff();
    b.max = -__builtin_inff();
    b.nan = false;
    const size_t own = self != nullptr ? self[r] : count;
    size_t t = 0;
    if (own >= count) {
      for (size_t l = r * width; l < (r + 1) * width; ++l) {
        b.min = lo[l] < b.min ? lo[l] : b.min;
        b.max = hi[l] > b.max ? hi[l] : b.max;
        b.nan |= nan[l] != nan[l];
      }
      t = folded;
    }
    for (; t < count; ++t) {
      if (t == own) continue;
      const float x = out[r * stride + t];
      b.min = x < b.min ? x : b.min;
      b.max = x > b.max ? x : b.max;
      b.nan |= x != x;
    }
  }
}

// dots_panel_blocked in batches of kBoundsRows rows, each batch's bounds
// folded during its last column pass and reduced across lanes at the end.
template <int W, int R, int C, bool kFold = true>
[[gnu::always_inline]] inline void dots_panel_bounds_blocked(
    const float* a, size_t num_a, size_t dim, const float* panel, size_t stride, size_t count,
    const size_t* self, float* out, DotBounds* bounds) {
  if (dim == 0) {  // no column pass to fold into; every dot is 0
    dots_panel_bounds_scalar(a, num_a, dim, panel, stride, count, self, out, bounds);
    return;
  }
  // On the heap: the state goes through memory between micro-kernel calls
  // by design, and a frame is no place for 12 KiB of it.
  const auto state = std::make_unique<Fold<W>>();
  Fold<W>& fold = *state;
  const size_t folded = kFold ? folded_lanes(stride / kPanelBlock, C, count) : 0;
  for (size_t i0 = 0; i0 < num_a; i0 += kBoundsRows) {
    const size_t rows = std::min(kBoundsRows, num_a - i0);
    for (size_t r = 0; r < rows; ++r) {
      fold.lo[r] = splat<W>(__builtin_inff());
      fold.hi[r] = splat<W>(-__builtin_inff());
      fold.nan[r] = Vec<W>{};
    }
    dots_panel_blocked<W, R, C>(a + i0 * dim, rows, dim, panel, stride, out + i0 * stride,
                                kFold ? &fold : nullptr, count);
    reduce_bounds(reinterpret_cast<const float*>(fold.lo), reinterpret_cast<const float*>(fold.hi),
                  reinterpret_cast<const float*>(fold.nan), rows, W, out + i0 * stride, stride,
                  count, folded, self != nullptr ? self + i0 : nullptr, bounds + i0);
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

// The same register blocking with the bounds folded in.
[[gnu::target("avx512f")]] void dots_panel_bounds_avx512(const float* a, size_t num_a,
                                                         size_t dim, const float* panel,
                                                         size_t stride, size_t count,
                                                         const size_t* self, float* out,
                                                         DotBounds* bounds) {
  dots_panel_bounds_blocked<16, 8, 2>(a, num_a, dim, panel, stride, count, self, out, bounds);
}

[[gnu::target("avx2")]] void dots_panel_bounds_avx2(const float* a, size_t num_a, size_t dim,
                                                    const float* panel, size_t stride,
                                                    size_t count, const size_t* self, float* out,
                                                    DotBounds* bounds) {
  dots_panel_bounds_blocked<8, 5, 1>(a, num_a, dim, panel, stride, count, self, out, bounds);
}

void dots_panel_bounds_baseline(const float* a, size_t num_a, size_t dim, const float* panel,
                                size_t stride, size_t count, const size_t* self, float* out,
                                DotBounds* bounds) {
  // No fold: with the state as well, the baseline's sixteen registers make
  // GCC keep sums on the stack; its bounds come from one pass over out.
  dots_panel_bounds_blocked<4, 2, 1, false>(a, num_a, dim, panel, stride, count, self, out,
                                            bounds);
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

void dots_panel_bounds_at(Isa level, const float* a, size_t num_a, size_t dim,
                          const float* panel, size_t stride, size_t count, const size_t* self,
                          float* out, DotBounds* bounds) {
  assert(stride % kPanelBlock == 0 && count <= stride && "a panel has whole blocks of lanes");
  if (num_a == 0) return;
  switch (level) {
    case Isa::kAvx512:
      return dots_panel_bounds_avx512(a, num_a, dim, panel, stride, count, self, out, bounds);
    case Isa::kAvx2:
      return dots_panel_bounds_avx2(a, num_a, dim, panel, stride, count, self, out, bounds);
    case Isa::kBaseline: break;
  }
  dots_panel_bounds_baseline(a, num_a, dim, panel, stride, count, self, out, bounds);
}

void dots_panel_bounds(const float* a, size_t num_a, size_t dim, const float* panel,
                       size_t stride, size_t count, const size_t* self, float* out,
                       DotBounds* bounds) {
  dots_panel_bounds_at(active_isa(), a, num_a, dim, panel, stride, count, self, out, bounds);
}

}  // namespace zem::compute
