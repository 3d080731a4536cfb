"""Louvain local moving: py_louvain_communities and py_louvain_from_centroids.

The oracle below is a literal pure-Python model of the local-moving phase as
documented (linear-scan accumulator, candidates sorted by label, strict
improvement, at most 20 passes, renumbering by size then label). Python floats
are IEEE doubles, so with the same groupings it reproduces the native gains
bit for bit.
"""

import numpy as np
import pytest

from zem import _core


# ---------------------------------------------------------------------------
# Oracle


def oracle_louvain(n, adjacency, resolution, max_passes=20):
    """Returns (labels, count, passes_run) for node lists of (j, w) pairs."""
    if n == 0:
        return [], 0, 0
    labels = list(range(n))
    degree = []
    for node in adjacency:
        s = 0.0
        for _, w in node:
            s += w
        degree.append(s)
    total = 0.0
    for d in degree:
        total += d
    m = total / 2.0
    if m < 1e-12:
        return [0] * n, 1, 0
    sigma = list(degree)
    a = 1.0 / m
    b = 1.0 / (m * (m + m))
    gamma = float(np.float32(resolution))
    passes = 0
    for _ in range(max_passes):
        passes += 1
        moved = 0
        for i in range(n):
            k_i = degree[i]
            if k_i == 0.0:
                continue
            cur = labels[i]
            w_in = 0.0
            acc = []
            for j, w in adjacency[i]:
                c = labels[j]
                if c == cur:
                    w_in += w
                    continue
                for pair in acc:
                    if pair[0] == c:
                        pair[1] += w
                        break
                else:
                    acc.append([c, w])
            acc.sort(key=lambda p: p[0])
            base = a * w_in - b * ((k_i * gamma) * (sigma[cur] - k_i))
            best, best_gain = cur, 0.0
            for c, w_c in acc:
                gain = a * w_c - b * ((k_i * gamma) * sigma[c]) - base
                if gain > best_gain:
                    best, best_gain = c, gain
            if best != cur:
                sigma[cur] -= k_i
                sigma[best] += k_i
                labels[i] = best
                moved += 1
        if moved == 0:
            break
    counts = {}
    for c in labels:
        counts[c] = counts.get(c, 0) + 1
    order = sorted(counts, key=lambda c: (-counts[c], c))
    ids = {c: pos for pos, c in enumerate(order)}
    return [ids[c] for c in labels], len(order), passes


def adjacency_of_edges(n, edges):
    """Node lists as py_louvain_communities builds them (weights as float32)."""
    adjacency = [[] for _ in range(n)]
    for src, dst, w in edges:
        w = float(np.float32(w))
        adjacency[src].append((dst, w))
        adjacency[dst].append((src, w))
    return adjacency


def run(n, edges, resolution=1.0):
    labels, count = _core.py_louvain_communities(n, edges, resolution)
    return labels.tolist(), count


def check_against_oracle(n, edges, resolution=1.0):
    want_labels, want_count, passes = oracle_louvain(n, adjacency_of_edges(n, edges), resolution)
    assert run(n, edges, resolution) == (want_labels, want_count)
    return passes


# ---------------------------------------------------------------------------
# Worked examples

TRIANGLES = [(0, 1, 1.0), (1, 2, 1.0), (0, 2, 1.0), (3, 4, 1.0), (4, 5, 1.0), (3, 5, 1.0),
             (2, 3, 0.1)]

