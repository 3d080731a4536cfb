"""Conventions shared by the six alternative fits: signatures, argument
errors, refused input leaving the classifier untouched, array layouts, thread
count independence and the assignment invariants every fit must keep."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zem
from support import data as datagen

Classifier = zem._core.PyDensityClassifier

# name -> (text signature, keyword arguments for a quick run)
FITS = {
    "fit_raw_pca": ("($self, embeddings)", {}),
    "fit_itq": ("($self, embeddings, max_iterations=50)", {"max_iterations": 5}),
    "fit_ensemble": ("($self, embeddings, num_seeds=5)", {"num_seeds": 3}),
    "fit_iterative": ("($self, embeddings, max_iterations=10)", {"max_iterations": 3}),
    "fit_recursive": (
        "($self, embeddings, bits_per_level=4, max_depth=4, min_bucket_size=20)",
        {"bits_per_level": 3, "max_depth": 3, "min_bucket_size": 10},
    ),
    "fit_hierarchical": (
        "($self, embeddings, coarse_bits=6, fine_bits=4)",
        {"coarse_bits": 3, "fine_bits": 2},
    ),
}
COUNT_PARAMS = [
    ("fit_itq", "max_iterations"),
    ("fit_ensemble", "num_seeds"),
    ("fit_iterative", "max_iterations"),
    ("fit_recursive", "bits_per_level"),
    ("fit_recursive", "max_depth"),
    ("fit_recursive", "min_bucket_size"),
    ("fit_hierarchical", "coarse_bits"),
    ("fit_hierarchical", "fine_bits"),
]


def clustered(n, dim, seed=0, centers=6, spread=0.15):
    return datagen.clustered(n, dim, centers, spread, seed)


def unit_rows(x):
    """Unit-length rows, squared sums accumulated in float32 column order."""
    x = np.asarray(x, dtype=np.float32)
    s = np.zeros(x.shape[0], dtype=np.float32)
    for c in range(x.shape[1]):
        s = s + x[:, c] * x[:, c]
    out = x.copy()
    pos = s > 0
    out[pos] = x[pos] / np.sqrt(s[pos])[:, None]
    return out


def state(clf):
    return {
        "ids": clf.get_bucket_ids(),
        "sizes": clf.get_bucket_sizes(),
        "sims": clf.get_centroid_similarities(),
        "iso": clf.get_isolation_scores(),
        "stab": clf.get_stability_scores(),
        "planes": clf.get_hyperplanes(),
        "eig": clf.get_eigenvalues(),
        "repr": repr(clf),
    }


def assert_same_state(a, b):
    assert a.keys() == b.keys()
    for k in a:
        if isinstance(a[k], np.ndarray):
            assert a[k].dtype == b[k].dtype and a[k].shape == b[k].shape, k
            assert a[k].tobytes() == b[k].tobytes(), k
        else:
            assert a[k] == b[k], k


@pytest.mark.parametrize("name", FITS)
def test_text_signature_and_doc_line(name):
    method = getattr(Classifier, name)
    assert method.__text_signature__ == FITS[name][0]
    assert method.__doc__.strip()


DOC_OPENINGS = {
    "fit_raw_pca": "Fit using PCA computed directly on the full dataset",
    "fit_itq": "ITQ fit: Iterative Quantization for better hashing",
    "fit_ensemble": "Ensemble fit: use consensus voting across multiple seeds",
    "fit_iterative": "Iterative fit: refine hyperplanes through multiple PCA iterations",
    "fit_recursive": "Recursive density-based splitting",
    "fit_hierarchical": "Hierarchical fit: coarse global hash + fine region-specific hash",
}


@pytest.mark.parametrize("name", FITS)
def test_doc_text_opens_as_documented(name):
    assert getattr(Classifier, name).__doc__.startswith(DOC_OPENINGS[name])


def test_quoted_doc_passages():
    assert Classifier.fit_ensemble.__doc__ == (
        "Ensemble fit: use consensus voting across multiple seeds\n\nRuns PCA-LSH with multiple "
        "seeds and assigns each item to\nits most common bucket (majority vote). Reduces boundary "
        "noise.\n\nReturns number of items where consensus differed from primary seed."
    )
    assert "Gives better hyperplane\nquality than the default centroid-PCA approach." in (
        Classifier.fit_raw_pca.__doc__
    )
    itq = Classifier.fit_itq.__doc__
    assert "Learns a rotation matrix that minimizes quantization error when binarizing." in itq
    assert "Typically gives 5-15% improvement over raw PCA-LSH." in itq
    assert Classifier.fit_iterative.__doc__.rstrip().endswith(
        "Returns (iterations_run, items_changed_last_iter)"
    )
    rec = Classifier.fit_recursive.__doc__
    assert "Subdivides dense buckets recursively. Sparse regions stop early,\ndense regions get more splits. Adaptive resolution." in rec
    assert "Stop splitting below this (default: 20)" in rec
    assert "Final bucket ID combines both: (coarse_id << fine_bits) | fine_id" in (
        Classifier.fit_hierarchical.__doc__
    )


@pytest.fixture(scope="module")
def data():
    return clustered(240, 8, seed=3)


@pytest.mark.parametrize("name", FITS)
@pytest.mark.parametrize(
    "bad, message",
    [
        (np.zeros((0, 8), np.float32), "Embeddings cannot be empty"),
        (np.ones((5, 7), np.float32), "Embedding dimension mismatch: expected 8, got 7"),
        (np.zeros((0, 7), np.float32), "Embeddings cannot be empty"),
    ],
    ids=["empty", "wrong-dim", "empty-before-dim"],
)
def test_refused_input_leaves_fitted_state(data, name, bad, message):
    clf = Classifier(8, num_bits=4, seed=5)
    clf.fit(data)
    before = state(clf)
    with pytest.raises(ValueError) as err:
        getattr(clf, name)(bad, **FITS[name][1])
    assert str(err.value) == message
    assert_same_state(before, state(clf))
    # num_bits is unchanged too: a default fit afterwards reproduces the state.
    clf.fit(data)
    assert_same_state(before, state(clf))


@pytest.mark.parametrize("name", FITS)
def test_zero_columns_are_refused_like_the_default_fit(name):
    clf = Classifier(0)
    for fit in (clf.fit, getattr(clf, name)):
        with pytest.raises(ValueError, match="^Embedding dimension must be at least 1$"):
            fit(np.zeros((5, 0), np.float32))
    assert not clf.is_fitted()


@pytest.mark.parametrize("name", FITS)
def test_refused_input_on_unfitted_classifier(name):
    clf = Classifier(8)
    with pytest.raises(ValueError, match="Embeddings cannot be empty"):
        getattr(clf, name)(np.zeros((0, 8), np.float32))
    assert not clf.is_fitted()


@pytest.mark.parametrize("name", FITS)
@pytest.mark.parametrize(
    "value", [np.zeros((4, 8)), [[0.0] * 8] * 4, np.zeros(8, np.float32)],
    ids=["float64", "list", "1-d"],
)
def test_embeddings_of_wrong_type(name, value):
    with pytest.raises(TypeError, match="^argument 'embeddings': "):
        getattr(Classifier(8), name)(value)


@pytest.mark.parametrize("name, param", COUNT_PARAMS, ids=[f"{a}-{b}" for a, b in COUNT_PARAMS])
def test_count_arguments(data, name, param):
    clf = Classifier(8)
    with pytest.raises(OverflowError):
        getattr(clf, name)(data, **{param: -1})
    with pytest.raises(TypeError, match=f"^argument '{param}': "):
        getattr(clf, name)(data, **{param: 1.5})
    # Conversion comes before validation: a bad count on empty input is a type error.
    with pytest.raises(TypeError):
        getattr(clf, name)(np.zeros((0, 8), np.float32), **{param: "3"})
    assert not clf.is_fitted()


@pytest.mark.parametrize("name", FITS)
def test_binding_errors(data, name):
    clf = Classifier(8)
    with pytest.raises(TypeError):
        getattr(clf, name)()
    with pytest.raises(TypeError):
        getattr(clf, name)(data, unknown=1)
    with pytest.raises(TypeError):
        getattr(clf, name)(data, embeddings=data)
    with pytest.raises(TypeError):
        getattr(clf, name)(data, 1, 2, 3, 4)


@pytest.mark.parametrize("name", FITS)
def test_layouts_give_the_same_result(data, name):
    kwargs = FITS[name][1]
    ref = Classifier(8, num_bits=5, seed=9)
    r0 = getattr(ref, name)(np.ascontiguousarray(data), **kwargs)
    for layout in (np.asfortranarray(data), np.repeat(data, 2, axis=0)[::2], data[::-1][::-1]):
        clf = Classifier(8, num_bits=5, seed=9)
        r = getattr(clf, name)(layout, **kwargs)
        assert r == r0
        assert_same_state(state(ref), state(clf))


@pytest.mark.parametrize("name", FITS)
def test_refit_is_deterministic_and_input_untouched(data, name):
    kwargs = FITS[name][1]
    x = data.copy()
    a = Classifier(8, num_bits=5, seed=11, num_stability_seeds=3)
    ra = getattr(a, name)(x, **kwargs)
    assert x.tobytes() == data.tobytes()
    first = state(a)
    rb = getattr(a, name)(x, **kwargs)
    assert ra == rb
    assert_same_state(first, state(a))


def check_assignment(clf, x):
    """Sizes count equal ids; similarities are dots with the group's unit mean."""
    u = unit_rows(x)
    ids = clf.get_bucket_ids()
    sizes = clf.get_bucket_sizes()
    sims = clf.get_centroid_similarities()
    assert ids.dtype == np.uint64 and sizes.dtype == np.uint32 and sims.dtype == np.float32
    assert len(ids) == len(sizes) == len(sims) == len(x)
    assert len(clf.get_isolation_scores()) == len(clf.get_stability_scores()) == len(x)
    uniq, inverse, counts = np.unique(ids, return_inverse=True, return_counts=True)
    np.testing.assert_array_equal(sizes, counts[inverse])
    for g in range(len(uniq)):
        members = np.flatnonzero(inverse == g)
        mean = u[members].astype(np.float64).mean(axis=0)
        norm = np.linalg.norm(mean)
        cen = mean / norm if norm > 0 else mean
        np.testing.assert_allclose(sims[members], u[members] @ cen, atol=2e-5)
    return len(uniq)


