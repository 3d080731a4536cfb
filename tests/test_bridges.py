"""Bridge analysis: analyze_bridges and PyBridgeAnalysis."""

import numpy as np
import pytest

from zem import _core
from test_voronoi import F32, axis_classifier, centroid, ordered_dot


def model_bridges(clf, y, bridge_threshold, connection_threshold):
    """(bridges, unique ids, connections, dense adjacency) from stored sims and rows y."""
    ids = clf.get_bucket_ids()
    sims = clf.get_centroid_similarities()
    uniq = sorted(set(ids.tolist()))
    cents = np.stack([centroid(y[ids == b]) for b in uniq])
    bridges = [i for i in range(len(ids)) if sims[i] < F32(bridge_threshold)]
    conns = []
    adj = np.zeros((len(uniq), len(uniq)), np.int64)
    for i in bridges:
        own = int(ids[i])
        connected = []
        for u, b in enumerate(uniq):
            if b != own and ordered_dot(y[i][None, :], cents[u])[0] >= F32(connection_threshold):
                connected.append(b)
                adj[uniq.index(own), u] += 1
                adj[u, uniq.index(own)] += 1
        conns.append((i, own, connected))
    return bridges, uniq, conns, adj


@pytest.fixture
def fitted():
    rng = np.random.default_rng(11)
    centers = rng.standard_normal((8, 12)).astype(F32)
    x = (centers[rng.integers(0, 8, 300)] + 0.9 * rng.standard_normal((300, 12))).astype(F32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    clf = _core.PyDensityClassifier(12, num_bits=5, skip_isolation=True)
    clf.fit(x)
    return clf, x


@pytest.mark.parametrize("bridge_threshold,connection_threshold", [(0.5, 0.3), (0.8, 0.5), (0.95, 0.0)],
                         ids=["default", "strict", "loose"])
def test_analysis_matches_model(fitted, bridge_threshold, connection_threshold):
    clf, x = fitted
    r = clf.analyze_bridges(x, bridge_threshold=bridge_threshold,
                            connection_threshold=connection_threshold)
    bridges, uniq, conns, adj = model_bridges(clf, x, bridge_threshold, connection_threshold)
    assert len(bridges) > 0
    assert r.bridge_indices == bridges
    assert r.bucket_ids == uniq
    assert r.n_buckets == len(uniq)
    assert r.adjacency_matrix == adj.ravel().tolist()
    assert r.bridge_threshold == float(F32(bridge_threshold))
    for k, entry in enumerate(conns):
        assert r.get_bridge_connections(k) == entry
    links, pairs = int(adj.sum()) // 2, int(np.count_nonzero(adj)) // 2
    assert str(r) == (f"Bridge Analysis:\n  Bridges: {len(bridges)} items\n  Buckets: {len(uniq)}\n"
                      f"  Connected pairs: {pairs}\n  Total bridge connections: {links}\n"
                      f"  Bridge threshold: {bridge_threshold:.2f}")
    assert repr(r) == f"BridgeAnalysis(bridges={len(bridges)}, buckets={len(uniq)}, edges={links})"
    # Most connected pairs: count descending, ties in ascending (i, j) order.
    upper = [(uniq[i], uniq[j], int(adj[i, j])) for i in range(len(uniq))
             for j in range(i + 1, len(uniq)) if adj[i, j]]
    expected_top = sorted(upper, key=lambda t: -t[2])
    assert r.top_connected_pairs(10 ** 6) == expected_top
    assert r.top_connected_pairs(3) == expected_top[:3]
    assert r.top_connected_pairs(0) == []
    for a, b, count in upper[:5]:
        between = r.bridges_between(a, b)
        assert between == r.bridges_between(b, a)
        assert len(between) == count
        assert between == [i for i, own, c in conns if (own == a and b in c) or (own == b and a in c)]


# Hand-made state: axis hyperplanes on the first two coordinates put items
# 0, 1 in bucket 0 and items 2, 3, 4 in buckets 1, 2, 3. A radius-0
# refinement with STORE_ROWS stores similarity exactly 0.5 for items 0 and 1
# (their shared row is (0.5, 0, 0, 0)) and 1.0 for the singletons.
PLACE_ROWS = np.array([[-1, -1, 0, 0], [-1, -1, 0, 0], [1, -1, 0, 0], [-1, 1, 0, 0], [1, 1, 0, 0]], F32)
STORE_ROWS = np.array([[0.5, 0, 0, 0], [0.5, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1], [1, 0, 0, 0]], F32)
# Rows for the analysis: bucket centroids e2 (bucket 1), e3 (bucket 2), e0
# (bucket 3); item 0 has dot exactly 0.5 with e2 and e3, item 1 none.
ANALYSIS_ROWS = np.array([[0, 0, 0.5, 0.5], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1], [1, 0, 0, 0]], F32)


@pytest.fixture
def hand_made():
    clf = axis_classifier(PLACE_ROWS, 2)
    assert clf.voronoi_refine(STORE_ROWS, 0) == 0
    assert clf.get_centroid_similarities().tolist() == [0.5, 0.5, 1.0, 1.0, 1.0]
    return clf


