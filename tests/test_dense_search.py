"""py_dense_search_batch: best-first search over a flat CSR tree and a dense
corpus, checked against a NumPy model of the described behaviour."""

import numpy as np
import pytest

import test_search_model as model
import zem_writer as zw
from zem import _core
from support import data as datagen

F32 = np.float32
search = _core.py_dense_search_batch
ARG_NAMES = ["is_leaf", "num_bits", "hp_off", "hp_data", "child_off", "child_ids", "child_bids",
             "leaf_off", "leaf_items", "embeddings", "queries"]
DTYPES = [np.uint8, np.int32, np.int64, F32, np.int64, np.int64, np.int64, np.int64, np.int64,
          F32, F32]


def flat(nodes, leaf_items, dim):
    """CSR arrays of a tree given as dicts {leaf, bits, hp, children: [(id, bid)], items}."""
    arrays = dict(is_leaf=[], num_bits=[], hp_off=[0], hp_data=[], child_off=[0], child_ids=[],
                  child_bids=[], leaf_off=[0], leaf_items=[])
    for n in nodes:
        arrays["is_leaf"].append(n.get("leaf", 0))
        arrays["num_bits"].append(n.get("bits", 0))
        hp = np.asarray(n.get("hp", np.zeros((0, dim))), F32).reshape(-1)
        arrays["hp_data"].extend(hp.tolist())
        arrays["hp_off"].append(len(arrays["hp_data"]))
        for cid, bid in n.get("children", []):
            arrays["child_ids"].append(cid)
            arrays["child_bids"].append(bid)
        arrays["child_off"].append(len(arrays["child_ids"]))
        arrays["leaf_items"].extend(n.get("items", []))
        arrays["leaf_off"].append(len(arrays["leaf_items"]))
    return [np.array(arrays[name], dtype=dt) for name, dt in zip(ARG_NAMES[:9], DTYPES[:9])]


def from_lsh_tree(tree, leaves):
    nodes = []
    for n in tree.nodes:
        if n.children:
            nodes.append(dict(bits=n.num_bits, hp=n.hyperplanes,
                              children=list(zip(n.children, n.bucket_ids))))
        else:
            nodes.append(dict(leaf=1, items=leaves[n.batch_index].tolist()))
    return nodes


def seq_dot(rows, q):
    """Running float32 sums from -0.0 in ascending order, one per row."""
    rows = np.asarray(rows, F32).reshape(-1, len(q))
    s = np.full(rows.shape[0], -0.0, F32)
    for m in range(len(q)):
        s = s + rows[:, m] * q[m]
    return s


def dense_model(arrays, emb, queries, k, nprobe):
    is_leaf, num_bits, hp_off, hp_data, child_off, child_ids, child_bids, leaf_off, leaf_items = arrays
    dim = emb.shape[1]
    out_ids, out_scores = [], []
    for q in queries:
        qn = model.normalize_query(q)
        frontier, probes, expanded = [(F32(0), 0)], [], set()
        while len(probes) < nprobe and frontier:
            p, j = model.take_best(frontier)
            if j in expanded:
                continue
            expanded.add(j)
            if is_leaf[j] == 1:
                probes.append(j)
                continue
            b = int(num_bits[j])
            proj = seq_dot(hp_data[hp_off[j]: hp_off[j] + b * dim], qn) if b else []
            for l in range(child_off[j], child_off[j + 1]):
                bid = int(child_bids[l]) & (2 ** 64 - 1)
                cost = F32(0)
                for i in range(b):
                    if ((bid >> (i % 64)) & 1) != (1 if proj[i] >= 0 else 0):
                        cost = F32(cost + abs(proj[i]))
                frontier.append((F32(p + cost), int(child_ids[l])))
        items = np.concatenate([leaf_items[leaf_off[j]:leaf_off[j + 1]] for j in probes] or
                               [np.zeros(0, np.int64)])
        if dim == 0:
            scores = np.zeros(len(items), F32)
        else:
            rows = emb[items]
            d = seq_dot(rows, qn)
            r = np.full(len(items), -0.0, F32)
            for m in range(dim):
                r = r + rows[:, m] * rows[:, m]
            scores = d / (np.sqrt(r) + F32(1e-12))
        i, s = model.top_k(scores, items, k)
        out_ids.append(i)
        out_scores.append(s)
    return np.array(out_ids).reshape(-1, k), np.array(out_scores, F32).reshape(-1, k)


def clustered(n, dim, seed=0):
    # Rows need not be unit length: each gets its own scale.
    return datagen.clustered(n, dim, 5, 1.0, seed, float32_centers=True, center_scale=3,
                          row_scale=(0.2, 5))


@pytest.fixture(scope="module")
def lsh():
    emb = clustered(400, 12)
    tree, leaves = zw.build_lsh_tree(emb, num_bits=3, max_depth=3, min_leaf_size=6, seed=1)
    return flat(from_lsh_tree(tree, leaves), None, 12), emb, clustered(20, 12, seed=5)


def run(arrays, emb, queries, k, nprobe):
    return search(*arrays, emb, queries, k, nprobe)


