"""zem.DensityClassifier: scikit-learn conventions, input conversion, new items,
and compatibility with the native PyDensityClassifier it wraps."""

import copy
import pickle

import numpy as np
import pyarrow as pa
import pytest

import zem
from zem import _core

RNG = np.random.default_rng(11)
CENTRES = RNG.standard_normal((6, 16))
X64 = (CENTRES[RNG.integers(0, 6, 1500)] + 0.3 * RNG.standard_normal((1500, 16)))
X = X64.astype(np.float32)
KW = dict(num_bits=6, seed=3)


def unit(a):
    a = np.asarray(a, np.float64)
    return a / np.linalg.norm(a, axis=1, keepdims=True)


@pytest.fixture(scope="module")
def fitted():
    return zem.DensityClassifier(16, **KW).fit(X)


@pytest.fixture(scope="module")
def native():
    c = _core.PyDensityClassifier(16, **KW)
    c.fit(X)
    return c


# ---------------------------------------------------------------------------
# Compatibility with the native class

def test_docstring_example_gives_the_native_results(fitted, native):
    clf = zem.DensityClassifier(embedding_dim=16, **KW)
    assert clf.fit(X) is clf
    for getter in ("get_bucket_ids", "get_bucket_sizes", "get_centroid_similarities",
                   "get_isolation_scores", "get_stability_scores", "get_eigenvalues", "get_hyperplanes"):
        assert np.array_equal(getattr(clf, getter)(), getattr(native, getter)()), getter
    assert str(clf.report()) == str(native.report())
    assert repr(clf) == repr(native)
    assert clf.get_bucket_id(3) == native.get_bucket_id(3) and clf.get_bucket_id(10**6) is None


def test_every_native_method_exists_with_the_same_parameters():
    import inspect

    for name, member in vars(_core.PyDensityClassifier).items():
        if name.startswith("_") or name in ("to_bytes", "from_bytes", "hash_rows",
                                            "bucket_centroids", "isolation_sample"):
            continue
        ours = getattr(zem.DensityClassifier, name)
        theirs = [p for p in inspect.signature(member).parameters if p != "self"]
        mine = [p for p in inspect.signature(ours).parameters if p not in ("self", "y")]
        assert mine == theirs, name


@pytest.mark.parametrize("method,args,native_result", [
    ("fit_ensemble", dict(num_seeds=3), int),
    ("fit_iterative", dict(max_iterations=2), tuple),
    ("fit_raw_pca", {}, "self"),
    ("fit_itq", dict(max_iterations=3), "self"),
    ("fit_recursive", dict(bits_per_level=2, max_depth=2), "self"),
    ("fit_hierarchical", dict(coarse_bits=2, fine_bits=2), "self"),
])
def test_alternative_fits_match_the_native_ones(method, args, native_result):
    clf = zem.DensityClassifier(16, **KW)
    raw = _core.PyDensityClassifier(16, **KW)
    got = getattr(clf, method)(X, **args)
    want = getattr(raw, method)(X, **args)
    assert got is clf if native_result == "self" else got == want
    assert np.array_equal(clf.bucket_ids_, raw.get_bucket_ids())
    assert clf.num_buckets_ == raw.report().num_buckets


def test_unfitted_estimator_reads_like_the_native_one():
    clf = zem.DensityClassifier()
    assert not clf.is_fitted() and repr(clf) == "DensityClassifier(fitted=False)"
    for call in (clf.get_bucket_ids, clf.report, lambda: clf.predict(X), lambda: clf.score_samples(X)):
        with pytest.raises(ValueError, match=r"Classifier not fitted\. Call fit\(\) first\."):
            call()
    with pytest.raises(ValueError, match="Unknown backend: CPU"):
        zem.DensityClassifier(16, backend="CPU")


# ---------------------------------------------------------------------------
# scikit-learn conventions