def test_thresholds_are_strict_for_bridges_and_inclusive_for_connections(hand_made):
    none = hand_made.analyze_bridges(ANALYSIS_ROWS, bridge_threshold=0.5, connection_threshold=0.5)
    assert none.bridge_indices == []
    assert set(none.adjacency_matrix) == {0}
    assert "Bridges: 0 items" in str(none) and "Connected pairs: 0" in str(none)
    assert "Total bridge connections: 0" in str(none)

    r = hand_made.analyze_bridges(ANALYSIS_ROWS, bridge_threshold=0.75, connection_threshold=0.5)
    assert r.bridge_indices == [0, 1]
    assert r.bucket_ids == [0, 1, 2, 3]
    # Item 0 reaches buckets 1 and 2 (dot exactly 0.5 each); item 1 reaches none.
    assert r.get_bridge_connections(0) == (0, 0, [1, 2])
    assert r.get_bridge_connections(1) == (1, 0, [])
    m = np.array(r.adjacency_matrix).reshape(4, 4)
    expected = np.zeros((4, 4), int)
    expected[0, 1] = expected[1, 0] = expected[0, 2] = expected[2, 0] = 1
    np.testing.assert_array_equal(m, expected)  # 1 and 2 are not joined to each other
    assert repr(r) == "BridgeAnalysis(bridges=2, buckets=4, edges=2)"
    assert r.top_connected_pairs(5) == [(0, 1, 1), (0, 2, 1)]
    assert r.bridges_between(0, 2) == r.bridges_between(2, 0) == [0]
    assert r.bridges_between(1, 2) == []
    assert r.bridges_between(99, 0) == []

    just_above = hand_made.analyze_bridges(ANALYSIS_ROWS, 0.75, float(np.nextafter(F32(0.5), F32(1))))
    assert just_above.get_bridge_connections(0) == (0, 0, [])


def test_out_of_range_bridge_index(hand_made):
    empty = hand_made.analyze_bridges(ANALYSIS_ROWS, bridge_threshold=0.0)
    with pytest.raises(ValueError, match=r"^Bridge index 0 out of range \(0-0\)$"):
        empty.get_bridge_connections(0)
    two = hand_made.analyze_bridges(ANALYSIS_ROWS, bridge_threshold=0.75)
    with pytest.raises(ValueError, match=r"^Bridge index 2 out of range \(0-1\)$"):
        two.get_bridge_connections(2)
    with pytest.raises(OverflowError):
        two.get_bridge_connections(-1)
    with pytest.raises(OverflowError):
        two.bridges_between(-1, 0)


def test_threshold_reads_back_as_float32(hand_made):
    r = hand_made.analyze_bridges(ANALYSIS_ROWS, bridge_threshold=0.3)
    assert r.bridge_threshold == 0.30000001192092896
    assert str(r).endswith("Bridge threshold: 0.30")


def test_zero_rows_give_the_empty_analysis(hand_made):
    r = hand_made.analyze_bridges(np.zeros((0, 4), F32), bridge_threshold=0.7)
    assert (r.bridge_indices, r.bucket_ids, r.adjacency_matrix, r.n_buckets) == ([], [], [], 0)
    assert r.bridge_threshold == float(F32(0.7))
    assert repr(r) == "BridgeAnalysis(bridges=0, buckets=0, edges=0)"


def test_result_is_a_snapshot(hand_made):
    r = hand_made.analyze_bridges(ANALYSIS_ROWS, bridge_threshold=0.75)
    hand_made.voronoi_refine(ANALYSIS_ROWS * 3, 2)
    assert r.bridge_indices == [0, 1] and r.get_bridge_connections(0) == (0, 0, [1, 2])
    with pytest.raises(AttributeError):
        r.n_buckets = 3


def test_errors_and_docs(hand_made):
    with pytest.raises(ValueError, match=r"^Classifier not fitted\. Call fit\(\) first\.$"):
        _core.PyDensityClassifier(4).analyze_bridges(np.zeros((2, 9), F32))
    with pytest.raises(ValueError, match=r"^Embedding dimension mismatch: expected 4, got 3$"):
        hand_made.analyze_bridges(ANALYSIS_ROWS[:, :3].copy())
    with pytest.raises(ValueError, match=r"expected 5 rows .*got 4$"):
        hand_made.analyze_bridges(ANALYSIS_ROWS[:4])
    with pytest.raises(TypeError, match=r"^argument 'bridge_threshold': "):
        hand_made.analyze_bridges(ANALYSIS_ROWS, bridge_threshold="x")
    cls = _core.PyDensityClassifier
    assert cls.analyze_bridges.__text_signature__ == (
        "($self, embeddings, bridge_threshold=0.5, connection_threshold=0.3)")
    assert "items with low centroid similarity - they sit between regions" in cls.analyze_bridges.__doc__
    rc = _core.PyBridgeAnalysis
    assert rc.__doc__ == "Python wrapper for BridgeAnalysis"
    assert rc.bridges_between.__text_signature__ == "($self, bucket_a, bucket_b)"
    assert rc.top_connected_pairs.__text_signature__ == "($self, top_k)"
    assert rc.get_bridge_connections.__text_signature__ == "($self, bridge_idx)"
    assert rc.bucket_ids.__doc__ == "Unique bucket IDs in order"
    assert rc.adjacency_matrix.__doc__ == (
        "Adjacency matrix: flattened n_buckets x n_buckets, bridges connecting bucket pairs")
