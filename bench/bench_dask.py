"""zem.dask against the single-process fit, on local worker processes.

    python bench/bench_dask.py [--rows 4000000] [--dim 384] [--chunk 250000]
                               [--workers 1,2,4]

The rows are generated chunk by chunk on the workers (clustered Gaussian
data, one seed per chunk), so nothing large travels; the single-process fit
gets the same rows materialised in this process. The Dask fit is timed once
generating the rows in each of its three passes (as reading Parquet would)
and, best of two, on chunks persisted in the workers' memory. Every configuration uses the
machine's cores in all: w workers with (cores / w) zem threads each and one
task at a time. Prints wall times, speed-up and efficiency against the
single-process fit, the agreement of bucket ids with it, and the per-chunk
costs and bytes moved per step from which a larger run can be sized.
"""

import argparse
import json
import os
import pickle
import platform
import time
from pathlib import Path

import numpy as np

import dask
import dask.array as da
import distributed

import zem.dask as zd
from zem import _core

CLUSTERS = 200


def make_chunk(block_info=None, dim=384, seed=0):
    loc = block_info[None]["array-location"][0]
    rows = loc[1] - loc[0]
    centres = np.random.default_rng(seed).standard_normal((CLUSTERS, dim)).astype(np.float32)
    rng = np.random.default_rng([seed, loc[0]])
    labels = rng.integers(0, CLUSTERS, rows)
    return (centres[labels] + 0.5 * rng.standard_normal((rows, dim), dtype=np.float32)).astype(
        np.float32)


