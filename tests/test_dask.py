"""The partial-aggregation primitives and the Dask fit built on them."""

import os

import numpy as np
import pytest

from zem import _core

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import zem.dask as zd  # noqa: E402

from support.data import clustered  # noqa: E402

DIM = 24


@pytest.fixture(scope="module")
def data():
    return clustered(6000, DIM, centers=30, spread=0.3, seed=3)


@pytest.fixture(scope="module")
def reference(data):
    clf = _core.PyDensityClassifier(DIM, num_bits=9, seed=5, num_stability_seeds=3)
    clf.fit(data)
    return clf


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                       dashboard_address=None, silence_logs=40)
    c = distributed.Client(cluster, timeout=30)
    try:
        yield c
    finally:
        c.close()
        cluster.close()


def metrics(result):
    return [np.asarray(a.compute()) for a in (
        result.bucket_ids, result.bucket_sizes, result.centroid_similarities,
        result.isolation_scores, result.stability_scores)]


# --- primitives --------------------------------------------------------------

def test_chunk_partials_merge_to_the_whole_corpus_partial(data):
    planes = _core.py_stage_one_hyperplanes(DIM, 6, 1)
    ids = _core.py_hash_rows(data, planes)
    whole = _core.py_centroid_partial(data, ids, 0)
    cuts = [0, 1000, 1001, 4000, len(data)]
    parts = [_core.py_centroid_partial(data[a:b], ids[a:b], a) for a, b in zip(cuts, cuts[1:])]
    merged = _core.py_merge_centroid_partials(parts)
    for got, want in zip(merged[:3], whole[:3]):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_allclose(merged[3], whole[3], rtol=1e-5, atol=1e-5)
    # One part merges to itself exactly, and the finished table lists buckets
    # in order of first occurrence like the classifier's own.
    single = _core.py_merge_centroid_partials([whole])
    np.testing.assert_array_equal(single[3], whole[3])
    fids, counts, _ = _core.py_finish_centroids(whole, 2)
    first_seen = list(dict.fromkeys(ids.tolist()))
    assert fids.tolist() == [i for i in first_seen if (ids == i).sum() >= 2]
    assert counts.tolist() == [(ids == i).sum() for i in fids]


def test_bucket_counts_and_sizes(data):
    ids = _core.py_hash_rows(data, _core.py_stage_one_hyperplanes(DIM, 5, 2))
    parts = [_core.py_bucket_counts(ids[:2500]), _core.py_bucket_counts(ids[2500:])]
    merged = _core.py_merge_bucket_counts(parts)
    want_ids, want_counts = np.unique(ids, return_counts=True)
    np.testing.assert_array_equal(merged[0], want_ids)
    np.testing.assert_array_equal(merged[1], want_counts)
    sizes = _core.py_bucket_sizes(ids, merged)
    assert sizes.dtype == np.uint32
    np.testing.assert_array_equal(sizes, want_counts[np.searchsorted(want_ids, ids)])


def test_chunk_isolation_equals_the_fit_bit_for_bit(data, reference):
    positions = _core.py_isolation_sample(len(data), 5)
    sample = data[positions.astype(np.int64)]
    got = np.concatenate([
        _core.py_isolation_scores(data[a:a + 1500], a, sample, positions)
        for a in range(0, len(data), 1500)])
    np.testing.assert_array_equal(got, reference.get_isolation_scores())


