"""Multi-resolution analysis: multi_resolution_analysis and PyMultiResolutionAnalysis."""

import numpy as np
import pytest

from zem import _core
from test_voronoi import F32, axis_classifier


def model(ids, sizes, num_bits, threshold):
    n = len(ids)
    depth = [num_bits + 1] * n
    ratio = [F32(0)] * n
    full = F32(n) / F32(2.0 ** num_bits)
    for i in range(n):
        if sizes[i] >= threshold:
            depth[i] = 0
            ratio[i] = F32(sizes[i]) / full if full > 0 else F32(sizes[i])
    buckets, means = [], []
    for k in range(1, num_bits + 1):
        coarse = [int(v) & ((1 << k) - 1) for v in ids]
        counts = {c: coarse.count(c) for c in set(coarse)}
        buckets.append(len(counts))
        means.append(F32(sum(counts.values())) / F32(len(counts)))
        expected = F32(n) / F32(2.0 ** k)
        for i in range(n):
            if depth[i] == num_bits + 1 and counts[coarse[i]] >= threshold:
                depth[i] = k
                ratio[i] = F32(counts[coarse[i]]) / (expected if expected > 0 else F32(1))
    return depth, [float(r) for r in ratio], buckets, [float(m) for m in means]


@pytest.fixture
def fitted():
    rng = np.random.default_rng(9)
    x = rng.standard_normal((400, 8)).astype(F32)
    x[:300] += 2.0  # a dense region and a sparse one
    clf = _core.PyDensityClassifier(8, num_bits=7, skip_isolation=True)
    clf.fit(x)
    return clf


@pytest.mark.parametrize("threshold", [0, 1, 5, 10, 40, 399, 400, 401, 10 ** 6],
                         ids=lambda t: f"t{t}")
def test_analysis_matches_model(fitted, threshold):
    ids, sizes = fitted.get_bucket_ids(), fitted.get_bucket_sizes()
    depth, ratio, buckets, means = model(ids, sizes, 7, threshold)
    r = fitted.multi_resolution_analysis(dense_threshold=threshold)
    assert (r.n_items, r.num_bits, r.dense_threshold) == (400, 7, threshold)
    assert r.recovery_depth == depth
    assert r.recovery_ratio == ratio
    assert r.buckets_per_depth == buckets
    assert r.mean_size_per_depth == means
    dense = depth.count(0)
    never = sum(d > 7 for d in depth)
    assert str(r) == (f"Multi-Resolution Analysis:\n  Items: 400\n  Bits: 7\n  Dense threshold: {threshold}\n"
                      f"  Already dense: {dense}\n  Recovered: {400 - dense - never}\n"
                      f"  Never recovered: {never}")
    assert repr(r) == f"MultiResolutionAnalysis(items=400, bits=7, recovered={400 - never}/400)"
    assert r.item_profile(3) == (depth[3], ratio[3])


def test_threshold_extremes(fitted):
    assert set(fitted.multi_resolution_analysis(0).recovery_depth) == {0}
    r = fitted.multi_resolution_analysis(401)
    assert set(r.recovery_depth) == {8} and set(r.recovery_ratio) == {0.0}
    assert "Never recovered: 400" in str(r)


def test_stored_size_equal_to_threshold_is_already_dense():
    # Axis hyperplanes on two coordinates: buckets of sizes 3, 2 and 1.
    x = np.array([[1, 1, 0]] * 3 + [[-1, 1, 0]] * 2 + [[1, -1, 0]], F32)
    clf = axis_classifier(x, 2)
    assert clf.get_bucket_sizes().tolist() == [3, 3, 3, 2, 2, 1]
    r = clf.multi_resolution_analysis(dense_threshold=3)
    # Depth 1 (bit 0): ids 3, 3, 3, 2, 2, 1 -> coarse 1, 1, 1, 0, 0, 1 (sizes 4 and 2).
    assert r.recovery_depth == [0, 0, 0, 3, 3, 1]
    assert r.recovery_ratio == [float(F32(3) / F32(6 / 4))] * 3 + [0.0, 0.0, float(F32(4) / F32(3))]
    assert r.buckets_per_depth == [2, 3]
    assert r.mean_size_per_depth == [3.0, 2.0]  # n / 2 at depth 1 with both halves populated


