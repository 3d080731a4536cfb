"""Bridge persistence across bit depths: bridge_persistence and PyBridgePersistence."""

import numpy as np
import pytest

from zem import _core
from test_voronoi import F32, axis_classifier, centroid


def model_persistence(ids, y, num_bits, threshold):
    """Per-item depth sets, peak ratios, per-depth counts and pair masks.

    Similarities in float64 (the product's accumulation order is free), so
    `ambiguous` collects the items with a ratio within 1e-5 of the threshold
    or an own similarity within 1e-6 of 0, where float32 may decide otherwise.
    """
    n = len(ids)
    depths = [[] for _ in range(n)]
    ratio = np.zeros(n)
    per_depth = []
    masks = {}
    ambiguous = set()
    fine = sorted(set(ids.tolist()))
    for k in range(1, num_bits + 1):
        coarse = ids & np.uint64((1 << k) - 1)
        cids = sorted(set(coarse.tolist()))
        if len(cids) <= 1:
            per_depth.append((len(cids), 0, 0))
            continue
        cents = np.stack([centroid(y[coarse == c]) for c in cids]).astype(np.float64)
        s = y.astype(np.float64) @ cents.T
        connectors = links = 0
        for i in range(n):
            col = cids.index(int(coarse[i]))
            own = s[i, col]
            if abs(own) < 1e-6:
                ambiguous.add(i)
            if own <= 0:
                continue
            connected = []
            for c in range(len(cids)):
                if c == col:
                    continue
                r = s[i, c] / own
                if abs(r - threshold) < 1e-5:
                    ambiguous.add(i)
                if r >= threshold:
                    connected.append(cids[c])
                    ratio[i] = max(ratio[i], r)
            if not connected:
                continue
            depths[i].append(k)
            connectors += 1
            links += len(connected)
            own_fines = {f for f in fine if f & ((1 << k) - 1) == coarse[i]}
            for c in connected:
                for a in own_fines:
                    for b in (f for f in fine if f & ((1 << k) - 1) == c):
                        key = (min(a, b), max(a, b))
                        masks[key] = masks.get(key, 0) | (1 << (k - 1))
        per_depth.append((len(cids), connectors, links))
    return depths, ratio, per_depth, masks, ambiguous


def decode(mask):
    bits = [k + 1 for k in range(64) if mask >> k & 1]
    return len(bits), bits[0], bits[-1]