@pytest.mark.parametrize("call, exc, text", [
    (lambda: _core.py_centroid_partial(np.ones((3, 4), np.float32), np.zeros(2, np.uint64), 0),
     ValueError, "ids has 2 entries for 3 rows"),
    (lambda: _core.py_merge_centroid_partials([
        (np.zeros(1, np.uint64),) * 3 + (np.zeros((1, 4), np.float32),),
        (np.zeros(1, np.uint64),) * 3 + (np.zeros((1, 5), np.float32),)]),
     ValueError, "different dimensions"),
    (lambda: _core.py_merge_centroid_partials([(np.array([2, 1], np.uint64),) * 3
                                               + (np.zeros((2, 4), np.float32),)]),
     ValueError, "ascending"),
    (lambda: _core.py_merge_centroid_partials([(np.zeros(1, np.uint64),) * 2]),
     TypeError, "tuple of 4 arrays"),
    (lambda: _core.py_finish_centroids((np.zeros(2, np.uint64), np.zeros(1, np.uint64),
                                        np.zeros(2, np.uint64), np.zeros((2, 3), np.float32))),
     ValueError, "different lengths"),
    (lambda: _core.py_centroid_similarities(np.ones((2, 3), np.float32), np.array([1, 9], np.uint64),
                                            np.array([1], np.uint64), np.ones((1, 3), np.float32)),
     ValueError, "bucket id 9 of row 1 has no centroid"),
    (lambda: _core.py_bucket_sizes(np.array([4], np.uint64),
                                   (np.array([3], np.uint64), np.array([1], np.uint64))),
     ValueError, "bucket id 4 of row 0 is not counted"),
    (lambda: _core.py_isolation_scores(np.ones((2, 3), np.float32), 0, np.ones((2, 4), np.float32),
                                       np.zeros(2, np.uint64)),
     ValueError, "sample_rows has 4 columns"),
    (lambda: _core.py_hash_rows(np.ones((2, 3), np.float32), np.ones((1, 4), np.float32)),
     ValueError, "hyperplanes has 4 columns"),
])
def test_primitive_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


# --- the Dask fit ------------------------------------------------------------

def test_one_chunk_reproduces_the_fit_exactly(data, reference):
    result = zd.fit(da.from_array(data, chunks=(len(data), DIM)), num_bits=9, seed=5,
                    num_stability_seeds=3)
    ids, sizes, sims, iso, stab = metrics(result)
    np.testing.assert_array_equal(ids, reference.get_bucket_ids())
    np.testing.assert_array_equal(sizes, reference.get_bucket_sizes())
    np.testing.assert_array_equal(sims, reference.get_centroid_similarities())
    np.testing.assert_array_equal(iso, reference.get_isolation_scores())
    np.testing.assert_array_equal(stab, reference.get_stability_scores())
    np.testing.assert_array_equal(result.hyperplanes, reference.get_hyperplanes())
    assert result.num_buckets == reference.report().num_buckets
    rep = reference.report()
    got = result.report()
    for name in ("corpus_size", "num_buckets", "median_bucket_size", "max_bucket_size"):
        assert got[name] == getattr(rep, name), name
    for name in ("mean_bucket_size", "mean_centroid_similarity", "mean_isolation_score",
                 "stage1_variance_explained"):
        assert got[name] == pytest.approx(getattr(rep, name), rel=1e-5), name


def test_on_a_cluster_chunks_agree_with_the_fit(client, data, reference):
    x = da.from_array(data, chunks=(700, DIM)).astype(np.float64)  # converted per chunk
    result = zd.fit(x, num_bits=9, seed=5, split_every=3)
    ids, sizes, sims, iso, _ = metrics(result)
    assert (ids == reference.get_bucket_ids()).mean() > 0.99
    # Sizes and counts are consistent with the ids the cluster produced.
    uniq, counts = np.unique(ids, return_counts=True)
    np.testing.assert_array_equal(sizes, counts[np.searchsorted(uniq, ids)])
    assert result.num_buckets == len(uniq)
    same = ids == reference.get_bucket_ids()
    np.testing.assert_allclose(sims[same], reference.get_centroid_similarities()[same], atol=1e-4)
    np.testing.assert_array_equal(iso, reference.get_isolation_scores())
    # Same chunking, same result: the reductions have a fixed shape.
    again = metrics(zd.fit(x, num_bits=9, seed=5, split_every=3))
    np.testing.assert_array_equal(again[0], ids)
    np.testing.assert_array_equal(again[2], sims)


