"""Hashing, centroids and the fit with caller-given hyperplanes."""

import numpy as np
import pytest

import zem
from test_fit_reference import (
    F32,
    centroid_similarities,
    clustered,
    hash_ids,
    isolation_scores,
    normalize,
)


def fitted(x, h, **kw):
    clf = zem.PyDensityClassifier(x.shape[1], **kw)
    clf.fit_with_hyperplanes(np.asarray(x, np.float32), np.asarray(h, np.float32))
    return clf


def test_ids_sizes_and_similarities_match_model():
    x = clustered(600, 10, 8, seed=5)
    rng = np.random.default_rng(1)
    h = rng.standard_normal((9, 10)).astype(np.float32)
    clf = fitted(x, h)
    u = normalize(x)
    np.testing.assert_array_equal(clf.get_bucket_ids(), hash_ids(u, h))
    sizes, sims = centroid_similarities(u, clf.get_bucket_ids())
    np.testing.assert_array_equal(clf.get_bucket_sizes(), sizes)
    np.testing.assert_array_equal(clf.get_centroid_similarities(), sims)
    np.testing.assert_array_equal(clf.get_isolation_scores(), isolation_scores(u, 31))


E = np.eye(3, dtype=np.float32)


@pytest.mark.parametrize(
    "rows,h,ids,check_sims",
    [
        # A zero row projects to 0 everywhere: id 0, similarity 0.
        ([[0, 0, 0], [1, 2, 3]], E, [0, 7], lambda s: s[0] == 0.0),
        # A projection of exactly 0 gives bit 0 for that hyperplane.
        ([[1, 0, 0], [0, 1, 0], [0, 0, -1]], E, [1, 2, 0], None),
        # Same direction, different lengths: same id and same similarity.
        ([[1, 2, 2], [10, 20, 20], [-1, 0.5, 0]], E, [7, 7, 2], lambda s: s[0] == s[1]),
        # A NaN projection counts as not positive.
        ([[np.nan, 1, 1], [1, 1, 1]], E, [0, 7], None),
    ],
    ids=["zero-row", "projection-exactly-zero", "same-direction", "nan-row"],
)
def test_sign_rule(rows, h, ids, check_sims):
    clf = fitted(np.array(rows, np.float32), h)
    assert clf.get_bucket_ids().tolist() == ids
    if check_sims:
        assert check_sims(clf.get_centroid_similarities())


def test_single_member_bucket_similarity_is_about_one():
    clf = fitted(np.array([[3, 4, 0], [-1, -1, -1]], np.float32), E)
    np.testing.assert_allclose(clf.get_centroid_similarities(), [1, 1], atol=1e-6)


def test_one_very_large_bucket_is_exact():
    # Buckets of many thousands of items are finished with the pool's help
    # (column slices); the sums must still run over the members in order.
    x = clustered(20000, 6, 3, seed=11)
    clf = fitted(x, np.zeros((0, 6), np.float32), skip_isolation=True)
    u = normalize(x)
    sizes, sims = centroid_similarities(u, clf.get_bucket_ids())
    np.testing.assert_array_equal(clf.get_centroid_similarities(), sims)
    assert clf.get_bucket_sizes()[0] == 20000


def test_more_than_64_hyperplanes_fold_onto_low_bits():
    # Hyperplane 64 (the x axis again) shares bit 0 with hyperplane 0.
    h = np.zeros((65, 3), np.float32)
    h[64] = [1, 0, 0]
    x = np.array([[1, 0, 0], [-1, 0, 0]], np.float32)
    assert fitted(x, h).get_bucket_ids().tolist() == [1, 0]
    h[0] = [-1, 0, 0]
    assert fitted(x, h).get_bucket_ids().tolist() == [1, 1]


def test_no_hyperplanes_put_everything_in_bucket_zero():
    x = clustered(20, 4, 3)
    clf = fitted(x, np.zeros((0, 4), np.float32))
    assert clf.get_bucket_ids().tolist() == [0] * 20
    assert clf.get_bucket_sizes().tolist() == [20] * 20
    assert clf.report().num_buckets == 1
    assert clf.get_hyperplanes().shape == (0, 4)


