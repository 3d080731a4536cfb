// GCC vector types for the SIMD kernels. A Vec<W> holds W float lanes with
// IEEE single-precision semantics per lane; GCC keeps it in registers of the
// enclosing function's target (one zmm for 16 lanes under avx512f, one ymm
// for 8 under avx2, pairs or quads of xmm on the baseline). The kernels are
// written once over these types, inlined into one [[gnu::target]] wrapper per
// level and picked by a switch on active_isa().
#pragma once

#include <cstring>

// The vector types live only in registers of always-inlined helpers, so the
// ABI note about passing them by value does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zem::compute {

// (GCC drops vector_size from an alias template of dependent size, hence
// one specialisation per width.)
template <int W>
struct VecTypes;
template <>
struct VecTypes<4> {
  typedef float F __attribute__((vector_size(16)));
  typedef int I __attribute__((vector_size(16)));
};
template <>
struct VecTypes<8> {
  typedef float F __attribute__((vector_size(32)));
  typedef int I __attribute__((vector_size(32)));
};
template <>
struct VecTypes<16> {
  typedef float F __attribute__((vector_size(64)));
  typedef int I __attribute__((vector_size(64)));
};

template <int W>
using Vec = typename VecTypes<W>::F;

template <int W>
using IVec = typename VecTypes<W>::I;

template <int W>
[[gnu::always_inline]] inline Vec<W> load(const float* p) {
  Vec<W> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <int W>
[[gnu::always_inline]] inline void store(float* p, Vec<W> v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace zem::compute