def corpus(rows, dim, chunk, seed=0):
    return da.map_blocks(make_chunk, dim=dim, seed=seed, dtype=np.float32,
                         chunks=(tuple([chunk] * (rows // chunk) + ([rows % chunk] if rows % chunk else [])),
                                 (dim,)),
                         meta=np.empty((0, dim), np.float32))


def cpu_model():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def timed_fit(x, bits, seed):
    t0 = time.perf_counter()
    result = zd.fit(x, num_bits=bits, seed=seed)
    metrics = dask.compute(result.bucket_ids, result.bucket_sizes, result.centroid_similarities,
                           result.isolation_scores)
    return time.perf_counter() - t0, result, metrics


def chunk_costs(block, bits, seed):
    """Per-chunk seconds and output bytes of each step, measured in process."""
    planes0 = _core.py_stage_one_hyperplanes(block.shape[1], bits, seed)
    costs = {}
    t = time.perf_counter()
    ids0 = _core.py_hash_rows(block, planes0)
    part0 = _core.py_centroid_partial(block, ids0, 0)
    costs["stage1_hash_and_partial"] = (time.perf_counter() - t, len(pickle.dumps(part0)))
    t = time.perf_counter()
    ids = _core.py_hash_rows(block, planes0)
    costs["final_hash"] = (time.perf_counter() - t, ids.nbytes)
    t = time.perf_counter()
    part = _core.py_centroid_partial(block, ids, 0)
    counts = _core.py_bucket_counts(ids)
    costs["final_partials"] = (time.perf_counter() - t, len(pickle.dumps((part, counts))))
    _, _, cents = _core.py_finish_centroids(part, 1)
    t = time.perf_counter()
    _core.py_centroid_similarities(block, ids, part[0], cents)
    _core.py_bucket_sizes(ids, counts)
    costs["sizes_and_similarities"] = (time.perf_counter() - t, block.shape[0] * 8)
    positions = np.arange(min(1000, len(block)), dtype=np.uint64)
    t = time.perf_counter()
    _core.py_isolation_scores(block, 0, block[:len(positions)], positions)
    costs["isolation"] = (time.perf_counter() - t, block.shape[0] * 4)
    return costs


def exact_top_k(base, queries, k, block=8192):
    qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    best_s = np.full((len(queries), 0), -np.inf, np.float32)
    best_i = np.zeros((len(queries), 0), np.int64)
    for start in range(0, len(base), block):
        b = base[start:start + block]
        s = qn @ (b / np.linalg.norm(b, axis=1, keepdims=True)).T
        s = np.concatenate([best_s, s], axis=1)
        i = np.concatenate([best_i, np.broadcast_to(np.arange(start, start + len(b)), s[:, best_s.shape[1]:].shape)], axis=1)
        top = np.argpartition(-s, k, axis=1)[:, :k]
        best_s, best_i = np.take_along_axis(s, top, 1), np.take_along_axis(i, top, 1)
    return best_i


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def search_section(args, data, workers, tmp):
    """One corpus against the same rows in one shard per chunk, searched on
    `workers` local worker processes."""
    import zem
    rows = min(len(data), args.search_rows)
    base, queries = data[:rows], corpus(10_000, args.dim, 10_000, seed=99).compute()
    truth = exact_top_k(base, queries, 10)
    t0 = time.perf_counter()
    single = zem.write_corpus(os.path.join(tmp, "one.zem"), base, dtype="float16")
    build_one = time.perf_counter() - t0
    out = {"rows": rows, "build_single_s": build_one, "nprobe": {}}
    threads = max(1, len(os.sched_getaffinity(0)) // workers)
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=40, memory_limit=0,
                                  env={"ZEM_NUM_THREADS": str(threads)}) as cluster, \
            distributed.Client(cluster):
        t0 = time.perf_counter()
        zd.write_corpus(os.path.join(tmp, "shards"), da.from_array(base, chunks=(args.chunk, args.dim)),
                        dtype="float16")
        out["build_sharded_s"] = time.perf_counter() - t0
        for nprobe in (4, 8, 16, 32):
            zd.search(os.path.join(tmp, "shards"), queries[:100], k=10, nprobe=nprobe)
            single.search(queries[:100], k=10, nprobe=nprobe)
            t0 = time.perf_counter()
            ids_one, _ = single.search(queries, k=10, nprobe=nprobe)
            t_one = time.perf_counter() - t0
            t0 = time.perf_counter()
            ids_sh, _ = zd.search(os.path.join(tmp, "shards"), queries, k=10, nprobe=nprobe)
            t_sh = time.perf_counter() - t0
            row = {"single_qps": len(queries) / t_one, "single_recall": recall(ids_one, truth),
                   "sharded_qps": len(queries) / t_sh, "sharded_recall": recall(ids_sh, truth)}
            out["nprobe"][nprobe] = row
            print(f"  nprobe {nprobe:3d}: one corpus {row['single_qps']:9.0f} QPS recall@10 "
                  f"{row['single_recall']:.4f}; {len(range(0, rows, args.chunk))} shards on {workers} "
                  f"workers {row['sharded_qps']:9.0f} QPS recall@10 {row['sharded_recall']:.4f} "
                  f"({row['sharded_qps'] / row['single_qps']:.2f}x)")
    single.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=4_000_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--chunk", type=int, default=250_000)
    ap.add_argument("--bits", type=int, default=14)
    ap.add_argument("--workers", default="1,2,4")
    ap.add_argument("--seed", type=int, default=31)
    ap.add_argument("--search-rows", type=int, default=1_000_000)
    ap.add_argument("--search-workers", type=int, default=4)
    args = ap.parse_args()
    cores = len(os.sched_getaffinity(0))
    print(f"CPU: {cpu_model()}, {cores} cores; rows {args.rows} x {args.dim}, chunks of {args.chunk}")

    x = corpus(args.rows, args.dim, args.chunk)
    data = x.compute(scheduler="threads")
    clf = _core.PyDensityClassifier(args.dim, num_bits=args.bits, seed=args.seed)
    clf.fit(data[:20000])  # warm up the pool and the allocator
    single = []
    for _ in range(2):
        t0 = time.perf_counter()
        clf.fit(data)
        single.append(time.perf_counter() - t0)
    t_single = min(single)
    ref_ids = clf.get_bucket_ids()
    ref_iso = clf.get_isolation_scores()
    print(f"single-process fit: {t_single:.2f} s ({cores} threads)")
    costs = chunk_costs(data[:args.chunk], args.bits, args.seed)
    import tempfile
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as tmp:
        print(f"search: {min(len(data), args.search_rows)} rows, 10000 queries, exact top-10 as truth")
        search = search_section(args, data, args.search_workers, tmp)
    del data

    results = {"cpu": cpu_model(), "rows": args.rows, "dim": args.dim, "chunk": args.chunk,
               "single_s": t_single, "runs": [], "chunk_costs": costs, "search": search}
    for w in [int(v) for v in args.workers.split(",")]:
        threads = max(1, cores // w)
        with distributed.LocalCluster(n_workers=w, threads_per_worker=1, processes=True,
                                      dashboard_address=None, silence_logs=40,
                                      env={"ZEM_NUM_THREADS": str(threads)},
                                      memory_limit=0) as cluster, \
                distributed.Client(cluster) as client:
            client.run(lambda: _core.PyDensityClassifier(8, num_bits=4).fit(
                np.ones((64, 8), np.float32)))  # warm up every worker
            xd = corpus(args.rows, args.dim, args.chunk)
            generating, _, _ = timed_fit(xd, args.bits, args.seed)
            xd = client.persist(xd)
            distributed.wait(xd)
            best = None
            for _ in range(2):
                t, result, metrics = timed_fit(xd, args.bits, args.seed)
                best = t if best is None else min(best, t)
            ids, _, _, iso = metrics
            differ = float((np.asarray(ids) != ref_ids).mean())
            iso_same = bool(np.array_equal(np.asarray(iso), ref_iso))
        speedup = t_single / best
        row = {"workers": w, "threads_per_worker": threads, "seconds": best,
               "seconds_generating_each_pass": generating,
               "vs_single": speedup, "ids_differing": differ, "isolation_identical": iso_same}
        results["runs"].append(row)
        print(f"{w} worker(s) x {threads} threads: {best:.2f} s on persisted chunks "
              f"({speedup:.2f}x the single-process fit), {generating:.2f} s generating the rows "
              f"in each pass; bucket ids differing from fit: {differ:.5%}; "
              f"isolation identical: {iso_same}")
    print("per chunk of", args.chunk, "rows (seconds, bytes out):")
    for step, (sec, nbytes) in costs.items():
        print(f"  {step:26s} {sec:7.3f} s {nbytes / 2**20:9.2f} MiB")
    out = Path(__file__).resolve().parent / "results"
    out.mkdir(exist_ok=True)
    (out / "bench_dask.json").write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