@pytest.mark.parametrize("name", FITS)
def test_assignment_invariants(data, name):
    clf = Classifier(8, num_bits=5, seed=2)
    getattr(clf, name)(data, **FITS[name][1])
    assert clf.is_fitted()
    buckets = check_assignment(clf, data)
    assert f"buckets={buckets}," in repr(clf)


@pytest.mark.parametrize("name", FITS)
def test_zero_rows_land_in_bucket_zero(data, name):
    x = data.copy()
    x[[0, 7]] = 0.0
    clf = Classifier(8, num_bits=5, seed=2)
    getattr(clf, name)(x, **FITS[name][1])
    ids = clf.get_bucket_ids()
    assert ids[0] == ids[7]
    check_assignment(clf, x)


@pytest.mark.parametrize("name", FITS)
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
def test_non_finite_values_run_through(data, name, bad):
    x = data.copy()
    x[3, 2] = bad
    clf = Classifier(8, num_bits=5, seed=2)
    getattr(clf, name)(x, **FITS[name][1])
    ids = clf.get_bucket_ids()
    sizes = clf.get_bucket_sizes()
    assert len(ids) == len(sizes) == len(x)
    uniq, inverse, counts = np.unique(ids, return_inverse=True, return_counts=True)
    np.testing.assert_array_equal(sizes, counts[inverse])