def _die_once(block, marker):
    # The first attempt at a chunk kills its worker process outright (Dask
    # also calls this on empty blocks to learn the output type: spare those).
    if block.size == 0:
        return block
    try:
        fd = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    except FileExistsError:
        return block
    os.close(fd)
    os._exit(17)


def test_a_killed_worker_is_retried_and_the_result_stays_right(client, data, reference, tmp_path):
    marker = str(tmp_path / "killed")
    x = da.from_array(data, chunks=(1500, DIM)).map_blocks(_die_once, marker, dtype=np.float32)
    result = zd.fit(x, num_bits=9, seed=5)
    assert os.path.exists(marker)
    ids, sizes, _, iso, _ = metrics(result)
    assert (ids == reference.get_bucket_ids()).mean() > 0.99
    np.testing.assert_array_equal(iso, reference.get_isolation_scores())


@pytest.mark.parametrize("x, exc, text", [
    (np.zeros((0, DIM), np.float32), ValueError, "Embeddings cannot be empty"),
    (np.zeros(DIM, np.float32), ValueError, "must be 2-D"),
])
def test_fit_refuses_bad_input(x, exc, text):
    with pytest.raises(exc, match=text):
        zd.fit(x)


# --- sharded corpora ---------------------------------------------------------

def brute_top_k(base, queries, k):
    u = base / np.linalg.norm(base, axis=1, keepdims=True)
    qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    s = qn @ u.T
    order = np.argsort(-s, axis=1, kind="stable")[:, :k]
    return order, np.take_along_axis(s, order, axis=1)


@pytest.mark.parametrize("with_ids", [False, True], ids=["positions", "given-ids"])
def test_sharded_search_on_a_cluster_equals_brute_force(client, tmp_path, data, with_ids):
    rng = np.random.default_rng(11)
    ids = (rng.permutation(len(data)) * 1000 + 7).astype(np.int64) if with_ids else None
    manifest = zd.write_corpus(tmp_path / "shards", da.from_array(data, chunks=(1700, DIM)),
                               ids=ids, dtype="float32", leaf_size=64)
    assert [s["rows"] for s in manifest["shards"]] == [1700, 1700, 1700, 900]
    queries = clustered(40, DIM, centers=30, spread=0.3, seed=4)
    want_pos, want_scores = brute_top_k(data, queries, 7)
    for _ in range(2):  # the second call reuses the shards the workers opened
        got, scores = zd.search(tmp_path / "shards", queries, k=7, nprobe=10**6)
        np.testing.assert_allclose(scores, want_scores, atol=2e-5)
        want = ids[want_pos] if with_ids else want_pos
        assert (got == want).mean() > 0.99  # near-ties may swap
    # More neighbours than items: padded with (-1, -inf) after every item.
    got, scores = zd.search(tmp_path / "shards", queries[:2], k=len(data) + 3, nprobe=10**6)
    assert (got[:, -3:] == -1).all() and np.isneginf(scores[:, -3:]).all()
    assert sorted(got[0, :len(data)].tolist()) == sorted((ids if with_ids else np.arange(len(data))).tolist())


def test_sharded_corpus_refusals(tmp_path, data):
    x = da.from_array(data[:600], chunks=(300, DIM))
    zd.write_corpus(tmp_path / "s", x, dtype="float32")
    with pytest.raises(FileExistsError):
        zd.write_corpus(tmp_path / "s", x)
    zd.write_corpus(tmp_path / "s", x, overwrite=True, dtype="float32")
    with pytest.raises(ValueError, match="unique"):
        zd.write_corpus(tmp_path / "t", x, ids=np.zeros(600, np.int64))
    with pytest.raises(ValueError, match="columns"):
        zd.search(tmp_path / "s", np.ones((2, DIM + 1), np.float32))
    # A manifest naming a file outside its directory is refused, not opened.
    manifest = (tmp_path / "s" / zd.MANIFEST)
    manifest.write_text(manifest.read_text().replace("shard-00000.zem", "../../etc/passwd"))
    with pytest.raises(ValueError, match="bad shard name"):
        zd.search(tmp_path / "s", np.ones((2, DIM), np.float32))
