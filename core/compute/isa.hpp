// The instruction-set levels the SIMD kernels are built for, and the one in
// force. Every kernel with SIMD variants dispatches through active_isa(): it
// is detected once from the CPU and can be capped by the environment
// variable ZEM_ISA=avx512|avx2|baseline, so a machine with AVX-512 can run
// (and test, and benchmark) the lower levels too. A cap above what the CPU
// has is ignored. Variants are compiled with [[gnu::target("...")]] and
// picked by a switch on the level; each has a scalar reference that the
// native kernel tests compare bit for bit on every level the CPU supports.
#pragma once

namespace zem::compute {

enum class Isa { kBaseline = 0, kAvx2 = 1, kAvx512 = 2 };

// The best level the CPU supports (AVX-512 means AVX-512F).
Isa detected_isa();

// detected_isa() capped by ZEM_ISA, read once at first use.
Isa active_isa();

// True when the CPU can run `level` (tests iterate every supported level).
bool isa_supported(Isa level);

// "avx512", "avx2" or "baseline".
const char* isa_name(Isa level);

}  // namespace zem::compute
