"""Ensemble and iterative fits. The ensemble is checked against a NumPy model
of its runs (perturbations drawn from the reference random source, float64
signs, the vote with ties to the earliest run); the iterative fit against
the loop's own observable steps (hyperplanes and ids after k iterations)."""

import numpy as np
import pytest

import zem
from test_alt_fits import check_assignment, clustered, unit_rows
from test_alt_fits_pca import np_hash
from test_random import RefSource, ref_hyperplanes

Classifier = zem._core.PyDensityClassifier
F = np.float32


def perturbed(h, seed):
    h = np.array(h, dtype=np.float32)
    src = RefSource(seed)
    for j in range(h.shape[0]):
        for k in range(h.shape[1]):
            while True:
                f = np.uint32((src.u32() >> 9) | 0x3F800000).view(np.float32)
                u = F((f - F(1)) * F(0.02)) - F(0.01)
                if u < F(0.01):
                    break
            h[j, k] = F(h[j, k] + u)
        s = F(0)
        for k in range(h.shape[1]):
            s = F(s + h[j, k] * h[j, k])
        if s > 0:
            h[j] = h[j] / np.sqrt(s)
    return h


def ensemble_model(x, h, seed, num_seeds):
    u = unit_rows(x)
    runs = [np_hash(u, h)] + [
        np_hash(u, perturbed(h, (seed + 1000 * s) % 2**64)) for s in range(1, num_seeds)
    ]
    runs = np.array(runs)
    consensus = np.empty(len(x), dtype=np.uint64)
    stability = np.empty(len(x), dtype=np.float32)
    kinds = []
    for i in range(len(x)):
        col = [int(v) for v in runs[:, i]]
        counts = {v: col.count(v) for v in col}
        best = max(counts.values())
        consensus[i] = next(v for v in col if counts[v] == best)  # earliest run among the tied
        c = len(counts)
        stability[i] = 1 if num_seeds < 2 else F(1) - (F(c) - F(1)) / (F(num_seeds) - F(1))
        kinds.append(tuple(sorted(counts.values(), reverse=True)))
    return runs, consensus, stability, kinds


@pytest.fixture(scope="module")
def boundary_data():
    # Many items close to the hyperplanes, so that the perturbed runs disagree.
    return clustered(1500, 8, seed=12, centers=30, spread=0.5)


def test_ensemble_matches_model(boundary_data):
    x = boundary_data
    ref = Classifier(8, num_bits=10, seed=17)
    ref.fit(x)
    h = ref.get_hyperplanes()
    clf = Classifier(8, num_bits=10, seed=17)
    changed = clf.fit_ensemble(x, num_seeds=5)
    runs, consensus, stability, kinds = ensemble_model(x, h, 17, 5)
    # The data exercises 3-to-2 votes, 2-2-1 ties and four different ids.
    assert (3, 2) in kinds and (2, 2, 1) in kinds and (2, 1, 1, 1) in kinds
    ids = clf.get_bucket_ids()
    np.testing.assert_array_equal(ids, consensus)
    np.testing.assert_array_equal(clf.get_stability_scores(), stability)
    assert changed == int(np.sum(consensus != runs[0]))
    assert changed > 0
    # Minority run 0 in a 3-to-2 vote is counted.
    three_two = [i for i, k in enumerate(kinds) if k == (3, 2)]
    assert any(ids[i] != runs[0][i] for i in three_two)
    assert {0.25, 0.5, 0.75, 1.0} <= set(clf.get_stability_scores().tolist())
    # Stored hyperplanes are the unperturbed ones; hashing with them gives run 0.
    assert clf.get_hyperplanes().tobytes() == h.tobytes()
    assert clf.report().stage1_variance_explained == ref.report().stage1_variance_explained
    check_assignment(clf, x)


def test_ensemble_with_one_seed_is_the_default_fit(boundary_data):
    ref = Classifier(8, num_bits=10, seed=17)
    ref.fit(boundary_data)
    clf = Classifier(8, num_bits=10, seed=17, num_stability_seeds=4)
    assert clf.fit_ensemble(boundary_data, num_seeds=1) == 0
    np.testing.assert_array_equal(clf.get_bucket_ids(), ref.get_bucket_ids())
    np.testing.assert_array_equal(clf.get_bucket_sizes(), ref.get_bucket_sizes())
    np.testing.assert_array_equal(clf.get_isolation_scores(), ref.get_isolation_scores())
    assert np.all(clf.get_stability_scores() == 1.0)


