"""The centroid PCA behind the default fit, seen through the fitted state."""

import numpy as np
import pytest

import zem
from test_fit_reference import F32, centroid_table, clustered, hash_ids, normalize, pca, seq_sum
from test_random import RefSource, ref_hyperplanes


def test_two_centroids_give_the_joining_direction():
    # One bit: stage 1 splits the two clusters, m = 2 > b = 1, so k = 1 and
    # the single component joins the two centroids.
    rng = np.random.default_rng(0)
    a = np.array([5, 1, 0, 0], F32) + 0.05 * rng.standard_normal((40, 4)).astype(F32)
    b = np.array([-5, 1, 0, 0], F32) + 0.05 * rng.standard_normal((40, 4)).astype(F32)
    x = np.vstack([a, b])
    clf = zem.PyDensityClassifier(4, num_bits=1, seed=31)
    clf.fit(x)
    u = normalize(x)
    cents = centroid_table(u, hash_ids(u, ref_hyperplanes(31, 4, 1)[0]))
    assert len(cents) == 2
    h = clf.get_hyperplanes()
    assert h.shape == (1, 4)
    joining = (cents[0] - cents[1]) / np.linalg.norm(cents[0] - cents[1])
    assert abs(float(h[0] @ joining)) == pytest.approx(1.0, abs=1e-5)
    ids = clf.get_bucket_ids()
    assert len(set(ids[:40].tolist())) == 1 and ids[0] != ids[40]
    eig = clf.get_eigenvalues()
    assert eig.shape == (1,)
    t = eig[0]
    assert clf.report().stage1_variance_explained == F32(min(F32(t / F32(t + F32(0.001))), F32(1)))


def test_components_are_orthonormal_and_eigenvalues_match_model():
    x = clustered(1500, 12, 25, seed=4, spread=0.3)
    clf = zem.PyDensityClassifier(12, num_bits=6, seed=8)
    clf.fit(x)
    h = clf.get_hyperplanes()
    np.testing.assert_allclose(h @ h.T, np.eye(6), atol=1e-4)
    eig = clf.get_eigenvalues()
    assert (np.diff(eig) <= 1e-3 * eig[0]).all()  # extraction order: largest first
    u = normalize(x)
    cents = np.array(centroid_table(u, hash_ids(u, ref_hyperplanes(8, 12, 6)[0])))
    comps, fig, eigs = pca(cents, 6, 8, 12)
    np.testing.assert_allclose(eig, eigs, rtol=1e-4)
    np.testing.assert_allclose(h, comps, atol=2e-4)
    t = seq_sum(eig)
    assert clf.report().stage1_variance_explained == pytest.approx(float(t / (t + F32(0.001))), abs=1e-7)
    assert clf.report().stage1_variance_explained == pytest.approx(float(fig), abs=1e-6)


def test_fewer_components_than_bits_when_dimension_is_small():
    x = clustered(300, 2, 6, seed=5, spread=0.5)
    clf = zem.PyDensityClassifier(2, num_bits=14)
    clf.fit(x)
    assert clf.get_hyperplanes().shape == (2, 2)
    assert clf.get_eigenvalues().shape == (2,)
    assert (clf.get_bucket_ids() < 4).all()


def test_few_centroids_keep_the_random_hyperplanes():
    # Three tight clusters give at most 3 stage-1 centroids: m <= b = 4.
    rng = np.random.default_rng(2)
    centres = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1]], F32)
    x = (centres[rng.integers(0, 3, 90)] + 1e-4 * rng.standard_normal((90, 3))).astype(F32)
    clf = zem.PyDensityClassifier(3, num_bits=4, seed=5)
    clf.fit(x)
    np.testing.assert_array_equal(clf.get_hyperplanes(), ref_hyperplanes(5, 3, 4)[0])
    assert clf.get_eigenvalues().shape == (0,)
    assert clf.report().stage1_variance_explained == 0.0


def test_same_seed_same_components_other_seed_other_start():
    x = clustered(800, 10, 20, seed=6, spread=0.3)
    a, b, c = (zem.PyDensityClassifier(10, num_bits=5, seed=s) for s in (1, 1, 2))
    for clf in (a, b, c):
        clf.fit(x)
    np.testing.assert_array_equal(a.get_hyperplanes(), b.get_hyperplanes())
    np.testing.assert_array_equal(a.get_eigenvalues(), b.get_eigenvalues())
    assert not np.array_equal(a.get_hyperplanes(), c.get_hyperplanes())


def test_identical_rows_keep_the_normalised_start_vectors():
    # Rows whose column means are exact: the centred rows and the scatter
    # matrix are exactly zero, so every S v is zero, no step is taken, and
    # each component is its normalised start vector (draws j*d .. j*d+d-1 of
    # seed + 999); eigenvalues 0 and figure 0. The full-data PCA fit runs the
    # PCA on these rows directly (n > num_bits).
    x = np.full((10, 4), 0.5, F32)
    clf = zem.PyDensityClassifier(4, num_bits=3, seed=7)
    clf.fit_raw_pca(x)
    src = RefSource(7 + 999)
    starts = np.array([[src.unit() for _ in range(4)] for _ in range(3)], F32)
    for row in starts:
        row /= np.sqrt(seq_sum(row * row))
    np.testing.assert_allclose(clf.get_hyperplanes(), starts, rtol=0, atol=1e-7)
    assert clf.get_eigenvalues().tolist() == [0.0, 0.0, 0.0]
    assert clf.report().stage1_variance_explained == 0.0
