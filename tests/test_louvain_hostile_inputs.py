"""Hostile inputs for the community functions and the sequence converters.

Every case runs in one child interpreter, so an abort or a hang in native code
fails the test instead of killing pytest. Each case must either return or
raise an ordinary Python exception of the expected class.
"""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(r'''
    import sys
    import numpy as np
    from zem import _core as z

    class LyingLen:
        """Reports `n` items but holds only `items`."""
        def __init__(self, n, items=()):
            self.n, self.items = n, list(items)
        def __len__(self):
            return self.n
        def __getitem__(self, i):
            if i < len(self.items):
                return self.items[i]
            raise IndexError(i)

    class RaisingItems:
        def __len__(self):
            return 3
        def __getitem__(self, i):
            raise KeyError("no items here")

    class BadLen:
        def __len__(self):
            raise ZeroDivisionError("len")
        def __getitem__(self, i):
            return (0, 1, 1.0)

    class BadIndex:
        def __index__(self):
            raise ZeroDivisionError("index")

    class BadFloat:
        def __float__(self):
            raise ZeroDivisionError("float")

    class Growing(list):
        """Appends a fresh edge each time an item is read (bounded)."""
        def __getitem__(self, i):
            if len(self) < 50:
                self.append((0, 1, 1.0))
            return list.__getitem__(self, i)

    f = np.ones((4, 3), np.float32)
    misaligned = np.frombuffer(b"\0" * 49, np.float32, 12, 1).reshape(4, 3)
    readonly = f.copy(); readonly.setflags(write=False)

    CASES = {
        # py_build_knn_graph
        "knn-swapped-bytes": (lambda: z.py_build_knn_graph(f.astype(">f4")), TypeError),
        "knn-misaligned": (lambda: z.py_build_knn_graph(misaligned), ValueError),
        "knn-readonly": (lambda: z.py_build_knn_graph(readonly), None),
        "knn-zero-stride": (lambda: z.py_build_knn_graph(
            np.lib.stride_tricks.as_strided(f, (4, 3), (0, 4))), ValueError),
        "knn-reversed": (lambda: z.py_build_knn_graph(f[::-1]), ValueError),
        "knn-3d": (lambda: z.py_build_knn_graph(np.ones((2, 2, 2), np.float32)), TypeError),
        "knn-0d": (lambda: z.py_build_knn_graph(np.float32(1)), TypeError),
        "knn-object": (lambda: z.py_build_knn_graph(np.ones((2, 2), object)), TypeError),
        "knn-nan-inf": (lambda: z.py_build_knn_graph(
            np.array([[np.nan, 1], [np.inf, -np.inf], [3e38, 3e38]], np.float32)), None),
        "knn-k-huge": (lambda: z.py_build_knn_graph(f, k=2**64 - 1), None),
        "knn-k-past-u64": (lambda: z.py_build_knn_graph(f, k=2**64), OverflowError),
        "knn-k-raises": (lambda: z.py_build_knn_graph(f, k=BadIndex()), ZeroDivisionError),
        "knn-k-float": (lambda: z.py_build_knn_graph(f, k=2.0), TypeError),
        "knn-many-empty-rows": (lambda: z.py_build_knn_graph(np.zeros((3000, 0), np.float32), 0), None),
        # py_louvain_communities
        "lc-lying-len-huge": (lambda: z.py_louvain_communities(3, LyingLen(2**62)), IndexError),
        "lc-lying-len-large": (lambda: z.py_louvain_communities(3, LyingLen(2**40)), IndexError),
        "lc-lying-len-short": (lambda: z.py_louvain_communities(
            3, LyingLen(10**6, [(0, 1, 1.0)])), IndexError),
        "lc-items-raise": (lambda: z.py_louvain_communities(3, RaisingItems()), KeyError),
        "lc-len-raises": (lambda: z.py_louvain_communities(3, BadLen()), ZeroDivisionError),
        "lc-growing": (lambda: z.py_louvain_communities(3, Growing([(0, 1, 1.0)])), None),
        "lc-src-raises": (lambda: z.py_louvain_communities(3, [(BadIndex(), 1, 1.0)]),
                          ZeroDivisionError),
        "lc-weight-raises": (lambda: z.py_louvain_communities(3, [(0, 1, BadFloat())]),
                             ZeroDivisionError),
        "lc-resolution-raises": (lambda: z.py_louvain_communities(3, [], BadFloat()),
                                 ZeroDivisionError),
        "lc-n-raises": (lambda: z.py_louvain_communities(BadIndex(), []), ZeroDivisionError),
        "lc-n-past-u32-labels": (lambda: z.py_louvain_communities(2**40, []), ValueError),
        "lc-n-past-u64": (lambda: z.py_louvain_communities(2**64, []), OverflowError),
        "lc-nan-weight": (lambda: z.py_louvain_communities(3, [(0, 1, float("nan"))]), None),
        "lc-inf-weights": (lambda: z.py_louvain_communities(
            3, [(0, 1, float("inf")), (1, 2, -float("inf"))]), None),
        "lc-weight-overflows-f32": (lambda: z.py_louvain_communities(3, [(0, 1, 1e300)]), None),
        "lc-nan-resolution": (lambda: z.py_louvain_communities(
            3, [(0, 1, 1.0)], float("nan")), None),
        "lc-edges-ndarray": (lambda: z.py_louvain_communities(3, np.array([(0, 1, 1.0)])),
                             TypeError),
        "lc-edges-bytes": (lambda: z.py_louvain_communities(3, b"\0\1\2"), TypeError),
        "lc-edges-dict": (lambda: z.py_louvain_communities(3, {0: (0, 1, 1.0)}), TypeError),
        "lc-edges-none": (lambda: z.py_louvain_communities(3, None), TypeError),
        # py_louvain_from_centroids
        "lfc-fortran": (lambda: z.py_louvain_from_centroids(np.asfortranarray(f)), ValueError),
        "lfc-misaligned": (lambda: z.py_louvain_from_centroids(misaligned), ValueError),
        "lfc-empty-strided": (lambda: z.py_louvain_from_centroids(
            np.zeros((0, 3), np.float32)[:, ::-1]), None),
        "lfc-k-negative": (lambda: z.py_louvain_from_centroids(f, k=-1), OverflowError),
        "lfc-resolution-str": (lambda: z.py_louvain_from_centroids(f, resolution="x"), TypeError),
        "lfc-nan-rows": (lambda: z.py_louvain_from_centroids(np.full((5, 2), np.nan, np.float32)),
                         None),
        "lfc-unknown-keyword": (lambda: z.py_louvain_from_centroids(f, kk=1), TypeError),
        "lfc-doubled": (lambda: z.py_louvain_from_centroids(f, centroids=f), TypeError),
        "lfc-surplus": (lambda: z.py_louvain_from_centroids(f, 1, 1.0, 2), TypeError),
        "lfc-missing": (lambda: z.py_louvain_from_centroids(), TypeError),
        # The shared unsigned-list converter (MultiResolutionAnalysis.ids_at_depth)
        # and the float-rows converter (fit_list) behind a lying __len__.
        "uint-list-lying-len": (lambda: MULTI.ids_at_depth(LyingLen(2**62), 1), MemoryError),
        "float-rows-lying-len": (lambda: z.PyDensityClassifier(3).fit_list(LyingLen(2**62)),
                                 IndexError),
        "float-rows-lying-row": (lambda: z.PyDensityClassifier(3).fit_list(
            [LyingLen(2**62, [1.0, 2.0, 3.0])]), IndexError),
    }

    x = np.random.default_rng(0).standard_normal((64, 3)).astype(np.float32)
    clf = z.PyDensityClassifier(3, num_bits=4)
    clf.fit(x)
    MULTI = clf.multi_resolution_analysis()

    for name in sys.argv[1:]:
        call, expected = CASES[name]
        try:
            call()
            outcome = "None"
        except BaseException as e:
            outcome = type(e).__name__
        want = "None" if expected is None else expected.__name__
        print(f"{name} {outcome} {want}", flush=True)
''')

