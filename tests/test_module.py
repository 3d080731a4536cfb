"""Module registration and the call conventions shared by every method."""

import inspect

import numpy as np
import pytest

import zem
from zem import _core

CLASSES = [
    "PyDensityClassifier", "PyDensityReport", "PyBridgeAnalysis", "PyBridgePersistence",
    "PyMultiResolutionAnalysis", "PyBitDepthStats", "PyZemFile", "PyZemSearcher",
]
FUNCTIONS = [
    "py_analyze_bit_depths", "py_select_optimal_bit_depth", "py_louvain_communities",
    "py_louvain_from_centroids", "py_build_knn_graph", "py_dense_search_batch",
    "set_num_threads", "get_num_threads",
]
CORPUS_FUNCTIONS = [
    "py_write_corpus", "py_rebuild_corpus", "py_encode_item_batch", "py_encode_field_batch",
    "py_decode_item_batch", "py_corpus_layout",
]
MULTILEVEL_FUNCTIONS = ["py_multilevel_communities", "py_multilevel_from_centroids"]
PARTIAL_FUNCTIONS = [
    "py_hash_rows", "py_centroid_partial", "py_merge_centroid_partials", "py_finish_centroids",
    "py_stage_one_hyperplanes", "py_hyperplanes_from_centroids", "py_centroid_similarities",
    "py_isolation_sample", "py_isolation_scores", "py_bucket_counts", "py_merge_bucket_counts",
    "py_bucket_sizes",
]
FUNCTIONS += CORPUS_FUNCTIONS + MULTILEVEL_FUNCTIONS + PARTIAL_FUNCTIONS
REGISTRATION_ORDER = [
    "PyDensityClassifier", "PyDensityReport", "PyBridgeAnalysis", "PyBridgePersistence",
    "PyMultiResolutionAnalysis", "PyBitDepthStats", "py_analyze_bit_depths",
    "py_select_optimal_bit_depth", "py_louvain_communities", "py_louvain_from_centroids",
    "py_build_knn_graph", "PyZemFile", "py_dense_search_batch", "PyZemSearcher",
    "set_num_threads", "get_num_threads",
] + CORPUS_FUNCTIONS + MULTILEVEL_FUNCTIONS + PARTIAL_FUNCTIONS


def test_module_lists_exactly_the_public_api_in_registration_order():
    public = [n for n in vars(_core) if not n.startswith("__")]
    assert public == REGISTRATION_ORDER
    assert "using PCA-based LSH" in _core.__doc__
    assert zem.PyDensityClassifier is _core.PyDensityClassifier
    for name in REGISTRATION_ORDER:
        assert getattr(zem, name) is getattr(_core, name)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_live_in_builtins(name):
    cls = getattr(_core, name, None)
    assert cls is not None, name
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name


@pytest.mark.parametrize("name", [c for c in CLASSES if c != "PyDensityClassifier"])
def test_result_and_file_classes_are_not_constructible(name):
    with pytest.raises(TypeError):
        getattr(_core, name)()


def _callables():
    for cname in CLASSES:
        cls = getattr(_core, cname, None)
        if cls is None:
            continue
        for attr, member in vars(cls).items():
            if attr.startswith("_") or not callable(member) or isinstance(member, type):
                continue
            yield f"{cname}.{attr}", getattr(cls, attr)
    for fname in FUNCTIONS:
        if hasattr(_core, fname):
            yield fname, getattr(_core, fname)


@pytest.mark.parametrize("label,fn", list(_callables()), ids=lambda v: v if isinstance(v, str) else "")
def test_every_method_and_function_has_a_text_signature(label, fn):
    text = fn.__text_signature__
    assert text is not None, label
    raw = ("." in label and
           inspect.getattr_static(getattr(_core, label.split(".")[0]), label.split(".")[1]))
    is_static = isinstance(raw, staticmethod)
    if type(raw).__name__ == "classmethod_descriptor":
        assert text.startswith("($type"), label
    elif "." in label and not is_static:
        assert text.startswith("($self"), label
    else:
        assert not text.startswith("($self"), label
    assert isinstance(inspect.signature(fn), inspect.Signature)


