"""Hostile input for every Python-facing callable of the classifier core (the
constructor, the getters, the fits, the report and the bit-depth functions):
each case must raise the listed Python exception or return normally, never
crash the interpreter. All cases run in one child interpreter, so a crash
fails the test (naming the case that was running) instead of killing pytest.
"""

import os
import subprocess
import sys
import textwrap

import pytest

# Helpers available to every case (run once in the child).
PRELUDE = textwrap.dedent(
    """
    import copy
    import pickle

    import numpy as np
    import pyarrow as pa
    import zem
    from zem import _core

    C = zem.PyDensityClassifier
    F32 = np.float32
    rng = np.random.default_rng(0)
    X = rng.standard_normal((20, 4)).astype(F32)
    H = rng.standard_normal((3, 4)).astype(F32)

    def fitted():
        c = C(4, num_bits=3)
        c.fit(X)
        return c

    FIT = fitted()
    REPORT = FIT.report()
    STATS = _core.py_analyze_bit_depths(X, min_bits=2, max_bits=4)

    def unaligned(rows, cols):
        buf = np.zeros(rows * cols * 4 + 1, np.uint8)
        a = np.frombuffer(buf.data, dtype=F32, count=rows * cols, offset=1).reshape(rows, cols)
        a[...] = X[:rows, :cols]
        return a

    def zero_stride(rows):
        return np.lib.stride_tricks.as_strided(X[0], shape=(rows, 4), strides=(0, 4))

    class LyingLen:
        # Claims more items than __getitem__ delivers.
        def __init__(self, items, claimed):
            self.items, self.claimed = items, claimed
        def __len__(self):
            return self.claimed
        def __getitem__(self, i):
            return self.items[i]

    class BadLen:
        def __len__(self):
            raise RuntimeError("no length")
        def __getitem__(self, i):
            return [0.0] * 4

    class NegLen:
        def __len__(self):
            return -1
        def __getitem__(self, i):
            return [0.0] * 4

    class CallsBack:
        # Calls into the classifier that is converting it.
        def __init__(self, clf, action):
            self.clf, self.action = clf, action
        def __len__(self):
            return 2
        def __getitem__(self, i):
            self.action(self.clf)
            return [1.0, 2.0, 3.0, 4.0]

    class RefitIndex:
        # An index whose conversion refits the classifier being read.
        def __init__(self, clf):
            self.clf = clf
        def __index__(self):
            self.clf.fit(X)
            return 0

    class BadFloat:
        def __float__(self):
            raise ArithmeticError("no float")

    class ArrowRaises:
        def __arrow_c_array__(self, requested_schema=None):
            raise RuntimeError("export failed")

    class ArrowJunk:
        def __init__(self, value):
            self.value = value
        def __arrow_c_array__(self, requested_schema=None):
            return self.value

    class ArrowSwapped:
        def __arrow_c_array__(self, requested_schema=None):
            s, a = pa.FixedSizeListArray.from_arrays(pa.array(X.ravel()), 4).__arrow_c_array__()
            return a, s

    class CallsBackArrow:
        # Refits the classifier that is importing it.
        def __init__(self, clf):
            self.clf = clf
        def __arrow_c_array__(self, requested_schema=None):
            self.clf.fit(X)
            return fsl(X.ravel(), 4).__arrow_c_array__()

    class ExportsNothing:
        def _export_to_c(self, array_ptr, schema_ptr):
            pass

    def fsl(values, size):
        return pa.FixedSizeListArray.from_arrays(pa.array(values), size)
    """
)

