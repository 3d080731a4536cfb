"""The seeded random source, checked bit for bit against a pure-Python model
of the generator (PCG32 key expansion, ChaCha8 with a 64-bit counter) and the
published known answers."""

import struct

import numpy as np
import pytest

from native_probe import run

M64 = (1 << 64) - 1
M32 = (1 << 32) - 1


# ---------------------------------------------------------------- reference

def pcg32_key(seed):
    state, key = seed, []
    for _ in range(8):
        state = (state * 6364136223846793005 + 0xA17654E46FBE17F3) & M64
        x = (((state >> 18) ^ state) >> 27) & M32
        rot = state >> 59
        key.append(((x >> rot) | (x << ((32 - rot) & 31))) & M32)
    return key


def chacha8_block(key, counter):
    def rotl(v, c):
        return ((v << c) | (v >> (32 - c))) & M32

    def qr(x, a, b, c, d):
        x[a] = (x[a] + x[b]) & M32; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & M32; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & M32; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & M32; x[b] = rotl(x[b] ^ x[c], 7)

    inp = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *key,
           counter & M32, counter >> 32, 0, 0]
    x = list(inp)
    for _ in range(4):
        qr(x, 0, 4, 8, 12); qr(x, 1, 5, 9, 13); qr(x, 2, 6, 10, 14); qr(x, 3, 7, 11, 15)
        qr(x, 0, 5, 10, 15); qr(x, 1, 6, 11, 12); qr(x, 2, 7, 8, 13); qr(x, 3, 4, 9, 14)
    return [(a + b) & M32 for a, b in zip(x, inp)]


class RefSource:
    def __init__(self, seed):
        self.key = pcg32_key(seed)
        self.counter = 0
        self.buf = []
        self.pos = 64

    def _refill(self):
        self.buf = [w for b in range(4) for w in chacha8_block(self.key, self.counter + b)]
        self.counter += 4

    def u32(self):
        if self.pos == 64:
            self._refill()
            self.pos = 0
        w = self.buf[self.pos]
        self.pos += 1
        return w

    def u64(self):
        if self.pos < 63:
            v = self.buf[self.pos] | (self.buf[self.pos + 1] << 32)
            self.pos += 2
            return v
        if self.pos == 63:
            lo = self.buf[63]
            self._refill()
            self.pos = 1
            return lo | (self.buf[0] << 32)
        self._refill()
        self.pos = 2
        return self.buf[0] | (self.buf[1] << 32)

    def unit(self):
        while True:
            f = np.uint32((self.u32() >> 9) | 0x3F800000).view(np.float32)
            v = (f - np.float32(1)) * np.float32(2) + np.float32(-1)
            if v < 1:
                return np.float32(v)

    def index(self, low, high):
        rng = high - low
        lz = 64 - rng.bit_length()
        zone = ((rng << lz) - 1) & M64
        while True:
            p = self.u64() * rng
            if (p & M64) <= zone:
                return low + (p >> 64)


