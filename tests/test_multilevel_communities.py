"""Multilevel communities (Leiden, Louvain) and the zem.communities front door."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components

import zem
from zem import _core

METHODS = ["leiden", "louvain"]


def planted(groups=5, size=30, p_in=0.5, p_out=0.01, seed=1):
    """Edges (src, dst, weights) of a planted partition, and its true labels."""
    rng = np.random.default_rng(seed)
    n = groups * size
    truth = np.repeat(np.arange(groups), size)
    iu, ju = np.triu_indices(n, 1)
    same = truth[iu] == truth[ju]
    keep = rng.random(iu.size) < np.where(same, p_in, p_out)
    src, dst = iu[keep], ju[keep]
    weights = rng.uniform(0.5, 1.5, src.size)
    return n, src.astype(np.int64), dst.astype(np.int64), weights, truth


def same_partition(a, b):
    """True when two labelings group the nodes identically."""
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


def reference_modularity(n, src, dst, weights, labels, gamma):
    """Newman modularity computed independently with dense numpy."""
    a = np.zeros((n, n))
    np.add.at(a, (src, dst), weights)
    np.add.at(a, (dst, src), weights)
    k = a.sum(axis=1)
    two_m = k.sum()
    same = labels[:, None] == labels[None, :]
    return float(((a - gamma * np.outer(k, k) / two_m) * same).sum() / two_m)


def communities_connected(n, src, dst, weights, labels):
    adj = sp.coo_matrix((weights, (src, dst)), shape=(n, n)).tocsr()
    adj = adj + adj.T
    for c in np.unique(labels):
        members = np.flatnonzero(labels == c)
        sub = adj[members][:, members]
        parts, _ = connected_components(sub, directed=False)
        if parts != 1:
            return False
    return True


def misplaced(labels, truth):
    """Nodes outside the majority label of their planted group."""
    return sum(int((truth == g).sum() - np.bincount(labels[truth == g]).max())
               for g in np.unique(truth))


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("groups,size,p_out,exact", [
    (5, 30, 0.01, True), (3, 60, 0.005, True), (8, 20, 0.02, False), (10, 40, 0.03, False)])
def test_planted_partitions_are_recovered(method, groups, size, p_out, exact):
    n, src, dst, w, truth = planted(groups, size, p_out=p_out, seed=groups)
    res = zem.communities((src, dst, w), method=method)
    q_truth = reference_modularity(n, src, dst, w, truth, 1.0)
    # The planted partition is a lower bound; with noisier links a node or
    # two may truly fit better elsewhere.
    assert res.modularity >= q_truth - 1e-12
    assert res.num_communities == groups
    assert misplaced(res.labels, truth) <= (0 if exact else n // 50)
    if exact:
        assert same_partition(res.labels, truth)
        assert res.modularity == pytest.approx(q_truth)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("gamma", [0.3, 1.0, 2.5])
def test_reported_modularity_matches_an_independent_computation(method, gamma):
    rng = np.random.default_rng(7)
    n = 120
    src = rng.integers(0, n, 600)
    dst = rng.integers(0, n, 600)
    keep = src != dst
    src, dst = src[keep], dst[keep]
    w = rng.uniform(0.1, 2.0, src.size)
    res = zem.communities((src, dst, w), resolution=gamma, method=method)
    assert res.modularity == pytest.approx(
        reference_modularity(n, src, dst, w, res.labels.astype(np.int64), gamma), abs=1e-9)
    # Ids are numbered by size, largest first.
    sizes = np.bincount(res.labels)
    assert (np.diff(sizes) <= 0).all() and sizes.size == res.num_communities


def test_multilevel_beats_local_moving_and_leiden_is_not_worse_than_louvain():
    x = np.random.default_rng(3).standard_normal((3000, 24)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    graph = _core.py_build_knn_graph(x, 10)
    edges = [(i, j, w) for i, node in enumerate(graph) for j, w in node if i < j]
    local, _ = _core.py_louvain_communities(len(x), edges)
    src = np.array([e[0] for e in edges]); dst = np.array([e[1] for e in edges])
    w = np.array([e[2] for e in edges])
    q_local = reference_modularity(len(x), src, dst, w, local.astype(np.int64), 1.0)
    q_louvain = zem.communities(x, k=10, method="louvain").modularity
    q_leiden = zem.communities(x, k=10, method="leiden").modularity
    assert q_louvain > q_local + 0.01
    assert q_leiden >= q_louvain - 0.005


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_no_community_is_disconnected(method, seed):
    # Sparse random graphs with many weak links and several components: the
    # cases where plain Louvain leaves communities held together by nothing.
    rng = np.random.default_rng(100 + seed)
    n = 400
    src = rng.integers(0, n, 700)
    dst = rng.integers(0, n, 700)
    keep = src != dst
    src, dst = src[keep], dst[keep]
    w = rng.exponential(1.0, src.size)
    w[rng.random(w.size) < 0.1] = 0.0  # zero-weight edges connect nothing
    res = zem.communities((src, dst, w), method=method, seed=seed, n=n)
    positive = w > 0
    assert communities_connected(n, src[positive], dst[positive], w[positive], res.labels)


def test_every_input_form_of_one_graph_gives_the_same_partition():
    x = np.random.default_rng(5).standard_normal((400, 12)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    graph = _core.py_build_knn_graph(x, 8)
    src = np.array([i for i, node in enumerate(graph) for _ in node])
    dst = np.array([j for node in graph for j, _ in node])
    w = np.array([v for node in graph for _, v in node], dtype=np.float64)
    once = src < dst
    forms = {
        "centroids": x,
        "node lists": graph,
        "edge tuples": [(int(a), int(b), float(c)) for a, b, c in zip(src[once], dst[once], w[once])],
        "edge arrays": (src[once], dst[once], w[once]),
        "sparse matrix": sp.csr_matrix((w, (src, dst)), shape=(400, 400)),
    }
    results = {name: zem.communities(v, k=8) for name, v in forms.items()}
    first = results["centroids"]
    for name, res in results.items():
        assert np.array_equal(res.labels, first.labels), name
        assert res.modularity == pytest.approx(first.modularity, abs=1e-12), name


def test_unweighted_edges_and_repeats_add_up():
    n, src, dst, _, truth = planted(4, 20, seed=9)
    plain = zem.communities(np.stack([src, dst], axis=1))
    ones = zem.communities((src, dst, np.ones(src.size)))
    doubled = zem.communities((np.concatenate([src, src]), np.concatenate([dst, dst]),
                               np.full(2 * src.size, 0.5)))
    assert same_partition(plain.labels, truth)
    assert np.array_equal(plain.labels, ones.labels)
    assert np.array_equal(plain.labels, doubled.labels)
    assert plain.modularity == pytest.approx(doubled.modularity, abs=1e-12)


def test_result_unpacks_as_labels_and_modularity():
    n, src, dst, w, _ = planted(3, 10, seed=4)
    res = zem.communities((src, dst, w))
    labels, q = res
    assert labels is res.labels and q == res.modularity
    assert labels.dtype == np.uint32 and labels.shape == (n,)
    assert res.bucket_ids is None
    assert "num_communities=3" in repr(res)


@pytest.mark.parametrize("method", METHODS)
def test_resolution_controls_the_scale(method):
    n, src, dst, w, truth = planted(6, 25, p_out=0.03, seed=11)
    counts = [zem.communities((src, dst, w), resolution=g, method=method).num_communities
              for g in (0.0, 1.0, 20.0)]
    assert counts[0] == 1  # gamma 0: one community per connected component
    assert counts[1] == 6
    assert counts[2] > 6


def test_same_seed_same_result():
    x = np.random.default_rng(8).standard_normal((1500, 16)).astype(np.float32)
    first = zem.communities(x, seed=4)
    again = zem.communities(x, seed=4)
    assert np.array_equal(first.labels, again.labels) and first.modularity == again.modularity


@pytest.mark.parametrize("case,expected", [
    ({"n": 0, "src": [], "dst": []}, ([], 0)),
    ({"n": 4, "src": [], "dst": []}, ([0, 1, 2, 3], 4)),
    ({"n": 4, "src": [0, 2], "dst": [1, 3], "weights": [0.0, 0.0]}, ([0, 1, 2, 3], 4)),
    ({"n": 5, "src": [0, 1], "dst": [1, 2]}, ([0, 0, 0, 1, 2], 3)),
])
def test_small_graphs(case, expected):
    weights = case.get("weights")
    labels, count, q = _core.py_multilevel_communities(
        case["n"], np.array(case["src"], np.int64), np.array(case["dst"], np.int64),
        None if weights is None else np.array(weights, np.float64))
    assert labels.tolist() == expected[0] and count == expected[1]
    if count == case["n"]:
        assert q == 0.0


@pytest.mark.parametrize("rows,k,count", [
    (np.zeros((0, 8), np.float32), 15, 0),   # nothing at all
    (np.eye(5, dtype=np.float32), 15, 5),    # orthogonal rows: zero weights only
    (np.ones((4, 3), np.float32), 0, 4),     # k = 0: no edges
])
def test_centroid_graphs_without_weight(rows, k, count):
    res = zem.communities(rows, k=k)
    assert res.num_communities == count and res.modularity == 0.0
    assert res.labels.tolist() == list(range(count))


BAD_EDGES = [
    ("negative weight", [0, 1], [1, 2], [1.0, -0.5], "edge 1 (1, 2): weight"),
    ("nan weight", [0, 1], [1, 2], [np.nan, 1.0], "edge 0 (0, 1): weight"),
    ("infinite weight", [0, 1], [1, 2], [1.0, np.inf], "edge 1 (1, 2): weight"),
    ("self loop", [0, 2], [1, 2], [1.0, 1.0], "edge 1 (2, 2): self-loops"),
    ("index too large", [0, 1], [1, 3], [1.0, 1.0], "edge 1 (1, 3): node index out of range"),
    ("negative index", [0, -1], [1, 2], [1.0, 1.0], "edge 1 (-1, 2): node index out of range"),
]


@pytest.mark.parametrize("label,src,dst,w,message", BAD_EDGES, ids=[c[0] for c in BAD_EDGES])
def test_bad_edges_raise_value_error_naming_the_first_bad_edge(label, src, dst, w, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        zem.communities((np.array(src), np.array(dst), np.array(w)), n=3)


@pytest.mark.parametrize("kwargs,message", [
    ({"resolution": -1.0}, "resolution"),
    ({"resolution": float("nan")}, "resolution"),
    ({"resolution": float("inf")}, "resolution"),
    ({"method": "spectral"}, "method must be 'leiden' or 'louvain'"),
])
def test_bad_options(kwargs, message):
    n, src, dst, w, _ = planted(2, 5, seed=2)
    with pytest.raises(ValueError, match=message):
        zem.communities((src, dst, w), **kwargs)
    x = np.eye(4, dtype=np.float32)
    with pytest.raises(ValueError, match=message):
        zem.communities(x, **kwargs)


@pytest.mark.parametrize("bad,error,message", [
    (sp.csr_matrix(np.ones((2, 3))), ValueError, "must be square"),
    (sp.csr_matrix(np.array([[1.0, 1.0], [1.0, 0.0]])), ValueError, "self-loops"),
    (sp.csr_matrix(np.array([[0.0, -1.0], [-1.0, 0.0]])), ValueError, "weight"),
    (np.array([[0.0, 1.0], [np.nan, 0.0]], np.float32), ValueError, "row 1 holds NaN"),
    (np.array([[0.5, 1.5]]), TypeError, "integers"),
    (np.zeros((3, 3), dtype=object), TypeError, "cannot find communities"),
    ([(0, 1, 1.0), (1, 2)], ValueError, "weight either every edge or none"),
    ([(0, 1, 1.0), "ab"], TypeError, "edge 1"),
    ([[(1, 1.0)], [(0, "x")]], ValueError, "could not convert"),
    ("0 1", TypeError, "cannot find communities"),
    (3.5, TypeError, "cannot find communities"),
])
def test_bad_inputs(bad, error, message):
    with pytest.raises(error, match=message):
        if isinstance(bad, np.ndarray) and bad.dtype.kind == "f" and bad.shape == (1, 2):
            zem.communities((bad[0], bad[0]))
        else:
            zem.communities(bad)


def test_stored_zeros_of_a_sparse_matrix_are_not_edges():
    n, src, dst, w, truth = planted(3, 12, seed=6)
    a = sp.coo_matrix((w, (src, dst)), shape=(n, n)).tocsr()
    a = a + a.T
    with_zeros = a.copy()
    with_zeros.setdiag(0.0)  # a CSR matrix stores these zeros
    assert (with_zeros.diagonal() == 0).all() and with_zeros.nnz == a.nnz + n
    assert np.array_equal(zem.communities(with_zeros).labels, zem.communities(a).labels)


def test_node_count_beyond_32_bits():
    with pytest.raises(ValueError, match="largest supported node count"):
        _core.py_multilevel_communities(2**32, np.array([0]), np.array([1]), None)


def test_mismatched_array_lengths():
    with pytest.raises(ValueError, match="same length"):
        _core.py_multilevel_communities(3, np.array([0, 1]), np.array([1]), None)
    with pytest.raises(ValueError, match="same length"):
        zem.communities((np.array([0, 1]), np.array([1, 2]), np.array([1.0])))


def test_classifier_buckets():
    rng = np.random.default_rng(21)
    x = rng.standard_normal((2000, 16)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    clf = zem.PyDensityClassifier(16, num_bits=6, seed=3)
    clf.fit(x)
    ids, rows = clf.bucket_centroids(x)
    bucket_of = clf.get_bucket_ids()
    assert np.array_equal(ids, np.unique(bucket_of))
    for j in (0, len(ids) // 2, len(ids) - 1):
        mean = x[bucket_of == ids[j]].mean(axis=0)
        np.testing.assert_allclose(rows[j], mean / np.linalg.norm(mean), atol=1e-5)
    res = zem.communities(clf, embeddings=x, k=5)
    assert np.array_equal(res.bucket_ids, ids) and res.labels.shape == ids.shape
    assert np.array_equal(res.labels, zem.communities(rows, k=5).labels)

    class Fitted:  # an estimator exposing its centroids
        centroids_ = rows
    assert np.array_equal(zem.communities(Fitted(), k=5).labels, res.labels)

    with pytest.raises(ValueError, match="embeddings"):
        zem.communities(clf)
    with pytest.raises(ValueError, match="not fitted"):
        zem.communities(zem.PyDensityClassifier(16), embeddings=x)


THREAD_SCRIPT = textwrap.dedent(
    """
    import hashlib
    import numpy as np
    import zem
    rng = np.random.default_rng(0)
    n = 20000  # enough rows for the batched parallel passes
    src = rng.integers(0, n, 160000)
    dst = (src + rng.integers(1, 400, src.size)) % n
    w = rng.uniform(0.1, 1.0, src.size)
    h = hashlib.sha256()
    for method in ("leiden", "louvain"):
        res = zem.communities((src, dst, w), method=method, seed=5)
        h.update(res.labels.tobytes())
        h.update(repr(res.modularity).encode())
    x = rng.standard_normal((3000, 8)).astype(np.float32)
    h.update(zem.communities(x, k=12).labels.tobytes())
    print(h.hexdigest())
    """
)


def test_results_do_not_depend_on_thread_count():
    digests = set()
    for threads in ("1", "6", "15"):
        env = dict(os.environ, ZEM_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", THREAD_SCRIPT], env=env, check=True,
                             capture_output=True, text=True, timeout=120)
        digests.add(out.stdout.strip())
    assert len(digests) == 1


def test_long_edge_lists_sum_repeats_across_the_whole_list():
    # Long enough that the rows are filled from several stretches of the list
    # at once; every pair comes twice at half weight, the second copy far from
    # the first, and halves of small integers add up exactly.
    n, src, dst, w, truth = planted(20, 200, p_in=0.5, p_out=0.002, seed=3)
    assert src.size > 150_000
    w = np.round(w * 4) / 4 + 1.0
    once = zem.communities((src, dst, w), n=n)
    flip = np.arange(src.size) % 2 == 1
    twice = zem.communities((np.concatenate([src, np.where(flip, dst, src)]),
                             np.concatenate([dst, np.where(flip, src, dst)]),
                             np.concatenate([w, w]) / 2), n=n)
    assert same_partition(once.labels, truth)
    assert np.array_equal(once.labels, twice.labels)
    assert once.modularity == twice.modularity


@pytest.mark.parametrize("first,later", [(70_000, 200_000), (200_000, 200_001)])
def test_first_bad_edge_of_a_long_list_is_named(first, later):
    rng = np.random.default_rng(0)
    src = rng.integers(0, 999, 300_000)
    dst = src + 1
    w = np.ones(src.size)
    dst[first] = src[first]
    w[later] = -1.0
    with pytest.raises(ValueError, match=rf"edge {first} \(\d+, \d+\): self-loops"):
        zem.communities((src, dst, w), n=1000)
