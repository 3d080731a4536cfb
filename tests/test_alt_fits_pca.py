"""Raw-PCA, ITQ and hierarchical fits, checked against NumPy models: the
scatter-matrix eigenvectors of all rows, a float64 ITQ rotation started from
the default fit's hyperplanes, and the seeded random hyperplanes of the
reference random source."""

import numpy as np
import pytest

import zem
from test_alt_fits import check_assignment, clustered, unit_rows
from test_random import ref_hyperplanes

Classifier = zem._core.PyDensityClassifier


def np_hash(u, planes):
    """Bucket ids by the float64 signs of projections (bit j: projection > 0)."""
    p = u.astype(np.float64) @ np.asarray(planes, np.float64).T
    assert p.size == 0 or np.abs(p).min() > 1e-6, "projection too close to 0 for a float64 model"
    ids = np.zeros(len(u), dtype=np.uint64)
    for j in range(p.shape[1]):
        ids |= (p[:, j] > 0).astype(np.uint64) << np.uint64(j % 64)
    return ids


def anisotropic(n, dim, seed=0):
    """Rows with a clear spectrum: well separated principal variances."""
    rng = np.random.default_rng(seed)
    scales = 0.55 ** np.arange(dim)
    x = rng.normal(size=(n, dim)) * scales
    x[:, 0] += 0.5
    return x.astype(np.float32)


def top_eigen(u, k):
    s = u.astype(np.float64) - u.astype(np.float64).mean(axis=0)
    w, v = np.linalg.eigh(s.T @ s)
    order = np.argsort(w)[::-1][:k]
    return w[order], v[:, order].T


def figure(eigenvalues):
    t = np.float32(np.sum(np.asarray(eigenvalues, np.float32), dtype=np.float32))
    return float(min(t / (t + np.float32(0.001)), np.float32(1))) if t > 0 else 0.0


# ----------------------------------------------------------------- raw PCA

@pytest.mark.parametrize("n", [1, 5, 14], ids=lambda n: f"n{n}")
def test_raw_pca_falls_back_to_seeded_random_hyperplanes(n):
    x = clustered(n, 20, seed=n)
    clf = Classifier(20, seed=77)
    clf.fit(clustered(300, 20))  # an earlier fit whose PCA state must be replaced
    clf.fit_raw_pca(x)
    expected, _ = ref_hyperplanes(77, 20, 14)
    assert clf.get_hyperplanes().tobytes() == expected.tobytes()
    eig = clf.get_eigenvalues()
    assert eig.dtype == np.float32 and eig.size == 0
    assert clf.report().stage1_variance_explained == 0.0
    np.testing.assert_array_equal(clf.get_bucket_ids(), np_hash(unit_rows(x), expected))
    check_assignment(clf, x)


@pytest.mark.parametrize("n, dim, bits, rows, lead", [
    (15, 20, 14, 14, 0),   # n = bits + 1: n - 1 components are still all the bits
    (400, 12, 6, 6, 4),
    (400, 5, 9, 5, 4),     # fewer columns than bits: only dim components
], ids=["n=bits+1", "many-rows", "dim<bits"])
def test_raw_pca_uses_principal_directions_of_all_rows(n, dim, bits, rows, lead):
    x = anisotropic(n, dim, seed=dim)
    clf = Classifier(dim, num_bits=bits, seed=3)
    clf.fit_raw_pca(x)
    planes = clf.get_hyperplanes()
    eig = clf.get_eigenvalues()
    assert planes.shape == (rows, dim) and eig.shape == (rows,)
    u = unit_rows(x)
    w, v = top_eigen(u, rows)
    # The leading, well separated directions match up to sign.
    np.testing.assert_allclose(np.abs(np.sum(planes[:lead] * v[:lead], axis=1)), 1, atol=1e-3)
    np.testing.assert_allclose(eig[:lead], w[:lead], rtol=1e-3)
    np.testing.assert_allclose(np.linalg.norm(planes, axis=1), 1, atol=1e-5)
    assert clf.report().stage1_variance_explained == pytest.approx(figure(eig), abs=1e-7)
    np.testing.assert_array_equal(clf.get_bucket_ids(), np_hash(u, planes))
    check_assignment(clf, x)


