"""py_build_knn_graph: exact kNN graph under dot-product similarity.

The oracle scores every ordered pair with dimension-ordered float32 sums in
NumPy, sorts each node's candidates with a stable descending sort and then
symmetrises literally as documented (snapshot per node, linear scan of the
other list).
"""

import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest

from zem import _core


# ---------------------------------------------------------------------------
# Oracle


def exact_weights(x):
    n, dim = x.shape
    s = np.zeros((n, n), np.float32)
    with np.errstate(all="ignore"):
        for d in range(dim):
            s = s + x[:, d][:, None] * x[:, d][None, :]
    return np.where(s > 0, s, np.float32(0))


def oracle_knn(x, k):
    n = x.shape[0]
    if n == 0:
        return []
    w = exact_weights(x)
    k_eff = min(k, n - 1)
    lists = []
    for i in range(n):
        others = np.array([j for j in range(n) if j != i], dtype=np.int64)
        order = others[np.argsort(-w[i, others], kind="stable")]
        lists.append([(int(j), float(w[i, j])) for j in order[:k_eff]])
    for i in range(n):
        for j, wt in list(lists[i]):
            if all(e[0] != i for e in lists[j]):
                lists[j].append((i, wt))
    return lists


def unit_rows(rng, n, dim):
    x = rng.standard_normal((n, dim)).astype(np.float32)
    return x / np.linalg.norm(x, axis=1, keepdims=True)


# ---------------------------------------------------------------------------
# Worked examples


def test_three_rows_with_one_neighbour():
    gram = np.array([[1.0, 0.9, 0.1], [0.9, 1.0, 0.2], [0.1, 0.2, 1.0]])
    x = np.linalg.cholesky(gram).astype(np.float32)
    w = exact_weights(x)
    assert abs(w[0, 1] - 0.9) < 1e-6 and abs(w[1, 2] - 0.2) < 1e-6
    graph = _core.py_build_knn_graph(x, 1)
    assert graph == [[(1, float(w[0, 1]))],
                     [(0, float(w[1, 0])), (2, float(w[2, 1]))],
                     [(1, float(w[2, 1]))]]


def test_no_dimensions_chooses_the_lowest_indices():
    graph = _core.py_build_knn_graph(np.zeros((4, 0), np.float32), k=2)
    assert graph == [
        [(1, 0.0), (2, 0.0), (3, 0.0)],
        [(0, 0.0), (2, 0.0), (3, 0.0)],
        [(0, 0.0), (1, 0.0)],
        [(0, 0.0), (1, 0.0)],
    ]


@pytest.mark.parametrize(
    "x, k, want",
    [
        pytest.param(np.zeros((0, 3), np.float32), 15, [], id="no-rows"),
        pytest.param(np.zeros((0, 0), np.float32), 2, [], id="no-rows-no-dims"),
        pytest.param(np.ones((1, 3), np.float32), 15, [[]], id="one-row"),
        pytest.param(np.ones((3, 2), np.float32), 0, [[], [], []], id="k-zero"),
        pytest.param(np.array([[1, 0], [-1, 0], [0, 1]], np.float32), 1,
                     [[(1, 0.0), (2, 0.0)], [(0, 0.0)], [(0, 0.0)]], id="opposed-and-orthogonal"),
    ],
)
def test_small_graphs(x, k, want):
    assert _core.py_build_knn_graph(x, k) == want


@pytest.mark.parametrize("k", [5, 6, 100, 2**64 - 1], ids=lambda k: f"k={k}")
def test_large_k_gives_the_complete_graph_sorted_by_weight(k):
    x = unit_rows(np.random.default_rng(3), 6, 4)
    graph = _core.py_build_knn_graph(x, k)
    w = exact_weights(x)
    for i, node in enumerate(graph):
        assert sorted(j for j, _ in node) == [j for j in range(6) if j != i]
        weights = [wt for _, wt in node]
        assert weights == sorted(weights, reverse=True)
        assert all(wt == float(w[i, j]) for j, wt in node)


# ---------------------------------------------------------------------------
# Against the oracle


