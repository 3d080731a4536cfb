// Exact-order similarity kernel of the kNN graph.
//
// The weight of a pair (a, b) is s = sum over d = 0..dim-1 of a[d] * b[d],
// each product rounded to float and added to the running float sum in
// dimension order, followed by max(s, 0) with NaN mapped to 0. The vector
// kernels keep that order per pair and gain their speed by scoring sixteen
// column nodes side by side in SIMD lanes (and several rows at once), never by
// reassociating a sum or fusing a multiply-add.
#pragma once

#include <cstddef>
#include <vector>

namespace zem::knn {

// Number of nodes per column panel (one 512-bit vector of floats).
constexpr size_t kPanelWidth = 16;

// Column panels of the rows of `data` (n x dim, row-major): panel p is a
// dim x kPanelWidth row-major block whose column l holds node p * 16 + l;
// nodes past n are zero. Size: ceil(n / 16) * dim * 16 floats.
std::vector<float> pack_panels(const float* data, size_t n, size_t dim);

// Scores rows row0 .. row0 + num_rows - 1 of `data` (n x dim) against the
// nodes of panels panel0 .. panel0 + num_panels - 1 of `panels`:
//   out[r * ld + c] = weight(row0 + r, panel0 * 16 + c)
// for r < num_rows and c < num_panels * 16 (columns of padding nodes get
// weight 0). `out` holds num_rows rows of ld >= num_panels * 16 floats.
// Picks the widest vector unit of the CPU at run time; every variant gives
// the same bits.
void score_tile(const float* data, size_t dim, size_t row0, size_t num_rows,
                const float* panels, size_t panel0, size_t num_panels, float* out, size_t ld);

// The vector variants of score_tile, widest last.
enum class TileIsa { kGeneric, kAvx2, kAvx512 };

// Whether the running CPU can execute `isa`.
bool tile_isa_supported(TileIsa isa);

// score_tile with a chosen variant (the caller checked tile_isa_supported);
// lets tests compare every variant with the scalar reference.
void score_tile_isa(TileIsa isa, const float* data, size_t dim, size_t row0, size_t num_rows,
                    const float* panels, size_t panel0, size_t num_panels, float* out, size_t ld);

// Plain scalar reference of one weight (same accumulation order).
float pair_weight(const float* a, const float* b, size_t dim);

}  // namespace zem::knn