def test_raw_pca_keeps_num_bits():
    x = anisotropic(300, 6, seed=1)
    clf = Classifier(6, num_bits=9)
    clf.fit_raw_pca(x)
    assert clf.get_hyperplanes().shape == (6, 6)
    clf.fit_raw_pca(x[:9])  # n <= num_bits: 9 random hyperplanes, so num_bits is still 9
    assert clf.get_hyperplanes().shape == (9, 6)


# --------------------------------------------------------------------- ITQ

def itq_model(u, h, iterations):
    """Float64 iterative quantisation from stage-1 hyperplanes h."""
    h = np.asarray(h, np.float64)
    b = h.shape[0]
    v = u.astype(np.float64) @ h.T
    r = np.eye(b)
    for _ in range(iterations):
        codes = np.where(v @ r >= 0, 1.0, -1.0)
        uu, _, wt = np.linalg.svd(v.T @ codes)
        r = uu @ wt
    g = r.T @ h
    return g / np.linalg.norm(g, axis=1, keepdims=True)


@pytest.fixture(scope="module")
def itq_data():
    return clustered(600, 16, seed=21, centers=40, spread=0.4)


def test_itq_without_iterations_equals_default_fit(itq_data):
    ref = Classifier(16, num_bits=8, seed=5)
    ref.fit(itq_data)
    clf = Classifier(16, num_bits=8, seed=5)
    clf.fit_itq(itq_data, max_iterations=0)
    np.testing.assert_array_equal(clf.get_bucket_ids(), ref.get_bucket_ids())
    np.testing.assert_allclose(clf.get_hyperplanes(), ref.get_hyperplanes(), atol=1e-6)
    assert clf.get_eigenvalues().tobytes() == ref.get_eigenvalues().tobytes()
    assert clf.report().stage1_variance_explained == ref.report().stage1_variance_explained


@pytest.mark.parametrize("iterations", [1, 3, 50])
def test_itq_rotation_matches_float64_model(itq_data, iterations):
    ref = Classifier(16, num_bits=8, seed=5)
    ref.fit(itq_data)
    clf = Classifier(16, num_bits=8, seed=5)
    clf.fit_itq(itq_data, max_iterations=iterations)
    g = clf.get_hyperplanes()
    assert g.shape == (8, 16)
    model = itq_model(unit_rows(itq_data), ref.get_hyperplanes(), iterations)
    np.testing.assert_allclose(g, model, atol=2e-4)
    # PCA rows are orthonormal and R is orthogonal, so the rotated rows are too.
    np.testing.assert_allclose(g @ g.T, np.eye(8), atol=1e-4)
    # Stage-1 state, not the rotated hyperplanes', is recorded.
    assert clf.get_eigenvalues().tobytes() == ref.get_eigenvalues().tobytes()
    np.testing.assert_array_equal(clf.get_bucket_ids(), np_hash(unit_rows(itq_data), g))
    check_assignment(clf, itq_data)


def test_itq_reduces_quantisation_loss(itq_data):
    ref = Classifier(16, num_bits=8, seed=5)
    ref.fit(itq_data)
    clf = Classifier(16, num_bits=8, seed=5)
    clf.fit_itq(itq_data, max_iterations=30)
    u = unit_rows(itq_data).astype(np.float64)

    def loss(planes):
        z = u @ np.asarray(planes, np.float64).T
        return np.sum((np.where(z >= 0, 1.0, -1.0) - z) ** 2)

    assert loss(clf.get_hyperplanes()) < loss(ref.get_hyperplanes())


def test_itq_on_many_rows_matches_model():
    # Enough rows for the iterations to be spread over the pool.
    x = clustered(40000, 8, seed=31, centers=60, spread=0.4)
    ref = Classifier(8, num_bits=6, seed=2)
    ref.fit(x)
    clf = Classifier(8, num_bits=6, seed=2, skip_isolation=True)
    clf.fit_itq(x, max_iterations=5)
    model = itq_model(unit_rows(x), ref.get_hyperplanes(), 5)
    np.testing.assert_allclose(clf.get_hyperplanes(), model, atol=2e-4)


