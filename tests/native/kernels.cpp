// Every SIMD kernel of core/compute on every level the CPU supports against
// its scalar reference, bit for bit, over shapes that hit every tail (row
// groups, 16-lane blocks, column blocks, partial vectors) and over values
// that make rounding visible (NaN, infinities, overflow, subnormals, -0).
// Prints "active <level>" (and stops there when given "active"), then per level and kernel "check <level> <kernel>
// <cases> <mismatches>"; tests/test_kernels.py reads it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "compute/float16.hpp"
#include "compute/isa.hpp"
#include "compute/itq_kernels.hpp"
#include "compute/kernels.hpp"
#include "compute/panel_dots.hpp"
#include "compute/rank_bins.hpp"

using namespace zem::compute;

namespace {

std::mt19937 gen(7);

// Gaussian-ish values; `special` also plants values whose products overflow,
// vanish or propagate NaN, and small integers that make ties.
std::vector<float> values(size_t n, bool special) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  if (special && n > 0) {
    const float planted[] = {NAN, INFINITY, -INFINITY, 3e38f, -3e38f, 1e-42f, -0.0f,
                             0.0f, 1e20f, -1e20f, 7.0f, -7.0f};
    std::uniform_int_distribution<size_t> at(0, n - 1);
    for (float p : planted) v[at(gen)] = p;
  }
  return v;
}

// Identical bits, except that any NaN matches any NaN: the compiler may
// commute the operands of an addition, which picks which NaN propagates.
bool same_bits(const float* a, const float* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const bool both_nan = a[i] != a[i] && b[i] != b[i];
    if (!both_nan && std::memcmp(a + i, b + i, sizeof(float)) != 0) return false;
  }
  return true;
}

struct Tally {
  size_t cases = 0, bad = 0;
  void add(bool ok) {
    ++cases;
    bad += ok ? 0 : 1;
  }
};

void report(Isa level, const char* kernel, const Tally& t) {
  std::printf("check %s %s %zu %zu\n", isa_name(level), kernel, t.cases, t.bad);
}

void check_dots_panel(Isa level) {
  Tally t;
  const size_t counts[] = {1, 3, 14, 16, 17, 33, 63, 64, 65, 130, 1000};
  const size_t dims[] = {0, 1, 5, 16, 33, 127, 128, 129, 384};
  const size_t items[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 17};
  for (size_t count : counts)
    for (size_t dim : dims)
      for (size_t na : items) {
        const bool special = (count + dim + na) % 3 == 0;
        std::vector<float> x = values(count * dim, special), a = values(na * dim, special);
        std::vector<size_t> idx(count);
        for (size_t r = 0; r < count; ++r) idx[r] = count - 1 - r;
        const size_t stride = panel_stride(count);
        std::vector<float> panel(dim * stride), ref(na * stride), got(na * stride, 99.0f);
        pack_panel(x.data(), dim, idx.data(), count, panel.data());
        dots_panel_scalar(a.data(), na, dim, panel.data(), stride, ref.data());
        dots_panel_at(level, a.data(), na, dim, panel.data(), stride, got.data());
        bool ok = same_bits(ref.data(), got.data(), ref.size());
        // The reference is the ordered dot of the packed rows; padding lanes
        // are dots with a zero row (NaN when the item holds an infinity).
        const std::vector<float> zero(dim, 0.0f);
        for (size_t i = 0; i < na && ok; ++i)
          for (size_t r = 0; r < stride; ++r) {
            const float* row = r < count ? x.data() + idx[r] * dim : zero.data();
            const float want = dot_ordered(a.data() + i * dim, row, dim);
            const float have = ref[i * stride + r];
            if (!same_bits(&want, &have, 1)) ok = false;
          }
        t.add(ok);
      }
  // A sub-panel (blocks q0 .. q0 + m - 1 of a larger one), as the kNN graph
  // scores one node block against another.
  for (size_t dim : {7, 129}) {
    const size_t n = 100, q0 = 2, m = 3;
    std::vector<float> x = values(n * dim, true);
    std::vector<float> panel(dim * panel_stride(n));
    for (size_t q = 0; q < panel_stride(n) / kPanelBlock; ++q)
      pack_panel_blocks(x.data(), dim, nullptr, n, q, q + 1, panel.data());
    const float* sub = panel.data() + q0 * dim * kPanelBlock;
    const size_t stride = m * kPanelBlock, na = 11;
    std::vector<float> ref(na * stride), got(na * stride);
    dots_panel_scalar(x.data() + 5 * dim, na, dim, sub, stride, ref.data());
    dots_panel_at(level, x.data() + 5 * dim, na, dim, sub, stride, got.data());
    bool ok = same_bits(ref.data(), got.data(), ref.size());
    for (size_t i = 0; i < na; ++i)
      for (size_t r = 0; r < stride; ++r) {
        const float want = dot_ordered(x.data() + (5 + i) * dim, x.data() + (q0 * 16 + r) * dim, dim);
        if (!same_bits(&want, &ref[i * stride + r], 1)) ok = false;
      }
    t.add(ok);
  }
  report(level, "dots_panel", t);
}