CASE_NAMES = [
    "knn-swapped-bytes", "knn-misaligned", "knn-readonly", "knn-zero-stride", "knn-reversed",
    "knn-3d", "knn-0d", "knn-object", "knn-nan-inf", "knn-k-huge", "knn-k-past-u64",
    "knn-k-raises", "knn-k-float", "knn-many-empty-rows",
    "lc-lying-len-huge", "lc-lying-len-large", "lc-lying-len-short", "lc-items-raise",
    "lc-len-raises", "lc-growing", "lc-src-raises", "lc-weight-raises", "lc-resolution-raises",
    "lc-n-raises", "lc-n-past-u32-labels", "lc-n-past-u64", "lc-nan-weight", "lc-inf-weights",
    "lc-weight-overflows-f32", "lc-nan-resolution", "lc-edges-ndarray", "lc-edges-bytes",
    "lc-edges-dict", "lc-edges-none",
    "lfc-fortran", "lfc-misaligned", "lfc-empty-strided", "lfc-k-negative", "lfc-resolution-str",
    "lfc-nan-rows", "lfc-unknown-keyword", "lfc-doubled", "lfc-surplus", "lfc-missing",
    "uint-list-lying-len", "float-rows-lying-len",
    "float-rows-lying-row",
]


@pytest.fixture(scope="module")
def outcomes():
    """Runs every case in one child; a crash leaves the later cases unreported."""
    proc = subprocess.run([sys.executable, "-c", CHILD, *CASE_NAMES], capture_output=True,
                          text=True, timeout=120)
    seen = {}
    for line in proc.stdout.splitlines():
        name, got, want = line.split()
        seen[name] = (got, want)
    return seen, proc


@pytest.mark.parametrize("name", CASE_NAMES)
def test_hostile_input_raises_or_returns(outcomes, name):
    # Regression (lc-lying-len-*): a sequence whose __len__ reported far more
    # items than it held made the edge converter reserve that many slots up
    # front; std::length_error escaped into the interpreter and aborted the
    # process. The edge list now reserves a bounded amount, so the sequence's
    # own IndexError surfaces whatever the overcommit policy.
    seen, proc = outcomes
    assert name in seen, f"child died before this case (rc {proc.returncode}): {proc.stderr[-800:]}"
    got, want = seen[name]
    assert got == want