def test_classifier_class_signature():
    sig = inspect.signature(_core.PyDensityClassifier)
    assert str(sig) == (
        "(embedding_dim, num_bits=14, seed=31, num_stability_seeds=0, "
        "skip_isolation=False, backend='auto')"
    )
    assert "Density Classifier using PCA-based LSH" in _core.PyDensityClassifier.__doc__


# ------------------------------------------------------------ construction

def test_defaults_and_unfitted_state():
    c = _core.PyDensityClassifier(384)
    assert c.is_fitted() is False
    assert repr(c) == str(c) == "DensityClassifier(fitted=False)"


GETTERS = ["get_bucket_ids", "get_bucket_sizes", "get_centroid_similarities",
           "get_isolation_scores", "get_stability_scores", "get_hyperplanes", "get_eigenvalues"]


@pytest.mark.parametrize("getter", GETTERS + ["get_bucket_id"])
def test_getters_refuse_before_fit(getter):
    c = _core.PyDensityClassifier(8)
    args = (0,) if getter == "get_bucket_id" else ()
    with pytest.raises(ValueError, match=r"^Classifier not fitted\. Call fit\(\) first\.$"):
        getattr(c, getter)(*args)


@pytest.mark.parametrize(
    "kwargs,exc,match",
    [
        (dict(backend="CPU"), ValueError, r"^Unknown backend: CPU\. Use 'auto', 'cpu', or 'gpu'$"),
        (dict(backend="Auto "), ValueError, r"^Unknown backend: Auto \. Use"),
        (dict(backend="gpu"), ValueError, "GPU"),
        (dict(backend=1), TypeError, r"^argument 'backend': "),
        (dict(skip_isolation=1), TypeError, r"^argument 'skip_isolation': "),
        (dict(skip_isolation=None), TypeError, r"^argument 'skip_isolation': "),
        (dict(num_bits=-1), OverflowError, None),
        (dict(seed=2**64), OverflowError, None),
        (dict(num_bits=2.0), TypeError, r"^argument 'num_bits': "),
        (dict(num_bits="3"), TypeError, r"^argument 'num_bits': "),
    ],
    ids=["upper-case", "trailing-space", "gpu", "backend-int", "bool-int", "bool-none",
         "negative", "seed-too-large", "float-count", "str-count"],
)
def test_constructor_argument_errors(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        _core.PyDensityClassifier(16, **kwargs)


@pytest.mark.parametrize("backend", ["cpu\x00", "a\x00b", "\ud800x"],
                         ids=["trailing-nul", "inner-nul", "lone-surrogate"])
def test_unknown_backend_message_quotes_the_whole_string(backend):
    # Regression: the message was cut at an embedded NUL, and a str without a
    # UTF-8 form raised UnicodeEncodeError instead of the unknown-backend error.
    with pytest.raises(ValueError) as info:
        _core.PyDensityClassifier(16, backend=backend)
    assert type(info.value) is ValueError
    assert str(info.value) == f"Unknown backend: {backend}. Use 'auto', 'cpu', or 'gpu'"


@pytest.mark.parametrize(
    "kwargs",
    [dict(backend="cpu"), dict(backend="auto"), dict(skip_isolation=np.bool_(True)),
     dict(skip_isolation=True), dict(num_bits=np.int64(3)), dict(seed=2**64 - 1),
     dict(num_bits=0), dict(num_bits=200)],
    ids=["cpu", "auto", "numpy-bool", "bool", "numpy-int", "max-seed", "zero-bits", "many-bits"],
)
def test_constructor_accepts(kwargs):
    assert _core.PyDensityClassifier(16, **kwargs).is_fitted() is False


@pytest.mark.parametrize(
    "args,kwargs,match",
    [
        ((), {}, "embedding_dim"),
        ((4, 14, 31, 0, False, "auto", 1), {}, "at most"),
        ((4,), {"bogus": 1}, "bogus"),
        ((4, 14), {"num_bits": 3}, "num_bits"),
        ((), {"num_bits": 3}, "embedding_dim"),
    ],
    ids=["missing", "surplus", "unknown-keyword", "doubled", "keyword-only-missing"],
)
def test_argument_binding_errors_name_the_parameter(args, kwargs, match):
    with pytest.raises(TypeError, match=match) as info:
        _core.PyDensityClassifier(*args, **kwargs)
    assert "PyDensityClassifier" in str(info.value)


def test_keywords_bind_in_any_order():
    c = _core.PyDensityClassifier(backend="cpu", embedding_dim=4, seed=5)
    assert not c.is_fitted()


def test_method_binding_errors():
    c = _core.PyDensityClassifier(4)
    with pytest.raises(TypeError, match="get_bucket_id"):
        c.get_bucket_id()
    with pytest.raises(TypeError, match="is_fitted"):
        c.is_fitted(1)
    with pytest.raises(TypeError, match="idx"):
        c.get_bucket_id(0, idx=1)
    with pytest.raises(OverflowError):
        c.get_bucket_id(-1)
    with pytest.raises(TypeError, match=r"^argument 'idx': "):
        c.get_bucket_id(1.5)


# ---------------------------------------------------------------------------
# Module state: each module object made from the extension owns its classes.

def _second_core():
    """A second `_core` module object executed from the same extension."""
    import importlib.util

    spec = importlib.util.spec_from_file_location(_core.__name__, _core.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module is not _core
    return module


@pytest.fixture
def rows():
    return np.random.default_rng(3).standard_normal((300, 8)).astype(np.float32)


def test_second_module_object_has_classes_of_its_own(rows, tmp_path):
    second = _second_core()
    for name in CLASSES:
        assert getattr(second, name) is not getattr(_core, name), name
    for name in ("CorpusNotFoundError", "CorpusPermissionError", "CorpusOSError"):
        assert getattr(second.PyZemSearcher, name) is not getattr(_core.PyZemSearcher, name)

    clf = second.PyDensityClassifier(8, num_bits=4)
    clf.fit(rows)
    made = {
        "report": (clf.report(), "PyDensityReport"),
        "bridges": (clf.analyze_bridges(rows), "PyBridgeAnalysis"),
        "persistence": (clf.bridge_persistence(rows), "PyBridgePersistence"),
        "resolution": (clf.multi_resolution_analysis(), "PyMultiResolutionAnalysis"),
        "stats": (second.py_analyze_bit_depths(rows, 4, 5)[0], "PyBitDepthStats"),
    }
    for label, (obj, cls) in made.items():
        assert type(obj) is getattr(second, cls), label

    with pytest.raises(second.PyZemSearcher.CorpusNotFoundError):
        second.PyZemSearcher.open(str(tmp_path / "missing.zem"))
    with pytest.raises(_core.PyZemSearcher.CorpusNotFoundError) as caught:
        _core.PyZemSearcher.open(str(tmp_path / "missing.zem"))
    assert not isinstance(caught.value, second.PyZemSearcher.CorpusNotFoundError)


def test_stats_of_one_module_object_are_not_the_others(rows):
    second = _second_core()
    ours = second.py_analyze_bit_depths(rows, 4, 5)
    assert second.py_select_optimal_bit_depth(ours) in (4, 5)
    with pytest.raises(TypeError, match="PyBitDepthStats"):
        _core.py_select_optimal_bit_depth(ours)


def test_objects_outlive_the_module_object_that_made_them(rows):
    import gc

    second = _second_core()
    clf = second.PyDensityClassifier(8, num_bits=4)
    report_type = second.PyDensityReport
    del second
    gc.collect()
    clf.fit(rows)
    assert type(clf.report()) is report_type  # the class keeps its module alive


@pytest.mark.parametrize("cls", ["PyZemFile", "PyZemSearcher"])
def test_open_stays_a_static_method(cls):
    owner = getattr(_core, cls)
    assert isinstance(inspect.getattr_static(owner, "open"), staticmethod)
    assert owner.open.__qualname__ == f"{cls}.open"
    assert owner.open.__doc__.startswith("Open ")