// Bounds match when both are NaN-flagged alike and, without NaN, min and max
// are equal values (a sum is never -0, so == is exact here).
bool same_bounds(const DotBounds& a, const DotBounds& b) {
  return a.nan == b.nan && a.min == b.min && a.max == b.max;
}

void check_dots_panel_bounds(Isa level) {
  Tally t;
  // Counts around the 16-lane blocks and AVX-512's pairs of them (partial
  // tiles), rows across the batch size, own slots at the first, a middle,
  // the last lane, none, and lanes >= count (no own slot).
  const size_t counts[] = {1, 2, 15, 16, 17, 31, 32, 33, 47, 64, 100, 1000};
  const size_t dims[] = {0, 1, 7, 128, 129, 384};
  const size_t items[] = {1, 5, 8, 9, 63, 64, 65, 130};
  for (size_t count : counts)
    for (size_t dim : dims)
      for (size_t na : items) {
        if (count * na * dim > 20'000'000) continue;
        // Rows of the sample itself make ties (equal rows) likely, and the
        // planted values NaN, infinities and -0 (kept row-wise: a NaN or an
        // infinity reaches only the dots of its own row).
        const int kind = static_cast<int>((count + dim + na) % 4);
        std::vector<float> x = values(count * dim, kind == 1), a = values(na * dim, kind == 2);
        if (kind == 3 && dim > 0)
          for (size_t i = 0; i < na; ++i)  // ties: items that copy sample rows
            std::memcpy(&a[i * dim], &x[(i % count) * dim], dim * sizeof(float));
        std::vector<size_t> self(na);
        for (size_t i = 0; i < na; ++i) {
          const size_t choice[] = {0, count / 2, count - 1, count, count + 7};
          self[i] = choice[i % 5];
        }
        const size_t stride = panel_stride(count);
        std::vector<float> panel(dim * stride), ref(na * stride), got(na * stride, 99.0f);
        std::vector<DotBounds> bref(na), bgot(na);
        pack_panel(x.data(), dim, nullptr, count, panel.data());
        dots_panel_bounds_scalar(a.data(), na, dim, panel.data(), stride, count, self.data(),
                                 ref.data(), bref.data());
        dots_panel_bounds_at(level, a.data(), na, dim, panel.data(), stride, count, self.data(),
                             got.data(), bgot.data());
        bool ok = same_bits(ref.data(), got.data(), ref.size());
        for (size_t i = 0; i < na; ++i) ok &= same_bounds(bref[i], bgot[i]);
        // The reference against a plain scan of its own dots.
        for (size_t i = 0; i < na && ok; ++i) {
          bool nan = false;
          float mn = INFINITY, mx = -INFINITY;
          for (size_t r = 0; r < count; ++r) {
            if (r == self[i]) continue;
            const float v = ref[i * stride + r];
            nan |= v != v;
            if (v == v) mn = std::min(mn, v), mx = std::max(mx, v);
          }
          ok &= same_bounds(bref[i], DotBounds{mn, mx, nan});
        }
        t.add(ok);
      }
  // No own slots at all.
  {
    const size_t count = 40, dim = 33, na = 70;
    std::vector<float> x = values(count * dim, true), a = values(na * dim, false);
    const size_t stride = panel_stride(count);
    std::vector<float> panel(dim * stride), ref(na * stride), got(na * stride);
    std::vector<DotBounds> bref(na), bgot(na);
    pack_panel(x.data(), dim, nullptr, count, panel.data());
    dots_panel_bounds_scalar(a.data(), na, dim, panel.data(), stride, count, nullptr, ref.data(),
                             bref.data());
    dots_panel_bounds_at(level, a.data(), na, dim, panel.data(), stride, count, nullptr,
                         got.data(), bgot.data());
    bool ok = same_bits(ref.data(), got.data(), ref.size());
    for (size_t i = 0; i < na; ++i) ok &= same_bounds(bref[i], bgot[i]);
    t.add(ok);
  }
  report(level, "dots_panel_bounds", t);
}