# (id, expression, expected exception name or None for a normal return).
CASES = [
    # Constructor.
    ("new-no-args", "C()", "TypeError"),
    ("new-negative-dim", "C(-1)", "OverflowError"),
    ("new-dim-too-big", "C(2**64)", "OverflowError"),
    ("new-negative-bits", "C(4, num_bits=-1)", "OverflowError"),
    ("new-float-seed", "C(4, seed=1.5)", "TypeError"),
    ("new-backend-none", "C(4, backend=None)", "TypeError"),
    ("new-backend-bytes", "C(4, backend=b'cpu')", "TypeError"),
    ("new-backend-nul", "C(4, backend='cpu\\x00')", "ValueError"),
    ("new-backend-surrogate", "C(4, backend='\\ud800')", "ValueError"),
    ("new-skip-int", "C(4, skip_isolation=1)", "TypeError"),
    ("new-huge-config", "C(2**64 - 1, num_bits=2**64 - 1, seed=2**64 - 1, num_stability_seeds=2**64 - 1)", None),
    ("new-unknown-keyword", "C(4, bits=3)", "TypeError"),
    # Getters.
    ("getter-unfitted", "C(4).get_bucket_ids()", "ValueError"),
    ("getter-surplus-arg", "FIT.get_bucket_sizes(1)", "TypeError"),
    ("getter-keyword", "FIT.get_hyperplanes(x=1)", "TypeError"),
    ("getter-wrong-receiver", "C.get_eigenvalues(object())", "TypeError"),
    ("bucket-id-negative", "FIT.get_bucket_id(-1)", "OverflowError"),
    ("bucket-id-too-big", "FIT.get_bucket_id(2**64)", "OverflowError"),
    ("bucket-id-float", "FIT.get_bucket_id(1.0)", "TypeError"),
    ("bucket-id-max", "FIT.get_bucket_id(2**64 - 1)", None),
    ("bucket-id-index-refits", "FIT.get_bucket_id(RefitIndex(FIT))", "RuntimeError"),
    ("bucket-id-unfitted", "C(4).get_bucket_id(0)", "ValueError"),
    ("repr-wrong-receiver", "C.__repr__(object())", "TypeError"),
    # fit.
    ("fit-none", "C(4).fit(None)", "TypeError"),
    ("fit-list", "C(4).fit([[1.0, 2.0, 3.0, 4.0]])", "TypeError"),
    ("fit-float64", "C(4).fit(X.astype(np.float64))", "TypeError"),
    ("fit-1d", "C(4).fit(X[0])", "TypeError"),
    ("fit-3d", "C(4).fit(X[:, :, None])", "TypeError"),
    ("fit-no-rows", "C(4).fit(np.zeros((0, 4), F32))", "ValueError"),
    ("fit-no-rows-no-cols", "C(4).fit(np.zeros((0, 0), F32))", "ValueError"),
    ("fit-no-cols", "C(4).fit(np.zeros((3, 0), F32))", "ValueError"),
    ("fit-zero-dim-classifier", "C(0).fit(np.zeros((3, 0), F32))", "ValueError"),
    ("fit-wrong-dim", "C(5).fit(X)", "ValueError"),
    ("fit-unaligned", "C(4).fit(unaligned(20, 4))", None),
    ("fit-zero-stride", "C(4).fit(zero_stride(50))", None),
    ("fit-negative-strides", "C(4).fit(X[::-2, ::-1])", None),
    ("fit-read-only", "C(4).fit(np.frombuffer(X.tobytes(), F32).reshape(20, 4))", None),
    ("fit-non-finite", "C(4, num_stability_seeds=3).fit(np.array([[np.nan] * 4, [np.inf, -np.inf, 0, 1], [0] * 4], F32))", None),
    ("fit-one-row", "C(4, num_stability_seeds=2).fit(X[:1])", None),
    ("fit-no-bits", "C(4, num_bits=0, num_stability_seeds=2).fit(X)", None),
    ("fit-many-bits", "C(4, num_bits=130).fit(X)", None),
    ("fit-absurd-bits", "C(4, num_bits=2**62).fit(X)", "MemoryError"),
    ("fit-huge-zero-stride", "C(4).fit(zero_stride(2**58))", "MemoryError"),
    ("fit-wrong-receiver", "C.fit(object(), X)", "TypeError"),
    ("fit-surplus", "C(4).fit(X, X)", "TypeError"),
    # fit_list.
    ("list-empty", "C(4).fit_list([])", "ValueError"),
    ("list-empty-row", "C(4).fit_list([[]])", "ValueError"),
    ("list-str", "C(4).fit_list('abcd')", "TypeError"),
    ("list-str-rows", "C(4).fit_list(['abcd'])", "TypeError"),
    ("list-int", "C(4).fit_list(5)", "TypeError"),
    ("list-none-row", "C(4).fit_list([None])", "TypeError"),
    ("list-text-values", "C(4).fit_list([['a', 'b', 'c', 'd']])", "TypeError"),
    ("list-bad-float", "C(4).fit_list([[BadFloat()] * 4])", "ArithmeticError"),
    ("list-float-overflow", "C(4).fit_list([[2**2000] * 4])", "OverflowError"),
    ("list-ragged-later", "C(4).fit_list([[1, 2, 3, 4], [1, 2]])", "ValueError"),
    ("list-ragged-longer", "C(4).fit_list([[1, 2, 3, 4], [1, 2, 3, 4, 5]])", "ValueError"),
    ("list-first-row-wrong", "C(4).fit_list([[1, 2, 3]])", "ValueError"),
    ("list-lying-len", "C(4).fit_list(LyingLen([[1, 2, 3, 4]], 5))", "IndexError"),
    ("list-lying-row-len", "C(4).fit_list([LyingLen([1, 2], 4)])", "IndexError"),
    ("list-bad-len", "C(4).fit_list(BadLen())", "RuntimeError"),
    ("list-negative-len", "C(4).fit_list(NegLen())", "ValueError"),
    ("list-callback-fit", "(lambda c: c.fit_list(CallsBack(c, lambda k: k.fit(X))))(C(4))", "RuntimeError"),
    ("list-callback-read", "(lambda c: c.fit_list(CallsBack(c, lambda k: k.is_fitted())))(C(4))", "RuntimeError"),
    ("list-bytes-rows", "C(4).fit_list([b'abcd', b'efgh'])", None),
    ("list-array-rows", "C(4).fit_list(list(X))", None),
    ("list-array", "C(4).fit_list(X)", None),
    # fit_arrow.
    ("arrow-none", "C(4).fit_arrow(None)", "ValueError"),
    ("arrow-numpy", "C(4).fit_arrow(X)", "ValueError"),
    ("arrow-flat", "C(4).fit_arrow(pa.array(X.ravel()))", "ValueError"),
    ("arrow-float64", "C(4).fit_arrow(fsl(X.ravel().astype(np.float64), 4))", "ValueError"),
    ("arrow-ints", "C(4).fit_arrow(fsl(np.arange(8, dtype=np.int32), 4))", "ValueError"),
    ("arrow-empty", "C(4).fit_arrow(fsl(np.zeros(0, F32), 4))", "ValueError"),
    ("arrow-wrong-size", "C(4).fit_arrow(fsl(X.ravel(), 2))", "ValueError"),
    ("arrow-zero-size", "C(0).fit_arrow(pa.array([[], []], pa.list_(pa.float32(), 0)))", "ValueError"),
    ("arrow-record-batch", "C(4).fit_arrow(pa.record_batch([pa.array(X[:, 0])], names=['a']))", "ValueError"),
    ("arrow-list", "C(4).fit_arrow(pa.array([[1.0, 2.0, 3.0, 4.0]], pa.list_(pa.float32())))", "ValueError"),
    ("arrow-raises", "C(4).fit_arrow(ArrowRaises())", "ValueError"),
    ("arrow-not-tuple", "C(4).fit_arrow(ArrowJunk(5))", "ValueError"),
    ("arrow-short-tuple", "C(4).fit_arrow(ArrowJunk((1,)))", "ValueError"),
    ("arrow-not-capsules", "C(4).fit_arrow(ArrowJunk((1, 2)))", "ValueError"),
    ("arrow-swapped-capsules", "C(4).fit_arrow(ArrowSwapped())", "ValueError"),
    ("arrow-exports-nothing", "C(4).fit_arrow(ExportsNothing())", "ValueError"),
    ("arrow-chunked", "C(4).fit_arrow(pa.chunked_array([fsl(X.ravel(), 4)]))", "ValueError"),
    ("arrow-reader", "C(4).fit_arrow(pa.RecordBatchReader.from_batches(pa.schema([('a', pa.float32())]), []))", "ValueError"),
    ("arrow-type", "C(4).fit_arrow(pa.list_(pa.float32(), 4))", "ValueError"),
    ("arrow-float16", "C(4).fit_arrow(fsl(X.ravel().astype(np.float16), 4))", "ValueError"),
    ("arrow-callback", "(lambda c: c.fit_arrow(CallsBackArrow(c)))(C(4))", "ValueError"),
    ("arrow-sliced", "C(4).fit_arrow(fsl(X.ravel(), 4).slice(3, 5))", None),
    # fit_with_hyperplanes.
    ("planes-none", "C(4).fit_with_hyperplanes(X, None)", "TypeError"),
    ("planes-float64", "C(4).fit_with_hyperplanes(X, H.astype(np.float64))", "TypeError"),
    ("planes-1d", "C(4).fit_with_hyperplanes(X, H[0])", "TypeError"),
    ("planes-missing", "C(4).fit_with_hyperplanes(X)", "TypeError"),
    ("planes-empty-x", "C(4).fit_with_hyperplanes(X[:0], H)", "ValueError"),
    ("planes-wrong-dim", "C(4).fit_with_hyperplanes(X, H[:, :3])", "ValueError"),
    ("planes-no-cols", "C(4).fit_with_hyperplanes(X, np.zeros((3, 0), F32))", "ValueError"),
    ("planes-none-rows", "C(4).fit_with_hyperplanes(X, np.zeros((0, 4), F32))", None),
    ("planes-fortran", "C(4).fit_with_hyperplanes(X, np.asfortranarray(H))", None),
    ("planes-unaligned", "C(4).fit_with_hyperplanes(unaligned(20, 4), unaligned(3, 4))", None),
    ("planes-nan", "C(4, num_stability_seeds=2).fit_with_hyperplanes(X, np.full((3, 4), np.nan, F32))", None),
    ("planes-many", "C(4).fit_with_hyperplanes(X, zero_stride(200))", None),
    ("planes-huge", "C(4).fit_with_hyperplanes(X, zero_stride(2**58))", "MemoryError"),
    # report and result objects.
    ("report-unfitted", "C(4).report()", "ValueError"),
    ("report-arg", "FIT.report(1)", "TypeError"),
    ("report-wrong-receiver", "C.report(REPORT)", "TypeError"),
    ("report-new", "type(REPORT)()", "TypeError"),
    ("report-new-direct", "type(REPORT).__new__(type(REPORT))", "TypeError"),
    ("report-set-field", "setattr(REPORT, 'corpus_size', 3)", "AttributeError"),
    ("report-field-wrong-object", "type(REPORT).corpus_size.__get__(STATS[0])", "TypeError"),
    ("report-str-wrong-object", "type(REPORT).__str__(STATS[0])", "TypeError"),
    ("copy-classifier", "copy.copy(FIT)", None),
    ("pickle-classifier", "pickle.loads(pickle.dumps(FIT))", None),
    ("deepcopy-report", "copy.deepcopy(REPORT)", None),
    ("pickle-stats", "pickle.loads(pickle.dumps(STATS[0]))", None),
    ("from-bytes-of-another-class", "C.from_bytes(REPORT.to_bytes())", "ValueError"),
    ("from-bytes-not-bytes", "C.from_bytes(3)", "TypeError"),
    ("to-bytes-wrong-receiver", "C.to_bytes(REPORT)", "TypeError"),
    ("subclass-classifier", "type('Sub', (C,), {})", "TypeError"),
    ("report-text", "(str(REPORT), repr(REPORT), repr(FIT))", None),
    ("stats-new", "type(STATS[0])()", "TypeError"),
    ("stats-field-wrong-object", "type(STATS[0]).bits.__get__(REPORT)", "TypeError"),
    ("stats-text", "(str(STATS[0]), repr(STATS[0]))", None),
    # py_analyze_bit_depths.
    ("depths-none", "_core.py_analyze_bit_depths(None)", "TypeError"),
    ("depths-float64", "_core.py_analyze_bit_depths(X.astype(np.float64))", "TypeError"),
    ("depths-empty", "_core.py_analyze_bit_depths(X[:0])", "ValueError"),
    ("depths-fortran", "_core.py_analyze_bit_depths(np.asfortranarray(X))", "ValueError"),
    ("depths-zero-stride", "_core.py_analyze_bit_depths(zero_stride(5))", "ValueError"),
    ("depths-huge-view", "_core.py_analyze_bit_depths(zero_stride(2**58))", "ValueError"),
    ("depths-unaligned", "_core.py_analyze_bit_depths(unaligned(20, 4))", "ValueError"),
    ("depths-no-cols", "_core.py_analyze_bit_depths(np.zeros((3, 0), F32))", "ValueError"),
    ("depths-negative", "_core.py_analyze_bit_depths(X, min_bits=-1)", "OverflowError"),
    ("depths-float-bits", "_core.py_analyze_bit_depths(X, max_bits=3.0)", "TypeError"),
    ("depths-reversed", "_core.py_analyze_bit_depths(X, min_bits=5, max_bits=2)", None),
    ("depths-from-zero", "_core.py_analyze_bit_depths(X, min_bits=0, max_bits=2)", None),
    ("depths-wide", "_core.py_analyze_bit_depths(X, min_bits=70, max_bits=71)", None),
    ("depths-absurd", "_core.py_analyze_bit_depths(X, min_bits=2**64 - 2, max_bits=2**64 - 1)", "MemoryError"),
    ("depths-non-finite", "_core.py_analyze_bit_depths(np.array([[np.nan, 1, 2, 3], [np.inf, 0, 0, 0]], F32), min_bits=1, max_bits=3)", None),
    # py_select_optimal_bit_depth.
    ("select-empty", "_core.py_select_optimal_bit_depth([])", None),
    ("select-none", "_core.py_select_optimal_bit_depth(None)", "TypeError"),
    ("select-str", "_core.py_select_optimal_bit_depth('abc')", "TypeError"),
    ("select-ints", "_core.py_select_optimal_bit_depth([1, 2])", "TypeError"),
    ("select-report", "_core.py_select_optimal_bit_depth([REPORT])", "TypeError"),
    ("select-lying-len", "_core.py_select_optimal_bit_depth(LyingLen(STATS, 9))", "IndexError"),
    ("select-bad-len", "_core.py_select_optimal_bit_depth(BadLen())", "RuntimeError"),
    ("select-nan-target", "_core.py_select_optimal_bit_depth(STATS, target_mean_bucket=float('nan'))", None),
    ("select-inf-target", "_core.py_select_optimal_bit_depth(STATS, target_mean_bucket=float('inf'))", None),
    ("select-huge-target", "_core.py_select_optimal_bit_depth(STATS, target_mean_bucket=1e300)", None),
    ("select-str-target", "_core.py_select_optimal_bit_depth(STATS, target_mean_bucket='5')", "TypeError"),
    ("select-max-wraps", "_core.py_select_optimal_bit_depth(STATS, max_bucket=2**64 - 1)", None),
    ("select-negative-max", "_core.py_select_optimal_bit_depth(STATS, max_bucket=-1)", "OverflowError"),
    ("select-tuple", "_core.py_select_optimal_bit_depth(tuple(STATS) * 3)", None),
]

RUNNER = textwrap.dedent(
    """
    import sys
    cases = {cases!r}
    exec(compile({prelude!r}, "<prelude>", "exec"))
    for label, expr, expected in cases:
        print("START", label, flush=True)
        try:
            eval(expr)
            got = None
        except BaseException as e:
            got = type(e).__name__
            if not isinstance(e, Exception):
                raise
        print("DONE", label, got, flush=True)
    """
)


def test_hostile_inputs_raise_or_return_but_never_crash():
    script = RUNNER.format(cases=CASES, prelude=PRELUDE)
    env = dict(os.environ, ZEM_NUM_THREADS="3")
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=env, timeout=120)
    lines = proc.stdout.splitlines()
    started = [l.split()[1] for l in lines if l.startswith("START")]
    outcomes = {l.split()[1]: l.split()[2] for l in lines if l.startswith("DONE")}
    if proc.returncode != 0:
        last = started[-1] if started else "<prelude>"
        pytest.fail(f"child exited with {proc.returncode} during case {last!r}:\n{proc.stderr[-2000:]}")
    wrong = {label: (outcomes.get(label), expected or "None")
             for label, _, expected in CASES if outcomes.get(label) != (expected or "None")}
    assert not wrong, f"(got, expected) per case: {wrong}"