def test_params_round_trip_and_reset_the_fit():
    clf = zem.DensityClassifier(16, **KW).fit(X)
    params = clf.get_params()
    assert params == dict(embedding_dim=16, num_bits=6, seed=3, num_stability_seeds=0,
                          skip_isolation=False, backend="auto", check_finite=True)
    assert clf.set_params(num_bits=4) is clf
    assert not clf.is_fitted() and not hasattr(clf, "bucket_ids_")
    assert clf.fit(X).get_hyperplanes().shape == (4, 16)
    with pytest.raises(ValueError, match="Invalid parameter 'bits'"):
        clf.set_params(bits=3)
    with pytest.raises(ValueError, match="Unknown backend"):
        clf.set_params(backend="tpu")
    assert clf.backend == "auto" and clf.is_fitted()  # a refused set_params changes nothing


def test_sklearn_clone_and_fitted_check():
    base = pytest.importorskip("sklearn.base")
    validation = pytest.importorskip("sklearn.utils.validation")
    clf = zem.DensityClassifier(num_bits=5, seed=9)
    with pytest.raises(validation.NotFittedError):
        validation.check_is_fitted(clf)
    clf.fit(X)
    validation.check_is_fitted(clf)
    twin = base.clone(clf)
    assert twin.get_params() == clf.get_params() and not twin.is_fitted()
    assert np.array_equal(twin.fit(X).bucket_ids_, clf.bucket_ids_)


def test_sklearn_pipeline_runs_transform():
    pipeline = pytest.importorskip("sklearn.pipeline")
    preprocessing = pytest.importorskip("sklearn.preprocessing")
    p = pipeline.make_pipeline(preprocessing.Normalizer(), zem.DensityClassifier(num_bits=5))
    proj = p.fit(X64).transform(X64[:7])
    assert proj.shape == (7, 5) and proj.dtype == np.float32


def test_fitted_attributes_match_the_getters(fitted):
    assert fitted.n_features_in_ == 16
    pairs = {"bucket_ids_": "get_bucket_ids", "bucket_sizes_": "get_bucket_sizes",
             "centroid_similarities_": "get_centroid_similarities",
             "isolation_scores_": "get_isolation_scores", "stability_scores_": "get_stability_scores",
             "hyperplanes_": "get_hyperplanes", "eigenvalues_": "get_eigenvalues"}
    for attr, getter in pairs.items():
        assert np.array_equal(getattr(fitted, attr), getattr(fitted, getter)()), attr
    assert fitted.num_buckets_ == len(np.unique(fitted.bucket_ids_)) == len(fitted.centroid_ids_)


def test_centroids_are_the_unit_means_of_the_buckets(fitted):
    assert np.all(np.diff(fitted.centroid_ids_.astype(np.float64)) > 0)
    u = unit(X)
    for j in range(0, fitted.num_buckets_, 7):
        members = u[fitted.bucket_ids_ == fitted.centroid_ids_[j]]
        mean = members.mean(axis=0)
        np.testing.assert_allclose(fitted.centroids_[j], mean / np.linalg.norm(mean), atol=1e-5)


def test_refinements_refresh_the_fitted_attributes():
    clf = zem.DensityClassifier(16, **KW).fit(X)
    before = clf.bucket_ids_.copy()
    moved = clf.voronoi_refine(unit(X), max_hamming_distance=1)
    assert moved == int(np.sum(before != clf.bucket_ids_)) and moved > 0
    assert np.array_equal(clf.bucket_ids_, clf.get_bucket_ids())
    assert np.array_equal(clf.bucket_sizes_, clf.get_bucket_sizes())
    assert clf.num_buckets_ == len(np.unique(clf.bucket_ids_))


# ---------------------------------------------------------------------------
# Inputs: converted once, same result as C-contiguous float32

def _arrow_fsl(a):
    return pa.FixedSizeListArray.from_arrays(pa.array(a.ravel()), a.shape[1])