def test_itq_on_random_hyperplanes_when_pca_is_skipped():
    # Four distinct points: at most four stage-1 buckets of two or more items.
    rng = np.random.default_rng(4)
    x = np.repeat(rng.normal(size=(4, 10)), 5, axis=0).astype(np.float32)
    clf = Classifier(10, num_bits=6, seed=8)
    clf.fit_raw_pca(anisotropic(100, 10))  # leaves eigenvalues and a figure behind
    clf.fit_itq(x, max_iterations=10)
    assert clf.get_eigenvalues().size == 0
    assert clf.report().stage1_variance_explained == 0.0
    g = clf.get_hyperplanes()
    assert g.shape == (6, 10)
    np.testing.assert_allclose(np.linalg.norm(g, axis=1), 1, atol=1e-5)
    same = Classifier(10, num_bits=6, seed=8)
    same.fit_with_hyperplanes(x, g)
    np.testing.assert_array_equal(clf.get_bucket_ids(), same.get_bucket_ids())


def test_itq_with_fewer_components_than_bits():
    x = clustered(500, 5, seed=2, centers=30, spread=0.4)
    ref = Classifier(5, num_bits=9, seed=1)
    ref.fit(x)
    assert ref.get_hyperplanes().shape == (5, 5)  # the PCA ran and found dim components
    clf = Classifier(5, num_bits=9, seed=1)
    clf.fit_itq(x, max_iterations=7)
    g = clf.get_hyperplanes()
    assert g.shape == (5, 5)
    np.testing.assert_allclose(g, itq_model(unit_rows(x), ref.get_hyperplanes(), 7), atol=2e-4)
    assert np.all(clf.get_bucket_ids() < 2**5)


@pytest.mark.parametrize("bits", [5, 20, 40, 70], ids=lambda b: f"bits{b}")
def test_itq_rotation_of_random_hyperplanes_matches_model(bits):
    # Every stage-1 bucket holds one item, so the rotation is learned on the
    # seeded random hyperplanes; wide codes take the wider kernels.
    x = np.random.default_rng(bits).normal(size=(300, 80)).astype(np.float32)
    clf = Classifier(80, num_bits=bits, seed=13)
    clf.fit_itq(x, max_iterations=4)
    h, _ = ref_hyperplanes(13, 80, bits)
    if bits == 5:
        ref = Classifier(80, num_bits=bits, seed=13)
        ref.fit(x)
        h = ref.get_hyperplanes()
    np.testing.assert_allclose(clf.get_hyperplanes(), itq_model(unit_rows(x), h, 4), atol=2e-4)


def test_itq_with_zero_bits():
    x = clustered(50, 4, seed=9)
    clf = Classifier(4, num_bits=0)
    clf.fit_itq(x, max_iterations=50)
    assert clf.get_hyperplanes().shape == (0, 4)
    assert np.all(clf.get_bucket_ids() == 0)
    assert np.all(clf.get_bucket_sizes() == 50)


# ------------------------------------------------------------ hierarchical

def test_hierarchical_defaults_give_ten_bits():
    x = clustered(500, 16, seed=6, centers=20)
    clf = Classifier(16, num_bits=3)
    clf.fit_hierarchical(x)
    ids = clf.get_bucket_ids()
    assert ids.max() < 2**10
    assert clf.get_hyperplanes().shape == (6, 16)
    check_assignment(clf, x)
    # num_bits is now 10: a default fit afterwards learns ten hyperplanes.
    clf.fit(x)
    assert clf.get_hyperplanes().shape == (10, 16)


@pytest.mark.parametrize("coarse_bits", [0, 3, 7])
def test_hierarchical_coarse_stage_is_the_raw_pca(coarse_bits):
    x = anisotropic(300, 10, seed=coarse_bits)
    raw = Classifier(10, num_bits=coarse_bits, seed=4)
    raw.fit_raw_pca(x)
    for fine_bits in (0, 3):
        clf = Classifier(10, seed=4)
        clf.fit(x)
        eig = clf.get_eigenvalues()
        clf.fit_hierarchical(x, coarse_bits=coarse_bits, fine_bits=fine_bits)
        ids = clf.get_bucket_ids()
        np.testing.assert_array_equal(ids >> np.uint64(fine_bits), raw.get_bucket_ids())
        if fine_bits == 0:
            np.testing.assert_array_equal(ids, raw.get_bucket_ids())
        assert clf.get_hyperplanes().tobytes() == raw.get_hyperplanes().tobytes()
        assert clf.report().stage1_variance_explained == raw.report().stage1_variance_explained
        assert clf.get_eigenvalues().tobytes() == eig.tobytes()  # left as it was