// A row of selection values of one of four kinds: spread values, ties (a few
// distinct values), a range of one value and its neighbours, and -0 / +0
// mixed at the bottom of the range. lo: their minimum.
std::vector<float> selection_row(size_t n, int kind, float& lo, float& hi) {
  std::uniform_real_distribution<float> dist(-0.3f, 0.9f);
  std::uniform_int_distribution<int> small(-3, 3);
  std::vector<float> v(n);
  for (size_t t = 0; t < n; ++t) {
    switch (kind) {
      case 0: v[t] = dist(gen); break;
      case 1: v[t] = 0.125f * static_cast<float>(small(gen)); break;
      case 2: v[t] = std::nextafter(1.0f, static_cast<float>(small(gen))); break;
      default: v[t] = small(gen) < 0 ? -0.0f : (small(gen) < 0 ? 0.0f : dist(gen) + 0.3f); break;
    }
  }
  lo = INFINITY, hi = -INFINITY;
  for (float x : v) lo = std::min(lo, x), hi = std::max(hi, x);
  return v;
}

void check_rank_bins(Isa level) {
  Tally bins_t, gather_t;
  // Lengths around the vectors of every level (4, 8, 16 lanes) and a
  // sample's thousand.
  const size_t lengths[] = {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 100, 999, 1000, 1001};
  for (size_t n : lengths)
    for (int kind = 0; kind < 4; ++kind) {
      float lo = 0, hi = 0;
      std::vector<float> v = selection_row(n, kind, lo, hi);
      const float range = hi - lo;
      const float scale = n > 0 && range > 0 ? static_cast<float>(kRankBins) / range : 1.0f;
      std::vector<int32_t> ref(n), got(n, -7);
      rank_bins_scalar(v.data(), n, lo, scale, ref.data());
      rank_bins_at(level, v.data(), n, lo, scale, got.data());
      bool ok = ref == got;
      // The reference itself: in range and monotonic in the value.
      for (size_t t = 0; t < n; ++t) {
        ok &= ref[t] >= 0 && ref[t] < kRankBins;
        for (size_t u = 0; u < std::min<size_t>(n, 40); ++u)
          ok &= !(v[t] < v[u]) || ref[t] <= ref[u];
      }
      bins_t.add(ok);
      // An excluded slot (-1) and NaN values are moved like any other.
      if (n > 2) {
        ref[n / 2] = -1;
        v[n - 1] = NAN;
      }
      const int32_t thresholds[][2] = {{0, 0}, {kRankBins - 1, kRankBins / 2}, {200, 17},
                                       {kRankBins, kRankBins - 1}, {ref.empty() ? 0 : ref[0], 3}};
      for (const auto& th : thresholds) {
        std::vector<float> pr(n + kGatherSlack), mr(n + kGatherSlack);
        std::vector<float> pg(n + kGatherSlack, 5.0f), mg(n + kGatherSlack, 5.0f);
        const BinGather r = gather_bins_scalar(v.data(), ref.data(), n, th[0], th[1], pr.data(),
                                               mr.data());
        const BinGather g = gather_bins_at(level, v.data(), ref.data(), n, th[0], th[1],
                                           pg.data(), mg.data());
        bool same = r.picked == g.picked && r.middle == g.middle &&
                    same_bits(pr.data(), pg.data(), r.picked) &&
                    same_bits(mr.data(), mg.data(), r.middle);
        // The reference against the plain definition.
        std::vector<float> want_p, want_m;
        for (size_t t = 0; t < n; ++t) {
          if (ref[t] >= th[0]) want_p.push_back(v[t]);
          if (ref[t] == th[1]) want_m.push_back(v[t]);
        }
        same &= want_p.size() == r.picked && want_m.size() == r.middle &&
                same_bits(want_p.data(), pr.data(), r.picked) &&
                same_bits(want_m.data(), mr.data(), r.middle);
        gather_t.add(same);
      }
    }
  report(level, "rank_bins", bins_t);
  report(level, "gather_bins", gather_t);
}

