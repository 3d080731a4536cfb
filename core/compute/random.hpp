// RandomSource: the one deterministic generator of the system. ChaCha with 8
// rounds (64-bit block counter, zero nonce) keyed from a 64-bit seed by PCG32
// (XSH-RR output), four blocks buffered. The same seed gives the same numbers
// on every platform; one source serves one use and is never reseeded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compute/matrix.hpp"

namespace zem {

class RandomSource {
 public:
  static RandomSource from_seed(uint64_t seed);

  uint32_t next_u32();
  // Low half first; at read position 63 the high half comes from the next buffer.
  uint64_t next_u64();
  // Uniform in [-1, 1), a multiple of 2^-22; exactly one word per value.
  float uniform_unit();
  // Uniform in [low, high), low < high (Lemire's multiply-and-reject).
  uint64_t uniform_index(uint64_t low, uint64_t high);

  const uint32_t* key() const { return key_; }

 private:
  void refill();

  uint32_t key_[8] = {};
  uint64_t counter_ = 0;
  uint32_t buffer_[64] = {};
  uint32_t pos_ = 64;
};

// b x dim hyperplanes: b*dim uniform_unit draws filled column by column
// (component c of row j is draw c*b + j), each row scaled to unit length in
// float32 unless its squared sum is not positive. Draws exactly b*dim words.
// Throws std::length_error when b*dim does not fit in size_t, std::bad_alloc
// when the matrix cannot be allocated.
Matrix generate_random_hyperplanes(size_t dim, RandomSource& source, size_t b);

}  // namespace zem