WORKED = [
    pytest.param(6, TRIANGLES, 1.0, [0, 0, 0, 1, 1, 1], 2, id="two-triangles"),
    pytest.param(6, TRIANGLES, 0.01, [0, 0, 0, 1, 1, 1], 2, id="two-triangles-low-resolution"),
    pytest.param(4, [(1, 2, 1.0)], 1.0, [1, 0, 0, 2], 3, id="single-edge"),
    pytest.param(4, [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0)], 1.0, [0, 0, 1, 1], 2, id="path"),
    pytest.param(5, [(0, j, 1.0) for j in range(1, 5)], 1.0, [0] * 5, 1, id="star"),
    pytest.param(2, [(0, 0, 1.0)], 1.0, [0, 1], 2, id="self-loop"),
    pytest.param(0, [], 1.0, [], 0, id="no-nodes"),
    pytest.param(3, [], 1.0, [0, 0, 0], 1, id="no-edges"),
    pytest.param(3, [(0, 1, 0.0), (1, 2, 0.0)], 1.0, [0, 0, 0], 1, id="zero-weights"),
    pytest.param(3, [(0, 1, -1.0)], 1.0, [0, 0, 0], 1, id="negative-total"),
    pytest.param(3, [(0, 1, 1e-13)], 1.0, [0, 0, 0], 1, id="total-below-threshold"),
]


@pytest.mark.parametrize("n, edges, resolution, labels, count", WORKED)
def test_worked_examples(n, edges, resolution, labels, count):
    assert run(n, edges, resolution) == (labels, count)
    assert oracle_louvain(n, adjacency_of_edges(n, edges), resolution)[:2] == (labels, count)


def test_two_triangles_take_three_passes():
    # Pins the oracle's reading of the worked example: four moves, one, none.
    assert oracle_louvain(6, adjacency_of_edges(6, TRIANGLES), 1.0)[2] == 3


def test_zero_gain_is_not_taken_on_the_path():
    # Node 2 of the path gains exactly 0 towards label 1 and more towards 3.
    labels, _ = run(4, [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0)])
    assert labels[2] == labels[3] != labels[1]


def test_equal_gains_join_the_smaller_label():
    # Node 0, visited first, sees labels 1 and 2 with equal weight and equal
    # totals and joins 1; the two pairs then grow around that choice. Taking
    # label 2 instead would give [0, 1, 0, 1, 0].
    edges = [(0, 1, 1.0), (0, 2, 1.0), (1, 3, 5.0), (2, 4, 5.0)]
    assert run(5, edges) == ([0, 0, 1, 0, 1], 2)


def test_isolated_nodes_stay_singletons_and_sort_after_larger_communities():
    labels, count = run(7, [(2, 3, 1.0), (3, 4, 1.0), (2, 4, 1.0)])
    assert count == 5
    assert labels == [1, 2, 0, 0, 0, 3, 4]


# ---------------------------------------------------------------------------
# Against the oracle


def random_edges(rng, n, m, weights):
    src = rng.integers(0, n, m)
    dst = rng.integers(0, n, m)
    if weights == "integer":  # many exactly equal gains
        w = rng.integers(1, 4, m).astype(float)
    elif weights == "mixed-sign":
        w = rng.normal(0.3, 1.0, m)
    else:
        w = rng.random(m)
    return [(int(s), int(d), float(x)) for s, d, x in zip(src, dst, w)]


@pytest.mark.parametrize("weights", ["uniform", "integer", "mixed-sign"])
@pytest.mark.parametrize("resolution", [1.0, 0.25, 3.0, -0.5])
@pytest.mark.parametrize("n, m, seed", [(12, 20, 1), (60, 150, 2), (200, 500, 3)])
def test_random_graphs_match_the_oracle(n, m, seed, weights, resolution):
    rng = np.random.default_rng(seed)
    check_against_oracle(n, random_edges(rng, n, m, weights), resolution)


def test_repeated_edges_and_self_loops_count_every_entry():
    edges = [(0, 1, 1.0), (0, 1, 1.0), (1, 2, 0.5), (2, 2, 3.0), (3, 3, 0.2), (3, 0, 0.4)]
    check_against_oracle(4, edges)


@pytest.mark.parametrize(
    "weight", [float("nan"), float("inf"), float("-inf"), 1e38, 1e-30], ids=str)
def test_extreme_weights_follow_the_same_arithmetic(weight):
    edges = [(0, 1, 1.0), (1, 2, weight), (2, 3, 1.0), (3, 0, 0.5)]
    check_against_oracle(4, edges)


