"""Recursive fit: level structure of the ids, the size limits, the node seeds
(seed + node size) and the fields it leaves alone. Deeper levels are checked
against the fit itself run on one node's rows alone (a root node of the same
size draws the same seed), and unsplittable nodes against the reference
random source."""

import numpy as np
import pytest

import zem
from test_alt_fits import check_assignment, clustered, unit_rows
from test_alt_fits_pca import np_hash
from test_random import ref_hyperplanes

Classifier = zem._core.PyDensityClassifier


def rec(x, seed=3, **kw):
    clf = Classifier(x.shape[1], seed=seed)
    clf.fit_recursive(x, **kw)
    return clf


def num_bits_of(clf, dim):
    """num_bits as the next fit sees it: a default fit on identical rows keeps
    its num_bits random hyperplanes."""
    clf.fit(np.ones((3, dim), np.float32))
    return clf.get_hyperplanes().shape[0]


@pytest.fixture(scope="module")
def data():
    return clustered(600, 10, seed=4, centers=8, spread=0.3)


def test_max_depth_zero_puts_everything_in_bucket_zero(data):
    clf = rec(data, max_depth=0)
    assert np.all(clf.get_bucket_ids() == 0)
    assert np.all(clf.get_bucket_sizes() == len(data))
    assert num_bits_of(clf, 10) == 0


@pytest.mark.parametrize("n", [1, 19, 20], ids=lambda n: f"n{n}")
def test_root_not_larger_than_min_bucket_size_is_not_split(data, n):
    clf = rec(data[:n])
    assert np.all(clf.get_bucket_ids() == 0)
    assert num_bits_of(clf, 10) == 4  # one level ran


def test_levels_stack_above_earlier_bits(data):
    b = 3
    by_depth = [rec(data, bits_per_level=b, max_depth=d, min_bucket_size=15).get_bucket_ids()
                for d in (1, 2, 3)]
    mask1 = np.uint64(2**b - 1)
    mask2 = np.uint64(2 ** (2 * b) - 1)
    np.testing.assert_array_equal(by_depth[1] & mask1, by_depth[0])
    np.testing.assert_array_equal(by_depth[2] & mask2, by_depth[1])
    assert np.all(by_depth[0] < 2**b)
    # Items of different level-1 buckets never share a bucket.
    ids = by_depth[2]
    for bucket in np.unique(ids):
        assert len(np.unique(by_depth[0][ids == bucket])) == 1
    assert len(np.unique(ids)) > len(np.unique(by_depth[0]))


@pytest.mark.parametrize("limit", [15, 40])
def test_second_level_is_each_nodes_own_fit(data, limit):
    b = 3
    level1 = rec(data, bits_per_level=b, max_depth=1, min_bucket_size=limit).get_bucket_ids()
    clf = rec(data, bits_per_level=b, max_depth=2, min_bucket_size=limit)
    ids = clf.get_bucket_ids()
    split = 0
    for bucket in np.unique(level1):
        members = np.flatnonzero(level1 == bucket)
        upper = ids[members] >> np.uint64(b)
        if len(members) <= limit:
            assert np.all(upper == 0)  # a group of exactly the limit is final too
            continue
        split += 1
        # A node draws its hyperplanes from seed + its size, like a root of that size.
        alone = rec(data[members], bits_per_level=b, max_depth=1, min_bucket_size=limit)
        np.testing.assert_array_equal(upper, alone.get_bucket_ids())
    assert split >= 2
    check_assignment(clf, data)


