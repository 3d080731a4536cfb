#include "compute/isa.hpp"

#include <cstdlib>
#include <cstring>

namespace zem::compute {
namespace {

Isa detect() {
  __builtin_cpu_init();
  // The isolation selection kernels of both vector levels also count bits
  // with popcnt (every CPU with AVX2 has it; checked all the same).
  if (!__builtin_cpu_supports("popcnt")) return Isa::kBaseline;
  if (__builtin_cpu_supports("avx512f")) return Isa::kAvx512;
  if (__builtin_cpu_supports("avx2")) return Isa::kAvx2;
  return Isa::kBaseline;
}

Isa capped() {
  const Isa best = detected_isa();
  const char* env = std::getenv("ZEM_ISA");
  if (env == nullptr) return best;
  Isa want = best;
  if (std::strcmp(env, "baseline") == 0) want = Isa::kBaseline;
  else if (std::strcmp(env, "avx2") == 0) want = Isa::kAvx2;
  else if (std::strcmp(env, "avx512") == 0) want = Isa::kAvx512;
  return static_cast<int>(want) < static_cast<int>(best) ? want : best;
}

}  // namespace

Isa detected_isa() {
  static const Isa level = detect();
  return level;
}

Isa active_isa() {
  static const Isa level = capped();
  return level;
}

bool isa_supported(Isa level) {
  return static_cast<int>(level) <= static_cast<int>(detected_isa());
}

const char* isa_name(Isa level) {
  switch (level) {
    case Isa::kAvx512: return "avx512";
    case Isa::kAvx2: return "avx2";
    case Isa::kBaseline: return "baseline";
  }
  return "baseline";
}

}  // namespace zem::compute