void check_row_kernels(Isa level) {
  Tally squares, vector_dots, dots, rows_dots, member_sums, scans;
  const size_t dims[] = {0, 1, 7, 8, 9, 31, 64, 127, 128, 129, 384};
  const size_t counts[] = {1, 2, 7, 8, 9, 15, 16, 17, 40};
  for (size_t dim : dims)
    for (size_t count : counts) {
      const bool special = (dim + count) % 2 == 0;
      std::vector<float> x = values(count * dim, special), v = values(dim, special);
      std::vector<size_t> idx(count);
      for (size_t r = 0; r < count; ++r) idx[r] = (r * 7) % count;
      std::vector<float> ref(count), got(count, 99.0f);

      for (size_t r = 0; r < count; ++r) ref[r] = sum_squares_ordered(x.data() + r * dim, dim);
      sum_squares_rows_at(level, x.data(), count, dim, got.data());
      squares.add(same_bits(ref.data(), got.data(), count));

      for (size_t r = 0; r < count; ++r) ref[r] = dot_ordered(x.data() + idx[r] * dim, v.data(), dim);
      dots_rows_vector_at(level, x.data(), dim, idx.data(), count, v.data(), got.data());
      vector_dots.add(same_bits(ref.data(), got.data(), count));

      std::vector<const float*> ptrs(count);
      for (size_t r = 0; r < count; ++r) ptrs[r] = x.data() + idx[r] * dim;
      for (size_t r = 0; r < count; ++r) ref[r] = dot_scalar(ptrs[r], v.data(), dim);
      dot_rows_at(level, ptrs.data(), count, v.data(), dim, got.data());
      rows_dots.add(same_bits(ref.data(), got.data(), count));
      const float one = dot_at(level, ptrs[0], v.data(), dim);
      dots.add(same_bits(&one, &ref[0], 1));

      std::vector<float> sref(dim + 1, 5.0f), sgot(dim + 1, 5.0f);
      sum_member_rows_scalar(x.data(), dim, idx.data(), count, sref.data());
      sum_member_rows_at(level, x.data(), dim, idx.data(), count, sgot.data());
      member_sums.add(same_bits(sref.data(), sgot.data(), dim + 1));  // writes dim values only

      if (!x.empty()) {
        float mn0, mx0, mn1, mx1;
        const bool nan0 = min_max_nan_scalar(x.data(), x.size(), mn0, mx0);
        const bool nan1 = min_max_nan_at(level, x.data(), x.size(), mn1, mx1);
        scans.add(nan0 == nan1 && (nan0 || (mn0 == mn1 && mx0 == mx1)));
      }
    }
  report(level, "sum_squares_rows", squares);
  report(level, "dots_rows_vector", vector_dots);
  report(level, "dot", dots);
  report(level, "dot_rows", rows_dots);
  report(level, "sum_member_rows", member_sums);
  report(level, "min_max_nan", scans);
}

