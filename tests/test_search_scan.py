"""Batch search scored leaf by leaf (the queries probing a leaf scored together)
gives exactly what searching each query on its own gives: ids, scores (equal
scores in the same order) and routing statistics, eager and lazy, however the
work is cut (tests/native/search_scan.cpp)."""

import os
import subprocess
import sys

import numpy as np
import pytest

import zem_writer as zw
from support.native import run_native
from support import data as datagen
from test_search import THREADS_SCRIPT
from zem import _core

F32 = np.float32
Node, Tree = zw.Node, zw.Tree


def clustered(rng, n, dim, centers=5):
    return datagen.clustered(n, dim, centers, 1.0, rng=rng, float32_centers=True, center_scale=3)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("scan")
    rng = np.random.default_rng(11)
    dim = 20
    out = {}
    # Many exact ties: every row is stored twice, in leaves of its own.
    half = clustered(rng, 300, dim)
    emb = np.concatenate([half, half])
    tree, leaves = zw.build_lsh_tree(emb, num_bits=2, max_depth=4, min_leaf_size=8, seed=3)
    zw.write_zem(d / "ties.zem", [(idx, emb[idx]) for idx in leaves], tree=tree,
                 dtype="float16")
    out["ties"] = d / "ties.zem"
    # Leaves sharing a batch, a leaf beyond the batches, a leaf without one,
    # items not below total_items (eager does not score them) and a repeated
    # item.
    rows = clustered(rng, 40, dim)
    hp = rng.standard_normal((2, dim)).astype(F32)
    nodes = [Node(children=[1, 2, 3, 4, 5], hyperplanes=hp, num_bits=2,
                  bucket_ids=[0, 1, 2, 3, 1]),
             Node(batch_index=0), Node(batch_index=1), Node(batch_index=0),
             Node(batch_index=7), Node()]
    items0 = np.arange(0, 20, dtype=np.uint32)
    items1 = np.concatenate([np.arange(20, 38), [90, 3]]).astype(np.uint32)
    zw.write_zem(d / "odd.zem", [(items0, rows[:20]), (items1, rows[20:])],
                 tree=Tree(nodes, 0), dtype="float32", total_items=40)
    out["odd"] = d / "odd.zem"
    return out


def query_file(path, rng, dim, nq):
    q = clustered(rng, nq, dim)
    q[1] = 0  # every score 0
    q[2] = q[3]  # two identical queries
    q[4, 0] = np.nan  # NaN scores
    q.tofile(path)
    return path


CASES = [
    # name, lazy, cache_size, k, nprobe, adaptive, min_probes, max_probes
    ("eager", 0, 0, 5, 3, 0, 1, 5),
    ("eager_every_leaf", 0, 0, 40, 1000, 0, 1, 5),
    ("eager_k1", 0, 0, 1, 2, 0, 1, 5),
    ("eager_adaptive", 0, 0, 7, 0, 1, 1, 6),
    ("lazy_small_cache", 1, 2, 5, 3, 0, 1, 5),
    ("lazy_unbounded", 1, 0, 12, 6, 0, 1, 5),
    ("lazy_adaptive", 1, 1, 7, 0, 1, 0, 4),
    ("nprobe_0", 0, 0, 3, 0, 0, 1, 5),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("name", ["ties", "odd"])
def test_grouped_equals_per_query(tmp_path, files, name, case):
    _, lazy, cache, k, nprobe, adaptive, lo, hi = case
    queries = query_file(tmp_path / "q.f32", np.random.default_rng(len(name)), 20, 37)
    lines = run_native("search_scan", files[name], queries, lazy, cache, k, nprobe, adaptive,
                       lo, hi, timeout=60)
    assert lines == ["ok 18 37"], lines


def test_lazy_leaf_errors_fail_the_batch_like_a_single_query(tmp_path):
    rng = np.random.default_rng(2)
    rows = clustered(rng, 12, 4)
    hp = rng.standard_normal((1, 4)).astype(F32)
    nodes = [Node(children=[1, 2], hyperplanes=hp, num_bits=1, bucket_ids=[0, 1]),
             Node(batch_index=0), Node(batch_index=1)]
    path = tmp_path / "bad.zem"
    layout = zw.write_zem(path, [rows[:6], rows[6:]], tree=Tree(nodes, 0), dtype="float32")
    with open(path, "r+b") as f:  # spoil the second leaf's payload
        f.seek(8 + layout.batches[1].offset + 8)
        f.write(b"\xff" * 16)
    queries = query_file(tmp_path / "q.f32", rng, 4, 9)
    lines = run_native("search_scan", path, queries, 1, 0, 3, 2, 0, 1, 5, timeout=60)
    assert len(lines) == 1 and lines[0].startswith("error "), lines
    s = _core.PyZemSearcher.open(str(path), lazy=True)
    q = np.fromfile(queries, F32).reshape(-1, 4)
    with pytest.raises(ValueError) as single:
        s.search_batch(q[:1], k=3, nprobe=2)
    with pytest.raises(ValueError) as batch:
        s.search_batch(q, k=3, nprobe=2)
    # The core reports the decoder's message; the boundary names it a ValueError.
    assert str(batch.value) == str(single.value) == "ValueError: " + lines[0][len("error "):]
    assert s.cache_len == 1  # the good leaf; the failed one left nothing behind


def test_batch_results_do_not_depend_on_the_scan_or_the_thread_count(files):
    digests = set()
    for scan, threads in [("grouped", "1"), ("grouped", "5"), ("per_query", "5")]:
        env = dict(os.environ, ZEM_NUM_THREADS=threads, ZEM_SEARCH_SCAN=scan)
        proc = subprocess.run([sys.executable, "-c", THREADS_SCRIPT, str(files["ties"])],
                              env=env, capture_output=True, text=True, timeout=120, check=True)
        digests.add(proc.stdout.strip())
    assert len(digests) == 1


def test_batch_equals_stacked_single_queries(files):
    q = np.random.default_rng(4).standard_normal((25, 20)).astype(F32)
    for lazy in (False, True):
        s = _core.PyZemSearcher.open(str(files["odd"]), lazy=lazy, cache_size=1)
        ids, scores, r = s.search_batch(q, k=6, nprobe=4, return_routing=True)
        for i in range(len(q)):
            one = s.search_batch(q[i:i + 1], k=6, nprobe=4, return_routing=True)
            np.testing.assert_array_equal(one[0][0], ids[i])
            np.testing.assert_array_equal(one[1][0], scores[i])
            for key in r:
                assert one[2][key][0] == r[key][i], key
