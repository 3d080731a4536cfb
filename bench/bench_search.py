"""Search benchmark: PyZemSearcher against FAISS IndexIVFFlat and hnswlib.

Builds (once, cached under bench/data/) a clustered synthetic corpus of
n x dim embeddings stored as float16 in a .zem file written by the test
writer, with a tree of about 4 000 leaves built by recursive spherical 2-means
(one hyperplane per node). Then, from one run, prints:

  - eager open time, and the time pyarrow takes to read the same batches;
  - recall@10 against exact search and queries per second for the searcher
    over a range of nprobe (and the adaptive mode);
  - the same for FAISS IndexIVFFlat (inner product, as many lists as leaves,
    the same nprobe values);
  - hnswlib tuned to the searcher's recall;
  - resident memory of a lazy searcher with a cache of 64 leaves.

All three libraries search the same unit-length float32 rows (the float16
values, converted and normalised) with the same number of threads.

    python bench/bench_search.py [--n 1000000] [--dim 384] [--queries 10000]
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import zem_writer as zw  # noqa: E402
from zem import _core  # noqa: E402

F32 = np.float32


# ---------------------------------------------------------------------------
# Data


def clustered_unit_rows(n, dim, seed, chunk=100_000, per_cluster=1000, rank=6):
    """Unit rows, float16: each cluster is a centre plus a spread along its own
    random rank-16 subspace plus a little isotropic noise, so neighbourhoods
    live inside clusters but cross any partition of them. Rows of the same
    seed share the clusters; `noise_seed` draws fresh rows."""
    return _clustered(n, dim, seed, seed, chunk, per_cluster, rank)


def fresh_rows_like(n, dim, seed, noise_seed, corpus_n, per_cluster=1000, rank=6):
    return _clustered(n, dim, seed, noise_seed, 100_000, per_cluster, rank,
                      centers=max(16, corpus_n // per_cluster))


def _clustered(n, dim, seed, noise_seed, chunk, per_cluster, rank, centers=None):
    crng = np.random.default_rng(seed)
    centers = centers or max(16, n // per_cluster)
    # Two-level structure, as topics and sub-topics: cluster centres scattered
    # around a few super-centres.
    supers = crng.standard_normal((20, dim)).astype(F32)
    supers /= np.linalg.norm(supers, axis=1, keepdims=True)
    c = supers[crng.integers(20, size=centers)] + crng.standard_normal((centers, dim)).astype(
        F32) * F32(0.8 / np.sqrt(dim))
    c /= np.linalg.norm(c, axis=1, keepdims=True)
    bases = crng.standard_normal((centers, rank, dim)).astype(F32) / np.sqrt(dim)
    rng = np.random.default_rng(noise_seed + 1_000_003)
    out = np.empty((n, dim), np.float16)
    for start in range(0, n, chunk):
        m = min(chunk, n - start)
        which = rng.integers(centers, size=m)
        z = rng.standard_normal((m, rank)).astype(F32) * F32(0.25)
        x = c[which] + np.einsum("mr,mrd->md", z, bases[which])
        x += rng.standard_normal((m, dim)).astype(F32) * F32(0.35 / np.sqrt(dim))
        x /= np.linalg.norm(x, axis=1, keepdims=True)
        out[start:start + m] = x
    return out


def unit_f32(rows16, chunk=100_000):
    """The searcher's view of float16 rows: exact conversion, unit length."""
    out = np.empty(rows16.shape, F32)
    for s in range(0, len(rows16), chunk):
        x = rows16[s:s + chunk].astype(F32)
        out[s:s + chunk] = x / np.linalg.norm(x, axis=1, keepdims=True)
    return out