def find_graph_hitting_the_pass_cap():
    # Negative weights and resolutions make moves that undo each other; look
    # for a small graph that still moves in its 20th pass.
    rng = np.random.default_rng(7)
    for _ in range(2000):
        n = int(rng.integers(3, 8))
        edges = random_edges(rng, n, int(rng.integers(3, 12)), "mixed-sign")
        res = float(rng.choice([-2.0, -1.0, 0.5, 1.0]))
        adj = adjacency_of_edges(n, edges)
        capped = oracle_louvain(n, adj, res, 20)
        longer = oracle_louvain(n, adj, res, 21)
        if capped[2] == 20 and capped[:2] != longer[:2]:
            return n, edges, res, capped[:2]
    raise AssertionError("no cycling graph found")


def test_stops_after_twenty_passes():
    n, edges, res, want = find_graph_hitting_the_pass_cap()
    assert run(n, edges, res) == want


# ---------------------------------------------------------------------------
# Result arrays


def test_labels_array_is_uint32_owned_and_independent():
    labels, count = _core.py_louvain_communities(6, TRIANGLES)
    again, _ = _core.py_louvain_communities(6, TRIANGLES)
    assert labels.dtype == np.uint32 and labels.ndim == 1 and labels.flags.c_contiguous
    assert isinstance(count, int)
    labels[:] = 7  # writing to one result leaves the other alone
    assert again.tolist() == [0, 0, 0, 1, 1, 1]
    del labels
    assert again.sum() == 3


def test_empty_results_are_uint32():
    for labels, count in (_core.py_louvain_communities(0, []),
                          _core.py_louvain_from_centroids(np.zeros((0, 4), np.float32))):
        assert labels.dtype == np.uint32 and labels.shape == (0,) and count == 0


# ---------------------------------------------------------------------------
# Edge-list conversion and validation


