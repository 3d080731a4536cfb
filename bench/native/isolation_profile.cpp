// Where the isolation time goes: the whole computation (isolation_scores_against)
// against the product alone (dots_panel_bounds over the same 64-item chunks
// and threads), on clustered unit rows. For load-independent figures, run it
// under callgrind with one thread, once per mode: the difference of the two
// instruction totals over n is the selection's cost per item.
//
// Build: bench/native/build_profile.sh; run:
//   ZEM_NUM_THREADS=1 valgrind --tool=callgrind ./isolation_profile full 20000
//   ./isolation_profile both 100000 [repeats]   (timings, best of repeats)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "compute/panel_dots.hpp"
#include "compute/pool.hpp"
#include "density_classifier/scores.hpp"

using namespace zem;

namespace {

constexpr size_t kDim = 384;

std::vector<float> clustered_unit_rows(size_t n) {
  std::mt19937 gen(0);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<size_t> pick(0, 999);
  std::vector<float> centres(1000 * kDim);
  for (float& c : centres) c = normal(gen);
  std::vector<float> x(n * kDim);
  for (size_t i = 0; i < n; ++i) {
    const float* c = centres.data() + pick(gen) * kDim;
    double s = 0;
    for (size_t k = 0; k < kDim; ++k) {
      x[i * kDim + k] = c[k] + 0.5f * normal(gen);
      s += double(x[i * kDim + k]) * x[i * kDim + k];
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(s));
    for (size_t k = 0; k < kDim; ++k) x[i * kDim + k] *= inv;
  }
  return x;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "both";
  const size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 1;
  const std::vector<float> x = clustered_unit_rows(n);
  const std::vector<size_t> sample = isolation_sample(12345, n);
  const size_t count = sample.size();
  std::vector<float> sample_rows(count * kDim);
  std::vector<uint64_t> positions(count);
  for (size_t t = 0; t < count; ++t) {
    std::copy(x.begin() + sample[t] * kDim, x.begin() + (sample[t] + 1) * kDim,
              sample_rows.begin() + t * kDim);
    positions[t] = sample[t];
  }
  std::vector<float> out(n);
  const bool full = std::strcmp(mode, "product") != 0;
  const bool product = std::strcmp(mode, "full") != 0;
  double best_full = 1e9, best_product = 1e9;
  for (int r = 0; r < repeats; ++r) {
    if (full) {
      const auto t0 = std::chrono::steady_clock::now();
      isolation_scores_against(x.data(), n, kDim, 0, sample_rows.data(), positions.data(), count,
                               out.data());
      best_full = std::min(best_full, seconds_since(t0));
    }
    if (product) {
      const auto t0 = std::chrono::steady_clock::now();
      const size_t stride = compute::panel_stride(count);
      std::vector<float> panel(kDim * stride);
      compute::pack_panel(sample_rows.data(), kDim, nullptr, count, panel.data());
      compute::parallel_for(n, 64, [&](size_t begin, size_t end) {
        thread_local std::vector<float> dots;
        thread_local std::vector<compute::DotBounds> bounds;
        dots.resize((end - begin) * stride);
        bounds.resize(end - begin);
        compute::dots_panel_bounds(x.data() + begin * kDim, end - begin, kDim, panel.data(),
                                   stride, count, nullptr, dots.data(), bounds.data());
        out[begin] = dots[0] + bounds[0].max;
      });
      best_product = std::min(best_product, seconds_since(t0));
    }
  }
  const double flop = 2.0 * double(n) * double(count) * kDim;
  if (full) std::printf("full     %.4f s  %.1f GFLOP/s\n", best_full, flop / best_full / 1e9);
  if (product)
    std::printf("product  %.4f s  %.1f GFLOP/s\n", best_product, flop / best_product / 1e9);
  if (full && product) std::printf("product / full %.3f\n", best_product / best_full);
  return 0;
}