def two_means_tree(base, max_leaf=400, sample=20_000, iters=6, restarts=4, seed=0):
    """Binary tree of spherical 2-means splits. A hyperplane through the
    origin with normal c1 - c2 (unit centroids) sends x to the side of the
    nearer centroid, so each one-bit node is exactly the 2-means assignment.
    Pre-order numbering; leaves get batch indices in pre-order."""
    rng = np.random.default_rng(seed)
    nodes, leaves = [], []

    def two_means(s):
        c = s[rng.choice(len(s), 2, replace=False)].copy()
        for _ in range(iters):
            side = (s @ (c[0] - c[1])) >= 0
            if side.all() or not side.any():
                break
            c = np.stack([s[side].sum(0), s[~side].sum(0)])
            c /= np.linalg.norm(c, axis=1, keepdims=True) + 1e-12
        h = (c[0] - c[1]).astype(F32)
        return h / (np.linalg.norm(h) + 1e-12)

    def split_plane(x):
        # Of a few 2-means runs, keep the split with the fewest rows close to
        # the hyperplane (relative to the spread of the projections): cutting
        # through a dense region scatters neighbours over both sides.
        s = x if len(x) <= sample else x[rng.choice(len(x), sample, replace=False)]
        best, best_score = None, None
        for _ in range(restarts):
            h = two_means(s)
            p = s @ h
            frac = (p >= 0).mean()
            if frac < 0.2 or frac > 0.8:
                continue
            score = (np.abs(p) < 0.25 * p.std()).mean()
            if best_score is None or score < best_score:
                best, best_score = h, score
        if best is None:
            best = two_means(s)
        return best.astype(F32)[None, :]

    stack = [(np.arange(len(base), dtype=np.uint32), None)]
    while stack:
        idx, parent = stack.pop()
        me = len(nodes)
        x = base[idx]
        mean = x.mean(axis=0)
        node = zw.Node(centroid=(mean / (np.linalg.norm(mean) + 1e-12)).astype(F32),
                       num_items=len(idx))
        nodes.append(node)
        if parent is not None:
            nodes[parent[0]].children[parent[1]] = me
        if len(idx) > max_leaf:
            plane = split_plane(x)
            side = (x @ plane[0]) >= 0
            if side.any() and not side.all():
                node.hyperplanes, node.num_bits = plane, 1
                node.children, node.bucket_ids = [None, None], [0, 1]
                stack.append((idx[side], (me, 1)))
                stack.append((idx[~side], (me, 0)))
                continue
        node.batch_index = len(leaves)
        leaves.append(idx)
    return zw.Tree(nodes, 0), leaves


def build_corpus(path, n, dim, seed):
    rows16 = clustered_unit_rows(n, dim, seed)
    base = unit_f32(rows16)
    t = time.perf_counter()
    tree, leaves = two_means_tree(base)
    del base
    print(f"tree: {len(leaves)} leaves, {len(tree.nodes)} nodes, built in "
          f"{time.perf_counter() - t:.1f} s", flush=True)
    t = time.perf_counter()
    zw.write_zem(path, ((idx, rows16[idx]) for idx in leaves), tree=tree, dtype="float16")
    print(f"wrote {path} ({path.stat().st_size / 2**20:.0f} MiB) in "
          f"{time.perf_counter() - t:.1f} s", flush=True)


# ---------------------------------------------------------------------------
# Measurements


def recall_at(found, truth, k=10):
    hits = sum(len(np.intersect1d(f[:k], t[:k], assume_unique=False)) for f, t in zip(found, truth))
    return hits / (len(truth) * k)


def timed(fn, repeat=1):
    best, out = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def pyarrow_read_time(path, batches):
    """Reads every base batch with pyarrow into float32 rows and item indices."""
    import pyarrow as pa

    t = time.perf_counter()
    with open(path, "rb") as fh:
        for d in batches:
            fh.seek(8 + d.offset)
            table = pa.ipc.open_stream(fh.read(d.length)).read_all()
            col = table.column("embedding").combine_chunks()
            col.flatten().to_numpy(zero_copy_only=False).astype(F32)
            table.column("item_index").to_numpy()
    return time.perf_counter() - t