@pytest.mark.parametrize("nprobe", [1, 3, 8, 1000])
def test_matches_model(lsh, nprobe):
    arrays, emb, q = lsh
    ids, scores = run(arrays, emb, q, 6, nprobe)
    e_ids, e_scores = dense_model(arrays, emb, q, 6, nprobe)
    np.testing.assert_array_equal(scores, e_scores)
    np.testing.assert_array_equal(ids, e_ids)


def test_one_leaf_tree_is_exact_cosine_top_k():
    emb = clustered(200, 9, seed=2)
    q = clustered(7, 9, seed=3)
    arrays = flat([dict(leaf=1, items=list(range(200)))], None, 9)
    ids, scores = run(arrays, emb, q, 10, 1)
    cos = (emb / np.linalg.norm(emb, axis=1, keepdims=True)).astype(np.float64) @ (
        q / np.linalg.norm(q, axis=1, keepdims=True)).T
    np.testing.assert_array_equal(ids, np.argsort(-cos.T, axis=1)[:, :10])
    np.testing.assert_allclose(scores, -np.sort(-cos.T, axis=1)[:, :10], atol=1e-5)


def two_leaves(first_items, second_items, root_flag=0):
    # Root splits on x; bucket 1 (x >= 0) leads to node 1, bucket 0 to node 2.
    return flat([dict(leaf=root_flag, bits=1, hp=[[1.0, 0.0]], children=[(1, 1), (2, 0)]),
                 dict(leaf=1, items=first_items), dict(leaf=1, items=second_items)], None, 2)


EMB2 = np.array([[1, 0], [0, 1], [0, 0], [-1, 0.5]], F32)
Q2 = np.array([[1.0, 0.2]], F32)


def test_nprobe_zero_gives_padding_only():
    ids, scores = run(two_leaves([0, 1], [3]), EMB2, Q2, 3, 0)
    assert (ids == -1).all() and np.isneginf(scores).all()


def test_empty_leaf_counts_towards_nprobe():
    ids, _ = run(two_leaves([], [3]), EMB2, Q2, 2, 1)
    assert (ids == -1).all()
    ids, _ = run(two_leaves([], [3]), EMB2, Q2, 2, 2)
    assert list(ids[0]) == [3, -1]


def test_zero_row_scores_zero_and_fewer_candidates_pad():
    ids, scores = run(two_leaves([2, 0], [3]), EMB2, Q2, 4, 1)
    assert list(ids[0]) == [0, 2, -1, -1]
    assert scores[0, 1] == 0.0 and np.isneginf(scores[0, 2:]).all()


@pytest.mark.parametrize("flag,expected", [(1, [-1, -1]), (2, [0, 1]), (0, [0, 1])])
def test_only_flag_one_marks_a_leaf(flag, expected):
    # With the root a leaf, it holds no items; with flag 2 it is internal.
    ids, _ = run(two_leaves([0, 1], [3], root_flag=flag), EMB2, Q2, 2, 1)
    assert list(ids[0]) == expected


def test_bits_beyond_64_wrap_around():
    # 65 hyperplanes: bit 64 of the bucket id is bit 0 again.
    rng = np.random.default_rng(7)
    hp = rng.standard_normal((65, 4)).astype(F32)
    emb = rng.standard_normal((6, 4)).astype(F32)
    nodes = [dict(bits=65, hp=hp, children=[(1, 0), (2, -1), (3, 0x5555555555555555)]),
             dict(leaf=1, items=[0, 1]), dict(leaf=1, items=[2, 3]), dict(leaf=1, items=[4, 5])]
    arrays = flat(nodes, None, 4)
    q = rng.standard_normal((8, 4)).astype(F32)
    for nprobe in (1, 2):
        ids, scores = run(arrays, emb, q, 3, nprobe)
        e_ids, e_scores = dense_model(arrays, emb, q, 3, nprobe)
        np.testing.assert_array_equal(ids, e_ids)
        np.testing.assert_array_equal(scores, e_scores)


@pytest.mark.parametrize("bits", [3, 2**31 - 1], ids=["few_bits", "max_int32_bits"])
def test_zero_dim_routes_at_no_cost_whatever_num_bits(bits):
    # Regression: with dim 0 no hyperplane data bounds num_bits, and visiting
    # 2^31 - 1 bits per child allocated gigabytes and ran for minutes. Every
    # projection is -0.0, so every child costs 0.0: the first child listed is
    # taken first, and every score is 0.0.
    arrays = flat([dict(bits=bits, children=[(1, 0), (2, 5)]), dict(leaf=1, items=[2, 0]),
                   dict(leaf=1, items=[1])], None, 0)
    emb, q = np.zeros((3, 0), F32), np.zeros((2, 0), F32)
    ids, scores = run(arrays, emb, q, 3, 1)
    assert [sorted(r[:2]) for r in ids.tolist()] == [[0, 2], [0, 2]]
    assert (ids[:, 2] == -1).all() and (scores[:, :2] == 0.0).all()
    ids, _ = run(arrays, emb, q, 3, 2)
    assert [sorted(r) for r in ids.tolist()] == [[0, 1, 2], [0, 1, 2]]