@pytest.fixture
def fitted():
    rng = np.random.default_rng(4)
    centers = rng.standard_normal((6, 10)).astype(F32)
    x = (centers[rng.integers(0, 6, 150)] + 0.7 * rng.standard_normal((150, 10))).astype(F32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    clf = _core.PyDensityClassifier(10, num_bits=6, skip_isolation=True)
    clf.fit(x)
    return clf, x


@pytest.mark.parametrize("threshold", [0.8, 0.6, 0.95], ids=["default", "loose", "strict"])
def test_persistence_matches_model(fitted, threshold):
    clf, x = fitted
    ids = clf.get_bucket_ids()
    depths, ratio, per_depth, masks, ambiguous = model_persistence(ids, x, 6, threshold)
    assert not ambiguous, "fixture too close to the threshold"
    r = clf.bridge_persistence(x, relative_threshold=threshold)
    assert (r.n_items, r.num_bits) == (150, 6)
    assert r.bridge_persistence == [len(d) for d in depths]
    assert r.min_bridge_depth == [d[0] if d else 0 for d in depths]
    assert r.max_bridge_depth == [d[-1] if d else 0 for d in depths]
    np.testing.assert_allclose(r.bridge_ratio, ratio, rtol=1e-5)
    assert [p for p, d in zip(r.bridge_ratio, depths) if not d] == [0.0] * sum(not d for d in depths)
    assert r.buckets_per_depth == [v for v, _, _ in per_depth]
    assert r.bridges_per_depth == [c for _, c, _ in per_depth]
    assert r.pairs_per_depth == [links for _, _, links in per_depth]

    expected_pairs = sorted((a, b) + decode(m) for (a, b), m in masks.items())
    everything = r.top_persistent_pairs(10 ** 9)
    assert sorted(everything) == expected_pairs
    persist = [p[2] for p in everything]
    assert persist == sorted(persist, reverse=True)
    assert all(a < b and 1 <= lo <= hi <= 6 for a, b, _, lo, hi in everything)
    top = r.top_persistent_pairs(7)
    assert [p[2] for p in top] == persist[:7] and set(top) <= set(everything)
    assert r.top_persistent_pairs(0) == []

    conn = [len(d) for d in depths if d]
    mean = F32(sum(conn)) / F32(len(conn)) if conn else 0.0
    assert str(r) == (
        "Bridge Persistence Analysis (relative threshold):\n  Items: 150\n  Bits: 6\n"
        f"  Connectors (ever): {len(conn)}\n  Max persistence: {max(conn, default=0)}\n"
        f"  Mean persistence: {mean:.1f}\n  Peak ratio: {max(r.bridge_ratio):.3f}\n"
        f"  Persistent pairs: {len(masks)}\n  Relative threshold: {threshold:.2f} (other_sim/own_sim)")
    assert repr(r) == (f"BridgePersistence(items=150, bits=6, connectors={len(conn)}, "
                       f"max_persistence={max(conn, default=0)}, pairs={len(masks)}, "
                       f"threshold={threshold:.2f})")
    for i in (0, 149):
        assert r.item_profile(i) == (r.bridge_persistence[i], r.min_bridge_depth[i],
                                     r.max_bridge_depth[i], r.bridge_ratio[i])


def test_connector_depths_need_not_be_contiguous(fitted):
    # A connector at, say, depths 2 and 5 only has persistence 2, min 2, max 5.
    clf, x = fitted
    depths, *_ = model_persistence(clf.get_bucket_ids(), x, 6, 0.8)
    r = clf.bridge_persistence(x)
    gaps = [i for i, d in enumerate(depths) if d and d[-1] - d[0] + 1 > len(d)]
    assert gaps, "fixture has no connector with a gap between its depths"
    for i in gaps:
        assert r.item_profile(i)[:3] == (len(depths[i]), depths[i][0], depths[i][-1])


# One bit, three columns. Bucket 0 holds items 0, 1, 3, 4, 5, 6 whose rows sum
# to (2, 0, 0), so its centroid is exactly e0; bucket 1 holds item 2 (e1).
EXACT_IDS_ROWS = np.array([[-1, 0, 0], [-1, 0, 0], [1, 0, 0], [-1, 0, 0],
                           [-1, 0, 0], [-1, 0, 0], [-1, 0, 0]], F32)
EXACT_ROWS = np.array([
    [1, 0.5, 0],   # own 1, other 0.5: ratio exactly 0.5
    [1, -0.5, 0],  # ratio -0.5
    [0, 1, 0],     # bucket 1: own 1, other 0
    [0, 1, 1],     # own 0: skipped although the other similarity is 1
    [0, -1, -1],   # own 0
    [-1, -1, 0],   # own -1, other -1: skipped although the ratio would be 1
    [1, 1, 0],     # ratio 1
], F32)


@pytest.mark.parametrize("threshold,connectors", [
    (0.5, [0, 6]), (float(np.nextafter(F32(0.5), F32(1))), [6]), (1.0, [6]), (1.5, []),
], ids=["equal", "just-above", "one", "above-all"])
def test_exact_ratios_and_non_positive_own_similarity(threshold, connectors):
    clf = axis_classifier(EXACT_IDS_ROWS, 1)
    assert clf.get_bucket_ids().tolist() == [0, 0, 1, 0, 0, 0, 0]
    r = clf.bridge_persistence(EXACT_ROWS, relative_threshold=threshold)
    assert [i for i, p in enumerate(r.bridge_persistence) if p] == connectors
    expected_ratio = {0: 0.5, 6: 1.0}
    assert r.bridge_ratio == [expected_ratio.get(i, 0.0) if i in connectors else 0.0 for i in range(7)]
    assert r.bridges_per_depth == [len(connectors)] and r.pairs_per_depth == [len(connectors)]
    assert r.top_persistent_pairs(5) == ([(0, 1, 1, 1, 1)] if connectors else [])


def test_threshold_above_every_ratio_gives_empty_results(fitted):
    clf, x = fitted
    r = clf.bridge_persistence(x, relative_threshold=1e9)
    assert set(r.bridge_persistence) == {0} and set(r.bridge_ratio) == {0.0}
    assert set(r.min_bridge_depth) == set(r.max_bridge_depth) == {0}
    assert r.top_persistent_pairs(10) == []
    text = str(r)
    assert "Connectors (ever): 0\n" in text and "Mean persistence: 0.0\n" in text
    assert "Peak ratio: 0.000\n" in text and "Persistent pairs: 0\n" in text


def test_depth_with_a_single_coarse_bucket():
    # Coordinate 0 is positive everywhere, so bit 0 is 1 for every item: depth 1 has V = 1.
    rng = np.random.default_rng(2)
    x = rng.standard_normal((60, 4)).astype(F32)
    x[:, 0] = np.abs(x[:, 0]) + 0.5
    clf = axis_classifier(x, 3)
    r = clf.bridge_persistence(x, relative_threshold=0.5)
    assert r.buckets_per_depth[0] == 1
    assert r.bridges_per_depth[0] == 0 and r.pairs_per_depth[0] == 0
    assert all(lo != 1 for lo in r.min_bridge_depth)
    assert r.buckets_per_depth[1:] == [2, 4]


def test_profiles_out_of_range_and_empty_result(fitted):
    clf, x = fitted
    r = clf.bridge_persistence(x)
    with pytest.raises(ValueError, match=r"^Index 150 out of range \(0-149\)$"):
        r.item_profile(150)
    empty = clf.bridge_persistence(np.zeros((0, 10), F32), relative_threshold=0.25)
    assert (empty.n_items, empty.num_bits, empty.bridge_persistence, empty.buckets_per_depth) == (0, 6, [], [])
    assert empty.relative_threshold == 0.25
    with pytest.raises(ValueError, match=r"^Index 0 out of range \(0-0\)$"):
        empty.item_profile(0)
    assert repr(empty) == ("BridgePersistence(items=0, bits=6, connectors=0, max_persistence=0, "
                           "pairs=0, threshold=0.25)")


def test_errors_and_docs(fitted):
    clf, x = fitted
    with pytest.raises(ValueError, match=r"^Classifier not fitted\. Call fit\(\) first\.$"):
        _core.PyDensityClassifier(10).bridge_persistence(x)
    with pytest.raises(ValueError, match=r"^Embedding dimension mismatch: expected 10, got 11$"):
        clf.bridge_persistence(np.zeros((150, 11), F32))
    with pytest.raises(ValueError, match=r"expected 150 rows .*got 149$"):
        clf.bridge_persistence(x[1:])
    cls = _core.PyDensityClassifier
    assert cls.bridge_persistence.__text_signature__ == "($self, embeddings, relative_threshold=0.8)"
    assert cls.bridge_persistence.__doc__.startswith(
        "Multi-resolution bridge persistence analysis using relative thresholds")
    rc = _core.PyBridgePersistence
    assert rc.__doc__.startswith("Python wrapper for BridgePersistence")
    assert rc.item_profile.__text_signature__ == "($self, idx)"
    assert rc.top_persistent_pairs.__text_signature__ == "($self, top_k)"
    assert rc.pairs_per_depth.__doc__ == "Per depth K: number of connected bucket pairs"
    assert rc.relative_threshold.__doc__ == "Relative threshold used (other_sim / own_sim >= this)"


def test_more_than_64_bits_repeat_depth_64():
    # Depths past 64 keep every bit of the id, so they partition like depth 64.
    rng = np.random.default_rng(0)
    x = rng.standard_normal((80, 8)).astype(F32)
    x[40:] = x[:40] + 0.01 * rng.standard_normal((40, 8)).astype(F32)  # near-duplicate pairs
    clf = _core.PyDensityClassifier(8, skip_isolation=True)
    clf.fit_with_hyperplanes(x, rng.standard_normal((66, 8)).astype(F32))
    r = clf.bridge_persistence(x, relative_threshold=0.5)
    assert r.num_bits == 66 and len(r.buckets_per_depth) == len(r.pairs_per_depth) == 66
    for lst in (r.buckets_per_depth, r.bridges_per_depth, r.pairs_per_depth):
        assert lst[64] == lst[65] == lst[63]
    at_64 = r.bridges_per_depth[63]
    assert sum(1 for d in r.max_bridge_depth if d == 66) == at_64
    assert all(d != 64 and d != 65 for d in r.max_bridge_depth)
    for a, b, persistence, lo, hi in r.top_persistent_pairs(10 ** 6):
        assert a < b and 1 <= lo <= hi <= 66 and persistence <= 66


_THREADS = """
import sys, numpy as np
from zem import _core
rng = np.random.default_rng(3)
x = rng.standard_normal((3000, 24)).astype(np.float32)
x /= np.linalg.norm(x, axis=1, keepdims=True)
clf = _core.PyDensityClassifier(24, num_bits=8, skip_isolation=True)
clf.fit(x)
p = clf.bridge_persistence(x, 0.7)
b = clf.analyze_bridges(x, 0.3, 0.1)
out = [p.bridge_persistence, p.min_bridge_depth, p.max_bridge_depth, p.bridge_ratio,
       p.bridges_per_depth, p.pairs_per_depth, sorted(p.top_persistent_pairs(10 ** 9)),
       b.bridge_indices, [b.get_bridge_connections(i) for i in range(len(b.bridge_indices))],
       b.top_connected_pairs(10 ** 9)]
print(repr(out))
"""


def test_results_do_not_depend_on_thread_count():
    import os
    import subprocess
    import sys

    outs = [subprocess.run([sys.executable, "-c", _THREADS], check=True, capture_output=True, text=True,
                           env=dict(os.environ, ZEM_NUM_THREADS=t)).stdout for t in ("1", "6")]
    assert outs[0] == outs[1] and len(outs[0]) > 1000


def test_pair_masks_beyond_memory_raise_memory_error():
    # Every pair of fitted buckets gets a depth mask; with more buckets than
    # memory can hold masks for, the call fails cleanly before allocating.
    import os

    ram = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    n = int(1.5 * (2 * ram) ** 0.5)  # about n distinct buckets, n^2 / 2 masks of 2 bytes > ram
    if n > 1_000_000:
        pytest.skip("machine memory too large for a quick fixture")
    rng = np.random.default_rng(0)
    x = rng.standard_normal((n, 24)).astype(F32)
    clf = axis_classifier(x, 24, skip_isolation=True)
    buckets = len(np.unique(clf.get_bucket_ids()))
    assert buckets * (buckets - 1) > ram  # 2-byte masks would not fit
    with pytest.raises(MemoryError, match=r"^bridge persistence needs \d+ bytes for the depth masks"):
        clf.bridge_persistence(x)
