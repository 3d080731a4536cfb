"""Isolation and stability scores."""

import numpy as np
import pytest

import zem
from test_fit_reference import (F32, clustered, isolation_sample, isolation_scores, normalize,
                                seq_sum, stability_scores)

E4 = np.eye(4, dtype=np.float32)


def fit_given(x, **kw):
    clf = zem.PyDensityClassifier(x.shape[1], **kw)
    clf.fit_with_hyperplanes(x, np.eye(x.shape[1], dtype=F32)[:3])
    return clf


@pytest.mark.parametrize(
    "n,dim,seed",
    [(3, 4, 31), (15, 4, 31), (17, 5, 1), (70, 9, 31), (257, 33, 5), (1000, 6, 31),
     (1001, 6, 31), (1001, 6, 2**64 - 12345), (1500, 7, 99)],
    ids=["n3", "n15-full-sort", "n17", "n70", "n257-dim33", "n1000-all-items",
         "n1001-sampled", "n1001-seed-wraps", "n1500"],
)
def test_isolation_scores_match_model_bit_for_bit(n, dim, seed):
    x = clustered(n, dim, 5, seed=n)
    clf = fit_given(x, seed=seed)
    np.testing.assert_array_equal(clf.get_isolation_scores(), isolation_scores(normalize(x), seed))


@pytest.mark.parametrize("n", [1, 2], ids=["one-item", "two-items"])
def test_isolation_of_tiny_inputs_is_zero(n):
    clf = fit_given(clustered(n, 4, 1))
    assert clf.get_isolation_scores().tolist() == [0.0] * n


def test_isolation_sample_is_fixed_and_excludes_only_the_item_itself():
    # n = 1001: 1000 sampled positions; the one left out has 1000 sims, the
    # sampled ones 999. The sample depends on the seed only.
    sample = isolation_sample(31, 1001)
    assert len(sample) == 1000 and len(set(sample)) == 1000
    assert sample != isolation_sample(32, 1001)
    missing = sorted(set(range(1001)) - set(sample))
    assert len(missing) == 1
    x = clustered(1001, 5, 4, seed=3)
    a, b = fit_given(x), fit_given(x)
    np.testing.assert_array_equal(a.get_isolation_scores(), b.get_isolation_scores())


def test_outlier_is_more_isolated_than_cluster_members():
    rng = np.random.default_rng(0)
    cluster = np.array([1, 0, 0, 0], F32) + 0.01 * rng.standard_normal((200, 4)).astype(F32)
    others = rng.standard_normal((200, 4)).astype(F32)
    x = np.vstack([cluster, others, [[0, 0, 0, 1]]]).astype(F32)
    iso = fit_given(x).get_isolation_scores()
    assert iso[:200].mean() < iso[200:400].mean()


def merge_desc(v):
    """Top-down stable merge sort, descending, NaN equal to everything: an
    element of the right run goes first only when strictly greater."""
    if len(v) < 2:
        return list(v)
    half = len(v) // 2
    left, right = merge_desc(v[:half]), merge_desc(v[half:])
    out, i, j = [], 0, 0
    while i < len(left) and j < len(right):
        if right[j] > left[i]:
            out.append(right[j])
            j += 1
        else:
            out.append(left[i])
            i += 1
    return out + left[i:] + right[j:]