def two_regions(small, dim=8, n_big=60, seed=0):
    """A big cluster on one side of the main axis and `small` rows on the other."""
    rng = np.random.default_rng(seed)
    big = rng.normal(size=(n_big, dim)) * 0.2
    big[:, 0] += 3.0
    few = rng.normal(size=(small, dim)) * 0.2
    few[:, 0] -= 3.0
    return np.vstack([big, few]).astype(np.float32)


@pytest.mark.parametrize("small", [1, 4, 5, 6, 9], ids=lambda s: f"region{s}")
def test_hierarchical_fine_stage_per_region(small):
    fine_bits = 4
    x = two_regions(small, seed=small)
    seed = 40
    clf = Classifier(8, seed=seed)
    clf.fit_hierarchical(x, coarse_bits=1, fine_bits=fine_bits)
    ids = clf.get_bucket_ids()
    coarse = ids >> np.uint64(fine_bits)
    fine = ids & np.uint64(2**fine_bits - 1)
    regions = {int(c): np.flatnonzero(coarse == c) for c in np.unique(coarse)}
    assert sorted(len(m) for m in regions.values()) == [small, 60]
    for c, members in regions.items():
        if len(members) > fine_bits + 1:
            # The region's own PCA: the raw-PCA fit of its rows alone.
            sub = Classifier(8, num_bits=fine_bits, seed=seed)
            sub.fit_raw_pca(x[members])
            np.testing.assert_array_equal(fine[members], sub.get_bucket_ids())
        else:
            planes, _ = ref_hyperplanes(seed + c, 8, fine_bits)
            np.testing.assert_array_equal(fine[members], np_hash(unit_rows(x[members]), planes))
    check_assignment(clf, x)


def test_small_region_hyperplanes_follow_seed_plus_coarse_id():
    x = two_regions(3, seed=3)
    a = Classifier(8, seed=40)
    a.fit_hierarchical(x, coarse_bits=1, fine_bits=4)
    small = np.flatnonzero(a.get_bucket_ids()[60:] >> np.uint64(4) !=
                           a.get_bucket_ids()[0] >> np.uint64(4)) + 60
    assert len(small) == 3
    c = int(a.get_bucket_ids()[small[0]] >> np.uint64(4))
    planes, _ = ref_hyperplanes(40 + c, 8, 4)
    fine = a.get_bucket_ids()[small] & np.uint64(15)
    np.testing.assert_array_equal(fine, np_hash(unit_rows(x[small]), planes))


def test_hierarchical_items_of_different_regions_never_share_a_bucket():
    x = clustered(400, 12, seed=8, centers=15)
    clf = Classifier(12)
    clf.fit_hierarchical(x, coarse_bits=4, fine_bits=3)
    ids = clf.get_bucket_ids()
    coarse = ids >> np.uint64(3)
    for bucket in np.unique(ids):
        assert len(np.unique(coarse[ids == bucket])) == 1


def test_hierarchical_shift_wraps_modulo_64():
    # fine_bits = 64 shifts the coarse id by 64 mod 64 = 0 bits: the coarse bits
    # are OR-ed onto the 64 fine bits of random hyperplanes (every region is small).
    x = clustered(30, 6, seed=1)
    clf = Classifier(6, seed=2)
    clf.fit_hierarchical(x, coarse_bits=2, fine_bits=64)
    raw = Classifier(6, num_bits=2, seed=2)
    raw.fit_raw_pca(x)
    coarse = raw.get_bucket_ids()
    u = unit_rows(x)
    expected = np.zeros(30, dtype=np.uint64)
    for c in np.unique(coarse):
        members = np.flatnonzero(coarse == c)
        planes, _ = ref_hyperplanes(2 + int(c), 6, 64)
        expected[members] = np_hash(u[members], planes) | c
    np.testing.assert_array_equal(clf.get_bucket_ids(), expected)
    check_assignment(clf, x)