INPUTS = {
    "float64": lambda: X64,
    "int": lambda: (X64 * 1000).astype(np.int64),
    "fortran": lambda: np.asfortranarray(X),
    "strided": lambda: np.repeat(X, 2, axis=0)[::2],
    "reversed-columns-view": lambda: X[:, ::-1][:, ::-1],
    "nested-lists": lambda: X.tolist(),
    "arrow-fixed-size-list": lambda: _arrow_fsl(X),
    "arrow-sliced": lambda: _arrow_fsl(np.vstack([X[:3], X]))[3:],
    "arrow-chunked": lambda: pa.chunked_array([_arrow_fsl(X[:700]), _arrow_fsl(X[700:])]),
    "arrow-table-column": lambda: pa.table({"id": np.arange(1500), "embedding": _arrow_fsl(X)})["embedding"],
    "arrow-one-column-table": lambda: pa.table({"embedding": _arrow_fsl(X)}),
    "arrow-list-float": lambda: pa.array(list(X), type=pa.list_(pa.float32())),
    "arrow-large-list-double": lambda: pa.array(list(X64), type=pa.large_list(pa.float64())),
}


@pytest.mark.parametrize("kind", list(INPUTS))
def test_every_input_form_fits_like_float32(kind):
    ref = zem.DensityClassifier(16, skip_isolation=True, **KW).fit(
        np.ascontiguousarray(np.asarray(INPUTS[kind]() if kind == "int" else X, np.float32)))
    got = zem.DensityClassifier(16, skip_isolation=True, **KW).fit(INPUTS[kind]())
    assert np.array_equal(got.bucket_ids_, ref.bucket_ids_)
    assert np.array_equal(got.predict(INPUTS[kind]()), ref.bucket_ids_)


def _with(value, row, col=3):
    y = X64.copy()
    y[row, col] = value
    return y


@pytest.mark.parametrize("data,error,message", [
    (lambda: _with(np.nan, 17), ValueError, "row 17 contains NaN or infinity"),
    (lambda: _with(np.inf, 0), ValueError, "row 0 contains NaN or infinity"),
    (lambda: _with(-np.inf, 1499), ValueError, "row 1499 contains NaN"),
    (lambda: _with(1e300, 42), ValueError, "row 42 contains NaN or infinity"),
    (lambda: X[0], ValueError, "expected a 2-D array .* found 1-D; use x.reshape"),
    (lambda: X[None], ValueError, "found 3-D"),
    (lambda: [[1.0, 2.0], [3.0]], ValueError, "rows of different lengths"),
    (lambda: np.array([["a", "b"]]), TypeError, "expected real numbers"),
    (lambda: X.astype(np.complex64), TypeError, "expected real numbers"),
    (lambda: pa.array([[1.0, 2.0], None], type=pa.list_(pa.float32())), ValueError, "row 1 is null"),
    (lambda: pa.array([[1.0, 2.0], [3.0]], type=pa.list_(pa.float32())), ValueError,
     "row 1 has 1 values, row 0 has 2"),
    (lambda: pa.array([1.0, 2.0]), ValueError, "expected a fixed_size_list or list array"),
    (lambda: pa.array([["a"]]), ValueError, "expected float list values"),
    (lambda: pa.table({"a": [1.0], "b": [2.0]}), ValueError, "a Table with 2 columns is ambiguous"),
], ids=["nan", "inf", "-inf-last-row", "float32-overflow", "1-D", "3-D", "ragged", "strings",
        "complex", "arrow-null-row", "arrow-ragged", "arrow-flat", "arrow-strings", "table-2-columns"])
def test_bad_inputs_raise_naming_the_problem(data, error, message):
    with pytest.raises(error, match=message):
        zem.DensityClassifier(num_bits=3).fit(data())


def test_check_finite_false_keeps_the_native_behaviour():
    y = _with(np.nan, 5).astype(np.float32)
    clf = zem.DensityClassifier(16, check_finite=False, **KW).fit(y)
    raw = _core.PyDensityClassifier(16, **KW)
    raw.fit(y)
    assert np.array_equal(clf.bucket_ids_, raw.get_bucket_ids())


