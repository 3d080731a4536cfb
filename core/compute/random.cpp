// ChaCha8 random source keyed by PCG32 (see random.hpp).
#include "compute/random.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace zem {
namespace {

inline uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
inline uint32_t rotr(uint32_t v, uint32_t c) { return (v >> c) | (v << ((32 - c) & 31)); }

inline void quarter_round(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

// One ChaCha block with 8 rounds, 64-bit counter, zero 64-bit nonce.
void chacha8_block(const uint32_t key[8], uint64_t counter, uint32_t out[16]) {
  uint32_t input[16] = {0x61707865u, 0x3320646Eu, 0x79622D32u, 0x6B206574u,
                        key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
                        static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                        0u, 0u};
  uint32_t x[16];
  std::memcpy(x, input, sizeof(x));
  for (int i = 0; i < 4; ++i) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + input[i];
}

}  // namespace

RandomSource RandomSource::from_seed(uint64_t seed) {
  RandomSource r;
  uint64_t state = seed;
  for (int k = 0; k < 8; ++k) {
    state = state * 6364136223846793005ull + 11634580027462260723ull;
    const uint32_t x = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
    const uint32_t rot = static_cast<uint32_t>(state >> 59);
    r.key_[k] = rotr(x, rot);
  }
  return r;
}

void RandomSource::refill() {
  for (int b = 0; b < 4; ++b) chacha8_block(key_, counter_ + static_cast<uint64_t>(b), buffer_ + 16 * b);
  counter_ += 4;
}

uint32_t RandomSource::next_u32() {
  if (pos_ >= 64) {
    refill();
    pos_ = 0;
  }
  return buffer_[pos_++];
}

uint64_t RandomSource::next_u64() {
  if (pos_ < 63) {
    const uint64_t lo = buffer_[pos_], hi = buffer_[pos_ + 1];
    pos_ += 2;
    return lo | (hi << 32);
  }
  if (pos_ == 63) {
    const uint64_t lo = buffer_[63];
    refill();
    const uint64_t hi = buffer_[0];
    pos_ = 1;
    return lo | (hi << 32);
  }
  refill();
  pos_ = 2;
  return static_cast<uint64_t>(buffer_[0]) | (static_cast<uint64_t>(buffer_[1]) << 32);
}

float RandomSource::uniform_unit() {
  for (;;) {
    const uint32_t w = next_u32();
    const uint32_t bits = (w >> 9) | 0x3F800000u;
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    const float u = f - 1.0f;
    const float value = u * 2.0f + -1.0f;
    if (value < 1.0f) return value;
  }
}

uint64_t RandomSource::uniform_index(uint64_t low, uint64_t high) {
  const uint64_t range = high - low;
  const int lz = range == 0 ? 64 : __builtin_clzll(range);
  const uint64_t zone = (lz >= 64 ? 0 : (range << lz)) - 1;
  for (;;) {
    const uint64_t v = next_u64();
    const unsigned __int128 product = static_cast<unsigned __int128>(v) * range;
    const uint64_t hi = static_cast<uint64_t>(product >> 64);
    const uint64_t lo = static_cast<uint64_t>(product);
    if (lo <= zone) return low + hi;
  }
}

Matrix generate_random_hyperplanes(size_t dim, RandomSource& source, size_t b) {
  size_t total_size = 0;
  if (__builtin_mul_overflow(b, dim, &total_size)) {
    // Fails the way an impossible allocation does, instead of wrapping.
    throw std::length_error("hyperplane matrix size overflows");
  }
  Matrix m;
  m.rows = b;
  m.cols = dim;
  m.data.assign(b * dim, 0.0f);
  const size_t total = b * dim;
  for (size_t k = 0; k < total; ++k) {
    const float v = source.uniform_unit();
    m.data[(k % b) * dim + k / b] = v;
  }
  for (size_t j = 0; j < b; ++j) {
    float* row = m.data.data() + j * dim;
    float s = 0.0f;
    for (size_t c = 0; c < dim; ++c) s += row[c] * row[c];
    if (s > 0.0f) {
      const float norm = std::sqrt(s);
      for (size_t c = 0; c < dim; ++c) row[c] /= norm;
    }
  }
  return m;
}

}  // namespace zem