def test_nan_rows_follow_the_stable_sort_and_do_not_crash():
    x = clustered(60, 4, 3, seed=1)
    x[5] = np.nan
    iso = fit_given(x).get_isolation_scores()
    assert iso.shape == (60,)
    # The NaN row's own similarities are all NaN.
    assert np.isnan(iso[5])
    # Every other row has one NaN similarity (to row 5) and leaves its own
    # slot out: the stable sort of the remaining ones in sample order decides.
    u = normalize(x)
    sample = isolation_sample(31, 60)
    dots = np.zeros((60, 60), np.float32)
    with np.errstate(invalid="ignore"):
        for c in range(4):
            dots += np.outer(u[:, c], u[sample, c]).astype(np.float32)
    for a in range(60):
        if a == 5:
            continue
        desc = merge_desc([dots[a, t] for t, s in enumerate(sample) if s != a])
        want = F32(F32(seq_sum(desc[:10]) / F32(10)) - desc[len(desc) // 2])
        np.testing.assert_array_equal(iso[a], want, err_msg=f"row {a}")


@pytest.mark.parametrize("runs", [0, 1], ids=["no-runs", "one-run"])
def test_fewer_than_two_stability_runs_give_exactly_one(runs):
    clf = zem.PyDensityClassifier(6, num_bits=4, num_stability_seeds=runs)
    clf.fit(clustered(100, 6, 4))
    assert clf.get_stability_scores().tolist() == [1.0] * 100


@pytest.mark.parametrize(
    "runs,bits,values",
    [(2, 6, {0.0, 1.0}), (3, 6, {0.0, 0.5, 1.0}), (5, 8, {0.0, 0.25, 0.5, 0.75, 1.0})],
    ids=["two-runs", "three-runs", "five-runs"],
)
def test_stability_scores_match_model(runs, bits, values):
    x = clustered(400, 8, 6, seed=runs, spread=0.4)
    clf = zem.PyDensityClassifier(8, num_bits=bits, num_stability_seeds=runs)
    clf.fit(x)
    got = clf.get_stability_scores()
    assert set(np.unique(got).tolist()) <= values
    want = stability_scores(normalize(x), 31, bits, runs, 8)
    # PCA hyperplanes agree with the model up to rounding, so an item whose
    # projection is within rounding of 0 may differ; nearly all must agree.
    assert (got == want).mean() > 0.97


def test_stability_runs_use_bits_of_fit_with_hyperplanes():
    x = clustered(300, 6, 5, seed=7, spread=0.4)
    clf = zem.PyDensityClassifier(6, num_bits=12, num_stability_seeds=3)
    clf.fit_with_hyperplanes(x, np.eye(6, dtype=F32)[:2])
    want = stability_scores(normalize(x), 31, 2, 3, 6)
    assert (clf.get_stability_scores() == want).mean() > 0.97


def test_skip_isolation_makes_no_runs():
    clf = zem.PyDensityClassifier(6, num_bits=4, num_stability_seeds=5, skip_isolation=True)
    clf.fit(clustered(100, 6, 4))
    assert clf.get_isolation_scores().tolist() == [0.0] * 100
    assert clf.get_stability_scores().tolist() == [1.0] * 100


@pytest.mark.parametrize("distinct", [1, 2, 5, 40], ids=["all-equal", "two", "five", "forty"])
def test_isolation_with_many_tied_similarities_matches_model(distinct):
    # Repeated rows make whole runs of equal similarities, straddling the
    # top-10 boundary and the median.
    rng = np.random.default_rng(distinct)
    base = rng.standard_normal((distinct, 6)).astype(F32)
    x = base[rng.integers(0, distinct, 1200)]
    clf = fit_given(x)
    np.testing.assert_array_equal(clf.get_isolation_scores(), isolation_scores(normalize(x), 31))


def test_isolation_with_similarities_spread_over_less_than_a_float_step_matches_model():
    # Regression: item 0's similarities differ only by subnormal amounts, so
    # the width of their range is so small that its reciprocal overflows;
    # binning them then converted NaN to an integer (undefined behaviour).
    tiny = np.arange(1, 31, dtype=np.float64) * 1e-41
    x = np.zeros((31, 4), F32)
    x[0, 0] = 1.0
    x[1:, 0] = tiny.astype(F32)
    x[1:, 1] = 1.0
    assert 0 < x[1:, 0].min() < x[1:, 0].max() < 1e-38
    clf = fit_given(x)
    np.testing.assert_array_equal(clf.get_isolation_scores(), isolation_scores(normalize(x), 31))