def test_ensemble_with_zero_seeds_only_sets_fitted(boundary_data):
    clf = Classifier(8)
    assert clf.fit_ensemble(boundary_data, num_seeds=0) == 0
    assert clf.is_fitted()
    for getter in ("get_bucket_ids", "get_bucket_sizes", "get_centroid_similarities",
                   "get_isolation_scores", "get_stability_scores", "get_eigenvalues"):
        assert getattr(clf, getter)().size == 0
    assert clf.get_hyperplanes() is None

    fitted = Classifier(8, num_bits=4)
    fitted.fit(boundary_data[:100])
    before = (fitted.get_bucket_ids().tobytes(), fitted.get_hyperplanes().tobytes(), repr(fitted))
    assert fitted.fit_ensemble(boundary_data, num_seeds=0) == 0
    after = (fitted.get_bucket_ids().tobytes(), fitted.get_hyperplanes().tobytes(), repr(fitted))
    assert before == after


def test_ensemble_scores_ignore_skip_isolation_for_stability(boundary_data):
    a = Classifier(8, num_bits=10, seed=17, skip_isolation=True)
    a.fit_ensemble(boundary_data, num_seeds=4)
    b = Classifier(8, num_bits=10, seed=17)
    b.fit_ensemble(boundary_data, num_seeds=4)
    assert np.all(a.get_isolation_scores() == 0.0)
    assert b.get_isolation_scores().any()
    np.testing.assert_array_equal(a.get_stability_scores(), b.get_stability_scores())
    assert a.get_stability_scores().min() < 1.0


def test_ensemble_leaves_eigenvalues_and_unused_figure():
    x = clustered(300, 6, seed=5)
    clf = Classifier(6, num_bits=4, seed=2)
    clf.fit_raw_pca(x)
    eig = clf.get_eigenvalues()
    fig = clf.report().stage1_variance_explained
    assert eig.size == 4 and fig > 0
    # Three distinct points: no stage-1 PCA, so the figure stays as it was.
    few = np.repeat(x[:3], 4, axis=0)
    clf.fit_ensemble(few, num_seeds=3)
    assert clf.get_eigenvalues().tobytes() == eig.tobytes()
    assert clf.report().stage1_variance_explained == fig
    planes, _ = ref_hyperplanes(2, 6, 4)
    assert clf.get_hyperplanes().tobytes() == planes.tobytes()


def test_ensemble_with_fewer_components_than_bits():
    x = clustered(800, 4, seed=3, centers=25, spread=0.5)
    ref = Classifier(4, num_bits=7, seed=9)
    ref.fit(x)
    h = ref.get_hyperplanes()
    assert h.shape == (4, 4)
    clf = Classifier(4, num_bits=7, seed=9)
    changed = clf.fit_ensemble(x, num_seeds=3)
    runs, consensus, stability, _ = ensemble_model(x, h, 9, 3)
    np.testing.assert_array_equal(clf.get_bucket_ids(), consensus)
    np.testing.assert_array_equal(clf.get_stability_scores(), stability)
    assert changed == int(np.sum(consensus != runs[0]))


# --------------------------------------------------------------- iterative

def iterative_steps(x, seed, bits, k_max, dim):
    """(result, hyperplanes, ids) of fit_iterative for max_iterations 0..k_max."""
    out = []
    for k in range(k_max + 1):
        clf = Classifier(dim, num_bits=bits, seed=seed, skip_isolation=True)
        res = clf.fit_iterative(x, max_iterations=k)
        out.append((res, clf.get_hyperplanes(), clf.get_bucket_ids()))
    return out


def test_iterative_without_iterations():
    x = clustered(120, 8, seed=1)
    clf = Classifier(8, num_bits=5, seed=6)
    assert clf.fit_iterative(x, max_iterations=0) == (0, 120)
    planes, _ = ref_hyperplanes(6, 8, 5)
    assert clf.get_hyperplanes().tobytes() == planes.tobytes()
    np.testing.assert_array_equal(clf.get_bucket_ids(), np_hash(unit_rows(x), planes))


