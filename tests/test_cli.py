"""The zem command line: fit, info, search and build on real files, plots,
progress only on terminals, one-line errors with exit status 2."""

import io
import json
import os
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.parquet as pq
import pytest

import zem
import zem_writer as zw
from zem import cli

RNG = np.random.default_rng(2)
X = (RNG.standard_normal((8, 24))[RNG.integers(0, 8, 2000)]
     + 0.3 * RNG.standard_normal((2000, 24))).astype(np.float32)


def run(*argv, capsys):
    code = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("cli")
    fsl = pa.FixedSizeListArray.from_arrays(pa.array(X.ravel()), 24)
    paths = {"npy": d / "x.npy", "parquet": d / "x.parquet", "feather": d / "x.feather",
             "list-parquet": d / "list.parquet", "two-lists": d / "two.parquet"}
    np.save(paths["npy"], X)
    pq.write_table(pa.table({"id": np.arange(2000), "embedding": fsl}), paths["parquet"])
    feather.write_feather(pa.table({"vec": fsl}), paths["feather"])
    pq.write_table(pa.table({"v": pa.array(list(X), type=pa.list_(pa.float32()))}), paths["list-parquet"])
    pq.write_table(pa.table({"a": fsl, "b": fsl}), paths["two-lists"])
    np.save(d / "objects.npy", np.array([{"a": 1}], dtype=object), allow_pickle=True)
    np.save(d / "nan.npy", np.where(np.arange(24) == 3, np.nan, X[:10]).astype(np.float32))
    tree, leaves = zw.build_lsh_tree(X, num_bits=2, max_depth=3, min_leaf_size=64)
    corpus = d / "c.zem"
    zw.write_zem(corpus, [(idx, X[idx]) for idx in leaves], tree=tree, metadata={"source": "cli test"})
    paths["corpus"] = corpus
    paths["dir"] = d
    return paths


@pytest.mark.parametrize("kind", ["npy", "parquet", "feather", "list-parquet"])
def test_fit_reads_every_format_alike(files, kind, capsys):
    code, out, _ = run("fit", files[kind], "--bits", 7, capsys=capsys)
    ref = zem.DensityClassifier(24, num_bits=7).fit(X)
    assert code == 0 and out.strip() == repr(ref)


def test_fit_report_and_json(files, capsys):
    code, out, _ = run("fit", files["npy"], "--bits", 6, "--report", capsys=capsys)
    ref = zem.DensityClassifier(24, num_bits=6).fit(X).report()
    assert code == 0 and out.strip() == str(ref)
    code, out, _ = run("fit", files["npy"], "--bits", 6, "--json", capsys=capsys)
    doc = json.loads(out)
    assert doc["rows"] == 2000 and doc["report"]["num_buckets"] == ref.num_buckets
    assert doc["report"]["mean_bucket_size"] == pytest.approx(ref.mean_bucket_size)


def test_fit_plot_writes_a_png(files, capsys):
    pytest.importorskip("matplotlib")
    out_png = files["dir"] / "fit.png"
    code, _, _ = run("fit", files["npy"], "--bits", 6, "--plot", out_png, capsys=capsys)
    assert code == 0
    data = out_png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 10_000


def test_info_describes_the_corpus(files, capsys):
    code, out, _ = run("info", files["corpus"], capsys=capsys)
    assert code == 0 and "items=2000, dim=24" in out and "source: cli test" in out
    code, out, _ = run("info", files["corpus"], "--json", capsys=capsys)
    doc = json.loads(out)
    assert doc["total_items"] == 2000 and doc["metadata"] == {"source": "cli test"}