HUGE = [
    ("fit_raw_pca", 2**62, {}),
    ("fit_itq", 2**62, {}),
    ("fit_ensemble", 2**62, {}),
    ("fit_iterative", 2**62, {}),
    ("fit_recursive", 14, {"bits_per_level": 2**62}),
    ("fit_hierarchical", 14, {"coarse_bits": 2**62}),
    ("fit_hierarchical", 14, {"fine_bits": 2**62}),
    ("fit_recursive", 14, {"bits_per_level": 2**45}),
    ("fit_ensemble", 14, {"num_seeds": 2**62}),
    ("fit_ensemble", 14, {"num_seeds": 2**59}),
]


@pytest.mark.parametrize("name, num_bits, kwargs", HUGE,
                         ids=[f"{n}-{(list(k) or ['num_bits'])[0]}-{(list(k.values()) or [b])[0]}" for n, b, k in HUGE])
def test_bit_counts_too_large_to_allocate(data, name, num_bits, kwargs):
    clf = Classifier(8, num_bits=num_bits)
    with pytest.raises(MemoryError):
        getattr(clf, name)(data, **kwargs)
    assert not clf.is_fitted()
    if num_bits == 14:
        clf.fit(data)
    else:
        clf.fit_ensemble(data, num_seeds=0)  # fitted, state empty, num_bits kept
    before = state(clf)
    with pytest.raises(MemoryError):
        getattr(clf, name)(data, **kwargs)
    assert_same_state(before, state(clf))