def test_cycle_ends():
    arrays = flat([dict(bits=1, hp=[[1.0, 0.0]], children=[(0, 1), (1, 0), (1, 1)]),
                   dict(bits=1, hp=[[0.0, 1.0]], children=[(0, 0), (2, 1)]),
                   dict(leaf=1, items=[0])], None, 2)
    ids, _ = run(arrays, EMB2, Q2, 2, 5)
    assert list(ids[0]) == [0, -1]


def test_no_queries_and_nan():
    arrays = two_leaves([0, 1], [3])
    ids, scores = run(arrays, EMB2, np.zeros((0, 2), F32), 3, 2)
    assert ids.shape == (0, 0) and scores.shape == (0, 0)
    emb = EMB2.copy()
    emb[1, 0] = np.nan
    ids, scores = run(arrays, emb, Q2, 3, 2)
    assert list(ids[0]) == [0, 3, 1] and np.isnan(scores[0, 2])


def test_signature():
    assert search.__text_signature__ == (
        "(is_leaf, num_bits, hp_off, hp_data, child_off, child_ids, child_bids, leaf_off, "
        "leaf_items, embeddings, queries, k, nprobe)")


# ---------------------------------------------------------------------------
# Errors


def valid_args():
    return list(two_leaves([0, 1], [3])) + [EMB2, Q2, 2, 1]


@pytest.mark.parametrize("position", range(11), ids=ARG_NAMES)
def test_wrong_dtype_names_the_argument(position):
    args = valid_args()
    args[position] = args[position].astype(np.float64 if DTYPES[position] != np.float64 else F32)
    with pytest.raises(TypeError, match=f"^argument '{ARG_NAMES[position]}': "):
        search(*args)


def test_non_contiguous_arrays_are_refused_in_argument_order():
    args = valid_args()
    args[1] = np.repeat(args[1], 2)[::2]           # strided num_bits
    args[2] = args[2].astype(np.float64)           # and a later wrong dtype
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        search(*args)
    args = valid_args()
    args[9] = np.asfortranarray(np.tile(EMB2, (1, 2)))[:, :2].copy(order="F")
    with pytest.raises(TypeError, match="^The given array is not contiguous"):
        search(*args)


def structural(**changes):
    args = valid_args()
    for name, value in changes.items():
        idx = ARG_NAMES.index(name) if name in ARG_NAMES else {"k": 11, "nprobe": 12}[name]
        args[idx] = np.asarray(value, DTYPES[idx]) if idx < 11 else value
    return args


STRUCTURAL = [
    ("k_zero", dict(k=0), "k must be at least 1"),
    ("k_huge", dict(k=2 ** 62), "is too large for 1 queries"),
    ("query_dim", dict(queries=np.ones((1, 3))), "queries have 3 columns, embeddings have 2"),
    ("no_nodes", dict(is_leaf=[], num_bits=[], hp_off=[0], child_off=[0], leaf_off=[0]),
     "is_leaf is empty"),
    ("num_bits_length", dict(num_bits=[1, 0]), "num_bits has 2 entries"),
    ("hp_off_length", dict(hp_off=[0, 2]), "hp_off has 2 entries"),
    ("hp_off_decreasing", dict(hp_off=[0, 2, 1, 2]), "hp_off decreases at node 1"),
    ("hp_off_negative", dict(hp_off=[-1, 2, 2, 2]), r"hp_off\[0\] is negative"),
    ("hp_off_past_data", dict(hp_off=[0, 2, 2, 9]), r"hp_off\[3\] = 9 exceeds the length of hp_data"),
    ("short_hyperplanes", dict(num_bits=[2, 0, 0]), "node 0 has 2 hyperplane values, needs num_bits 2"),
    ("negative_num_bits", dict(num_bits=[-1, 0, 0]), r"num_bits\[0\] is negative"),
    ("child_out_of_range", dict(child_ids=[1, 3]), r"child_ids\[1\] = 3 is not a node number"),
    ("child_negative", dict(child_ids=[-1, 2]), r"child_ids\[0\] = -1"),
    ("child_bids_short", dict(child_bids=[1]), "exceeds the length of child_bids"),
    ("child_off_past_data", dict(child_off=[0, 3, 3, 3]), "exceeds the length of child_ids"),
    ("leaf_item_out_of_range", dict(leaf_items=[0, 1, 4]), r"leaf_items\[2\] = 4 is not a row"),
    ("leaf_item_negative", dict(leaf_items=[0, -2, 3]), r"leaf_items\[1\] = -2"),
    ("leaf_off_decreasing", dict(leaf_off=[0, 2, 1, 3]), "leaf_off decreases at node 1"),
]


@pytest.mark.parametrize("changes,message", [s[1:] for s in STRUCTURAL],
                         ids=[s[0] for s in STRUCTURAL])
def test_structural_errors(changes, message):
    with pytest.raises(ValueError, match=message):
        search(*structural(**changes))


def test_negative_nprobe_overflows():
    args = valid_args()
    args[12] = -1
    with pytest.raises(OverflowError):
        search(*args)