def test_search_prints_the_searchers_results(files, capsys):
    q = X[:5] + 0.01
    np.save(files["dir"] / "q.npy", q)
    code, out, _ = run("search", files["corpus"], files["dir"] / "q.npy", "-k", 3, "--json",
                       "--output", files["dir"] / "r.npz", capsys=capsys)
    ids, scores, _ = zem.PyZemSearcher.open(str(files["corpus"])).search_batch(q, k=3)
    rows = [json.loads(line) for line in out.splitlines()]
    assert code == 0 and [r["ids"] for r in rows] == ids.tolist()
    saved = np.load(files["dir"] / "r.npz")
    assert np.array_equal(saved["ids"], ids) and np.array_equal(saved["scores"], scores)
    code, out, _ = run("search", files["corpus"], files["dir"] / "q.npy", "-k", 2, capsys=capsys)
    assert out.splitlines()[0].startswith(f"0\t{ids[0, 0]}:")


def _bad(files):
    d = files["dir"]
    (d / "junk.txt").write_text("1,2,3\n")
    (d / "bad.zem").write_bytes(b"ZEM2" + b"\0" * 10)
    np.save(d / "q5.npy", np.ones((2, 5), np.float32))
    return [
        (["fit", d / "missing.npy"], "DATA .*missing.npy: no such file"),
        (["fit", d / "junk.txt"], "expected a .npy, .parquet, .arrow or .feather file"),
        (["fit", d / "objects.npy"], "objects.npy"),
        (["fit", d / "nan.npy"], "row 0 contains NaN or infinity"),
        (["fit", files["two-lists"]], "2 list columns .*--column"),
        (["fit", files["parquet"], "--column", "nope"], "no column 'nope'"),
        (["info", d / "missing.zem"], "CORPUS .*: no such file"),
        (["info", d / "bad.zem"], "File too small for ZEM2"),
        (["info", files["npy"]], "Invalid magic"),
        (["search", files["corpus"], d / "q5.npy"], "expected 24 columns .* found 5"),
        (["search", files["corpus"], files["npy"], "-k", "0"], "-k must be at least 1"),
        (["search", d / "missing.zem", files["npy"]], "no such file"),
        (["build", d / "new.zem", files["npy"], "--metadata", "novalue"], None),
    ]


def test_bad_input_gives_one_line_and_status_2(files, capsys):
    for argv, message in _bad(files):
        if argv[0] == "build" and not hasattr(zem, "write_corpus"):
            message = "no corpus writer"
        elif argv[0] == "build":
            message = "expected KEY=VALUE"
        code, out, err = run(*argv, capsys=capsys)
        assert code == 2, argv
        assert len(err.strip().splitlines()) == 1 and err.startswith(f"zem {argv[0]}: error: "), err
        import re
        assert re.search(message, err), (argv, err)


def test_argument_errors_exit_2(capsys):
    for argv in (["fit"], ["fit", "x.npy", "--bits", "-3"], ["nope"], []):
        with pytest.raises(SystemExit) as e:
            cli.main(argv)
        assert e.value.code == 2
    capsys.readouterr()


@pytest.mark.skipif(not hasattr(zem, "write_corpus"), reason="the corpus writer is not in this build")
def test_build_writes_a_corpus_that_info_and_search_read(files, capsys):
    path = files["dir"] / "built.zem"
    np.save(files["dir"] / "ids.npy", np.arange(2000, 4000))
    code, out, err = run("build", path, files["npy"], "--ids", files["dir"] / "ids.npy",
                         "--metadata", "k=v", capsys=capsys)
    assert code == 0, err
    f = zem.PyZemFile.open(str(path))
    assert f.total_items == 2000 and f.metadata.get("k") == "v"
    code, _, err = run("build", path, files["npy"], capsys=capsys)
    assert code == 2 and "exists" in err


class _Tty(io.StringIO):
    def isatty(self):
        return True


def test_progress_draws_only_on_a_terminal():
    tty, pipe = _Tty(), io.StringIO()
    for stream in (tty, pipe):
        p = cli.Progress(4, "fit", stream=stream)
        for _ in range(4):
            p.advance(stage="step")
        p.close()
    assert pipe.getvalue() == ""
    assert "\rfit [" in tty.getvalue() and "100%" in tty.getvalue() and tty.getvalue().endswith("\n")