def test_ids_at_depth(fitted):
    r = fitted.multi_resolution_analysis()
    assert r.ids_at_depth([5, 6, 7], 1) == [1, 0, 1]
    assert r.ids_at_depth((2 ** 64 - 1, 12), 7) == [127, 12]
    assert r.ids_at_depth(np.array([9, 10], np.uint64), 3) == [1, 2]
    assert r.ids_at_depth([], 2) == []
    for k in (0, 8):
        with pytest.raises(ValueError, match=rf"^Depth k={k} must be in range 1\.\.7$"):
            r.ids_at_depth([1], k)
    with pytest.raises(TypeError, match=r"^argument 'bucket_ids': "):
        r.ids_at_depth("123", 1)
    with pytest.raises(OverflowError):
        r.ids_at_depth([-1], 1)
    with pytest.raises(OverflowError):
        r.ids_at_depth([2 ** 64], 1)


def test_profile_out_of_range(fitted):
    r = fitted.multi_resolution_analysis()
    with pytest.raises(ValueError, match=r"^Index 400 out of range \(0-399\)$"):
        r.item_profile(400)
    with pytest.raises(OverflowError):
        r.item_profile(-1)


def test_snapshot_errors_and_docs(fitted):
    r = fitted.multi_resolution_analysis(5)
    before = r.recovery_depth
    fitted.fit(np.random.default_rng(0).standard_normal((10, 8)).astype(F32))
    assert r.recovery_depth == before and r.n_items == 400
    with pytest.raises(ValueError, match=r"^Classifier not fitted\. Call fit\(\) first\.$"):
        _core.PyDensityClassifier(8).multi_resolution_analysis()
    with pytest.raises(OverflowError):
        fitted.multi_resolution_analysis(-1)
    cls = _core.PyDensityClassifier
    assert cls.multi_resolution_analysis.__text_signature__ == "($self, dense_threshold=10)"
    assert cls.multi_resolution_analysis.__doc__.startswith(
        "Multi-resolution analysis: find structure among outliers at coarser resolutions\n\n")
    rc = _core.PyMultiResolutionAnalysis
    assert rc.__doc__ == "Python wrapper for MultiResolutionAnalysis"
    assert rc.ids_at_depth.__text_signature__ == "($self, bucket_ids, k)"
    assert rc.item_profile.__doc__ == "Get profile for a single item: (recovery_depth, recovery_ratio)"
    assert rc.recovery_depth.__doc__ == (
        "Per-item: smallest depth K where coarse bucket_size >= dense_threshold.\n"
        "0 = already dense. num_bits+1 = never recovered.")


@pytest.mark.parametrize("num_bits,threshold", [(66, 2), (130, 1), (130, 3)],
                         ids=["66-bits", "130-bits-t1", "130-bits-t3"])
def test_more_than_64_bits_matches_model(num_bits, threshold):
    # Depths past 64 keep every bit, so they repeat depth 64; the analysis
    # must still give exactly the per-depth lists and depths of the model.
    rng = np.random.default_rng(2)
    x = rng.standard_normal((120, 8)).astype(F32)
    x[60:] = x[:60] + 0.01 * rng.standard_normal((60, 8)).astype(F32)
    clf = _core.PyDensityClassifier(8, skip_isolation=True)
    clf.fit_with_hyperplanes(x, rng.standard_normal((num_bits, 8)).astype(F32))
    ids, sizes = clf.get_bucket_ids(), clf.get_bucket_sizes()
    with np.errstate(over="ignore"):  # 2**K past float32 range: expected size 0
        depth, ratio, buckets, means = model(ids, sizes, num_bits, threshold)
    r = clf.multi_resolution_analysis(dense_threshold=threshold)
    assert r.num_bits == num_bits
    assert r.recovery_depth == depth
    assert r.recovery_ratio == ratio
    assert r.buckets_per_depth == buckets
    assert r.mean_size_per_depth == means


def test_unrepresentable_bit_count_raises_memory_error_instead_of_hanging():
    # min_bucket_size 0 keeps every item in a node at every level, so all
    # 10**12 levels count as run and num_bits becomes 64 * 10**12: the
    # per-depth lists could never be held, and the depths overflow 32 bits.
    x = np.random.default_rng(0).standard_normal((40, 4)).astype(F32)
    clf = _core.PyDensityClassifier(4)
    clf.fit_recursive(x, bits_per_level=64, max_depth=10 ** 12, min_bucket_size=0)
    with pytest.raises(MemoryError):
        clf.multi_resolution_analysis()
    with pytest.raises(MemoryError):
        clf.bridge_persistence(x)