def make_rows(kind, n, dim, seed):
    rng = np.random.default_rng(seed)
    if kind == "unit":
        return unit_rows(rng, n, dim)
    if kind == "gaussian":
        return rng.standard_normal((n, dim)).astype(np.float32)
    if kind == "ties":  # few distinct values: many equal weights
        return rng.integers(-1, 2, (n, dim)).astype(np.float32)
    if kind == "duplicates":
        base = unit_rows(rng, max(1, n // 4), dim)
        return base[rng.integers(0, base.shape[0], n)]
    if kind == "special":
        x = rng.standard_normal((n, dim)).astype(np.float32)
        flat = x.reshape(-1)
        picks = rng.choice(flat.size, size=8, replace=False)
        flat[picks] = np.array([np.nan, np.inf, -np.inf, 3e38, -3e38, 1e-42, -0.0, 1e19],
                               np.float32)
        return x
    raise ValueError(kind)


ORACLE_CASES = [
    # kind, n, dim, k
    ("gaussian", 37, 5, 4),
    ("unit", 300, 64, 15),
    ("unit", 1100, 24, 7),
    ("gaussian", 50, 1, 3),
    ("gaussian", 90, 17, 89),
    ("ties", 200, 6, 10),
    ("ties", 120, 3, 40),
    ("duplicates", 150, 12, 33),
    ("special", 80, 9, 6),
    ("gaussian", 2, 3, 15),
]


@pytest.mark.parametrize("kind, n, dim, k", ORACLE_CASES,
                         ids=[f"{c[0]}-n{c[1]}-d{c[2]}-k{c[3]}" for c in ORACLE_CASES])
def test_matches_the_oracle(kind, n, dim, k):
    x = make_rows(kind, n, dim, seed=n + dim + k)
    assert _core.py_build_knn_graph(x, k) == oracle_knn(x, k)


def test_graph_invariants_on_a_larger_set():
    n, k = 2500, 15
    x = unit_rows(np.random.default_rng(11), n, 32)
    graph = _core.py_build_knn_graph(x, k)
    assert len(graph) == n
    where = [dict(node) for node in graph]
    for i, node in enumerate(graph):
        assert len(where[i]) == len(node)  # no duplicate neighbours
        assert i not in where[i]
        assert k <= len(node) <= n - 1
        own = [wt for _, wt in node[:k]]
        assert own == sorted(own, reverse=True)
        for j, wt in node:
            assert wt >= 0.0 and where[j][i] == wt


GRAPH_DIGEST = """
import hashlib
import numpy as np
from zem import _core
x = np.random.default_rng(5).standard_normal((700, 20)).astype(np.float32)
g = _core.py_build_knn_graph(x, 9)
print(hashlib.sha256(repr(g).encode()).hexdigest())
"""


@pytest.mark.parametrize("threads", [1, 3, 16])
def test_result_does_not_depend_on_the_thread_count(threads):
    x = np.random.default_rng(5).standard_normal((700, 20)).astype(np.float32)
    here = _core.py_build_knn_graph(x, 9)
    env = dict(os.environ, ZEM_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", GRAPH_DIGEST], env=env, check=True,
                         capture_output=True, text=True).stdout.strip()
    assert out == hashlib.sha256(repr(here).encode()).hexdigest()


# ---------------------------------------------------------------------------
# Arguments and layout


def test_result_types_and_keywords():
    x = unit_rows(np.random.default_rng(1), 5, 3)
    graph = _core.py_build_knn_graph(centroids=x, k=np.int64(2))
    assert type(graph) is list and all(type(node) is list for node in graph)
    j, w = graph[0][0]
    assert type(j) is int and type(w) is float
    assert _core.py_build_knn_graph(x) == _core.py_build_knn_graph(x, 15)


@pytest.mark.parametrize(
    "x",
    [
        pytest.param(np.asfortranarray(np.ones((3, 4), np.float32)), id="fortran"),
        pytest.param(np.ones((6, 4), np.float32)[::2], id="row-slice"),
        pytest.param(np.ones((4, 6), np.float32)[:, ::2], id="column-slice"),
        pytest.param(np.ones((4, 3), np.float32)[::-1], id="reversed"),
    ],
)
def test_non_row_major_arrays_are_refused(x):
    with pytest.raises(ValueError) as err:
        _core.py_build_knn_graph(x)
    assert str(err.value) == "Centroids array must be contiguous"


@pytest.mark.parametrize(
    "x",
    [
        pytest.param(np.asfortranarray(np.ones((1, 4), np.float32)), id="fortran-one-row"),
        pytest.param(np.asfortranarray(np.ones((4, 1), np.float32)), id="fortran-one-column"),
        pytest.param(np.ones((0, 4), np.float32)[:, ::2], id="empty-strided"),
        pytest.param(np.ones((4, 6), np.float32)[:, :0], id="empty-columns"),
    ],
)
def test_row_major_in_either_order_is_accepted(x):
    assert _core.py_build_knn_graph(x, 2) == oracle_knn(np.ascontiguousarray(x), 2)


@pytest.mark.parametrize(
    "args, exc, prefix",
    [
        pytest.param(([[1.0, 0.0]],), TypeError, "argument 'centroids': ", id="list"),
        pytest.param((np.ones((3, 2)),), TypeError, "argument 'centroids': ", id="float64"),
        pytest.param((np.ones(3, np.float32),), TypeError, "argument 'centroids': ", id="1-d"),
        pytest.param((np.ones((2, 2, 2), np.float32),), TypeError, "argument 'centroids': ",
                     id="3-d"),
        pytest.param((np.ones((3, 2), np.float32), 1.5), TypeError, "argument 'k': ",
                     id="k-float"),
        pytest.param((np.ones((3, 2), np.float32), -1), OverflowError, "", id="k-negative"),
        pytest.param((np.ones((3, 2), np.float32), 2**64), OverflowError, "", id="k-too-large"),
        # k is converted before the layout is looked at.
        pytest.param((np.asfortranarray(np.ones((3, 2), np.float32)), -1), OverflowError, "",
                     id="k-before-layout"),
        pytest.param((), TypeError, "", id="missing"),
    ],
)
def test_argument_errors(args, exc, prefix):
    with pytest.raises(exc) as err:
        _core.py_build_knn_graph(*args)
    assert str(err.value).startswith(prefix)


def test_signature_and_docstring():
    assert _core.py_build_knn_graph.__text_signature__ == "(centroids, k=15)"
    assert _core.py_build_knn_graph.__doc__ == (
        "Build a KNN graph from embeddings.\n\nArgs:\n"
        "    centroids: 2D numpy array of L2-normalized centroids, shape (n, dim)\n"
        "    k: Number of nearest neighbors (default 15)\n\nReturns:\n"
        "    List of lists of (neighbor_index, weight) tuples")


TIED_GRAPH = """
import sys
import numpy as np
from zem import _core
x = np.load(sys.argv[1])
print(repr(_core.py_build_knn_graph(x, int(sys.argv[2]))))
"""


@pytest.mark.parametrize("threads", [1, 2, 7])
@pytest.mark.parametrize("kind, n, k", [("identical", 600, 5), ("two-values", 530, 40)],
                         ids=["identical-rows", "two-distinct-weights"])
def test_ties_across_blocks_keep_the_lowest_indices_at_any_thread_count(
        tmp_path, threads, kind, n, k):
    # The node blocks (and so the order in which candidates reach a node)
    # change with the thread count; among equal weights the lowest indices
    # must still win everywhere, so every run matches the stable-sort oracle.
    if kind == "identical":
        x = np.ones((n, 3), np.float32)
    else:
        x = np.zeros((n, 2), np.float32)
        x[:, 0] = 1.0
        x[np.arange(n) % 3 == 0, 1] = 1.0
    np.save(tmp_path / "x.npy", x)
    env = dict(os.environ, ZEM_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", TIED_GRAPH, str(tmp_path / "x.npy"), str(k)],
                         env=env, check=True, capture_output=True, text=True).stdout.strip()
    assert out == repr(oracle_knn(x, k))
