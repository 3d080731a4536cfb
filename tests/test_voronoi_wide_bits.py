"""Voronoi refinements of classifiers with more than 64 bits.

Above 64 bits the bit positions of a bucket id repeat (hyperplane j sets bit
j mod 64), so the Hamming enumeration over num_bits positions lists the same
ids many times over. These tests pin that the refinements still choose
exactly what the literal enumeration over all num_bits positions chooses
(later candidate wins ties in voronoi_refine, the first one in the margin
variant), and that a huge bit count does not make them run for ever.
"""

import functools
import itertools

import numpy as np
import pytest

import zem

Classifier = zem._core.PyDensityClassifier

E0 = np.array([1, 0, 0], np.float32)
E1 = np.array([0, 1, 0], np.float32)


@functools.lru_cache(maxsize=None)
def _flip_masks(num_bits, r):
    """XOR masks of every r-subset of positions 0..num_bits-1, lexicographic;
    position i stands for bit i mod 64."""
    combos = np.array(list(itertools.combinations(range(num_bits), r)), np.uint64)
    bits = np.left_shift(np.uint64(1), combos % np.uint64(64))
    return np.bitwise_xor.reduce(bits, axis=1)


def _candidate_ids(own, radius, num_bits, present):
    """The literal candidate enumeration: own id, then single, pair and triple
    flips over positions 0..num_bits-1, lexicographic, keeping the ids that
    exist (duplicates kept)."""
    out = [own]
    keys = np.array(sorted(present), np.uint64)
    for r in range(1, min(radius, 3) + 1):
        cand = np.uint64(own) ^ _flip_masks(num_bits, r)
        out.extend(int(v) for v in cand[np.isin(cand, keys)])
    return out


def _wide_classifier(num_bits, x):
    """A classifier with num_bits hyperplanes of which only rows 0, 1 and 2
    are non-zero (the rest give projection 0, hence bit 0): ids 0..7 by octant."""
    h = np.zeros((num_bits, 3), np.float32)
    h[0], h[1], h[2] = E0, E1, np.array([0, 0, 1], np.float32)
    c = Classifier(3, num_bits=num_bits, skip_isolation=True)
    c.fit_with_hyperplanes(x, h)
    return c


@pytest.fixture
def octant_rows():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((80, 3)).astype(np.float32)
    return x


def _refine_rows(ids):
    """Rows given to the refinement: e0 for even-id items, e1 for odd ones, so
    every even bucket's centroid is exactly e0 and every odd one's exactly e1:
    each item ties exactly among the buckets of its own parity."""
    return np.where((ids % 2 == 0)[:, None], E0, E1).astype(np.float32)


@pytest.mark.parametrize(
    "num_bits,radius",
    [(70, 2), (130, 2), (300, 1), (300, 2), (200, 3)],
    ids=["70-bits-r2", "130-bits-r2", "300-bits-r1", "300-bits-r2", "200-bits-r3"],
)
def test_voronoi_refine_ties_follow_the_literal_enumeration(octant_rows, num_bits, radius):
    c = _wide_classifier(num_bits, octant_rows)
    ids = c.get_bucket_ids().astype(np.int64)
    present = set(int(v) for v in ids)
    assert len(present) > 1
    y = _refine_rows(ids)
    # Exact ties go to the last candidate with the best value.
    expected = {}
    for own in present:
        row = E0 if own % 2 == 0 else E1
        cands = _candidate_ids(own, radius, num_bits, present)
        best = None
        for cid in cands:
            value = float(row @ (E0 if cid % 2 == 0 else E1))
            if best is None or not (best[0] > value):
                best = (value, cid)
        expected[own] = best[1]
    c.voronoi_refine(y, max_hamming_distance=radius)
    got = c.get_bucket_ids().astype(np.int64)
    assert [expected[int(v)] for v in ids] == got.tolist()


@pytest.mark.parametrize("num_bits", [70, 300], ids=["70-bits", "300-bits"])
def test_voronoi_refine_margin_ties_keep_the_first_candidate(octant_rows, num_bits):
    c = _wide_classifier(num_bits, octant_rows)
    ids = c.get_bucket_ids().astype(np.int64)
    present = set(int(v) for v in ids)
    y = _refine_rows(ids)
    # Every item has a zero projection on the zero hyperplanes: all checked.
    expected = {}
    for own in present:
        row = E0 if own % 2 == 0 else E1
        best_value, best = -np.inf, own
        for cid in _candidate_ids(own, 2, num_bits, present):
            value = float(row @ (E0 if cid % 2 == 0 else E1))
            if value > best_value:
                best_value, best = value, cid
        expected[own] = best
    checked, moved = c.voronoi_refine_margin(y, margin_threshold=0.5, max_hamming_distance=2)
    got = c.get_bucket_ids().astype(np.int64)
    assert checked == len(ids)
    assert [expected[int(v)] for v in ids] == got.tolist()
    assert moved == sum(expected[int(v)] != int(v) for v in ids)


def test_huge_bit_count_from_recursive_fit_does_not_hang():
    # min_bucket_size 0 keeps every item in a node at every level, so all
    # 10**12 levels count as run and num_bits becomes 64 * 10**12.
    x = np.random.default_rng(0).standard_normal((40, 4)).astype(np.float32)
    c = Classifier(4)
    c.fit_recursive(x, bits_per_level=64, max_depth=10**12, min_bucket_size=0)
    before = c.get_bucket_ids()
    assert c.voronoi_refine(x, max_hamming_distance=3) >= 0
    assert c.voronoi_refine_adaptive(x) >= 0
    assert c.voronoi_refine_margin(x) == (0, 0)  # no hyperplanes were fitted
    assert len(c.get_bucket_ids()) == len(before)