def test_group_of_exactly_min_bucket_size_is_final(data):
    level1 = rec(data, max_depth=1, min_bucket_size=0).get_bucket_ids()
    values, sizes = np.unique(level1, return_counts=True)
    limit = int(np.sort(sizes)[len(sizes) // 2])  # the size of some level-1 group
    ids = rec(data, max_depth=2, min_bucket_size=limit).get_bucket_ids()
    at_limit = values[sizes == limit]
    assert len(at_limit) >= 1
    for v in at_limit:
        assert np.all(ids[level1 == v] == v)


def test_equal_size_small_nodes_share_hyperplanes():
    # Three tight, far apart groups of five rows: with 4 bits per level and
    # limit 4 every level-1 bucket of five rows (<= bits + 1) is re-hashed
    # with the random hyperplanes of seed + 5, whatever its position.
    rng = np.random.default_rng(9)
    dirs = np.eye(12)[:3] * 5
    x = np.vstack([d + 0.3 * rng.normal(size=(5, 12)) for d in dirs]).astype(np.float32)
    b, seed = 4, 21
    level1 = rec(x, seed=seed, bits_per_level=b, max_depth=1, min_bucket_size=4).get_bucket_ids()
    ids = rec(x, seed=seed, bits_per_level=b, max_depth=2, min_bucket_size=4).get_bucket_ids()
    u = unit_rows(x)
    planes, _ = ref_hyperplanes(seed + 5, 12, b)
    groups = [np.flatnonzero(level1 == v) for v in np.unique(level1)]
    five = [g for g in groups if len(g) == 5]
    assert len(five) >= 2
    for g in five:
        np.testing.assert_array_equal(ids[g] >> np.uint64(b), np_hash(u[g], planes))
        np.testing.assert_array_equal(ids[g] & np.uint64(15), level1[g])


def identical_rows_ids(row, seed, b, depth, n):
    """Identical rows never split: at every level the node of n rows hashes
    the row with the random hyperplanes of seed + n."""
    planes, _ = ref_hyperplanes(seed + n, len(row), b)
    local = int(np_hash(unit_rows(row[None, :]), planes)[0])
    value = 0
    for level in range(min(depth, 64 * 64)):
        value |= (local << ((b * level) % 64)) & (2**64 - 1)
    return value


@pytest.mark.parametrize("depth", [3, 40, 200, 10**15], ids=lambda d: f"depth{d}")
def test_unsplittable_node_runs_to_max_depth(depth):
    row = np.linspace(-1, 1, 6, dtype=np.float32) + 0.3
    x = np.tile(row, (30, 1))
    clf = rec(x, seed=5, bits_per_level=4, max_depth=depth, min_bucket_size=20)
    ids = clf.get_bucket_ids()
    assert len(np.unique(ids)) == 1
    assert int(ids[0]) == identical_rows_ids(row, 5, 4, depth, 30)
    if depth <= 40:
        assert num_bits_of(clf, 6) == 4 * depth


@pytest.mark.parametrize("bits,depth,fits", [
    (2**20, 2**44 + 1, False),   # 2**64 + 2**20 bits: used to wrap to 2**20
    (64, 2**58, False),          # exactly 2**64
    (64, 2**58 - 1, True),       # 2**64 - 64 still fits
], ids=["wraps-past-2^64", "exactly-2^64", "just-fits"])
def test_bit_count_beyond_64_bits_is_refused_not_wrapped(bits, depth, fits):
    # min_bucket_size 0 keeps every item in a node at every level, so all
    # max_depth levels count as run and num_bits would be bits x depth.
    x = clustered(30, 4, seed=1)
    clf = Classifier(4)
    clf.fit(x)
    before = clf.get_bucket_ids()
    if fits:
        clf.fit_recursive(x, bits_per_level=bits, max_depth=depth, min_bucket_size=0)
        assert clf.get_bucket_ids().tobytes() != before.tobytes()
    else:
        with pytest.raises(OverflowError):
            clf.fit_recursive(x, bits_per_level=bits, max_depth=depth, min_bucket_size=0)
        assert clf.get_bucket_ids().tobytes() == before.tobytes()
        assert clf.multi_resolution_analysis(0).num_bits == 14


def test_zero_bits_per_level_ends():
    x = clustered(50, 5, seed=2)
    clf = rec(x, bits_per_level=0, max_depth=10**12, min_bucket_size=5)
    assert np.all(clf.get_bucket_ids() == 0)
    assert num_bits_of(clf, 5) == 0


def test_default_levels_with_sparse_first_level():
    # Six far apart groups of ten rows; level 1 leaves no bucket above 20
    # items, so with the defaults only one level runs.
    rng = np.random.default_rng(3)
    dirs = rng.normal(size=(6, 24)) * 4
    x = np.vstack([d + 0.05 * rng.normal(size=(10, 24)) for d in dirs]).astype(np.float32)
    one = rec(x, max_depth=1)
    assert one.get_bucket_sizes().max() <= 20
    clf = rec(x)
    np.testing.assert_array_equal(clf.get_bucket_ids(), one.get_bucket_ids())
    assert num_bits_of(clf, 24) == 4


def test_fields_left_alone_and_stability_one(data):
    clf = Classifier(10, num_bits=5, seed=3, num_stability_seeds=3)
    clf.fit(data)
    planes = clf.get_hyperplanes()
    eig = clf.get_eigenvalues()
    fig = clf.report().stage1_variance_explained
    assert clf.get_stability_scores().min() < 1.0
    clf.fit_recursive(data)
    assert clf.get_hyperplanes().tobytes() == planes.tobytes()
    assert clf.get_eigenvalues().tobytes() == eig.tobytes()
    assert clf.report().stage1_variance_explained == fig
    assert np.all(clf.get_stability_scores() == 1.0)
    assert clf.get_isolation_scores().any()
    check_assignment(clf, data)

    fresh = Classifier(10, skip_isolation=True, num_stability_seeds=3)
    fresh.fit_recursive(data)
    assert fresh.get_hyperplanes() is None
    assert np.all(fresh.get_isolation_scores() == 0.0)
    assert np.all(fresh.get_stability_scores() == 1.0)
