#include "compute/rank_bins.hpp"

#include <immintrin.h>

#include <array>

#include "compute/vec.hpp"

namespace zem::compute {

void rank_bins_scalar(const float* v, size_t count, float lo, float scale, int32_t* bins) {
  constexpr float kTop = static_cast<float>(kRankBins - 1);
  for (size_t t = 0; t < count; ++t) {
    const float f = (v[t] - lo) * scale;
    bins[t] = static_cast<int32_t>(f < kTop ? f : kTop);
  }
}

BinGather gather_bins_scalar(const float* v, const int32_t* bins, size_t count, int32_t top_bin,
                             int32_t mid_bin, float* picked, float* middle) {
  // Branch-free: every value is written to both lists and kept where it
  // belongs (the median's bin is the densest, so a branch would often miss).
  size_t num_picked = 0, num_middle = 0;
  for (size_t t = 0; t < count; ++t) {
    picked[num_picked] = v[t];
    middle[num_middle] = v[t];
    num_picked += bins[t] >= top_bin;
    num_middle += bins[t] == mid_bin;
  }
  return {num_picked, num_middle};
}

namespace {

// The clamp before the conversion, as in the scalar loop: the bins are the
// same integers on every level.
template <int W>
[[gnu::always_inline]] inline void rank_bins_vec(const float* v, size_t count, float lo,
                                                 float scale, int32_t* bins) {
  const Vec<W> lo_v = splat<W>(lo), scale_v = splat<W>(scale);
  const Vec<W> top = splat<W>(static_cast<float>(kRankBins - 1));
  size_t t = 0;
  for (; t + W <= count; t += W) {
    const Vec<W> f = (load<W>(v + t) - lo_v) * scale_v;
    const IVec<W> b = __builtin_convertvector(f < top ? f : top, IVec<W>);
    std::memcpy(bins + t, &b, sizeof b);
  }
  rank_bins_scalar(v + t, count - t, lo, scale, bins + t);
}

[[gnu::target("avx512f")]] void rank_bins_avx512(const float* v, size_t count, float lo,
                                                 float scale, int32_t* bins) {
  rank_bins_vec<16>(v, count, lo, scale, bins);
}

[[gnu::target("avx2")]] void rank_bins_avx2(const float* v, size_t count, float lo, float scale,
                                            int32_t* bins) {
  rank_bins_vec<8>(v, count, lo, scale, bins);
}

void rank_bins_baseline(const float* v, size_t count, float lo, float scale, int32_t* bins) {
  rank_bins_vec<4>(v, count, lo, scale, bins);
}

// AVX2 has no compress: lane indices of the set bits of every 8-bit mask,
// one byte each from the lowest, for a permute that packs the kept lanes.
constexpr std::array<uint64_t, 256> make_compress_table() {
  std::array<uint64_t, 256> table{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned k = 0;
    for (unsigned l = 0; l < 8; ++l)
      if ((m >> l) & 1u) table[m] |= uint64_t{l} << (8 * k++);
  }
  return table;
}
constexpr std::array<uint64_t, 256> kCompress8 = make_compress_table();

// POPCNT comes with every CPU that has AVX2.
[[gnu::target("avx512f,popcnt")]] BinGather gather_bins_avx512(const float* v, const int32_t* bins,
                                                               size_t count, int32_t top_bin,
                                                               int32_t mid_bin, float* picked,
                                                               float* middle) {
  const __m512i top = _mm512_set1_epi32(top_bin), mid = _mm512_set1_epi32(mid_bin);
  size_t num_picked = 0, num_middle = 0, t = 0;
  for (; t + 16 <= count; t += 16) {
    const __m512 x = _mm512_loadu_ps(v + t);
    const __m512i b = _mm512_loadu_si512(bins + t);
    const __mmask16 keep_top = _mm512_cmpge_epi32_mask(b, top);
    const __mmask16 keep_mid = _mm512_cmpeq_epi32_mask(b, mid);
    // Compress in a register, then a plain store: the memory form of
    // vcompressps is microcoded on some cores.
    _mm512_storeu_ps(picked + num_picked, _mm512_maskz_compress_ps(keep_top, x));
    _mm512_storeu_ps(middle + num_middle, _mm512_maskz_compress_ps(keep_mid, x));
    num_picked += static_cast<size_t>(__builtin_popcount(keep_top));
    num_middle += static_cast<size_t>(__builtin_popcount(keep_mid));
  }
  const BinGather rest = gather_bins_scalar(v + t, bins + t, count - t, top_bin, mid_bin,
                                            picked + num_picked, middle + num_middle);
  return {num_picked + rest.picked, num_middle + rest.middle};
}

[[gnu::target("avx2,popcnt")]] BinGather gather_bins_avx2(const float* v, const int32_t* bins,
                                                          size_t count, int32_t top_bin,
                                                          int32_t mid_bin, float* picked,
                                                          float* middle) {
  // b >= top_bin as b > top_bin - 1 (top_bin >= 0, no overflow).
  const __m256i above = _mm256_set1_epi32(top_bin - 1), mid = _mm256_set1_epi32(mid_bin);
  size_t num_picked = 0, num_middle = 0, t = 0;
  for (; t + 8 <= count; t += 8) {
    const __m256 x = _mm256_loadu_ps(v + t);
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bins + t));
    const unsigned keep_top = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(b, above))));
    const unsigned keep_mid = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(b, mid))));
    const __m256i to_top = _mm256_cvtepu8_epi32(
        _mm_cvtsi64_si128(static_cast<long long>(kCompress8[keep_top])));
    const __m256i to_mid = _mm256_cvtepu8_epi32(
        _mm_cvtsi64_si128(static_cast<long long>(kCompress8[keep_mid])));
    _mm256_storeu_ps(picked + num_picked, _mm256_permutevar8x32_ps(x, to_top));
    _mm256_storeu_ps(middle + num_middle, _mm256_permutevar8x32_ps(x, to_mid));
    num_picked += static_cast<size_t>(__builtin_popcount(keep_top));
    num_middle += static_cast<size_t>(__builtin_popcount(keep_mid));
  }
  const BinGather rest = gather_bins_scalar(v + t, bins + t, count - t, top_bin, mid_bin,
                                            picked + num_picked, middle + num_middle);
  return {num_picked + rest.picked, num_middle + rest.middle};
}

}  // namespace

