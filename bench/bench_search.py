"""Search benchmark: corpora written by zem.write_corpus against FAISS and hnswlib.

For two float32 corpora -- a clustered synthetic one and the real sentence
embeddings of ../shared/data/ -- with 10 000 queries held out of each corpus
and exact top-10 (FAISS IndexFlatIP) as truth, one run measures with the same
threads for every library:

  - zem: write_corpus build time (tree + file), then recall@10 and queries
    per second of the eager searcher over a sweep of nprobe;
  - FAISS IndexIVFFlat (inner product, nlist = zem's number of leaves,
    train + add time), nprobe sweep;
  - hnswlib (M=16) and FAISS IndexHNSWFlat (M=16), ef sweeps;

and prints, at recall@10 of 0.90, 0.95 and 0.98, each library's best QPS
among the settings reaching it and zem's ratio to each. Finally a child
process builds a 1M x 384 corpus from a memory-mapped float16 file and
reports its build time and peak resident memory.

    python bench/bench_search.py [--n 500000] [--queries 10000] [--leaf-size 512]
        [--skip-synthetic] [--skip-real] [--big-n 1000000] [--skip-big]
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import _common  # noqa: E402

REAL = _common.real_embeddings_path()
F32 = np.float32
GOALS = (0.90, 0.95, 0.98)
NPROBES = [1, 2, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128]
EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]

import zem  # noqa: E402


# ---------------------------------------------------------------------------
# Data


def clustered_rows(n, dim, seed, chunk=10_000, per_cluster=1000, rank=6):
    """Unit float32 rows: cluster centres around a few super-centres, each
    cluster spread along its own low-rank subspace plus isotropic noise, so
    neighbourhoods live inside clusters but cross any partition of them."""
    crng = np.random.default_rng(seed)
    centers = max(16, n // per_cluster)
    supers = crng.standard_normal((20, dim)).astype(F32)
    supers /= np.linalg.norm(supers, axis=1, keepdims=True)
    c = supers[crng.integers(20, size=centers)] + crng.standard_normal((centers, dim)).astype(
        F32) * F32(0.8 / np.sqrt(dim))
    c /= np.linalg.norm(c, axis=1, keepdims=True)
    bases = crng.standard_normal((centers, rank, dim)).astype(F32) / np.sqrt(dim)
    rng = np.random.default_rng(seed + 1_000_003)
    out = np.empty((n, dim), F32)
    for start in range(0, n, chunk):
        m = min(chunk, n - start)
        which = rng.integers(centers, size=m)
        z = rng.standard_normal((m, rank)).astype(F32) * F32(0.25)
        x = c[which] + np.einsum("mr,mrd->md", z, bases[which])
        x += rng.standard_normal((m, dim)).astype(F32) * F32(0.35 / np.sqrt(dim))
        x /= np.linalg.norm(x, axis=1, keepdims=True)
        out[start:start + m] = x
    return out


def held_out(x, queries, seed=0):
    perm = np.random.default_rng(seed).permutation(len(x))
    return np.ascontiguousarray(x[perm[queries:]]), np.ascontiguousarray(x[perm[:queries]])


# ---------------------------------------------------------------------------
# Measurements


def recall_at(found, truth, k=10):
    found = np.asarray(found)[:, :k]
    hits = sum(len(np.intersect1d(f, t)) for f, t in zip(found, truth[:, :k]))
    return hits / (len(truth) * k)


def best_time(fn, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def sweep(name, values, run, truth, nq, stop_at=0.995):
    """run(v) -> ids; prints and returns {v: (recall, qps)}."""
    print(f"\n{name}\n{'setting':>8} {'recall@10':>10} {'QPS':>10}", flush=True)
    out = {}
    for v in values:
        t, ids = best_time(lambda: run(v))
        out[v] = (recall_at(ids, truth), nq / t)
        print(f"{v:>8} {out[v][0]:>10.4f} {out[v][1]:>10.0f}", flush=True)
        if out[v][0] >= stop_at:
            break
    return out


def best_qps(results, goal):
    return max((q for r, q in results.values() if r >= goal), default=None)


def run_corpus(label, base, queries, leaf_size, threads, workdir):
    import faiss
    import hnswlib

    n, dim = base.shape
    nq = len(queries)
    print(f"\n=== {label}: {n} x {dim} float32, {nq} held-out queries, {threads} threads ===")
    # Exact top-10 without a second copy of the corpus.
    _, truth = faiss.knn(queries, base, 10, metric=faiss.METRIC_INNER_PRODUCT)

    path = os.path.join(workdir, f"{label}.zem")
    t0 = time.perf_counter()
    zem.write_corpus(path, base, leaf_size=leaf_size, dtype="float32", compression="none",
                     overwrite=True).close()
    t_zem = time.perf_counter() - t0
    corpus = zem.Corpus.open(path)  # eager: the whole corpus decoded once
    leaves = corpus._file.num_base_batches
    print(f"zem.write_corpus: {leaves} leaves, {t_zem:.2f} s (tree + file)")
    searcher = corpus._searcher
    res = {"zem": sweep("zem (eager searcher, nprobe)", NPROBES,
                        lambda v: searcher.search_batch(queries, k=10, nprobe=v)[0], truth, nq)}
    corpus.close()
    del corpus, searcher

    quantizer = faiss.IndexFlatIP(dim)
    ivf = faiss.IndexIVFFlat(quantizer, dim, leaves, faiss.METRIC_INNER_PRODUCT)
    train = base[np.random.default_rng(0).choice(n, min(n, 64 * leaves), replace=False)]
    t0 = time.perf_counter()
    ivf.train(train)
    ivf.add(base)
    t_ivf = time.perf_counter() - t0
    print(f"\nFAISS IndexIVFFlat nlist {leaves}: train + add {t_ivf:.2f} s")

    def ivf_run(v):
        ivf.nprobe = v
        return ivf.search(queries, 10)[1]

    res["ivf"] = sweep("FAISS IndexIVFFlat (nprobe)", NPROBES, ivf_run, truth, nq)
    del ivf, quantizer, train

    h = hnswlib.Index(space="ip", dim=dim)
    h.init_index(max_elements=n, M=16, ef_construction=100)
    h.set_num_threads(threads)
    t0 = time.perf_counter()
    h.add_items(base, np.arange(n))
    t_h = time.perf_counter() - t0
    print(f"\nhnswlib M=16 ef_construction=100: build {t_h:.1f} s")

    def h_run(v):
        h.set_ef(v)
        return h.knn_query(queries, k=10)[0]

    res["hnswlib"] = sweep("hnswlib (ef)", EFS, h_run, truth, nq)
    del h

    hf = faiss.IndexHNSWFlat(dim, 16, faiss.METRIC_INNER_PRODUCT)
    t0 = time.perf_counter()
    hf.add(base)
    t_hf = time.perf_counter() - t0
    print(f"\nFAISS IndexHNSWFlat M=16: build {t_hf:.1f} s")

    def hf_run(v):
        hf.hnsw.efSearch = v
        return hf.search(queries, 10)[1]

    res["hnsw_flat"] = sweep("FAISS IndexHNSWFlat (efSearch)", EFS, hf_run, truth, nq)
    del hf

    print(f"\n{label}: best QPS at equal recall@10 (zem build {t_zem:.2f} s = "
          f"{t_zem / t_ivf:.2f}x IVF-Flat train + add {t_ivf:.2f} s)")
    print(f"{'recall':>7} {'zem':>9} {'IVF-Flat':>9} {'hnswlib':>9} {'HNSWFlat':>9} "
          f"{'zem/IVF':>8} {'zem/hnsw':>9} {'zem/HNSWF':>10}")
    fmt = lambda v: "-" if v is None else f"{v:.0f}"
    ratio = lambda a, b: "-" if a is None or b is None else f"{a / b:.2f}x"
    for goal in GOALS:
        q = {k: best_qps(v, goal) for k, v in res.items()}
        print(f"{goal:>7.2f} {fmt(q['zem']):>9} {fmt(q['ivf']):>9} {fmt(q['hnswlib']):>9} "
              f"{fmt(q['hnsw_flat']):>9} {ratio(q['zem'], q['ivf']):>8} "
              f"{ratio(q['zem'], q['hnswlib']):>9} {ratio(q['zem'], q['hnsw_flat']):>10}",
              flush=True)
    os.remove(path)


BIG_BUILD = r'''
import resource, sys, time
import numpy as np
from zem import _core
rows = np.memmap(sys.argv[1], dtype=np.float16, mode="r").reshape(-1, int(sys.argv[2]))
t = time.perf_counter()
_core.py_write_corpus(sys.argv[3], rows, leaf_size=int(sys.argv[4]), overwrite=True)
dt = time.perf_counter() - t
leaves = _core.PyZemFile.open(sys.argv[3]).num_base_batches
print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, leaves)
'''


def big_build(n, dim, leaf_size, workdir):
    src = os.path.join(workdir, "big.f16")
    mm = np.memmap(src, dtype=np.float16, mode="w+", shape=(n, dim))
    for start in range(0, n, 200_000):
        m = min(200_000, n - start)
        mm[start:start + m] = clustered_rows(m, dim, seed=1000 + start).astype(np.float16)
    mm.flush()
    del mm
    out = os.path.join(workdir, "big.zem")
    proc = subprocess.run([sys.executable, "-c", BIG_BUILD, src, str(dim), out, str(leaf_size)],
                          capture_output=True, text=True, check=True)
    dt, peak, leaves = proc.stdout.split()
    size = os.path.getsize(out)
    print(f"\n{n} x {dim} build: tree + file from a float16 np.memmap (zstd): {float(dt):.1f} s, "
          f"peak RSS {int(peak) / 2**20:.0f} MiB (of which up to {n * dim * 2 / 2**20:.0f} MiB "
          f"are the mapped input's pages), {leaves} leaves, file {size / 2**20:.0f} MiB")
    os.remove(src)
    os.remove(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=500_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=10_000)
    ap.add_argument("--leaf-size", type=int, default=512)
    ap.add_argument("--big-n", type=int, default=1_000_000)
    ap.add_argument("--skip-synthetic", action="store_true")
    ap.add_argument("--skip-real", action="store_true")
    ap.add_argument("--skip-big", action="store_true")
    args = ap.parse_args()
    threads = int(os.environ.get("ZEM_NUM_THREADS", len(os.sched_getaffinity(0))))
    import faiss

    faiss.omp_set_num_threads(threads)
    workdir = tempfile.mkdtemp(prefix="zem-bench-", dir=str(ROOT / "bench"))
    try:
        if not args.skip_synthetic:
            base, queries = held_out(clustered_rows(args.n + args.queries, args.dim, seed=7),
                                     args.queries)
            run_corpus("synthetic", base, queries, args.leaf_size, threads, workdir)
            del base, queries
        if not args.skip_real:
            x = np.load(REAL).astype(F32)
            x /= np.linalg.norm(x, axis=1, keepdims=True)
            base, queries = held_out(x, args.queries)
            run_corpus("real", base, queries, args.leaf_size, threads, workdir)
            del base, queries
        if not args.skip_big:
            big_build(args.big_n, args.dim, args.leaf_size, workdir)
    finally:
        for f in os.listdir(workdir):
            os.remove(os.path.join(workdir, f))
        os.rmdir(workdir)
    print(f"\npeak RSS of this process: "
          f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20:.2f} GiB")


if __name__ == "__main__":
    main()
