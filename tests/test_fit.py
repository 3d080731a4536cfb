"""The default fit from NumPy arrays, lists and Arrow arrays: edge cases,
errors, equivalence of the three inputs, determinism."""

import ctypes
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

import zem
from test_fit_reference import F32, clustered
from test_random import ref_hyperplanes

GETTERS = ("get_bucket_ids", "get_bucket_sizes", "get_centroid_similarities",
           "get_isolation_scores", "get_stability_scores", "get_hyperplanes", "get_eigenvalues")


def state(clf):
    return {g: getattr(clf, g)() for g in GETTERS}


def assert_same_state(a, b):
    sa, sb = state(a), state(b)
    for g in GETTERS:
        np.testing.assert_array_equal(sa[g], sb[g], err_msg=g)
        assert sa[g].dtype == sb[g].dtype
    assert str(a.report()) == str(b.report())


def arrow_of(x):
    flat = pa.array(np.ascontiguousarray(x).ravel(), type=pa.float32())
    return pa.FixedSizeListArray.from_arrays(flat, x.shape[1])


# ---------------------------------------------------------------- edge cases

def test_one_row_falls_back_to_random_hyperplanes():
    clf = zem.PyDensityClassifier(6, num_bits=4, seed=77)
    clf.fit(np.array([[1, 2, 3, 4, 5, 6]], F32))
    np.testing.assert_array_equal(clf.get_hyperplanes(), ref_hyperplanes(77, 6, 4)[0])
    eig = clf.get_eigenvalues()
    assert eig.dtype == np.float32 and eig.shape == (0,)
    assert clf.get_bucket_sizes().tolist() == [1]
    assert clf.get_centroid_similarities()[0] == pytest.approx(1.0, abs=1e-6)
    assert clf.get_isolation_scores().tolist() == [0.0]
    assert clf.get_bucket_id(0) is not None and clf.get_bucket_id(1) is None
    assert str(clf.report()).endswith("PCA variance explained: 0.0%")


def test_identical_rows_share_one_bucket_with_random_hyperplanes():
    x = np.tile(np.array([[0.5, -1, 2]], F32), (30, 1))
    clf = zem.PyDensityClassifier(3, num_bits=5, seed=3)
    clf.fit(x)
    np.testing.assert_array_equal(clf.get_hyperplanes(), ref_hyperplanes(3, 3, 5)[0])
    assert len(clf.get_eigenvalues()) == 0
    assert clf.report().num_buckets == 1
    assert clf.get_bucket_sizes().tolist() == [30] * 30


def test_dimension_below_num_bits_leaves_high_bits_zero():
    x = clustered(400, 3, 8, seed=1, spread=0.5)
    clf = zem.PyDensityClassifier(3, num_bits=10)
    clf.fit(x)
    assert clf.get_hyperplanes().shape == (3, 3)
    assert len(clf.get_eigenvalues()) == 3
    assert (clf.get_bucket_ids() < 8).all()
    assert repr(clf).startswith("DensityClassifier(fitted=True, corpus=400, ")


def test_zero_row_lands_in_bucket_zero():
    x = clustered(100, 5, 3, seed=2)
    x[17] = 0
    clf = zem.PyDensityClassifier(5, num_bits=6)
    clf.fit(x)
    assert clf.get_bucket_id(17) == 0


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
def test_non_finite_values_do_not_break_the_fit(bad):
    x = clustered(120, 5, 3, seed=4)
    x[7, 2] = bad
    clf = zem.PyDensityClassifier(5, num_bits=6, num_stability_seeds=2)
    clf.fit(x)
    # The row's normalised values are NaN (inf / inf), so every projection
    # fails the strictly-positive test.
    assert clf.get_bucket_id(7) == 0
    assert clf.get_bucket_ids().shape == (120,)
    assert np.isnan(clf.get_isolation_scores()[7])


def test_refit_replaces_all_per_item_state():
    clf = zem.PyDensityClassifier(4, num_bits=3)
    clf.fit(clustered(50, 4, 3))
    clf.fit(clustered(7, 4, 2, seed=8))
    for g in GETTERS[:5]:
        assert getattr(clf, g)().shape == (7,)


def test_fit_is_deterministic_and_repeatable():
    x = clustered(500, 16, 10, seed=6)
    a = zem.PyDensityClassifier(16, num_bits=8, num_stability_seeds=3)
    b = zem.PyDensityClassifier(16, num_bits=8, num_stability_seeds=3)
    a.fit(x)
    b.fit(x)
    assert_same_state(a, b)
    a.fit(x)
    assert_same_state(a, b)


