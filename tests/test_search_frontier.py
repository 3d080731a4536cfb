"""The best-first frontier of both searches: exactly the pop order of a list
scanned for its minimum (with swap removal), and no quadratic work when a node
lists a huge number of children (tests/native/frontier.cpp counts the heap's
key comparisons; nothing here is timed)."""

import math

import numpy as np
import pytest

import test_search_model as model
import zem_writer as zw
from support.native import run_native
from zem import _core

F32 = np.float32
Node, Tree = zw.Node, zw.Tree


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_pop_order_equals_the_linear_scan(seed):
    lines = run_native("frontier", "model", seed, 400, timeout=60)
    assert lines[0].startswith("ok "), lines


def tied_tree(rng, dim, n_leaves):
    """A random tree whose routing costs tie constantly: hyperplane entries
    in {-1, 0, 1} against integer queries give integer projections, nodes
    repeat bucket ids, and some children come back under several parents."""
    nodes = [None]
    leaves = []
    frontier = [0]
    while frontier:
        v = frontier.pop(0)
        if len(leaves) + len(frontier) >= n_leaves or (v > 0 and rng.random() < 0.3):
            nodes[v] = Node(batch_index=len(leaves))
            leaves.append(v)
            continue
        bits = int(rng.integers(1, 4))
        hp = rng.integers(-1, 2, size=(bits, dim)).astype(F32)
        fanout = int(rng.integers(2, 6))
        children = []
        for _ in range(fanout):
            children.append(len(nodes))
            nodes.append(None)
            frontier.append(children[-1])
        # Repeated bucket ids tie exactly; a child listed twice must still be
        # expanded once.
        buckets = [int(rng.integers(0, 1 << bits)) for _ in children]
        if len(children) > 2:
            children.append(children[0])
            buckets.append(buckets[0])
        nodes[v] = Node(children=children, hyperplanes=hp, num_bits=bits, bucket_ids=buckets)
    return nodes, leaves


@pytest.mark.parametrize("seed", range(6))
def test_searches_over_tied_trees_follow_the_scan_model(tmp_path, seed):
    rng = np.random.default_rng(seed)
    dim = 6
    nodes, leaves = tied_tree(rng, dim, n_leaves=24)
    # Distinct items with distinct scores per leaf, so the ids show exactly
    # which leaves each query probed.
    rows = [rng.standard_normal((3, dim)).astype(F32) for _ in leaves]
    path = tmp_path / "tied.zem"
    zw.write_zem(path, rows, tree=Tree(nodes, 0), dtype="float32")
    leaf_rows = []
    start = 0
    for r in rows:
        leaf_rows.append((np.arange(start, start + len(r)), model.normalize_rows(r)))
        start += len(r)
    queries = rng.integers(-2, 3, size=(16, dim)).astype(F32)
    queries[0] = 0  # every projection 0: every child ties with its parent
    s = _core.PyZemSearcher.open(str(path))
    for nprobe in (1, 3, 7):
        got = s.search_batch(queries, k=60, nprobe=nprobe, return_routing=True)
        want = model.search(nodes, 0, leaf_rows, queries, 60, nprobe=nprobe)
        np.testing.assert_array_equal(got[1], want[1])
        # The zero query scores every item 0: equal scores have no order.
        np.testing.assert_array_equal(by_score_then_id(*got[:2]), by_score_then_id(*want[:2]))
        for key in want[2]:
            np.testing.assert_array_equal(got[2][key], want[2][key], err_msg=key)


def by_score_then_id(ids, scores):
    out = ids.copy()
    for row in range(len(ids)):
        order = np.lexsort((ids[row], -scores[row].astype(np.float64)))
        out[row] = ids[row][order]
    return out


def heap_bound(pushes_per_query):
    """Key comparisons an O(log n) frontier may make per query (a linear scan
    makes about pushes^2 / 2)."""
    return 4 * pushes_per_query * (math.log2(max(pushes_per_query, 2)) + 2)


def work(lines, label):
    for line in lines:
        parts = line.split()
        if parts and parts[0] == label:
            return int(parts[1]), int(parts[2])
    raise AssertionError(lines)


@pytest.fixture(scope="module")
def big_fanout_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("fanout")
    dim = 8
    rng = np.random.default_rng(5)
    rows = rng.standard_normal((4, dim)).astype(F32)
    hp = rng.standard_normal((1, dim)).astype(F32)
    # The root lists one leaf 80 000 times (under both bucket ids).
    dup = Tree([Node(children=[1] * 80_000, hyperplanes=hp, num_bits=1,
                     bucket_ids=[i % 2 for i in range(80_000)]),
                Node(batch_index=0)], 0)
    zw.write_zem(d / "dup.zem", [rows], tree=dup, dtype="float32")
    # A valid flat tree: 100 000 children of the root, a few with batches.
    bits = 17
    hp = rng.standard_normal((bits, dim)).astype(F32)
    n_children = 100_000
    flat = [Node(children=list(range(1, n_children + 1)), hyperplanes=hp, num_bits=bits,
                 bucket_ids=list(range(n_children)))]
    flat += [Node(batch_index=i % 4 if i % 1000 == 0 else None) for i in range(n_children)]
    zw.write_zem(d / "flat.zem", [rows[i:i + 1] for i in range(4)], tree=Tree(flat, 0),
                 dtype="float32")
    return {"dup": (d / "dup.zem", 80_001), "flat": (d / "flat.zem", 100_001)}


@pytest.mark.parametrize("name", ["dup", "flat"])
def test_huge_fanout_costs_log_work_per_step(big_fanout_files, name):
    path, pushes_per_query = big_fanout_files[name]
    nq = 3
    lines = run_native("frontier", "file", path, nq, 256, timeout=120)
    for label in ("batch", "single"):
        pushes, comparisons = work(lines, label)
        assert pushes == nq * pushes_per_query, (label, lines)
        assert comparisons <= nq * heap_bound(pushes_per_query), (label, lines)


def test_huge_fanout_results(big_fanout_files):
    q = np.random.default_rng(0).standard_normal((3, 8)).astype(F32)
    ids, scores, r = _core.PyZemSearcher.open(str(big_fanout_files["dup"][0])).search_batch(
        q, k=4, nprobe=256, return_routing=True)
    # The one leaf is probed once, however often the root lists it.
    assert list(r["leaves_probed"]) == [1, 1, 1]
    assert list(r["candidates_scored"]) == [4, 4, 4]
    assert sorted(ids[0]) == [0, 1, 2, 3]
    ids, _, r = _core.PyZemSearcher.open(str(big_fanout_files["flat"][0])).search_batch(
        q, k=4, nprobe=300, return_routing=True)
    assert list(r["leaves_probed"]) == [300, 300, 300]


@pytest.mark.parametrize("children,distinct", [(80_000, 1), (100_000, 100_000)],
                         ids=["one_leaf_80000_times", "flat_100000"])
def test_dense_search_huge_fanout_costs_log_work_per_step(children, distinct):
    lines = run_native("frontier", "dense", children, distinct, 256, timeout=120)
    pushes, comparisons = work(lines, "dense")
    per_query = children + 1
    assert pushes == 8 * per_query, lines
    assert comparisons <= 8 * heap_bound(per_query), lines