def test_python_dash_m_and_the_entry_point(files):
    proc = subprocess.run([sys.executable, "-m", "zem", "info", str(files["corpus"])],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and "items=2000" in proc.stdout and proc.stderr == ""
    exe = os.path.join(os.path.dirname(sys.executable), "zem")
    if os.path.exists(exe):
        proc = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=60)
        assert proc.stdout.strip() == f"zem {zem.__version__}"


def test_build_passes_the_writer_its_documented_arguments(files, capsys, monkeypatch):
    calls = []

    def fake_write_corpus(path, embeddings, ids=None, *, leaf_size=256, bits_per_node=2,
                          dtype="float16", compression="zstd", metadata=None, overwrite=False):
        calls.append(dict(path=path, shape=embeddings.shape, dtype_in=embeddings.dtype,
                          ids=None if ids is None else ids.tolist()[:3], leaf_size=leaf_size,
                          bits_per_node=bits_per_node, dtype=dtype, compression=compression,
                          metadata=metadata, overwrite=overwrite))
        tree, leaves = zw.build_lsh_tree(embeddings, num_bits=2, max_depth=2, min_leaf_size=256)
        zw.write_zem(path, [(i, embeddings[i]) for i in leaves], tree=tree, metadata=metadata)

    monkeypatch.setattr(zem, "write_corpus", fake_write_corpus, raising=False)
    np.save(files["dir"] / "ids2.npy", np.arange(10, 2010))
    np.save(files["dir"] / "q5.npy", np.ones((2, 5), np.float32))
    out_path = files["dir"] / "fake.zem"
    code, out, err = run("build", out_path, files["parquet"], "--ids", files["dir"] / "ids2.npy",
                         "--leaf-size", 100, "--dtype", "float32", "--compression", "lz4",
                         "--metadata", "a=1", "--metadata", "b=x=y", capsys=capsys)
    assert code == 0, err
    assert calls == [dict(path=str(out_path), shape=(2000, 24), dtype_in=np.float32, ids=[10, 11, 12],
                          leaf_size=100, bits_per_node=2, dtype="float32", compression="lz4",
                          metadata={"a": "1", "b": "x=y"}, overwrite=False)]
    assert "items=2000" in out
    for argv, message in [
        (["build", out_path, files["npy"]], "exists; pass --overwrite"),
        (["build", files["dir"] / "n.zem", files["npy"], "--ids", files["parquet"]], "expected a .npy"),
        (["build", files["dir"] / "n.zem", files["npy"], "--ids", files["dir"] / "q5.npy"],
         "expected a 1-D integer array"),
        (["build", files["dir"] / "n.zem", files["npy"], "--ids", files["dir"] / "ids2.npy",
          "--metadata", "=v"], "expected KEY=VALUE"),
    ]:
        code, _, err = run(*argv, capsys=capsys)
        assert code == 2 and message in err, (argv, err)
    np.save(files["dir"] / "short_ids.npy", np.arange(5))
    code, _, err = run("build", files["dir"] / "n.zem", files["npy"], "--ids",
                       files["dir"] / "short_ids.npy", capsys=capsys)
    assert code == 2 and "5 ids for 2000 rows" in err
    code, _, err = run("build", out_path, files["npy"], "--overwrite", capsys=capsys)
    assert code == 0 and calls[-1]["overwrite"] is True


def test_plot_without_matplotlib_is_a_one_line_error(files):
    code = ("import sys; sys.modules['matplotlib'] = None; sys.modules['matplotlib.pyplot'] = None\n"
            "from zem import cli; sys.exit(cli.main(sys.argv[1:]))")
    proc = subprocess.run([sys.executable, "-c", code, "fit", str(files["npy"]), "--bits", "5",
                           "--plot", str(files["dir"] / "none.png")], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 2
    assert proc.stderr.strip() == "zem fit: error: zem.plot needs matplotlib: pip install 'zem[plot]'"