def test_finite_check_covers_every_block():
    from zem import _io

    y = np.zeros((3 * _io._FINITE_BLOCK_ROWS + 5, 2), np.float32)
    y[-1, 1] = np.nan
    with pytest.raises(ValueError, match=f"row {y.shape[0] - 1} "):
        _io.as_matrix(y)
    assert _io.as_matrix(X) is X  # C-contiguous float32 is used as is


# ---------------------------------------------------------------------------
# New items

@pytest.mark.parametrize("method,args", [
    ("fit", {}), ("fit_raw_pca", {}), ("fit_itq", dict(max_iterations=4)),
    ("fit_iterative", dict(max_iterations=3)),
])
def test_fitted_rows_predict_to_their_own_buckets(method, args):
    clf = zem.DensityClassifier(16, skip_isolation=True, **KW)
    getattr(clf, method)(X, **args)
    assert np.array_equal(clf.predict(X), clf.bucket_ids_)
    assert np.array_equal(clf.fit_predict(X), clf.bucket_ids_) if method == "fit" else True


def test_predict_and_transform_follow_the_hyperplanes(fitted):
    new = RNG.standard_normal((400, 16))
    planes = fitted.hyperplanes_.astype(np.float64)
    proj = unit(new) @ planes.T
    oracle = ((proj > 0) * (1 << np.arange(planes.shape[0]))).sum(axis=1).astype(np.uint64)
    clear = np.all(np.abs(proj) > 1e-5, axis=1)  # no projection that rounding could flip
    assert np.array_equal(fitted.predict(new)[clear], oracle[clear])
    t = fitted.transform(new)
    assert t.dtype == np.float32 and t.shape == (400, planes.shape[0])
    np.testing.assert_allclose(t, proj, atol=1e-5)


@pytest.mark.parametrize("method", ["fit_recursive", "fit_hierarchical"])
def test_predict_is_refused_where_the_hyperplanes_do_not_give_the_ids(method):
    clf = zem.DensityClassifier(16, **KW)
    getattr(clf, method)(X)
    with pytest.raises(ValueError, match=f"predict is not defined after {method}"):
        clf.predict(X)