def test_iterative_stops_without_enough_centroids():
    rng = np.random.default_rng(2)
    x = np.repeat(rng.normal(size=(4, 8)), 3, axis=0).astype(np.float32)  # <= 4 buckets
    clf = Classifier(8, num_bits=5, seed=6)
    clf.fit_raw_pca(clustered(100, 8))
    fig = clf.report().stage1_variance_explained
    eig = clf.get_eigenvalues()
    assert clf.fit_iterative(x, max_iterations=10) == (0, 12)
    planes, _ = ref_hyperplanes(6, 8, 5)
    assert clf.get_hyperplanes().tobytes() == planes.tobytes()
    assert clf.report().stage1_variance_explained == fig
    assert clf.get_eigenvalues().tobytes() == eig.tobytes()


def check_blend(h_new, h_old):
    """h_new rows are s*P + 0.5*h_old scaled to unit length with P orthonormal
    and s*P.h_old >= 0: recover P and check both properties."""
    alpha = np.sum(h_new * h_old, axis=1, keepdims=True).astype(np.float64)
    assert np.all(alpha > 0)
    p = 2 * (alpha * h_new - 0.5 * h_old)
    np.testing.assert_allclose(p @ p.T, np.eye(len(p)), atol=2e-4)
    assert np.all(np.sum(p * h_old, axis=1) >= -1e-6)


@pytest.mark.parametrize("n, dim, bits", [(80, 8, 3), (600, 12, 6), (600, 4, 7)],
                         ids=["threshold0", "regular", "dim<bits"])
def test_iterative_loop_steps(n, dim, bits):
    x = clustered(n, dim, seed=n + dim, centers=25, spread=0.4)
    threshold = n // 100
    steps = iterative_steps(x, 3, bits, 6, dim)
    stopped = None
    for k in range(1, len(steps)):
        (it, changed), planes, ids = steps[k]
        (it0, ch0), planes0, ids0 = steps[k - 1]
        if stopped is not None:
            assert (it, changed) == stopped[0]
            assert ids.tobytes() == stopped[1].tobytes()
            continue
        if it == k - 1:  # no centroids left for a PCA: the previous state stands
            assert (it, changed) == (it0, ch0) and ids.tobytes() == ids0.tobytes()
            stopped = ((it, changed), ids)
            continue
        assert it == k
        assert planes.shape == (min(dim, bits), dim)
        check_blend(planes, planes0[: planes.shape[0]])
        assert changed == int(np.sum(ids != ids0))
        np.testing.assert_array_equal(ids, np_hash(unit_rows(x), planes))
        if changed < threshold:
            stopped = ((it, changed), ids)


def test_iterative_below_hundred_items_never_converges():
    # n = 80: the threshold is 0, so even iterations that change nothing go on.
    rng = np.random.default_rng(1)
    x = (rng.normal(size=(80, 6)) * 0.3 ** np.arange(6))
    x[:, 0] += 0.5
    steps = iterative_steps(x.astype(np.float32), 5, 2, 6, 6)
    results = [s[0] for s in steps]
    assert [r[0] for r in results] == list(range(7))
    assert results[0] == (0, 80)
    assert any(r[1] == 0 for r in results[1:-1])


def test_iterative_threshold_at_thousand_items():
    # On this seeded data (found by running the loop) iteration 4 changes
    # exactly 10 of 1000 items, which is not below the threshold 1000 // 100,
    # so iteration 5 still runs; it changes fewer and the loop stops there.
    rng = np.random.default_rng(1)
    x = (rng.normal(size=(1000, 6)) * 0.3 ** np.arange(6))
    x[:, 0] += 0.5
    x = x.astype(np.float32)
    steps = iterative_steps(x, 5, 2, 7, 6)
    results = [s[0] for s in steps]
    k = results.index((4, 10))
    assert results[k + 1][0] == 5 and results[k + 1][1] < 10
    assert results[k + 1] == results[k + 2] == results[-1]
    assert results[k + 1][1] == int(np.sum(steps[k + 1][2] != steps[k][2]))


def test_iterative_leaves_eigenvalues():
    x = clustered(300, 8, seed=4)
    clf = Classifier(8, num_bits=4)
    clf.fit(x)
    eig = clf.get_eigenvalues()
    assert eig.size == 4
    clf.fit_iterative(x, max_iterations=3)
    assert clf.get_eigenvalues().tobytes() == eig.tobytes()
    check_assignment(clf, x)