void check_itq(Isa level) {
  Tally codes, corr;
  const size_t bits[] = {1, 5, 8, 9, 16, 17, 32, 33, 64, 65, 70};
  const size_t items[] = {1, 3, 4, 5, 9, 50};
  for (size_t b : bits)
    for (size_t n : items) {
      const size_t width = itq_width(b);
      std::vector<float> proj = values(n * b, (b + n) % 2 == 0), rot(b * width, 0.0f);
      std::vector<float> r = values(b * b, false);
      for (size_t e = 0; e < b; ++e)
        for (size_t k = 0; k < b; ++k) rot[e * width + k] = r[e * b + k];
      std::vector<int8_t> cref(n * width), cgot(n * width, 3);
      itq_codes_scalar(proj.data(), b, rot.data(), width, cref.data(), 0, n);
      itq_codes_at(level, proj.data(), b, rot.data(), width, cgot.data(), 0, n);
      codes.add(std::memcmp(cref.data(), cgot.data(), cref.size()) == 0);

      std::vector<float> proj_t(b * n);
      for (size_t i = 0; i < n; ++i)
        for (size_t e = 0; e < b; ++e) proj_t[e * n + i] = proj[i * b + e];
      const size_t e0 = b > 2 ? 1 : 0, count = b - e0;
      std::vector<float> oref(count * width), ogot(count * width, 9.0f);
      itq_correlation_rows_scalar(proj_t.data(), n, e0, count, cref.data(), width, oref.data());
      itq_correlation_rows_at(level, proj_t.data(), n, e0, count, cref.data(), width, ogot.data());
      corr.add(same_bits(oref.data(), ogot.data(), oref.size()));
    }
  // Every row-block size a level may pick for the last rows of a call (the
  // fit asks for 4 rows at a time), over codes of the whole int8 range so a
  // widening that loses the sign shows, and a row range that starts inside
  // the codes (a parallel chunk) leaving the rows outside it alone.
  std::uniform_int_distribution<int> byte(-128, 127);
  for (size_t b : {size_t{8}, size_t{13}, size_t{32}, size_t{64}})
    for (size_t count = 1; count <= 9 && count < b; ++count) {
      const size_t n = 37, width = itq_width(b), e0 = b - count;
      std::vector<float> proj_t = values(b * n, count % 2 == 0);
      std::vector<int8_t> c(n * width);
      for (auto& x : c) x = static_cast<int8_t>(byte(gen));
      std::vector<float> oref(count * width), ogot(count * width, 9.0f);
      itq_correlation_rows_scalar(proj_t.data(), n, e0, count, c.data(), width, oref.data());
      itq_correlation_rows_at(level, proj_t.data(), n, e0, count, c.data(), width, ogot.data());
      corr.add(same_bits(oref.data(), ogot.data(), oref.size()));

      std::vector<float> rot = values(b * width, false);
      const size_t begin = count, end = n - count;
      std::vector<int8_t> cref(n * width, 3), cgot(n * width, 3);
      itq_codes_scalar(proj_t.data(), b, rot.data(), width, cref.data(), begin, end);
      itq_codes_at(level, proj_t.data(), b, rot.data(), width, cgot.data(), begin, end);
      codes.add(std::memcmp(cref.data(), cgot.data(), cref.size()) == 0);
    }
  report(level, "itq_codes", codes);
  report(level, "itq_correlation_rows", corr);
}

void check_float16(Isa level) {
  Tally t;
  // Every half bit pattern, at every start offset and length tail.
  std::vector<uint8_t> src(2 * 65536 + 1);
  for (uint32_t h = 0; h < 65536; ++h) {
    src[1 + 2 * h] = static_cast<uint8_t>(h & 0xff);
    src[2 + 2 * h] = static_cast<uint8_t>(h >> 8);
  }
  for (size_t n : {size_t{1}, size_t{7}, size_t{31}, size_t{65536}}) {
    std::vector<float> ref(n), got(n, 1.0f);
    halves_to_floats_scalar(src.data() + 1, n, ref.data());
    halves_to_floats_at(level, src.data() + 1, n, got.data());
    t.add(same_bits(ref.data(), got.data(), n));
  }
  // The reference against values C++ converts on its own (_Float16 is exact).
  bool ok = true;
  std::vector<float> all(65536);
  halves_to_floats_scalar(src.data() + 1, 65536, all.data());
  for (uint32_t h = 0; h < 65536; ++h) {
    const uint16_t bits = static_cast<uint16_t>(h);
    _Float16 half;
    std::memcpy(&half, &bits, 2);
    const float want = static_cast<float>(half);
    if ((h & 0x7c00u) == 0x7c00u && (h & 0x3ffu) != 0) {
      uint32_t got_bits;
      std::memcpy(&got_bits, &all[h], 4);
      // NaN: the payload moves to the top of the float mantissa, quiet bit kept.
      ok &= got_bits == (((h & 0x8000u) << 16) | 0x7f800000u | ((h & 0x3ffu) << 13));
    } else {
      ok &= same_bits(&want, &all[h], 1);
    }
  }
  t.add(ok);
  report(level, "halves_to_floats", t);
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("active %s\n", isa_name(active_isa()));
  if (argc > 1 && std::strcmp(argv[1], "active") == 0) return 0;
  for (Isa level : {Isa::kBaseline, Isa::kAvx2, Isa::kAvx512}) {
    if (!isa_supported(level)) {
      std::printf("unsupported %s\n", isa_name(level));
      continue;
    }
    check_dots_panel(level);
    check_dots_panel_bounds(level);
    check_rank_bins(level);
    check_row_kernels(level);
    check_itq(level);
    check_float16(level);
  }
  return 0;
}