def test_score_samples_is_the_isolation_statistic_against_the_reference_sample(fitted):
    # n > 1000: rows outside the sample are scored against the whole sample
    # by the fit too, so both must agree.
    sample = set(fitted.raw.isolation_sample().tolist())
    outside = np.array([i for i in range(300) if i not in sample])
    np.testing.assert_allclose(fitted.score_samples(X[outside]), fitted.isolation_scores_[outside],
                               atol=2e-5)
    # New rows, against an oracle in float64.
    new = RNG.standard_normal((50, 16))
    ref = unit(X[np.array(sorted(sample, key=list(fitted.raw.isolation_sample()).index))])
    sims = -np.sort(-(unit(new) @ ref.T), axis=1)
    oracle = sims[:, :10].mean(axis=1) - sims[:, len(ref) // 2]
    np.testing.assert_allclose(fitted.score_samples(new), oracle, atol=2e-5)


@pytest.mark.parametrize("call", ["predict", "transform", "score_samples"])
def test_new_items_of_another_width_are_refused(fitted, call):
    with pytest.raises(ValueError, match="Embedding dimension mismatch: expected 16, got 5"):
        getattr(fitted, call)(np.ones((2, 5)))


# ---------------------------------------------------------------------------
# Analyses as arrays, pickling

def test_bridge_results_are_arrays_with_a_sparse_adjacency(fitted, native):
    u = unit(X).astype(np.float32)
    ours = fitted.analyze_bridges(u, bridge_threshold=0.8, connection_threshold=0.2)
    theirs = native.analyze_bridges(u, bridge_threshold=0.8, connection_threshold=0.2)
    assert str(ours) == str(theirs) and ours.bridge_indices.dtype == np.int64
    assert ours.bridge_indices.tolist() == theirs.bridge_indices
    assert ours.bucket_ids.tolist() == theirs.bucket_ids
    rows, cols, counts = ours.adjacency_pairs()
    assert np.all(rows < cols)
    n = ours.n_buckets
    dense = np.zeros((n, n), np.int64)
    dense[rows, cols] = counts
    dense[cols, rows] = counts
    assert dense.ravel().tolist() == theirs.adjacency_matrix
    pytest.importorskip("scipy")
    assert np.array_equal(ours.adjacency_matrix().toarray(), dense)
    assert ours.top_connected_pairs(4).tolist() == [list(t) for t in theirs.top_connected_pairs(4)]
    with pytest.raises(ValueError):
        ours.bridge_indices[0] = 1  # read-only snapshot


def test_persistence_and_multi_resolution_results_are_arrays(fitted, native):
    u = unit(X).astype(np.float32)
    p, q = fitted.bridge_persistence(u), native.bridge_persistence(u)
    assert p.bridge_ratio.dtype == np.float32 and p.bridge_ratio.tolist() == q.bridge_ratio
    assert p.top_persistent_pairs(3).tolist() == [list(t) for t in q.top_persistent_pairs(3)]
    m, r = fitted.multi_resolution_analysis(5), native.multi_resolution_analysis(5)
    assert m.recovery_depth.tolist() == r.recovery_depth and str(m) == str(r)
    assert m.ids_at_depth([5, 6, 7], 1).tolist() == r.ids_at_depth([5, 6, 7], 1) == [1, 0, 1]
    with pytest.raises(ValueError, match="Depth k=0 must be in range 1..6"):
        m.ids_at_depth([1], 0)
    for res in (p, m, fitted.analyze_bridges(u)):
        again = pickle.loads(pickle.dumps(res))
        assert type(again) is type(res) and again.to_bytes() == res.to_bytes()
        assert type(res).from_bytes(res.to_bytes()).to_bytes() == res.to_bytes()


def test_estimator_pickles_and_copies_independently(fitted):
    for dup in (pickle.loads(pickle.dumps(fitted)), copy.copy(fitted), copy.deepcopy(fitted)):
        assert dup.get_params() == fitted.get_params()
        assert np.array_equal(dup.predict(X[:50]), fitted.predict(X[:50]))
        np.testing.assert_array_equal(dup.score_samples(X[:5]), fitted.score_samples(X[:5]))
        dup.set_params(num_bits=3).fit(X[:30])
    assert fitted.is_fitted() and fitted.bucket_ids_.size == 1500
    assert pickle.loads(pickle.dumps(zem.DensityClassifier())).get_params() == zem.DensityClassifier().get_params()


def test_analyze_bit_depths_takes_any_layout():
    ref = _core.py_analyze_bit_depths(X, min_bits=3, max_bits=6)
    for form in (np.asfortranarray(X), X64, X.tolist()):
        got = zem.analyze_bit_depths(form, min_bits=3, max_bits=6)
        assert [repr(s) for s in got] == [repr(s) for s in ref]
    with pytest.raises(ValueError, match="row 2 contains NaN"):
        zem.analyze_bit_depths(_with(np.nan, 2))


def test_readme_communities_recipe(fitted):
    labels, count = zem.py_louvain_from_centroids(fitted.centroids_, k=15, resolution=1.0)
    item_community = labels[np.searchsorted(fitted.centroid_ids_, fitted.bucket_ids_)]
    assert item_community.shape == (1500,) and item_community.max() < count
    # Items of one bucket share its community.
    for b in fitted.centroid_ids_[:5]:
        assert len(set(item_community[fitted.bucket_ids_ == b])) == 1


def _recursive_only():
    c = _core.PyDensityClassifier(16, **KW)
    c.fit_recursive(X)
    return c


@pytest.mark.parametrize("make,call,error,message", [
    (lambda: _core.PyDensityClassifier(16), lambda c: c.hash_rows(X), ValueError, "not fitted"),
    (lambda: _core.PyDensityClassifier(16), lambda c: c.isolation_sample(), ValueError, "not fitted"),
    (_recursive_only, lambda c: c.hash_rows(X), ValueError, "kept no hyperplanes"),
    (_recursive_only, lambda c: c.bucket_centroids(X[:10]), ValueError,
     "Expected 1500 rows \\(one per fitted item\\), got 10"),
    (_recursive_only, lambda c: c.bucket_centroids(X[:, :4]), ValueError, "expected 16, got 4"),
    (_recursive_only, lambda c: c.hash_rows(X.astype(np.float64)), TypeError, "argument 'embeddings'"),
    (_recursive_only, lambda c: c.hash_rows(), TypeError, "embeddings"),
], ids=["hash-unfitted", "sample-unfitted", "no-hyperplanes", "centroid-rows", "centroid-width",
        "float64", "missing"])
def test_native_accessors_refuse_bad_calls(make, call, error, message):
    with pytest.raises(error, match=message):
        call(make())


def test_native_accessors_on_edge_shapes(native):
    assert native.hash_rows(np.zeros((0, 16), np.float32)).shape == (0,)
    assert native.hash_rows(np.zeros((2, 16), np.float32)).tolist() == [0, 0]  # zero rows: no bit set
    ids, cent = native.bucket_centroids(np.asfortranarray(X))
    ids2, cent2 = native.bucket_centroids(X)
    assert np.array_equal(ids, ids2) and np.array_equal(cent, cent2)
    assert native.isolation_sample().dtype == np.uint64 and len(native.isolation_sample()) == 1000


def test_the_estimator_works_without_scikit_learn():
    import subprocess
    import sys

    code = (
        "import sys; sys.modules['sklearn'] = None\n"
        "import numpy as np, pickle, zem\n"
        "x = np.random.default_rng(0).standard_normal((300, 8))\n"
        "c = zem.DensityClassifier(num_bits=4).fit(x)\n"
        "assert (c.predict(x) == c.bucket_ids_).all()\n"
        "c2 = zem.DensityClassifier(**c.get_params()).fit(x)\n"
        "assert (c2.bucket_ids_ == c.bucket_ids_).all()\n"
        "pickle.loads(pickle.dumps(c)).score_samples(x[:3])\n"
        "print('ok')\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.stdout.strip() == "ok", proc.stderr


def test_estimator_pickle_needs_no_global_but_the_class(fitted):
    import io

    class OnlyTheEstimator(pickle.Unpickler):
        def find_class(self, module, name):
            if (module, name) == ("zem.estimator", "DensityClassifier"):
                return zem.DensityClassifier
            raise pickle.UnpicklingError(f"refused global {module}.{name}")

    for protocol in (3, pickle.HIGHEST_PROTOCOL):  # 3+: bytes need no helper global
        again = OnlyTheEstimator(io.BytesIO(pickle.dumps(fitted, protocol=protocol))).load()
        for attr in ("centroids_", "centroid_ids_", "reference_rows_", "bucket_ids_", "hyperplanes_"):
            assert np.array_equal(getattr(again, attr), getattr(fitted, attr)), attr
        assert again.num_buckets_ == fitted.num_buckets_ and again.n_features_in_ == 16
    with pytest.raises(ValueError, match="not a pickled DensityClassifier"):
        zem.DensityClassifier().__setstate__({"params": {"evil": 1}})


@pytest.mark.parametrize("analysis", ["analyze_bridges", "bridge_persistence", "multi_resolution_analysis"])
def test_native_as_arrays_equals_every_list_attribute(native, analysis):
    u = unit(X).astype(np.float32)
    res = getattr(native, analysis)() if analysis == "multi_resolution_analysis" else getattr(native, analysis)(u)
    arrays = res.as_arrays()
    assert arrays and all(isinstance(a, np.ndarray) and a.ndim == 1 for a in arrays.values())
    for name, arr in arrays.items():
        assert arr.tolist() == pytest.approx(getattr(res, name)), name
    empty = getattr(native, analysis)(np.zeros((0, 16), np.float32)) if analysis != "multi_resolution_analysis" \
        else None
    if empty is not None:
        assert all(a.size == 0 for a in empty.as_arrays().values())
