"""zem.write_corpus / zem.Corpus: files that open everywhere, trees that find
what they hold, appends that search finds, and clear refusals."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pytest

import zem
import zem_writer as zw
from zem import _core
from support import data as datagen

F32 = np.float32


def clustered(n, dim, seed=0, centers=12, noise_seed=None):
    """Rows around `centers` centres drawn from `seed`; noise_seed draws fresh
    rows of the same clusters."""
    return datagen.clustered(n, dim, centers, 0.4, seed, float32_centers=True, float32_noise=True,
                          noise_seed=noise_seed)


def unit(x):
    x = np.asarray(x, F32)
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def stored(x, dtype):
    """The values a corpus of this dtype holds."""
    return x.astype(np.float16).astype(F32) if dtype == "float16" else np.asarray(x, F32)


def brute_force(base, queries, k):
    s = unit(queries) @ unit(base).T
    order = np.argsort(-s, axis=1, kind="stable")[:, :k]
    return order, np.take_along_axis(s, order, axis=1)


def assert_same_top_k(ids, scores, ref_ids, ref_scores):
    np.testing.assert_allclose(scores, ref_scores, rtol=0, atol=2e-5)
    # Ids agree wherever the neighbouring scores are not (near) ties.
    gap = np.abs(np.diff(ref_scores, axis=1))
    clear = np.ones_like(ref_scores, dtype=bool)
    clear[:, 1:] &= gap > 1e-5
    clear[:, :-1] &= gap > 1e-5
    assert (ids[clear] == ref_ids[clear]).all()


@pytest.fixture
def small(tmp_path):
    x = clustered(1500, 24, seed=1)
    c = zem.write_corpus(tmp_path / "small.zem", x, leaf_size=64, bits_per_node=8)
    yield c, x
    c.close()


ROUND_TRIPS = [
    # n, dim, dtype, compression, leaf_size, bits_per_node
    (1, 3, "float32", "none", 64, 64),
    (50, 8, "float16", "zstd", 64, 64),       # one leaf
    (2000, 16, "float16", "zstd", 64, 64),
    (2000, 16, "float32", "lz4", 64, 2),      # binary nodes, one hyperplane each
    (3000, 33, "float32", "none", 100, 5),    # dim not a multiple of 8
    (3000, 12, "float16", "lz4_frame", 200, 64),
]


@pytest.mark.parametrize("n,dim,dtype,compression,leaf_size,bits", ROUND_TRIPS)
def test_round_trip_full_nprobe_equals_brute_force(tmp_path, n, dim, dtype, compression,
                                                   leaf_size, bits):
    x = clustered(n, dim, seed=n)
    q = clustered(40, dim, seed=n + 1)
    with zem.write_corpus(tmp_path / "c.zem", x, leaf_size=leaf_size, bits_per_node=bits,
                          dtype=dtype, compression=compression) as c:
        assert len(c) == n and c.dim == dim
        k = min(10, n)
        ids, scores = c.search(q, k=k, nprobe=10**6)
        assert_same_top_k(ids, scores, *brute_force(stored(x, dtype), q, k))
        # Every item is its own best match once its leaf is probed.
        own, _ = c.search(x[:50], k=1, nprobe=10**6)
        assert (own[:, 0] == np.arange(min(50, n))).all()


@pytest.mark.parametrize("dtype,compression", [("float16", "zstd"), ("float32", "lz4"),
                                               ("float32", "none")])
def test_every_batch_reads_in_pyarrow_with_the_stored_values(tmp_path, dtype, compression):
    x = clustered(1200, 20, seed=3)
    c = zem.write_corpus(tmp_path / "c.zem", x, leaf_size=64, dtype=dtype,
                         compression=compression)
    c.add_field("community", np.arange(1200, dtype=np.int32) % 5)
    f = _core.PyZemFile.open(str(tmp_path / "c.zem"))
    seen = []
    pa_type = pa.float16() if dtype == "float16" else pa.float32()
    for b in range(f.num_base_batches):
        t = pa.ipc.open_stream(f.read_base_batch(b)).read_all()
        assert t.schema.field("item_index").type == pa.uint32()
        emb_type = t.schema.field("embedding").type
        assert emb_type.list_size == 20 and emb_type.value_type == pa_type
        items = t.column("item_index").to_numpy()
        rows = t.column("embedding").combine_chunks().flatten().to_numpy().reshape(-1, 20)
        np.testing.assert_array_equal(rows.astype(F32), stored(x, dtype)[items])
        seen.append(items)
    np.testing.assert_array_equal(np.sort(np.concatenate(seen)), np.arange(1200))
    layer = pa.ipc.open_stream(f.read_field_layer_batch(0, 0)).read_all()
    np.testing.assert_array_equal(layer.column("community").to_numpy(), np.arange(1200) % 5)


def test_tree_shape_and_footer_records(tmp_path):
    x = clustered(6000, 16, seed=4, centers=40)
    zem.write_corpus(tmp_path / "c.zem", x, leaf_size=200, bits_per_node=16, seed=9,
                     metadata={"source": "unit test"}).close()
    footer = zw.read_footer(tmp_path / "c.zem")
    bp = footer["build_params"]
    assert (bp.num_bits, bp.min_leaf_size, bp.seed) == (16, 50, 9)
    assert (bp.quantization, bp.compression) == ("float16", "zstd")
    assert footer["metadata"] == [("source", "unit test")]
    nodes, batches = footer["nodes"], footer["batches"]
    kids = [[] if nd.children is None else list(nd.children) for nd in nodes]
    leaves = [nd for nd, k in zip(nodes, kids) if not k]
    assert footer["num_leaves"] == len(leaves) == len(batches)
    assert sorted(nd.batch_index for nd in leaves) == list(range(len(batches)))
    sizes = np.array([batches[nd.batch_index].num_rows for nd in leaves])
    assert sizes.sum() == 6000 and sizes.max() <= 200
    # Clusters too small for a leaf are folded away; a few stragglers may
    # remain where a cluster's sample share underestimated it.
    assert np.mean(sizes >= 50) > 0.9
    for nd, k in zip(nodes, kids):
        assert len(nd.centroid) == 16
        if k:
            assert len(nd.hyperplanes) == nd.num_bits * 16
            assert len(nd.bucket_ids) == len(k)
            assert nd.num_items == sum(nodes[c].num_items for c in k)
            assert nd.num_bits <= 16


def test_same_bytes_for_a_seed_whatever_the_thread_count(tmp_path):
    x = clustered(5000, 16, seed=5)
    np.save(tmp_path / "x.npy", x)
    script = textwrap.dedent("""
        import sys, numpy as np, zem
        zem.write_corpus(sys.argv[2], np.load(sys.argv[1]), leaf_size=100, seed=3).close()
    """)
    outs = []
    for threads in ("1", "4"):
        out = tmp_path / f"t{threads}.zem"
        env = dict(os.environ, ZEM_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", script, str(tmp_path / "x.npy"), str(out)],
                       env=env, check=True, timeout=120)
        outs.append(out.read_bytes())
    assert outs[0] == outs[1]
    other = tmp_path / "seed4.zem"
    zem.write_corpus(other, x, leaf_size=100, seed=4).close()
    assert other.read_bytes() != outs[0]


def test_ids_choose_the_item_order(tmp_path):
    x = clustered(500, 8, seed=6)
    perm = np.random.default_rng(0).permutation(500)
    with zem.write_corpus(tmp_path / "c.zem", x, ids=perm, leaf_size=64) as c:
        ids, _ = c.search(x[:30], k=1, nprobe=10**6)
        np.testing.assert_array_equal(ids[:, 0], perm[:30])


@pytest.mark.parametrize("source", ["same clusters", "elsewhere"])
def test_appended_items_are_their_own_top1_before_and_after_optimize(small, source):
    c, x = small
    # New items from the corpus's own clusters route like the old ones at the
    # default nprobe; items unlike anything stored are still found when every
    # leaf is probed.
    same = source == "same clusters"
    new = clustered(40, 24, seed=1 if same else 99, noise_seed=77)
    nprobe = 32 if same else 10**6
    ids = c.append(new[:25])
    np.testing.assert_array_equal(ids, np.arange(1500, 1525))
    ids2 = c.append(new[25:], ids=np.arange(1525, 1540)[::-1])
    np.testing.assert_array_equal(ids2, np.arange(1525, 1540)[::-1])
    expected = np.concatenate([ids, ids2])
    assert len(c) == 1540 and c.num_unrouted == 40

    def own_top1():
        found, _ = c.search(new, k=1, nprobe=nprobe)
        np.testing.assert_array_equal(found[:, 0], expected)

    own_top1()
    c.compact()  # former overflow batches: base batches no leaf names yet
    assert c.fragmentation == 0.0 and c.num_unrouted == 40
    f = _core.PyZemFile.open(c.path)
    rows = sum(pa.ipc.open_stream(f.read_base_batch(b)).read_all().num_rows
               for b in range(f.num_base_batches))
    assert rows == 1540
    own_top1()
    c.optimize()
    assert c.num_unrouted == 0 and len(c) == 1540
    own_top1()
    # The rebuilt file is a plain corpus again: full-nprobe search is exact.
    q = clustered(20, 24, seed=123)
    all_rows = np.empty((1540, 24), F32)
    all_rows[:1500] = stored(x, "float16")
    all_rows[expected] = stored(new, "float16")
    got = c.search(q, k=5, nprobe=10**6)
    assert_same_top_k(*got, *brute_force(all_rows, q, 5))


def test_merged_results_keep_the_k_best_of_tree_and_appends(small):
    c, x = small
    q = clustered(10, 24, seed=50)
    c.append(q * F32(3.0))  # each query's best match is its appended copy
    ids, scores = c.search(q, k=3, nprobe=2)
    np.testing.assert_array_equal(ids[:, 0], np.arange(1500, 1510))
    np.testing.assert_allclose(scores[:, 0], 1.0, atol=1e-3)
    assert (np.diff(scores, axis=1) <= 0).all()


def test_optimize_keeps_metadata_and_field_layers(small, tmp_path):
    c, x = small
    c.update_metadata({"owner": "search"})
    c.add_field("community", np.arange(1500) % 3)
    clf = _core.PyDensityClassifier(24, num_bits=6)
    clf.fit(np.ascontiguousarray(x))
    names = c.add_density(clf)
    assert c.fields == ["community"] + names
    np.testing.assert_array_equal(c.field("density_bucket_id"), clf.get_bucket_ids())
    c.append(clustered(5, 24, seed=8))
    c.optimize()
    assert c.metadata["owner"] == "search"
    assert c.fields == ["community"] + names
    np.testing.assert_array_equal(c.field("community")[:1500], np.arange(1500) % 3)
    np.testing.assert_allclose(c.field("density_isolation")[:1500], clf.get_isolation_scores())


@pytest.mark.parametrize("kind", ["memmap", "table", "reader", "parquet", "float64"])
def test_other_sources_write_the_same_file(tmp_path, kind):
    x = clustered(900, 12, seed=10)
    ref = tmp_path / "ref.zem"
    zem.write_corpus(ref, x, leaf_size=64).close()
    if kind == "memmap":
        mm = np.memmap(tmp_path / "rows.f32", dtype=F32, mode="w+", shape=x.shape)
        mm[:] = x
        mm.flush()
        src = np.memmap(tmp_path / "rows.f32", dtype=F32, mode="r", shape=x.shape)
    else:
        emb = pa.FixedSizeListArray.from_arrays(pa.array(x.ravel()), 12)
        table = pa.table({"embedding": emb})
        if kind == "parquet":
            import pyarrow.parquet as pq

            pq.write_table(table, tmp_path / "rows.parquet", row_group_size=300)
        src = {"table": table, "reader": pa.RecordBatchReader.from_batches(
            table.schema, table.to_batches(max_chunksize=200)),
               "parquet": str(tmp_path / "rows.parquet"),
               "float64": x.astype(np.float64)}[kind]
    out = tmp_path / "out.zem"
    zem.write_corpus(out, src, leaf_size=64).close()
    assert out.read_bytes() == ref.read_bytes()
    assert sorted(os.listdir(tmp_path)) == sorted(
        {"ref.zem", "out.zem"} | {"memmap": {"rows.f32"}, "parquet": {"rows.parquet"}}.get(
            kind, set()))


def test_empty_corpus(tmp_path):
    with zem.write_corpus(tmp_path / "e.zem", np.zeros((0, 6), F32)) as c:
        assert len(c) == 0
        ids, scores = c.search(np.ones((2, 6), F32), k=3)
        assert (ids == -1).all() and np.isneginf(scores).all()
        c.append(np.eye(6, dtype=F32)[:2])
        ids, _ = c.search(np.eye(6, dtype=F32)[:2], k=1)
        np.testing.assert_array_equal(ids[:, 0], [0, 1])


BAD_WRITES = [
    # (embeddings, kwargs, exception, message fragment)
    ("nan@7", {}, ValueError, "row 7"),
    ("inf@0", {}, ValueError, "row 0"),
    ("1d", {}, ValueError, "2-D"),
    ("3d", {}, ValueError, "2-D"),
    ("ok", {"ids": [0, 1, 1] + list(range(3, 20))}, ValueError, "duplicate id 1"),
    ("ok", {"ids": [-1] + list(range(1, 20))}, ValueError, "out of range"),
    ("ok", {"ids": list(range(1, 21))}, ValueError, "id 20"),
    ("ok", {"ids": list(range(5))}, ValueError, "5 entries for 20 rows"),
    ("ok", {"dtype": "float64"}, ValueError, "dtype"),
    ("ok", {"compression": "gzip"}, ValueError, "compression"),
    ("ok", {"bits_per_node": 0}, ValueError, "bits_per_node"),
    ("ok", {"bits_per_node": 65}, ValueError, "bits_per_node"),
    ("ok", {"leaf_size": 2}, ValueError, "leaf_size"),
    ("strings", {}, ValueError, "numbers"),
]


def bad_rows(kind):
    x = clustered(20, 4, seed=11)
    if kind.startswith("nan@") or kind.startswith("inf@"):
        x[int(kind[4:]), 2] = np.nan if kind.startswith("nan") else np.inf
        return x
    return {"ok": x, "1d": x[0], "3d": x[None], "strings": np.array([["a", "b"]])}[kind]


@pytest.mark.parametrize("rows,kwargs,exc,fragment", BAD_WRITES)
def test_bad_input_is_refused_and_leaves_nothing(tmp_path, rows, kwargs, exc, fragment):
    with pytest.raises(exc, match=fragment):
        zem.write_corpus(tmp_path / "c.zem", bad_rows(rows), **kwargs)
    assert os.listdir(tmp_path) == []


def test_existing_target_needs_overwrite(tmp_path):
    x = clustered(100, 4, seed=12)
    zem.write_corpus(tmp_path / "c.zem", x).close()
    before = (tmp_path / "c.zem").read_bytes()
    with pytest.raises(FileExistsError):
        zem.write_corpus(tmp_path / "c.zem", x[:50])
    os.symlink(tmp_path / "elsewhere", tmp_path / "link.zem")
    with pytest.raises(FileExistsError):
        zem.write_corpus(tmp_path / "link.zem", x)
    # The core refuses too (a file that appears between check and rename).
    with pytest.raises(FileExistsError):
        _core.py_write_corpus(str(tmp_path / "c.zem"), x)
    assert (tmp_path / "c.zem").read_bytes() == before
    with zem.write_corpus(tmp_path / "c.zem", x[:50], overwrite=True) as c:
        assert len(c) == 50
    assert sorted(os.listdir(tmp_path)) == ["c.zem", "link.zem"]


BAD_APPENDS = [
    (lambda x: x[:, :3], {}, "columns"),
    (lambda x: x[0], {}, "2-D"),
    (lambda x: np.where(np.arange(len(x))[:, None] == 2, np.nan, x), {}, "row 2"),
    (lambda x: x[:3], {"ids": [100, 101, 101]}, "duplicate"),
    (lambda x: x[:3], {"ids": [0, 101, 102]}, "out of range"),
]


@pytest.mark.parametrize("make,kwargs,fragment", BAD_APPENDS)
def test_bad_appends_change_nothing(tmp_path, make, kwargs, fragment):
    x = clustered(100, 4, seed=13)
    with zem.write_corpus(tmp_path / "c.zem", x) as c:
        before = (tmp_path / "c.zem").read_bytes()
        with pytest.raises(ValueError, match=fragment):
            c.append(make(x), **kwargs)
        assert len(c) == 100
        assert (tmp_path / "c.zem").read_bytes() == before
        with pytest.raises(ValueError, match="columns"):
            c.search(x[:, :2])
        with pytest.raises(ValueError, match="per item"):
            c.add_field("f", np.arange(99))


FULL_DISK = textwrap.dedent("""
    import resource, signal, sys
    import numpy as np, zem
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # writes past the limit fail with EFBIG
    x = np.load(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[3]), resource.RLIM_INFINITY))
    try:
        zem.write_corpus(sys.argv[2], x, overwrite=True, compression="none", dtype="float32")
    except OSError as e:
        print("OSError", type(e).__name__)
    else:
        print("written")