void rank_bins_at(Isa level, const float* v, size_t count, float lo, float scale, int32_t* bins) {
  switch (level) {
    case Isa::kAvx512: return rank_bins_avx512(v, count, lo, scale, bins);
    case Isa::kAvx2: return rank_bins_avx2(v, count, lo, scale, bins);
    case Isa::kBaseline: break;
  }
  rank_bins_baseline(v, count, lo, scale, bins);
}

void rank_bins(const float* v, size_t count, float lo, float scale, int32_t* bins) {
  rank_bins_at(active_isa(), v, count, lo, scale, bins);
}

BinGather gather_bins_at(Isa level, const float* v, const int32_t* bins, size_t count,
                         int32_t top_bin, int32_t mid_bin, float* picked, float* middle) {
  switch (level) {
    case Isa::kAvx512:
      return gather_bins_avx512(v, bins, count, top_bin, mid_bin, picked, middle);
    case Isa::kAvx2: return gather_bins_avx2(v, bins, count, top_bin, mid_bin, picked, middle);
    case Isa::kBaseline: break;
  }
  // SSE2 has neither a compress nor a byte shuffle: the scalar loop.
  return gather_bins_scalar(v, bins, count, top_bin, mid_bin, picked, middle);
}

BinGather gather_bins(const float* v, const int32_t* bins, size_t count, int32_t top_bin,
                      int32_t mid_bin, float* picked, float* middle) {
  return gather_bins_at(active_isa(), v, bins, count, top_bin, mid_bin, picked, middle);
}

}  // namespace zem::compute