class EdgeSequence:
    """A sequence that is neither list nor tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("container", [list, tuple, EdgeSequence], ids=lambda c: c.__name__)
def test_edges_accept_any_sequence(container):
    assert run(6, container(TRIANGLES)) == ([0, 0, 0, 1, 1, 1], 2)


def test_edge_values_convert_like_other_numbers():
    edges = [(np.uint32(0), np.int64(1), 1), (True, 2, np.float32(1.0)), (0, 2, np.float64(1.0))]
    assert run(3, edges) == ([0, 0, 0], 1)


def test_keywords_and_defaults():
    got = _core.py_louvain_communities(edges=TRIANGLES, n=6, resolution=0.01)
    assert got[0].tolist() == [0, 0, 0, 1, 1, 1]
    labels, count = _core.py_louvain_communities(6, TRIANGLES)
    assert count == 2


@pytest.mark.parametrize(
    "n, edges, message",
    [
        pytest.param(5, [(0, 5, 1.0)], "Edge (0, 5) out of bounds for n=5", id="dst"),
        pytest.param(5, [(7, 1, 1.0)], "Edge (7, 1) out of bounds for n=5", id="src"),
        pytest.param(3, [(0, 1, 1.0), (4, 9, 1.0), (8, 0, 1.0)],
                     "Edge (4, 9) out of bounds for n=3", id="first-offender"),
        pytest.param(0, [(0, 0, 1.0)], "Edge (0, 0) out of bounds for n=0", id="no-nodes"),
        pytest.param(3, [(4294967295, 0, 1.0)], "Edge (4294967295, 0) out of bounds for n=3",
                     id="largest-index"),
    ],
)
def test_out_of_bounds_edges(n, edges, message):
    with pytest.raises(ValueError) as err:
        _core.py_louvain_communities(n, edges)
    assert str(err.value) == message


def test_node_counts_beyond_32_bit_labels_are_refused():
    with pytest.raises(ValueError, match="node count"):
        _core.py_louvain_communities(2**32 + 1, [])


@pytest.mark.parametrize(
    "args, exc, fragment",
    [
        pytest.param((3, "abc"), TypeError, "argument 'edges'", id="edges-str"),
        pytest.param((3, 5), TypeError, "argument 'edges'", id="edges-int"),
        pytest.param((3, {(0, 1, 1.0)}), TypeError, "Sequence", id="edges-set"),
        pytest.param((3, [[0, 1, 1.0]]), TypeError, "argument 'edges'", id="item-list"),
        pytest.param((3, [(0, 1)]), TypeError, "argument 'edges'", id="item-pair"),
        pytest.param((3, [(0, 1, 1.0, 2)]), TypeError, "argument 'edges'", id="item-4-tuple"),
        pytest.param((3, [(0.0, 1, 1.0)]), TypeError, "argument 'edges'", id="src-float"),
        pytest.param((3, [(0, "1", 1.0)]), TypeError, "argument 'edges'", id="dst-str"),
        pytest.param((3, [(0, 1, "w")]), TypeError, "argument 'edges'", id="weight-str"),
        pytest.param((3, [(-1, 1, 1.0)]), OverflowError, "", id="src-negative"),
        pytest.param((3, [(0, 2**32, 1.0)]), OverflowError, "", id="dst-too-large"),
        pytest.param((-1, []), OverflowError, "", id="n-negative"),
        pytest.param((2.0, []), TypeError, "argument 'n'", id="n-float"),
        pytest.param((3, [], "1"), TypeError, "argument 'resolution'", id="resolution-str"),
        pytest.param((3,), TypeError, "edges", id="missing-edges"),
        pytest.param((3, [], 1.0, 2), TypeError, "py_louvain_communities", id="surplus"),
    ],
)
def test_argument_errors(args, exc, fragment):
    with pytest.raises(exc) as err:
        _core.py_louvain_communities(*args)
    assert fragment in str(err.value)
    if exc is TypeError and fragment.startswith("argument"):
        assert str(err.value).startswith(fragment + ": ")


def test_conversion_errors_come_before_bounds_errors():
    # Every edge is converted (and the resolution too) before any is checked.
    with pytest.raises(TypeError):
        _core.py_louvain_communities(2, [(0, 9, 1.0), (0, 1, "w")])
    with pytest.raises(TypeError):
        _core.py_louvain_communities(2, [(0, 9, 1.0)], "fast")


def test_sequence_shrinking_during_conversion_is_safe():
    edges = [(0, 1, 1.0), None, (1, 2, 1.0)]

    class Shrinker:
        def __index__(self):
            del edges[1:]
            return 2

    edges[1] = (0, Shrinker(), 1.0)
    labels, count = _core.py_louvain_communities(3, edges)
    assert len(labels) == 3


# ---------------------------------------------------------------------------
# From centroids


def knn_graph(x, k):
    return _core.py_build_knn_graph(x, k)


def unit_rows(rng, n, d):
    x = rng.standard_normal((n, d)).astype(np.float32)
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def clustered_rows(rng, groups, per_group, d, spread):
    centres = unit_rows(rng, groups, d)
    x = np.repeat(centres, per_group, axis=0) + spread * rng.standard_normal(
        (groups * per_group, d)).astype(np.float32)
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


@pytest.mark.parametrize(
    "n, d, k, resolution, seed",
    [(40, 8, 3, 1.0, 1), (150, 16, 15, 1.0, 2), (150, 16, 5, 0.3, 3), (300, 24, 10, 2.0, 4)],
)
def test_from_centroids_is_louvain_on_the_knn_graph(n, d, k, resolution, seed):
    x = unit_rows(np.random.default_rng(seed), n, d)
    adjacency = [[(j, w) for j, w in node] for node in knn_graph(x, k)]
    want = oracle_louvain(n, adjacency, resolution)[:2]
    labels, count = _core.py_louvain_from_centroids(x, k, resolution)
    assert labels.dtype == np.uint32
    assert (labels.tolist(), count) == want


def test_from_centroids_never_mixes_separated_clusters():
    rng = np.random.default_rng(5)
    x = clustered_rows(rng, 4, 25, 32, 0.05)
    labels, count = _core.py_louvain_from_centroids(x, k=5)
    truth = np.repeat(np.arange(4), 25)
    # One level of local moving may split a cluster, but with no kNN edge
    # between clusters no community can span two of them.
    cluster_of = {}
    for t, c in zip(truth.tolist(), labels.tolist()):
        assert cluster_of.setdefault(c, t) == t
    assert sorted(cluster_of) == list(range(count))
    assert 4 <= count < 50


@pytest.mark.parametrize(
    "x, k",
    [
        pytest.param(np.ones((1, 4), np.float32), 15, id="one-row"),
        pytest.param(np.ones((5, 4), np.float32), 0, id="k-zero"),
        pytest.param(np.zeros((5, 0), np.float32), 3, id="dim-zero"),
        pytest.param(np.eye(6, dtype=np.float32), 3, id="orthogonal"),
        pytest.param(np.array([[1, 0], [-1, 0], [0, 1]], np.float32), 2, id="opposed"),
    ],
)
def test_from_centroids_without_weight_is_one_community(x, k):
    labels, count = _core.py_louvain_from_centroids(x, k)
    assert labels.tolist() == [0] * x.shape[0] and count == 1


def test_from_centroids_layout_and_argument_errors():
    f = np.asfortranarray(unit_rows(np.random.default_rng(0), 4, 3))
    with pytest.raises(ValueError, match="^Centroids array must be contiguous$"):
        _core.py_louvain_from_centroids(f)
    with pytest.raises(ValueError, match="^Centroids array must be contiguous$"):
        _core.py_louvain_from_centroids(np.ones((6, 4), np.float32)[::2])
    # Later arguments are converted before the layout is checked.
    with pytest.raises(OverflowError):
        _core.py_louvain_from_centroids(f, -1)
    with pytest.raises(TypeError, match="^argument 'resolution': "):
        _core.py_louvain_from_centroids(f, 2, "x")
    with pytest.raises(TypeError, match="^argument 'centroids': "):
        _core.py_louvain_from_centroids(np.ones((4, 3)))
    with pytest.raises(TypeError, match="^argument 'centroids': "):
        _core.py_louvain_from_centroids([[1.0, 0.0]])
    # A single column or row is row-major in either order.
    col = np.asfortranarray(np.ones((5, 1), np.float32))
    assert _core.py_louvain_from_centroids(col, 2)[1] >= 1


def test_signatures_and_docstrings():
    assert _core.py_louvain_communities.__text_signature__ == "(n, edges, resolution=1.0)"
    assert _core.py_louvain_from_centroids.__text_signature__ == (
        "(centroids, k=15, resolution=1.0)")
    assert _core.py_louvain_communities.__doc__ == (
        "Run Louvain community detection on a weighted adjacency list.\n\nArgs:\n"
        "    n: Number of nodes\n    edges: List of (src, dst, weight) tuples\n"
        "    resolution: Modularity resolution parameter (default 1.0)\n\nReturns:\n"
        "    Tuple of (community_ids as numpy array, num_communities)")
    assert _core.py_louvain_from_centroids.__doc__ == (
        "Build a KNN graph from embeddings and run Louvain community detection.\n\n"
        "This is the main entry point for computing communities from leaf centroids.\n\nArgs:\n"
        "    centroids: 2D numpy array of L2-normalized centroids, shape (n, dim)\n"
        "    k: Number of nearest neighbors for KNN graph (default 15)\n"
        "    resolution: Modularity resolution parameter (default 1.0)\n\nReturns:\n"
        "    Tuple of (community_ids as numpy array, num_communities)")


def test_equal_gains_join_the_smaller_label_met_later_in_the_list():
    # As above, but node 0's list meets label 2 before label 1: the choice
    # among equal gains goes by label, not by the order of the entries.
    edges = [(0, 2, 1.0), (0, 1, 1.0), (1, 3, 5.0), (2, 4, 5.0)]
    assert run(5, edges) == ([0, 0, 1, 0, 1], 2)
    check_against_oracle(5, edges)
