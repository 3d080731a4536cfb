"""PyZemSearcher: opening, the lazy leaf cache and tree-routed search_batch,
checked against the NumPy model in test_search_model."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import test_search_model as model
import zem_writer as zw
from zem import _core
from support import data as datagen

F32 = np.float32
Node, Tree = zw.Node, zw.Tree
Searcher = _core.PyZemSearcher


# ---------------------------------------------------------------------------
# Fixtures


def clustered(n, dim, centers=6, seed=0):
    return datagen.clustered(n, dim, centers, 1.0, seed, float32_centers=True, center_scale=3)


def leaf_rows(emb, leaves, dtype):
    """What the searcher holds per base batch: the stored rows, normalised."""
    return [(idx, model.normalize_rows(emb[idx].astype(dtype).astype(F32))) for idx in leaves]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    emb = clustered(600, 20)
    tree, leaves = zw.build_lsh_tree(emb, num_bits=2, max_depth=4, min_leaf_size=10, seed=3)
    path = tmp_path_factory.mktemp("corpus") / "c.zem"
    zw.write_zem(path, [(idx, emb[idx]) for idx in leaves], tree=tree, dtype="float16")
    queries = clustered(24, 20, seed=9)
    return dict(path=str(path), emb=emb, tree=tree, leaves=leaves, queries=queries,
                rows=leaf_rows(emb, leaves, np.float16))


def assert_same(got, expected):
    ids, scores, routing = got
    e_ids, e_scores, e_routing = expected
    np.testing.assert_array_equal(scores, e_scores)
    np.testing.assert_array_equal(ids, e_ids)
    if e_routing is not None:
        assert list(routing) == ["leaves_probed", "candidates_scored", "min_margin",
                                 "effective_nprobe"]
        for key, value in e_routing.items():
            assert routing[key].dtype == value.dtype, key
            np.testing.assert_array_equal(routing[key], value, err_msg=key)


def model_search(c, queries, **kw):
    return model.search(c["tree"].nodes, 0, c["rows"], queries, **kw)


# ---------------------------------------------------------------------------
# Search results


@pytest.mark.parametrize("lazy", [False, True], ids=["eager", "lazy"])
@pytest.mark.parametrize("nprobe", [1, 2, 5, 256])
def test_fixed_nprobe_matches_model(corpus, lazy, nprobe):
    s = Searcher.open(corpus["path"], lazy=lazy, cache_size=3)
    got = s.search_batch(corpus["queries"], k=7, nprobe=nprobe, return_routing=True)
    assert_same(got, model_search(corpus, corpus["queries"], k=7, nprobe=nprobe))


@pytest.mark.parametrize("lazy", [False, True], ids=["eager", "lazy"])
@pytest.mark.parametrize("margins", [(0.01, 0.1, 1, 5), (0.2, 1.5, 2, 9), (0.5, 0.5, 0, 3)],
                         ids=["default", "wide", "equal_margins"])
def test_adaptive_matches_model(corpus, lazy, margins):
    lo, hi, mn, mx = margins
    s = Searcher.open(corpus["path"], lazy=lazy)
    got = s.search_batch(corpus["queries"], k=5, adaptive=True, margin_lo=lo, margin_hi=hi,
                         min_probes=mn, max_probes=mx, return_routing=True)
    assert_same(got, model_search(corpus, corpus["queries"], k=5, adaptive=True, margin_lo=lo,
                                  margin_hi=hi, min_probes=mn, max_probes=mx))


def test_eager_and_lazy_agree(corpus):
    q = corpus["queries"]
    eager = Searcher.open(corpus["path"]).search_batch(q, k=10, nprobe=4, return_routing=True)
    lazy = Searcher.open(corpus["path"], lazy=True, cache_size=1).search_batch(
        q, k=10, nprobe=4, return_routing=True)
    for a, b in zip(eager[:2], lazy[:2]):
        np.testing.assert_array_equal(a, b)
    for key in eager[2]:
        np.testing.assert_array_equal(eager[2][key], lazy[2][key])


@pytest.mark.parametrize("lazy, cache_size", [(False, 0), (True, 3)])
def test_repr_names_the_file_and_its_shape(corpus, lazy, cache_size):
    s = _core.PyZemSearcher.open(corpus["path"], lazy=lazy, cache_size=cache_size)
    s.search_batch(corpus["queries"][:2], k=2)
    assert repr(s) == (f"PyZemSearcher(path={corpus['path']!r}, n=600, dim=20, lazy={lazy}, "
                       f"cache_len={s.cache_len})")


def test_one_leaf_holding_every_row_gives_exact_cosine_top_k(tmp_path):
    emb = clustered(300, 16, seed=5)
    path = tmp_path / "one.zem"
    zw.write_zem(path, [emb], dtype="float32")  # default tree: one leaf, batch 0
    q = clustered(10, 16, seed=6)
    unit = emb / np.linalg.norm(emb, axis=1, keepdims=True)
    qn = q / np.linalg.norm(q, axis=1, keepdims=True)
    exact = unit.astype(np.float64) @ qn.T.astype(np.float64)
    for lazy in (False, True):
        ids, scores, _ = Searcher.open(str(path), lazy=lazy).search_batch(q, k=8, nprobe=1)
        np.testing.assert_array_equal(ids, np.argsort(-exact.T, axis=1)[:, :8])
        np.testing.assert_allclose(scores, np.sort(exact.T, axis=1)[:, ::-1][:, :8], atol=1e-5)


def test_one_bit_nodes_search_by_summed_margins(tmp_path):
    # Every internal node has two children with bucket ids 0 and 1: the order
    # of probed leaves is by the sum of |projection| over wrongly taken sides.
    emb = clustered(200, 8, seed=1)
    tree, leaves = zw.build_lsh_tree(emb, num_bits=1, max_depth=5, min_leaf_size=5, seed=2)
    path = tmp_path / "bits1.zem"
    zw.write_zem(path, [(i, emb[i]) for i in leaves], tree=tree, dtype="float32")
    q = clustered(12, 8, seed=4)
    got = Searcher.open(str(path)).search_batch(q, k=4, nprobe=3, return_routing=True)
    assert_same(got, model.search(tree.nodes, 0, leaf_rows(emb, leaves, F32), q, k=4, nprobe=3))


def test_nprobe_zero_probes_nothing(corpus):
    ids, scores, r = Searcher.open(corpus["path"]).search_batch(
        corpus["queries"][:3], k=4, nprobe=0, return_routing=True)
    assert (ids == -1).all() and np.isneginf(scores).all()
    assert (r["effective_nprobe"] == 0).all() and (r["leaves_probed"] == 0).all()
    assert (r["min_margin"] == 0.0).all()


# --- adaptive budget at the documented margins --------------------------------


def margin_tree_file(path, w):
    """dim 2; the root's three hyperplanes give projections (w, 0.5, 0.7) for
    the query (1, 0), so the primary-path margin is exactly float32(w); all
    eight buckets lead to one-item leaves."""
    hp = np.array([[w, 0], [0.5, 0], [0.7, 0]], F32)
    nodes = [Node(children=list(range(1, 9)), hyperplanes=hp, num_bits=3, bucket_ids=list(range(8)))]
    nodes += [Node(batch_index=b) for b in range(8)]
    batches = [(np.array([b]), np.array([[1.0, b]], F32)) for b in range(8)]
    zw.write_zem(path, batches, tree=Tree(nodes, 0), dtype="float32")
    return str(path)


@pytest.mark.parametrize("w,budget", [(0.055, 3), (0.0325, 4), (0.005, 5), (0.2, 1)])
def test_adaptive_budget_at_documented_margins(tmp_path, w, budget):
    s = Searcher.open(margin_tree_file(tmp_path / "m.zem", w))
    ids, _, r = s.search_batch(np.array([[1.0, 0.0]], F32), k=8, adaptive=True,
                               return_routing=True)
    assert r["effective_nprobe"][0] == budget
    assert r["leaves_probed"][0] == budget
    assert r["min_margin"][0] == F32(w)
    assert (ids[0] >= 0).sum() == budget


@pytest.mark.parametrize("min_probes,effective", [(1, 1), (3, 3), (0, 0)])
def test_adaptive_when_the_root_is_a_leaf(tmp_path, min_probes, effective):
    path = tmp_path / "leafroot.zem"
    zw.write_zem(path, [clustered(5, 4)])
    _, _, r = Searcher.open(str(path)).search_batch(
        np.ones((2, 4), F32), k=3, adaptive=True, min_probes=min_probes, return_routing=True)
    assert (r["min_margin"] == 0.0).all()  # W stayed +infinity
    assert (r["effective_nprobe"] == effective).all()
    assert (r["leaves_probed"] == 1).all() and (r["candidates_scored"] == 5).all()


# --- small cases ---------------------------------------------------------------


def four_leaf_file(path, batch_indices=(0, 1, 2, 3), rows_per_leaf=1, **kw):
    """dim 2; root hyperplanes x and y; bucket b (bit0: x >= 0, bit1: y >= 0)
    leads to a leaf with batch batch_indices[b]. Query quadrant(b) reaches
    leaf b exactly."""
    nodes = [Node(children=[1, 2, 3, 4], hyperplanes=np.eye(2, dtype=F32), num_bits=2,
                  bucket_ids=[0, 1, 2, 3])]
    nodes += [Node(batch_index=b) for b in batch_indices]
    batches = [(np.arange(b * rows_per_leaf, (b + 1) * rows_per_leaf),
                np.tile(quadrant(b), (rows_per_leaf, 1))) for b in range(4)]
    zw.write_zem(path, batches, tree=Tree(nodes, 0), dtype="float32", **kw)
    return str(path)


def quadrant(b):
    return np.array([[1.0 if b & 1 else -1.0, 1.0 if b & 2 else -1.0]], F32)


def test_fewer_candidates_than_k_are_padded(tmp_path):
    s = Searcher.open(four_leaf_file(tmp_path / "f.zem", rows_per_leaf=2))
    ids, scores, _ = s.search_batch(quadrant(3), k=5, nprobe=1)
    assert sorted(ids[0, :2]) == [6, 7]
    assert (ids[0, 2:] == -1).all() and np.isneginf(scores[0, 2:]).all()
    assert scores.dtype == F32 and ids.dtype == np.int64


def test_leaf_without_batch_counts_as_probed(tmp_path):
    s = Searcher.open(four_leaf_file(tmp_path / "nb.zem", batch_indices=(0, 1, 2, -1)))
    ids, _, r = s.search_batch(quadrant(3), k=2, nprobe=1, return_routing=True)
    assert (ids == -1).all()
    assert r["leaves_probed"][0] == 1 and r["candidates_scored"][0] == 0


def test_leaf_with_batch_index_beyond_the_batches_adds_nothing(tmp_path):
    s = Searcher.open(four_leaf_file(tmp_path / "bb.zem", batch_indices=(0, 1, 2, 9)), lazy=True)
    ids, _, r = s.search_batch(quadrant(3), k=2, nprobe=1, return_routing=True)
    assert (ids == -1).all() and r["leaves_probed"][0] == 1


def test_zero_query_costs_nothing_and_scores_zero(corpus):
    ids, scores, r = Searcher.open(corpus["path"]).search_batch(
        np.zeros((1, 20), F32), k=5, nprobe=3, return_routing=True)
    assert (scores == 0.0).all() and (ids >= 0).all()
    assert r["min_margin"][0] == 0.0
    # Every score ties, so only the routing and the candidate pool are fixed.
    _, _, e_r = model_search(corpus, np.zeros((1, 20), F32), k=5, nprobe=3)
    for key in e_r:
        np.testing.assert_array_equal(r[key], e_r[key])
    probes, _, _ = model.route(corpus["tree"].nodes, 0, np.zeros(20, F32), 3)
    pool = np.concatenate([corpus["leaves"][corpus["tree"].nodes[v].batch_index] for v in probes])
    assert set(ids[0]) <= set(pool.tolist())


def test_nan_scores_sort_last(tmp_path):
    emb = np.array([[1, 0], [np.nan, 1], [0.5, 0.5], [-1, 0]], F32)
    path = tmp_path / "nan.zem"
    zw.write_zem(path, [emb], dtype="float32")
    for lazy in (False, True):
        s = Searcher.open(str(path), lazy=lazy)
        ids, scores, _ = s.search_batch(np.array([[1, 0]], F32), k=4, nprobe=1)
        assert list(ids[0, :3]) == [0, 2, 3] and ids[0, 3] == 1 and np.isnan(scores[0, 3])
        ids, scores, _ = s.search_batch(np.array([[np.nan, 1]], F32), k=3, nprobe=1)
        assert np.isnan(scores).all() and sorted(ids[0]) != [-1, -1, -1]


def test_overflow_batches_are_not_searched(tmp_path):
    path = tmp_path / "o.zem"
    zw.write_zem(path, [np.array([[1, 0]], F32)], overflow=[np.array([[1, 0]], F32)],
                 dtype="float32")
    s = Searcher.open(str(path))
    assert s.n == 2
    ids, _, _ = s.search_batch(np.array([[1, 0]], F32), k=2, nprobe=1)
    assert list(ids[0]) == [0, -1]


def test_eager_keeps_the_later_batch_row_of_a_repeated_item(tmp_path):
    nodes = [Node(children=[1, 2], hyperplanes=np.array([[1, 0]], F32), num_bits=1,
                  bucket_ids=[0, 1]), Node(batch_index=0), Node(batch_index=1)]
    batches = [(np.array([0]), np.array([[0, 1]], F32)), (np.array([0]), np.array([[1, 0]], F32))]
    path = tmp_path / "dup.zem"
    zw.write_zem(path, batches, tree=Tree(nodes, 0), dtype="float32", total_items=1)
    ids, scores, _ = Searcher.open(str(path)).search_batch(np.array([[1, 0]], F32), k=2, nprobe=2)
    # Both leaves list item 0, and both score it from the later row (1, 0).
    assert list(ids[0]) == [0, 0] and list(scores[0]) == [1.0, 1.0]
    ids, scores, _ = Searcher.open(str(path), lazy=True).search_batch(
        np.array([[1, 0]], F32), k=2, nprobe=2)
    assert sorted(scores[0]) == [0.0, 1.0]  # lazy scores each leaf's own row


def test_items_not_below_n(tmp_path):
    # total_items says 2, but the batch also stores item 5.
    path = tmp_path / "big.zem"
    zw.write_zem(path, [(np.array([0, 5, 1]), np.array([[1, 0], [1, 0.1], [0, 1]], F32))],
                 dtype="float32", total_items=2)
    ids, _, r = Searcher.open(str(path)).search_batch(np.array([[1, 0]], F32), k=3, nprobe=1,
                                                      return_routing=True)
    assert list(ids[0]) == [0, 1, -1]  # eager: item 5 has no corpus row
    assert r["candidates_scored"][0] == 2
    ids, _, _ = Searcher.open(str(path), lazy=True).search_batch(np.array([[1, 0]], F32), k=3,
                                                                 nprobe=1)
    assert list(ids[0]) == [0, 5, 1]  # lazy scores the leaf's own rows


# ---------------------------------------------------------------------------
# The lazy cache


def test_lru_keeps_the_most_recently_used_leaves(tmp_path):
    path = four_leaf_file(tmp_path / "lru.zem")
    s = Searcher.open(path, lazy=True, cache_size=2)
    assert s.cache_len == 0
    for b in (1, 2, 1, 3):
        ids, _, _ = s.search_batch(quadrant(b), k=1, nprobe=1)
        assert ids[0, 0] == b
    assert s.cache_len == 2
    os.truncate(path, 8)  # from now on only cached leaves can be scored
    for b in (1, 3):
        assert s.search_batch(quadrant(b), k=1, nprobe=1)[0][0, 0] == b
    with pytest.raises(ValueError):
        s.search_batch(quadrant(2), k=1, nprobe=1)
    assert s.cache_len == 2  # a failed load leaves the cache as it was


def test_unbounded_cache_keeps_every_leaf(tmp_path):
    s = Searcher.open(four_leaf_file(tmp_path / "u.zem"), lazy=True)
    for b in (1, 2, 1, 3):
        s.search_batch(quadrant(b), k=1, nprobe=1)
    assert s.cache_len == 3


def test_cache_len_is_zero_in_eager_mode(corpus):
    s = Searcher.open(corpus["path"])
    s.search_batch(corpus["queries"], k=3, nprobe=4)
    assert s.cache_len == 0 and s.lazy is False
    lazy = Searcher.open(corpus["path"], lazy=True)
    assert lazy.cache_len == 0 and lazy.lazy is True
    assert (lazy.n, lazy.dim) == (600, 20)


# ---------------------------------------------------------------------------
# Arguments and errors


def test_signatures_and_docstrings():
    assert Searcher.open.__text_signature__ == "(path, lazy=False, cache_size=0)"
    assert Searcher.search_batch.__text_signature__ == (
        "($self, queries, k=10, nprobe=256, adaptive=False, margin_lo=0.01, margin_hi=0.1, "
        "min_probes=1, max_probes=5, return_routing=False)")
    assert Searcher.cache_len.__doc__ == "Number of leaves currently held in the lazy LRU cache."
    assert "(margin_lo/hi, min/max_probes)" in Searcher.search_batch.__doc__
    with pytest.raises(TypeError):
        Searcher()


@pytest.mark.parametrize("queries,error,match", [
    (np.ones((2, 20), np.float64), TypeError, "^argument 'queries': "),
    (np.ones(20, F32), TypeError, "^argument 'queries': "),
    (np.asfortranarray(np.ones((3, 20), F32)), TypeError,
     "^The given array is not contiguous or is misaligned.$"),
    (np.ones((3, 40), F32)[:, ::2], TypeError, "^The given array is not contiguous"),
    (np.ones((2, 19), F32), ValueError, "columns, expected dim 20"),
], ids=["float64", "1d", "fortran", "strided", "wrong_dim"])
def test_bad_queries(corpus, queries, error, match):
    with pytest.raises(error, match=match):
        Searcher.open(corpus["path"]).search_batch(queries)


@pytest.mark.parametrize("kwargs,error", [
    (dict(k=0), ValueError), (dict(k=2 ** 62), ValueError), (dict(nprobe=-1), OverflowError), (dict(k=1.5), TypeError),
    (dict(adaptive=1), TypeError), (dict(margin_lo="x"), TypeError),
])
def test_bad_arguments(corpus, kwargs, error):
    with pytest.raises(error):
        Searcher.open(corpus["path"]).search_batch(corpus["queries"][:1], **kwargs)


def test_no_queries(corpus):
    ids, scores, r = Searcher.open(corpus["path"]).search_batch(np.zeros((0, 20), F32),
                                                                return_routing=True)
    assert ids.shape == (0, 0) and scores.shape == (0, 0) and len(r["leaves_probed"]) == 0


def test_open_errors(tmp_path):
    with pytest.raises(ValueError, match="ZemFile::open: No such file or directory"):
        Searcher.open(str(tmp_path / "missing.zem"))
    (tmp_path / "short.zem").write_bytes(b"ZEM2")
    with pytest.raises(ValueError, match="^ZemFile::open: File too small for ZEM2$"):
        Searcher.open(str(tmp_path / "short.zem"), lazy=True)


def test_unreadable_batch(tmp_path):
    # A descriptor pointing past the end of the file.
    path = tmp_path / "r.zem"
    footer = zw.build_footer(embedding_dim=2, total_items=1, tree=zw.one_leaf_tree(2),
                             batches=[zw.Descriptor(0, 1 << 20, 1)])
    zw.write_raw(path, b"", footer)
    with pytest.raises(ValueError, match=r"^read_base_batch\(0\): failed to fill whole buffer$"):
        Searcher.open(str(path))
    lazy = Searcher.open(str(path), lazy=True)
    with pytest.raises(ValueError, match="^failed to fill whole buffer$"):
        lazy.search_batch(np.ones((1, 2), F32))


def test_eager_open_refuses_descriptors_that_multiply_the_file(tmp_path):
    # Regression: one 8-row stream listed as 50 base batches decoded 50 times
    # into the eager matrix (a 300 kB file could take over 1 GB this way).
    # Non-overlapping payloads fit in the file, so a total beyond it is refused.
    emb = np.random.default_rng(3).standard_normal((8, 4)).astype(F32)
    payload = zw.item_batch(np.arange(8, dtype=np.uint32), emb, "float32")
    path = tmp_path / "dup.zem"
    footer = zw.build_footer(embedding_dim=4, total_items=8, tree=zw.one_leaf_tree(4),
                             batches=[zw.Descriptor(0, len(payload), 8)] * 50)
    zw.write_raw(path, payload, footer)
    with pytest.raises(ValueError, match="^batch descriptors overlap: together they claim "
                                         "more than the [0-9]+ bytes of the file's data$"):
        Searcher.open(str(path))
    # Lazy mode decodes only the leaves a query reaches, one payload each.
    ids, _, _ = Searcher.open(str(path), lazy=True).search_batch(emb[:1], k=1, nprobe=1)
    assert ids[0, 0] == 0
    # Listed once, the same payload opens eagerly.
    once = tmp_path / "once.zem"
    zw.write_raw(once, payload, zw.build_footer(embedding_dim=4, total_items=8,
                                                tree=zw.one_leaf_tree(4),
                                                batches=[zw.Descriptor(0, len(payload), 8)]))
    assert Searcher.open(str(once)).search_batch(emb[:1], k=1)[0][0, 0] == 0


def chain(n_extra=0):
    return [Node(batch_index=0)] * n_extra


MALFORMED = [
    ("root_out_of_range", Tree([Node(batch_index=0)], root=5), "root 5 is out of range"),
    ("no_nodes", Tree([], root=0), "root 0 is out of range"),
    ("child_out_of_range", Tree([Node(children=[7], hyperplanes=np.ones((1, 2), F32), num_bits=1,
                                      bucket_ids=[0])]), "node 0 has child 7"),
    ("short_hyperplanes", Tree([Node(children=[1], hyperplanes=np.ones((1, 2), F32), num_bits=2,
                                     bucket_ids=[0]), Node(batch_index=0)]),
     "node 0 has 2 hyperplane values, needs num_bits 2 x dim 2"),
    ("num_bits_65", Tree([Node(children=[1], hyperplanes=np.ones((65, 2), F32), num_bits=65,
                               bucket_ids=[0]), Node(batch_index=0)]),
     "node 0 has num_bits 65, above 64"),
]


@pytest.mark.parametrize("tree,message", [m[1:] for m in MALFORMED], ids=[m[0] for m in MALFORMED])
@pytest.mark.parametrize("lazy", [False, True], ids=["eager", "lazy"])
def test_malformed_trees_are_reported(tmp_path, tree, message, lazy):
    path = tmp_path / "t.zem"
    zw.write_zem(path, [np.ones((2, 2), F32)], tree=tree, dtype="float32")
    s = Searcher.open(str(path), lazy=lazy)
    with pytest.raises(ValueError, match="^malformed tree: .*" + message):
        s.search_batch(np.ones((1, 2), F32), k=2, nprobe=4)
    # nothing is descended with nprobe 0
    assert (s.search_batch(np.ones((1, 2), F32), k=2, nprobe=0)[0] == -1).all()


@pytest.mark.parametrize("adaptive", [False, True])
def test_cycles_end(tmp_path, adaptive):
    # root -> (root, 1); node 1 -> (root, 2); node 2 is a leaf; node 1 is
    # also listed twice, so it would be expanded twice without the guard.
    hp = np.ones((1, 2), F32)
    nodes = [Node(children=[0, 1, 1], hyperplanes=hp, num_bits=1, bucket_ids=[0, 1, 1]),
             Node(children=[0, 2], hyperplanes=hp, num_bits=1, bucket_ids=[1, 0]),
             Node(batch_index=0)]
    path = tmp_path / "cycle.zem"
    zw.write_zem(path, [np.ones((3, 2), F32)], tree=Tree(nodes, 0), dtype="float32")
    ids, _, r = Searcher.open(str(path)).search_batch(np.ones((1, 2), F32), k=5, nprobe=10,
                                                      adaptive=adaptive, max_probes=50,
                                                      return_routing=True)
    assert r["leaves_probed"][0] == 1 and sorted(ids[0, :3]) == [0, 1, 2]


THREADS_SCRIPT = textwrap.dedent('''
    import hashlib, sys
    import numpy as np
    from zem import _core
    q = np.random.default_rng(0).standard_normal((64, 20)).astype(np.float32)
    h = hashlib.sha256()
    for lazy in (False, True):
        s = _core.PyZemSearcher.open(sys.argv[1], lazy=lazy, cache_size=2)
        for out in s.search_batch(q, k=9, nprobe=3, return_routing=True)[:2]:
            h.update(out.tobytes())
    print(h.hexdigest())
''')


def test_results_do_not_depend_on_the_thread_count(corpus):
    digests = set()
    for threads in ("1", "3", "8"):
        env = dict(os.environ, ZEM_NUM_THREADS=threads)
        proc = subprocess.run([sys.executable, "-c", THREADS_SCRIPT, corpus["path"]], env=env,
                              capture_output=True, text=True, timeout=120, check=True)
        digests.add(proc.stdout.strip())
    assert len(digests) == 1
