// GCC vector types for the SIMD kernels. A Vec<W> holds W float lanes with
// IEEE single-precision semantics per lane; GCC keeps it in registers of the
// enclosing function's target (one zmm for 16 lanes under avx512f, one ymm
// for 8 under avx2, pairs or quads of xmm on the baseline). The kernels are
// written once over these types, inlined into one [[gnu::target]] wrapper per
// level and picked by a switch on active_isa().
#pragma once

#include <cstdint>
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
  typedef signed char C __attribute__((vector_size(4)));
};
template <>
struct VecTypes<8> {
  typedef float F __attribute__((vector_size(32)));
  typedef int I __attribute__((vector_size(32)));
  typedef signed char C __attribute__((vector_size(8)));
};
template <>
struct VecTypes<16> {
  typedef float F __attribute__((vector_size(64)));
  typedef int I __attribute__((vector_size(64)));
  typedef signed char C __attribute__((vector_size(16)));
};

template <int W>
using Vec = typename VecTypes<W>::F;

template <int W>
using IVec = typename VecTypes<W>::I;

// W signed bytes (e.g. +1/-1 codes) as exact floats.
template <int W>
[[gnu::always_inline]] inline Vec<W> load_bytes(const int8_t* p) {
  typename VecTypes<W>::C c;
  std::memcpy(&c, p, sizeof c);
  // Widening to int first lets GCC use one sign extension per vector.
  return __builtin_convertvector(__builtin_convertvector(c, IVec<W>), Vec<W>);
}

// x in every lane (x - 0 keeps the sign of -0, unlike 0 + x).
template <int W>
[[gnu::always_inline]] inline Vec<W> splat(float x) {
  return x - Vec<W>{};
}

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