""")


@pytest.mark.parametrize("existing", [False, True])
def test_full_disk_leaves_no_partial_file(tmp_path, existing):
    x = clustered(4000, 32, seed=14)
    np.save(tmp_path.parent / f"rows-{existing}.npy", x)
    target = tmp_path / "c.zem"
    before = None
    if existing:
        zem.write_corpus(target, x[:100]).close()
        before = target.read_bytes()
    proc = subprocess.run(
        [sys.executable, "-c", FULL_DISK, str(tmp_path.parent / f"rows-{existing}.npy"),
         str(target), str(64 * 1024)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split()[0] == "OSError"
    if existing:
        assert target.read_bytes() == before
        assert os.listdir(tmp_path) == ["c.zem"]
    else:
        assert os.listdir(tmp_path) == []


def test_float16_storage_rounds_like_numpy(tmp_path):
    vals = np.array([0.0, -0.0, 1.0, 65504.0, 65519.0, 65520.0, 1e6, -1e6, 6e-8, 3e-8, 2.9e-8,
                     6.1e-5, 6.09e-5, 1.0009765625, 1.00048828125, 1.00146484375, 0.1, -2.5e-3,
                     np.float32(1 / 3), 1e-10], F32)
    items = np.arange(len(vals), dtype=np.uint32)
    payload = _core.py_encode_item_batch(items, vals[:, None].copy(), dtype="float16")
    t = pa.ipc.open_stream(payload).read_all()
    got = t.column("embedding").combine_chunks().flatten().to_numpy()
    with np.errstate(over="ignore"):
        want = vals.astype(np.float16)
    np.testing.assert_array_equal(got.view(np.uint16), want.view(np.uint16))
    nan = _core.py_encode_item_batch(items[:1], np.full((1, 1), np.nan, F32), dtype="float16")
    decoded = pa.ipc.open_stream(nan).read_all().column("embedding").combine_chunks()
    assert np.isnan(decoded.flatten().to_numpy()).all()


def test_decode_refuses_damaged_payloads(small):
    c, _ = small
    payload = c._file.read_base_batch(0)
    items, rows = _core.py_decode_item_batch(payload, 24)
    assert rows.shape == (len(items), 24)
    for bad in (payload[:40], b"\x00" * 16, payload[:-30]):
        with pytest.raises(ValueError):
            _core.py_decode_item_batch(bad, 24)
    with pytest.raises(ValueError):
        _core.py_decode_item_batch(payload, 23)


def test_optimize_takes_the_latest_copy_and_refuses_hidden_items(small, tmp_path):
    c, x = small
    path = c.path
    f = _core.PyZemFile.open(path)
    replacement = np.full((1, 24), 0.5, F32)
    # Item 7 stored again (as another writer might): the later copy wins.
    f.append_items([_core.py_encode_item_batch(np.array([7], np.uint32), replacement,
                                               dtype="float32")], [1])
    _core.py_rebuild_corpus(path)
    with zem.Corpus.open(path) as again:
        assert len(again) == 1500
        ids, scores = again.search(replacement, k=1, nprobe=10**6)
        assert ids[0, 0] == 7 and scores[0, 0] == pytest.approx(1.0, abs=1e-3)
    f = _core.PyZemFile.open(path)
    f.append_items([_core.py_encode_item_batch(np.array([4_000_000_000], np.uint32),
                                               replacement)], [1])
    before = open(path, "rb").read()
    with pytest.raises(ValueError, match="not below total_items"):
        _core.py_rebuild_corpus(path)
    assert open(path, "rb").read() == before
    assert sorted(os.listdir(os.path.dirname(path))) == ["small.zem"]