# Fits whose scoring step runs out of memory after the hyperplanes and ids are
# known: stability over 2**40 seeds cannot be allocated.
LATE_FAILURES = ["fit_raw_pca", "fit_itq", "fit_iterative", "fit_hierarchical"]


@pytest.mark.parametrize("name", LATE_FAILURES)
def test_fit_that_runs_out_of_memory_late_leaves_the_classifier_as_it_was(data, name):
    # Previously the new hyperplanes, eigenvalues and ids were stored before
    # the scores failed, leaving a half-written classifier behind.
    clf = Classifier(8, num_stability_seeds=2**40)
    clf.fit_recursive(data)  # fitted, without any stability runs
    before = state(clf)
    with pytest.raises(MemoryError):
        getattr(clf, name)(data)
    assert_same_state(before, state(clf))
    assert clf.is_fitted()


THREAD_SCRIPT = textwrap.dedent(
    """
    import hashlib, sys
    import numpy as np
    import zem
    rng = np.random.default_rng(7)
    c = rng.normal(size=(12, 16))
    x = (c[rng.integers(0, 12, 40000)] + 0.3 * rng.normal(size=(40000, 16))).astype(np.float32)
    h = hashlib.sha256()
    calls = [
        ("fit_raw_pca", {}),
        ("fit_itq", {"max_iterations": 4}),
        ("fit_ensemble", {"num_seeds": 4}),
        ("fit_iterative", {"max_iterations": 3}),
        ("fit_recursive", {"bits_per_level": 3, "max_depth": 3}),
        ("fit_hierarchical", {"coarse_bits": 1, "fine_bits": 3}),
        ("fit_hierarchical", {"coarse_bits": 5, "fine_bits": 3}),
    ]
    for name, kw in calls:
        clf = zem._core.PyDensityClassifier(16, num_bits=8, seed=4, num_stability_seeds=2)
        h.update(repr(getattr(clf, name)(x, **kw)).encode())
        for a in (clf.get_bucket_ids(), clf.get_centroid_similarities(),
                  clf.get_isolation_scores(), clf.get_stability_scores()):
            h.update(a.tobytes())
        planes = clf.get_hyperplanes()
        h.update(b"none" if planes is None else planes.tobytes())
    print(h.hexdigest())
    """
)


def test_results_do_not_depend_on_thread_count():
    digests = set()
    for threads in ("1", "5"):
        env = dict(os.environ, ZEM_NUM_THREADS=threads)
        out = subprocess.run(
            [sys.executable, "-c", THREAD_SCRIPT], env=env, check=True, capture_output=True,
            text=True,
        )
        digests.add(out.stdout.strip())
    assert len(digests) == 1
