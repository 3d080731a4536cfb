// The two passes of the histogram selection over one row of values (the
// isolation scores' top values and median): binning every value, and
// gathering the values of the bins that hold the wanted ranks. Both are a
// pass over about a thousand values per item, which next to the product
// kernel matters, so they run on the vector units of every level; the
// counting between them is a scatter and stays scalar with the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compute/isa.hpp"

namespace zem::compute {

// Bins of a histogram selection.
constexpr int32_t kRankBins = 256;

// Floats written past the last gathered value (whole vectors are stored):
// gather buffers hold count + kGatherSlack floats.
constexpr size_t kGatherSlack = 16;

// bins[t] = trunc(min((v[t] - lo) * scale, kRankBins - 1)) for t < count,
// each step rounded to float. Every v[t] must be finite with v[t] >= lo and
// (v[t] - lo) * scale finite, so each bin is in [0, kRankBins).
void rank_bins(const float* v, size_t count, float lo, float scale, int32_t* bins);
void rank_bins_at(Isa level, const float* v, size_t count, float lo, float scale, int32_t* bins);
void rank_bins_scalar(const float* v, size_t count, float lo, float scale, int32_t* bins);

// How many values gather_bins kept in each list.
struct BinGather {
  size_t picked;  // bins >= top_bin
  size_t middle;  // bins == mid_bin
};

// The values v[t] with bins[t] >= top_bin to `picked` and those with
// bins[t] == mid_bin to `middle`, each list in t order (a bin below 0, as
// an excluded slot's, joins neither when top_bin and mid_bin are >= 0).
// picked and middle: count + kGatherSlack floats each.
BinGather gather_bins(const float* v, const int32_t* bins, size_t count, int32_t top_bin,
                      int32_t mid_bin, float* picked, float* middle);
BinGather gather_bins_at(Isa level, const float* v, const int32_t* bins, size_t count,
                         int32_t top_bin, int32_t mid_bin, float* picked, float* middle);
BinGather gather_bins_scalar(const float* v, const int32_t* bins, size_t count, int32_t top_bin,
                             int32_t mid_bin, float* picked, float* middle);

}  // namespace zem::compute
