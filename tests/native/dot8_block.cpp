// The blocked leaf x queries products on every ISA level the CPU supports,
// bit for bit against the scalar reference and against the search's own
// per-pair dot(). Shapes cover every tile remainder (rows and queries not
// multiples of the tile, dim below, at and around multiples of eight) and a
// leading dimension wider than the row count (padding must stay untouched).
// Values mix ordinary numbers with signed zeros, huge and subnormal values
// and infinities, so any change of order or contraction shows.
//
// Prints one "ok <level> <cases>" line per level; exits 1 at the first
// mismatch after printing it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "compute/dot8_block.hpp"
#include "compute/isa.hpp"
#include "search/kernels.hpp"

using zem::compute::Isa;

namespace {

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

std::vector<float> values(std::mt19937_64& rng, size_t n, bool specials) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 15);
  const float special[] = {0.0f, -0.0f, 1e30f, -1e30f, 1e-40f, -3e-39f, INFINITY, 3.0e38f};
  std::vector<float> v(n);
  for (float& x : v) {
    const int k = pick(rng);
    x = specials && k < 8 ? special[k] : normal(rng) * (k == 15 ? 1e6f : 1.0f);
  }
  return v;
}

}  // namespace

int main() {
  const size_t dims[] = {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 64, 100, 384, 385};
  const size_t row_counts[] = {0, 1, 2, 3, 4, 5, 7, 13};
  const size_t query_counts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 17};
  const Isa levels[] = {Isa::kBaseline, Isa::kAvx2, Isa::kAvx512};
  const float kSentinel = -12345.0f;
  std::mt19937_64 rng(20261224);
  for (Isa level : levels) {
    if (!zem::compute::isa_supported(level)) continue;
    size_t cases = 0;
    for (size_t dim : dims) {
      for (size_t nrows : row_counts) {
        for (size_t nq : query_counts) {
          for (bool specials : {false, true}) {
            const std::vector<float> rows = values(rng, nrows * dim, specials);
            const std::vector<float> queries = values(rng, nq * dim, specials);
            const size_t ld = nrows + 3;
            std::vector<float> want(nq * ld, kSentinel), got(nq * ld, kSentinel);
            zem::compute::dot8_block_reference(rows.data(), nrows, queries.data(), nq, dim,
                                               want.data(), ld);
            zem::compute::dot8_block_at(level, rows.data(), nrows, queries.data(), nq, dim,
                                        got.data(), ld);
            for (size_t q = 0; q < nq; ++q) {
              for (size_t r = 0; r < ld; ++r) {
                const float w = want[q * ld + r], g = got[q * ld + r];
                const float d = r < nrows ? zem::search::dot(rows.data() + r * dim,
                                                             queries.data() + q * dim, dim)
                                          : kSentinel;
                if (!same(w, g) || !same(w, d)) {
                  std::printf("FAIL %s dim %zu rows %zu queries %zu specials %d at (%zu, %zu): "
                              "reference %08x dot %08x level %08x\n",
                              zem::compute::isa_name(level), dim, nrows, nq, int(specials), q, r,
                              bits(w), bits(d), bits(g));
                  return 1;
                }
              }
            }
            ++cases;
          }
        }
      }
    }
    std::printf("ok %s %zu\n", zem::compute::isa_name(level), cases);
  }
  return 0;
}
