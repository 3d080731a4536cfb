"""Hostile inputs for the community functions and the sequence converters.

Every case runs in one child interpreter, so an abort or a hang in native code
fails the test instead of killing pytest. Each case must either return or
raise an ordinary Python exception of the expected class.
"""

import pytest

from support.child_runner import run_cases

PRELUDE = r'''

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


x = np.random.default_rng(0).standard_normal((64, 3)).astype(np.float32)
clf = z.PyDensityClassifier(3, num_bits=4)
clf.fit(x)
MULTI = clf.multi_resolution_analysis()
'''

# (id, expression, expected exception name or None for a normal return).
CASES = [
    ('knn-swapped-bytes', "z.py_build_knn_graph(f.astype('>f4'))", 'TypeError'),
    ("knn-misaligned", "z.py_build_knn_graph(misaligned)", "ValueError"),
    ("knn-readonly", "z.py_build_knn_graph(readonly)", None),
    ("knn-zero-stride", "z.py_build_knn_graph(np.lib.stride_tricks.as_strided(f, (4, 3), (0, 4)))", "ValueError"),
    ("knn-reversed", "z.py_build_knn_graph(f[::-1])", "ValueError"),
    ("knn-3d", "z.py_build_knn_graph(np.ones((2, 2, 2), np.float32))", "TypeError"),
    ("knn-0d", "z.py_build_knn_graph(np.float32(1))", "TypeError"),
    ("knn-object", "z.py_build_knn_graph(np.ones((2, 2), object))", "TypeError"),
    ("knn-nan-inf", "z.py_build_knn_graph(np.array([[np.nan, 1], [np.inf, -np.inf], [3e+38, 3e+38]], np.float32))", None),
    ("knn-k-huge", "z.py_build_knn_graph(f, k=2 ** 64 - 1)", None),
    ("knn-k-past-u64", "z.py_build_knn_graph(f, k=2 ** 64)", "OverflowError"),
    ("knn-k-raises", "z.py_build_knn_graph(f, k=BadIndex())", "ZeroDivisionError"),
    ("knn-k-float", "z.py_build_knn_graph(f, k=2.0)", "TypeError"),
    ("knn-many-empty-rows", "z.py_build_knn_graph(np.zeros((3000, 0), np.float32), 0)", None),
    ("lc-lying-len-huge", "z.py_louvain_communities(3, LyingLen(2 ** 62))", "IndexError"),
    ("lc-lying-len-large", "z.py_louvain_communities(3, LyingLen(2 ** 40))", "IndexError"),
    ("lc-lying-len-short", "z.py_louvain_communities(3, LyingLen(10 ** 6, [(0, 1, 1.0)]))", "IndexError"),
    ("lc-items-raise", "z.py_louvain_communities(3, RaisingItems())", "KeyError"),
    ("lc-len-raises", "z.py_louvain_communities(3, BadLen())", "ZeroDivisionError"),
    ("lc-growing", "z.py_louvain_communities(3, Growing([(0, 1, 1.0)]))", None),
    ("lc-src-raises", "z.py_louvain_communities(3, [(BadIndex(), 1, 1.0)])", "ZeroDivisionError"),
    ("lc-weight-raises", "z.py_louvain_communities(3, [(0, 1, BadFloat())])", "ZeroDivisionError"),
    ("lc-resolution-raises", "z.py_louvain_communities(3, [], BadFloat())", "ZeroDivisionError"),
    ("lc-n-raises", "z.py_louvain_communities(BadIndex(), [])", "ZeroDivisionError"),
    ("lc-n-past-u32-labels", "z.py_louvain_communities(2 ** 40, [])", "ValueError"),
    ("lc-n-past-u64", "z.py_louvain_communities(2 ** 64, [])", "OverflowError"),
    ('lc-nan-weight', "z.py_louvain_communities(3, [(0, 1, float('nan'))])", None),
    ('lc-inf-weights', "z.py_louvain_communities(3, [(0, 1, float('inf')), (1, 2, -float('inf'))])", None),
    ("lc-weight-overflows-f32", "z.py_louvain_communities(3, [(0, 1, 1e+300)])", None),
    ('lc-nan-resolution', "z.py_louvain_communities(3, [(0, 1, 1.0)], float('nan'))", None),
    ("lc-edges-ndarray", "z.py_louvain_communities(3, np.array([(0, 1, 1.0)]))", "TypeError"),
    ('lc-edges-bytes', "z.py_louvain_communities(3, b'\\x00\\x01\\x02')", 'TypeError'),
    ("lc-edges-dict", "z.py_louvain_communities(3, {0: (0, 1, 1.0)})", "TypeError"),
    ("lc-edges-none", "z.py_louvain_communities(3, None)", "TypeError"),
    ("lfc-fortran", "z.py_louvain_from_centroids(np.asfortranarray(f))", "ValueError"),
    ("lfc-misaligned", "z.py_louvain_from_centroids(misaligned)", "ValueError"),
    ("lfc-empty-strided", "z.py_louvain_from_centroids(np.zeros((0, 3), np.float32)[:, ::-1])", None),
    ("lfc-k-negative", "z.py_louvain_from_centroids(f, k=-1)", "OverflowError"),
    ('lfc-resolution-str', "z.py_louvain_from_centroids(f, resolution='x')", 'TypeError'),
    ("lfc-nan-rows", "z.py_louvain_from_centroids(np.full((5, 2), np.nan, np.float32))", None),
    ("lfc-unknown-keyword", "z.py_louvain_from_centroids(f, kk=1)", "TypeError"),
    ("lfc-doubled", "z.py_louvain_from_centroids(f, centroids=f)", "TypeError"),
    ("lfc-surplus", "z.py_louvain_from_centroids(f, 1, 1.0, 2)", "TypeError"),
    ("lfc-missing", "z.py_louvain_from_centroids()", "TypeError"),
    ("uint-list-lying-len", "MULTI.ids_at_depth(LyingLen(2 ** 62), 1)", "MemoryError"),
    ("float-rows-lying-len", "z.PyDensityClassifier(3).fit_list(LyingLen(2 ** 62))", "IndexError"),
    ("float-rows-lying-row", "z.PyDensityClassifier(3).fit_list([LyingLen(2 ** 62, [1.0, 2.0, 3.0])])", "IndexError"),
]


@pytest.fixture(scope="module")
def outcomes():
    return run_cases(PRELUDE, CASES)


@pytest.mark.parametrize("name,expected", [(c[0], c[2]) for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_input_raises_or_returns(outcomes, name, expected):
    # Regression (lc-lying-len-*): a sequence whose __len__ reported far more
    # items than it held made the edge converter reserve that many slots up
    # front; std::length_error escaped into the interpreter and aborted the
    # process. The edge list now reserves a bounded amount, so the sequence's
    # own IndexError surfaces whatever the overcommit policy.
    assert outcomes.get(name) == (expected or "None")