def ref_hyperplanes(seed, dim, b):
    src = RefSource(seed)
    draws = [src.unit() for _ in range(dim * b)]
    m = np.zeros((b, dim), dtype=np.float32)
    for k, v in enumerate(draws):
        m[k % b, k // b] = v
    for j in range(b):
        s = np.float32(0)
        for c in range(dim):
            s = np.float32(s + m[j, c] * m[j, c])
        if s > 0:
            m[j] = m[j] / np.float32(np.sqrt(s))
    return m, src


def bits(a):
    return [int(v) for v in np.asarray(a, dtype=np.float32).view(np.uint32).ravel()]


# ---------------------------------------------------------------- tests

KNOWN_WORDS = {
    0: [2811902828, 3045455719, 3134767159, 2001118559, 2179114726, 3002797362, 2409334908, 258433188],
    31: [1728538017, 3933712207, 4026879967, 3271999976, 274389896, 2463203472, 3045056542, 3560351115],
    32: [1310290465, 2873244983, 1005314811, 144662223, 913867307, 3606560274, 1775261830, 1923221426],
    42: [962419617, 2928721845, 628724104, 4081401798, 3317060492, 1836168968, 1477863250, 2694492921],
}


@pytest.mark.parametrize("seed", sorted(KNOWN_WORDS), ids=lambda s: f"seed{s}")
def test_first_words_match_known_answers_and_model(probe, seed):
    words = [int(w) for w in run(probe, "u32", seed, 8)]
    assert words == KNOWN_WORDS[seed]
    ref = RefSource(seed)
    assert [ref.u32() for _ in range(8)] == words


@pytest.mark.parametrize("seed", [0, 31, M64, 0x123456789ABCDEF])
def test_words_across_several_buffers_match_model(probe, seed):
    words = [int(w) for w in run(probe, "u32", seed, 300)]
    ref = RefSource(seed)
    assert words == [ref.u32() for _ in range(300)]


@pytest.mark.parametrize(
    "skip", [0, 1, 62, 63, 64, 127], ids=lambda s: f"after{s}words"
)
def test_next_u64_at_every_read_position_kind(probe, skip):
    got = [int(v) for v in run(probe, "u64", 31, skip, 3)]
    ref = RefSource(31)
    for _ in range(skip):
        ref.u32()
    assert got == [ref.u64() for _ in range(3)]


def test_next_u64_across_buffer_end_known_answer(probe):
    assert int(run(probe, "u64", 31, 63, 1)[0]) == 6101382317713772320


def test_uniform_unit_known_answers(probe):
    got = [int(v) for v in run(probe, "unit", 31, 6)]
    assert got == [3192374496, 1062530908, 1063258780, 1057361280, 3210693196, 1041665024]


def test_uniform_unit_range_and_grid(probe):
    got = np.array([int(v) for v in run(probe, "unit", 5, 4000)], dtype=np.uint32).view(np.float32)
    assert got.min() >= -1.0 and got.max() < 1.0
    scaled = got.astype(np.float64) * 2**22
    assert np.all(scaled == np.round(scaled))
    ref = RefSource(5)
    assert bits([ref.unit() for _ in range(4000)]) == [int(v) for v in got.view(np.uint32)]


def test_uniform_unit_lowest_word_gives_minus_one():
    # Words below 2**9 map to exactly -1.0: the float pattern is 1.0 itself.
    f = np.uint32((0x1FF >> 9) | 0x3F800000).view(np.float32)
    assert (f - np.float32(1)) * np.float32(2) + np.float32(-1) == np.float32(-1.0)


def test_uniform_index_isolation_sample_known_answers(probe):
    pairs = [(j, 1001) for j in range(5)]
    got = [int(v) for v in run(probe, "index", 31 + 12345, *[x for p in pairs for x in p])]
    assert got == [304, 795, 551, 956, 768]


@pytest.mark.parametrize(
    "low,high",
    [(0, 1), (0, 2), (5, 6), (0, 1000), (3, 2**33 + 7), (0, 2**63 + 1), (0, M64)],
    ids=["single", "two", "offset-single", "thousand", "wide", "above-half", "full"],
)
def test_uniform_index_matches_model(probe, low, high):
    got = [int(v) for v in run(probe, "index", 77, *([low, high] * 20))]
    ref = RefSource(77)
    expect = [ref.index(low, high) for _ in range(20)]
    assert got == expect
    assert all(low <= v < high for v in got)


def test_perturbation_values_known_answers(probe):
    # Values uniform in [-0.01, 0.01) made from one word each with seed + 1000.
    words = np.array([int(w) for w in run(probe, "u32", 31 + 1000, 4)], dtype=np.uint32)
    f = ((words >> 9) | 0x3F800000).view(np.float32)
    u = (f - np.float32(1)) * np.float32(0.02) - np.float32(0.01)
    assert bits(u) == [3143181178, 3129872240, 3154545088, 3156332137]


@pytest.mark.parametrize(
    "dim,b", [(3, 2), (1, 1), (7, 1), (5, 0), (384, 14), (2, 40)],
    ids=["3x2", "1x1", "one-row", "no-rows", "default", "more-rows-than-dims"],
)
def test_random_hyperplanes_match_model(probe, dim, b):
    out = run(probe, "hyper", 31, dim, b)
    rows, cols = map(int, out[0].split())
    assert (rows, cols) == (b, dim)
    got = [int(v) for v in out[1:-1]]
    ref, src = ref_hyperplanes(31, dim, b)
    assert got == bits(ref)
    # Exactly b*dim words were consumed.
    assert int(out[-1].split()[1]) == src.u32()


def test_random_hyperplanes_fill_column_by_column(probe):
    out = run(probe, "hyper", 11, 3, 2)
    m = np.array([int(v) for v in out[1:-1]], dtype=np.uint32).view(np.float32).reshape(2, 3)
    src = RefSource(11)
    draws = np.array([src.unit() for _ in range(6)], dtype=np.float32)
    for j, idx in enumerate([[0, 2, 4], [1, 3, 5]]):
        row = draws[idx]
        np.testing.assert_allclose(m[j], row / np.linalg.norm(row), rtol=1e-6)
        assert abs(float(np.linalg.norm(m[j])) - 1.0) < 1e-6