def test_positive_scaling_of_hyperplanes_changes_no_id():
    x = clustered(300, 6, 5, seed=2)
    h = np.random.default_rng(3).standard_normal((5, 6)).astype(np.float32)
    scale = np.array([[0.01], [3], [7], [1e3], [0.5]], np.float32)
    a, b = fitted(x, h), fitted(x, h * scale)
    np.testing.assert_array_equal(a.get_bucket_ids(), b.get_bucket_ids())
    # Stored exactly as given, no normalisation.
    np.testing.assert_array_equal(b.get_hyperplanes(), h * scale)


def test_fit_with_hyperplanes_state_changes():
    x = clustered(300, 6, 5, seed=4)
    clf = zem.PyDensityClassifier(6, num_bits=5)
    clf.fit(x)
    eig = clf.get_eigenvalues()
    assert len(eig) == 5 and clf.report().stage1_variance_explained > 0
    h = np.random.default_rng(0).standard_normal((3, 6)).astype(np.float32)
    clf.fit_with_hyperplanes(x, h)
    # Eigenvalues of the previous fit stay; the variance figure is reset.
    np.testing.assert_array_equal(clf.get_eigenvalues(), eig)
    assert clf.report().stage1_variance_explained == 0.0
    assert str(clf.report()).endswith("PCA variance explained: 0.0%")
    assert (clf.get_bucket_ids() < 8).all()


@pytest.mark.parametrize(
    "layout",
    [
        lambda a: np.asfortranarray(a),
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],
        lambda a: a[::-1, ::-1],
        lambda a: np.concatenate([a, a])[::2],
    ],
    ids=["fortran", "column-stride", "negative-strides", "row-stride"],
)
def test_non_contiguous_input_equals_contiguous_copy(layout):
    base = clustered(200, 8, 4, seed=9)
    h = np.random.default_rng(5).standard_normal((6, 8)).astype(np.float32)
    view = layout(base)
    assert not view.flags.c_contiguous
    a, b = fitted(np.ascontiguousarray(view), h), fitted(view, np.asfortranarray(h))
    for g in ("get_bucket_ids", "get_centroid_similarities", "get_isolation_scores"):
        np.testing.assert_array_equal(getattr(a, g)(), getattr(b, g)())


def test_skip_isolation_gives_neutral_scores():
    x = clustered(50, 4, 3)
    clf = fitted(x, np.eye(4, dtype=np.float32), skip_isolation=True, num_stability_seeds=4)
    assert clf.get_isolation_scores().tolist() == [0.0] * 50
    assert clf.get_stability_scores().tolist() == [1.0] * 50


@pytest.mark.parametrize(
    "x,h,exc,msg",
    [
        (np.zeros((0, 3), F32), E, ValueError, "Embeddings cannot be empty"),
        (np.zeros((2, 4), F32), E, ValueError, "Embedding dimension mismatch: expected 3, got 4"),
        (np.ones((2, 3), F32), np.ones((2, 4), F32), ValueError,
         "Hyperplane dimension mismatch: expected 3, got 4"),
        (np.ones((2, 3), F32), np.ones((2, 2), F32), ValueError,
         "Hyperplane dimension mismatch: expected 3, got 2"),
        (np.ones((2, 3)), E, TypeError, "argument 'embeddings': "),
        (np.ones((2, 3), F32), np.ones(3, F32), TypeError, "argument 'hyperplanes': "),
    ],
    ids=["empty", "dim", "hyperplane-dim-plus-one", "hyperplane-dim-minus-one",
         "float64-embeddings", "1d-hyperplanes"],
)
def test_fit_with_hyperplanes_errors_leave_state(x, h, exc, msg):
    clf = zem.PyDensityClassifier(3)
    clf.fit_with_hyperplanes(np.ones((4, 3), F32), E)
    before = clf.get_bucket_ids()
    with pytest.raises(exc) as info:
        clf.fit_with_hyperplanes(x, h)
    assert str(info.value).startswith(msg)
    np.testing.assert_array_equal(clf.get_bucket_ids(), before)
    assert clf.get_hyperplanes().shape == (3, 3)