LAZY_RSS_SCRIPT = r'''
import sys, time, numpy as np
from zem import _core
def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) * 1024
before = rss()
s = _core.PyZemSearcher.open(sys.argv[1], lazy=True, cache_size=64)
q = np.load(sys.argv[2])
peak = 0
t = time.perf_counter()
for start in range(0, len(q), 500):
    s.search_batch(q[start:start + 500], k=10, nprobe=int(sys.argv[3]))
    peak = max(peak, rss())
print(before, peak, s.cache_len, len(q) / (time.perf_counter() - t))
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=10_000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--data-dir", default=str(ROOT / "bench" / "data"))
    ap.add_argument("--nprobe", default="1,2,3,4,6,8,12,16,32")
    args = ap.parse_args()
    threads = int(os.environ.get("ZEM_NUM_THREADS", os.cpu_count()))
    nprobes = [int(x) for x in args.nprobe.split(",")]

    data_dir = Path(args.data_dir)
    data_dir.mkdir(parents=True, exist_ok=True)
    path = data_dir / f"search_{args.n}x{args.dim}_s{args.seed}.zem"
    if not path.exists():
        build_corpus(path, args.n, args.dim, args.seed)

    print(f"threads: {threads}")
    # Queries: fresh rows from the corpus's clusters.
    queries = unit_f32(fresh_rows_like(args.queries, args.dim, args.seed, args.seed + 1, args.n))
    qpath = data_dir / "bench_search_queries.npy"
    np.save(qpath, queries)

    # --- eager open versus pyarrow -----------------------------------------
    t_open, searcher = timed(lambda: _core.PyZemSearcher.open(str(path)))
    print(f"eager open: {t_open:.2f} s for {searcher.n} x {searcher.dim}")
    footer = zw.read_footer(path)
    num_leaves = footer["num_leaves"]
    t_pa = pyarrow_read_time(path, footer["batches"])
    print(f"pyarrow read of the same {len(footer['batches'])} batches (open_stream, read_all, "
          f"float32 numpy; one thread): {t_pa:.2f} s")
    del footer

    # --- exact search ------------------------------------------------------
    import faiss

    faiss.omp_set_num_threads(threads)
    rows16 = clustered_unit_rows(args.n, args.dim, args.seed)
    base = unit_f32(rows16)
    del rows16
    truth_path = data_dir / f"bench_search_truth_{args.n}x{args.dim}_s{args.seed}_{args.queries}.npy"
    if truth_path.exists():
        truth = np.load(truth_path)
    else:
        flat = faiss.IndexFlatIP(args.dim)
        flat.add(base)
        t, (_, truth) = timed(lambda: flat.search(queries, 10))
        print(f"exact search (faiss IndexFlatIP): {t:.1f} s")
        np.save(truth_path, truth)
        del flat

    # --- searcher ------------------------------------------------------------
    print("\nPyZemSearcher (eager)")
    print(f"{'nprobe':>8} {'recall@10':>10} {'QPS':>10}")
    ours = {}
    for nprobe in nprobes:
        t, (ids, _, _) = timed(lambda: searcher.search_batch(queries, k=10, nprobe=nprobe), 2)
        ours[nprobe] = (recall_at(ids, truth), len(queries) / t)
        print(f"{nprobe:>8} {ours[nprobe][0]:>10.4f} {ours[nprobe][1]:>10.0f}", flush=True)
    for lo, hi, mn, mx in [(0.01, 0.1, 8, 48), (0.02, 0.2, 8, 64)]:
        t, (ids, _, r) = timed(lambda: searcher.search_batch(
            queries, k=10, adaptive=True, margin_lo=lo, margin_hi=hi, min_probes=mn,
            max_probes=mx, return_routing=True), 2)
        print(f"adaptive margins {lo}/{hi} probes {mn}..{mx}: recall@10 "
              f"{recall_at(ids, truth):.4f}, QPS {len(queries) / t:.0f}, mean probes "
              f"{r['leaves_probed'].mean():.1f}")
    del searcher

    # --- FAISS IVF-Flat ------------------------------------------------------
    quantizer = faiss.IndexFlatIP(args.dim)
    ivf = faiss.IndexIVFFlat(quantizer, args.dim, num_leaves, faiss.METRIC_INNER_PRODUCT)
    train = base[np.random.default_rng(0).choice(len(base), min(len(base), 64 * num_leaves), replace=False)]
    t, _ = timed(lambda: ivf.train(train))
    ivf.add(base)
    print(f"\nFAISS IndexIVFFlat, nlist {num_leaves} (train {t:.1f} s)")
    print(f"{'nprobe':>8} {'recall@10':>10} {'QPS':>10}")
    theirs = {}
    for nprobe in nprobes:
        ivf.nprobe = nprobe
        t, (_, ids) = timed(lambda: ivf.search(queries, 10), 2)
        theirs[nprobe] = (recall_at(ids, truth), len(queries) / t)
        print(f"{nprobe:>8} {theirs[nprobe][0]:>10.4f} {theirs[nprobe][1]:>10.0f}", flush=True)
    print("\nat equal recall (best QPS among the nprobe values reaching it):")
    for goal in (0.90, 0.93, 0.95, 0.97):
        a = max((q for r, q in ours.values() if r >= goal), default=None)
        b = max((q for r, q in theirs.values() if r >= goal), default=None)
        fmt = lambda v: "-" if v is None else f"{v:.0f}"
        ratio = f"{a / b:.2f}x" if a and b else "-"
        print(f"  recall >= {goal:.2f}: PyZemSearcher {fmt(a)} QPS, IVF-Flat {fmt(b)} QPS ({ratio})")
    del ivf, quantizer, train

    # --- hnswlib ---------------------------------------------------------------
    import hnswlib

    target = min((n for n in nprobes if ours[n][0] >= 0.9), default=nprobes[-1])
    goal = ours[target][0]
    hnsw = hnswlib.Index(space="ip", dim=args.dim)
    hnsw.init_index(max_elements=len(base), M=16, ef_construction=100)
    hnsw.set_num_threads(threads)
    t, _ = timed(lambda: hnsw.add_items(base, np.arange(len(base))))
    print(f"\nhnswlib M=16 ef_construction=100 (build {t:.0f} s); target recall {goal:.4f} "
          f"(searcher at nprobe {target}: {ours[target][1]:.0f} QPS)")
    print(f"{'ef':>8} {'recall@10':>10} {'QPS':>10}")
    for ef in [10, 16, 24, 32, 48, 64, 96, 128, 192, 256]:
        hnsw.set_ef(ef)
        t, (ids, _) = timed(lambda: hnsw.knn_query(queries, k=10), 2)
        rec = recall_at(ids, truth)
        print(f"{ef:>8} {rec:>10.4f} {len(queries) / t:>10.0f}", flush=True)
        if rec >= goal:
            break
    del hnsw, base

    # --- lazy memory -----------------------------------------------------------
    proc = subprocess.run([sys.executable, "-c", LAZY_RSS_SCRIPT, str(path), str(qpath),
                           str(target)], capture_output=True, text=True, check=True)
    before, peak, held, lazy_qps = proc.stdout.split()
    before, peak, held = int(before), int(peak), int(held)
    leaf_bytes = args.n / num_leaves * args.dim * 4
    print(f"\nlazy, cache_size 64: resident {before / 2**20:.0f} MiB after import, peak "
          f"{peak / 2**20:.0f} MiB while searching ({held} leaves held; 64 leaves ~ "
          f"{64 * leaf_bytes / 2**20:.0f} MiB; corpus {args.n * args.dim * 4 / 2**20:.0f} MiB); "
          f"{float(lazy_qps):.0f} QPS at nprobe {target} in batches of 500 queries")


if __name__ == "__main__":
    main()