def test_input_is_not_modified():
    x = clustered(80, 6, 3)
    before = x.copy()
    zem.PyDensityClassifier(6).fit(x)
    np.testing.assert_array_equal(x, before)


_THREAD_SCRIPT = """
import sys, numpy as np, zem
rng = np.random.default_rng(11)
c = rng.standard_normal((12, 24)).astype(np.float32)
x = (c[rng.integers(0, 12, 3000)] + 0.2 * rng.standard_normal((3000, 24))).astype(np.float32)
clf = zem.PyDensityClassifier(24, num_bits=9, num_stability_seeds=3)
clf.fit(x)
out = b"".join(getattr(clf, g)().tobytes() for g in sys.argv[1:])
sys.stdout.write(out.hex())
"""


def test_results_do_not_depend_on_thread_count():
    outs = []
    for threads in ("1", "2", "5"):
        env = dict(os.environ, ZEM_NUM_THREADS=threads)
        proc = subprocess.run([sys.executable, "-c", _THREAD_SCRIPT, *GETTERS], env=env,
                              capture_output=True, text=True, timeout=120, check=True)
        outs.append(proc.stdout)
    assert outs[0] == outs[1] == outs[2]


_MEMORY_SCRIPT = """
import resource, sys, numpy as np, zem
rng = np.random.default_rng(0)
x20 = rng.standard_normal((20, 4)).astype(np.float32)
x30 = rng.standard_normal((30, 4)).astype(np.float32)
h = rng.standard_normal((2_000_000, 4)).astype(np.float32)
getters = sys.argv[1:]
def state(c):
    return [getattr(c, g)().tobytes() for g in getters] + [repr(c)]
def address_space():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
for extra_mb in range(16, 192, 16):
    clf = zem.PyDensityClassifier(4, num_bits=3, num_stability_seeds=2)
    clf.fit_with_hyperplanes(x20, h[:3])
    before = state(clf)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (extra_mb << 20), resource.RLIM_INFINITY))
    try:
        clf.fit_with_hyperplanes(x30, h)
        outcome = "ok"
    except MemoryError:
        outcome = "memory"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    lengths = sorted({len(getattr(clf, g)()) for g in getters[:5]})
    print(outcome, lengths, state(clf) == before)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and RLIMIT_AS")
def test_fit_that_runs_out_of_memory_leaves_the_classifier_as_it_was():
    # Regression: a fit failing half way (here in the stability runs, under a
    # tight address-space limit) left new ids, sizes and scores next to the
    # old stability scores, per-item sequences of different lengths.
    proc = subprocess.run([sys.executable, "-c", _MEMORY_SCRIPT, *GETTERS],
                          env=dict(os.environ, ZEM_NUM_THREADS="2"),
                          capture_output=True, text=True, timeout=120, check=True)
    outcomes = [line.split(" ", 1) for line in proc.stdout.splitlines()]
    for outcome, rest in outcomes:
        if outcome == "ok":
            assert rest == "[30] False", rest
        else:
            assert rest == "[20] True", rest
    assert {o for o, _ in outcomes} == {"ok", "memory"}


# ---------------------------------------------------------------- three inputs

def test_list_and_arrow_inputs_give_the_same_fit():
    x = clustered(300, 8, 5, seed=12)
    ref = zem.PyDensityClassifier(8, num_bits=6, num_stability_seeds=2)
    ref.fit(x)
    for feed in (lambda c: c.fit_list(x.tolist()),
                 lambda c: c.fit_list([tuple(r) for r in x]),
                 lambda c: c.fit_list(x),
                 lambda c: c.fit_arrow(arrow_of(x))):
        clf = zem.PyDensityClassifier(8, num_bits=6, num_stability_seeds=2)
        feed(clf)
        assert_same_state(ref, clf)


def test_fit_list_rounds_python_numbers_to_float32():
    rows = [[1, 2.000000001, np.float64(3.3)], [True, -1, 0.1]]
    a, b = zem.PyDensityClassifier(3), zem.PyDensityClassifier(3)
    a.fit_list(rows)
    b.fit(np.array(rows, dtype=np.float64).astype(F32))
    assert_same_state(a, b)


@pytest.mark.parametrize("offset,length", [(1, 40), (13, 7), (59, 1)],
                         ids=["offset-1", "middle", "last-row"])
def test_fit_arrow_reads_sliced_arrays_at_their_offset(offset, length):
    x = clustered(60, 5, 4, seed=13)
    arr = arrow_of(x).slice(offset, length)
    a, b = zem.PyDensityClassifier(5, num_bits=4), zem.PyDensityClassifier(5, num_bits=4)
    a.fit_arrow(arr)
    b.fit(x[offset:offset + length])
    assert_same_state(a, b)


def test_fit_arrow_on_child_with_offset_and_nulls():
    x = clustered(30, 4, 3, seed=14)
    padded = pa.array(np.concatenate([np.full(8, 99, F32), x.ravel()]), type=pa.float32())
    arr = pa.FixedSizeListArray.from_arrays(padded.slice(8), 4)
    a, b = zem.PyDensityClassifier(4, num_bits=3), zem.PyDensityClassifier(4, num_bits=3)
    a.fit_arrow(arr)
    b.fit(x)
    assert_same_state(a, b)
    # Null flags are ignored: the values underneath are used.
    mask = pa.array([i == 3 for i in range(30)])
    with_nulls = pa.FixedSizeListArray.from_arrays(pa.array(x.ravel(), pa.float32()), 4, mask=mask)
    c = zem.PyDensityClassifier(4, num_bits=3)
    c.fit_arrow(with_nulls)
    assert_same_state(b, c)


class CapsuleSource:
    """Offers another object's Arrow capsules, optionally after corrupting the
    exported structures (the release callbacks stay intact)."""

    def __init__(self, arr, mutate=None, fail=None):
        self.arr, self.mutate, self.fail = arr, mutate, fail

    def __arrow_c_array__(self, requested_schema=None):
        if self.fail:
            raise RuntimeError(self.fail)
        schema, array = self.arr.__arrow_c_array__()
        if self.mutate:
            get = ctypes.pythonapi.PyCapsule_GetPointer
            get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
            self.mutate(ArrowArray.from_address(get(array, b"arrow_array")))
        return schema, array


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.c_void_p), ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.c_void_p), ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p),
]


def _shrink_child(a):
    a.children[0].contents.length = 10


def _grow_length(a):
    a.length = 1 << 40


def _negative_offset(a):
    a.offset = -1


def _no_children(a):
    a.n_children = 0


X8 = clustered(8, 4, 2, seed=15)


@pytest.mark.parametrize(
    "obj,msg",
    [
        (pa.array(X8.ravel(), pa.float32()),
         "Expected FixedSizeListArray. Use pa.FixedSizeListArray.from_arrays(flat_data, embedding_dim)"),
        (pa.array([[1.0, 2.0, 3.0, 4.0]], pa.list_(pa.float32())), "Expected FixedSizeListArray"),
        (pa.FixedSizeListArray.from_arrays(pa.array([], pa.float32()), 4),
         "Embeddings cannot be empty"),
        (pa.FixedSizeListArray.from_arrays(pa.array([], pa.float32()), 5),
         "Embeddings cannot be empty"),
        (pa.FixedSizeListArray.from_arrays(pa.array(X8.ravel(), pa.float32()), 8),
         "Embedding dimension mismatch: expected 4, got 8"),
        (pa.FixedSizeListArray.from_arrays(pa.array(X8.ravel(), pa.float64()), 4),
         "Expected Float32 values"),
        (pa.FixedSizeListArray.from_arrays(pa.array(X8.ravel(), pa.float64()), 2),
         "Embedding dimension mismatch: expected 4, got 2"),
        ([[1.0, 2.0, 3.0, 4.0]], "Failed to convert PyArrow array: "),
        (CapsuleSource(None, fail="export refused"),
         "Failed to convert PyArrow array: export refused"),
        (CapsuleSource(arrow_of(X8), _shrink_child), "Malformed Arrow array: child holds 10 values"),
        (CapsuleSource(arrow_of(X8), _grow_length), "Malformed Arrow array: "),
        (CapsuleSource(arrow_of(X8), _negative_offset), "Malformed Arrow array: "),
        (CapsuleSource(arrow_of(X8), _no_children), "Malformed Arrow array: "),
    ],
    ids=["plain-float32", "variable-list", "empty", "empty-before-list-size", "list-size",
         "float64-child", "list-size-before-child-type", "not-arrow", "export-raises",
         "short-child", "huge-length", "negative-offset", "missing-child"],
)
def test_fit_arrow_errors(obj, msg):
    clf = zem.PyDensityClassifier(4)
    with pytest.raises(ValueError) as info:
        clf.fit_arrow(obj)
    assert str(info.value).startswith(msg)
    assert not clf.is_fitted()


# ---------------------------------------------------------------- errors

@pytest.mark.parametrize(
    "method,arg,exc,msg",
    [
        ("fit", np.zeros((0, 4), F32), ValueError, "Embeddings cannot be empty"),
        ("fit", np.zeros((0, 7), F32), ValueError, "Embeddings cannot be empty"),
        ("fit", np.zeros((3, 5), F32), ValueError, "Embedding dimension mismatch: expected 4, got 5"),
        ("fit", np.zeros((3, 4)), TypeError, "argument 'embeddings': "),
        ("fit", np.zeros((3, 4), np.int32), TypeError, "argument 'embeddings': "),
        ("fit", np.zeros(4, F32), TypeError, "argument 'embeddings': "),
        ("fit", [[1.0, 2.0, 3.0, 4.0]], TypeError, "argument 'embeddings': "),
        ("fit_list", [], ValueError, "Embeddings cannot be empty"),
        ("fit_list", [[1, 2, 3]], ValueError, "Embedding dimension mismatch: expected 4, got 3"),
        ("fit_list", [[1, 2, 3], [1, 2, 3, 4]], ValueError,
         "Embedding dimension mismatch: expected 4, got 3"),
        ("fit_list", [[1, 2, 3, 4], [1, 2, 3, 4], [1, 2, 3]], ValueError,
         "Embedding dimension mismatch at row 2: expected 4, got 3"),
        ("fit_list", [[1, 2, 3, 4], [1, 2, 3, 4, 5]], ValueError,
         "Embedding dimension mismatch at row 1: expected 4, got 5"),
        ("fit_list", "abcd", TypeError, "argument 'embeddings': "),
        ("fit_list", ["abcd"], TypeError, "argument 'embeddings': "),
        ("fit_list", [[1, 2, "x", 4]], TypeError, "argument 'embeddings': "),
        ("fit_list", 5, TypeError, "argument 'embeddings': "),
    ],
    ids=["empty", "empty-wrong-dim", "dim", "float64", "int32", "1d", "list-to-fit",
         "list-empty", "list-first-row", "list-first-row-decides", "list-ragged-short",
         "list-ragged-long", "list-str", "list-str-row", "list-non-number", "list-int"],
)
def test_fit_errors_leave_the_classifier_unchanged(method, arg, exc, msg):
    clf = zem.PyDensityClassifier(4, num_bits=3)
    clf.fit(np.eye(4, dtype=F32))
    before = state(clf)
    with pytest.raises(exc) as info:
        getattr(clf, method)(arg)
    assert str(info.value).startswith(msg)
    for g in GETTERS:
        np.testing.assert_array_equal(getattr(clf, g)(), before[g])


def test_zero_dimension_classifier_refuses_to_fit():
    clf = zem.PyDensityClassifier(0)
    with pytest.raises(ValueError, match="Embedding dimension must be at least 1"):
        clf.fit(np.zeros((3, 0), F32))
    with pytest.raises(ValueError, match="Embedding dimension must be at least 1"):
        clf.fit_list([[], []])
    assert not clf.is_fitted()


@pytest.mark.parametrize("method", ["fit", "fit_list", "fit_arrow", "fit_with_hyperplanes"])
def test_docstrings_start_with_signature(method):
    fn = getattr(zem.PyDensityClassifier, method)
    expected = {"fit_with_hyperplanes": "(self, embeddings, hyperplanes)"}.get(method, "(self, embeddings)")
    assert fn.__text_signature__ == expected.replace("self", "$self")
    first = {"fit": "Fit the classifier on embeddings (numpy array - FAST)",
             "fit_list": "Fit the classifier on embeddings (list of lists - SLOW)",
             "fit_arrow": "Fit the classifier on embeddings (PyArrow FixedSizeListArray - ZERO COPY)",
             "fit_with_hyperplanes": "Fit using pre-computed hyperplanes (e.g., from a PCA computed elsewhere)"}
    assert fn.__doc__.splitlines()[0] == first[method]


def _overcommit_always():
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return f.read().strip() == "1"
    except OSError:
        return False


@pytest.mark.parametrize("bits", [2**40, 2**62, 2**64 - 1], ids=["2^40", "2^62-wraps", "max"])
def test_absurd_bit_counts_raise_memory_error(bits):
    # num_bits is stored as given; a fit that cannot hold num_bits x dim
    # hyperplane values fails like an allocation, without touching the state.
    if bits == 2**40 and _overcommit_always():
        pytest.skip("with unconditional overcommit a 16 TB allocation may succeed and be killed later")
    clf = zem.PyDensityClassifier(4, num_bits=bits)
    with pytest.raises(MemoryError):
        clf.fit(np.ones((3, 4), F32))
    assert not clf.is_fitted()
    with pytest.raises(MemoryError):
        zem.py_analyze_bit_depths(np.ones((3, 4), F32), min_bits=bits - 1, max_bits=bits)
