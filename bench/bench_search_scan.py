"""Search scan benchmark: leaf-grouped scoring against the per-query scan.

search_batch routes every query of a batch first and then scores each probed
leaf against the group of queries that probe it (one blocked product, the
leaf read once per group). ZEM_SEARCH_SCAN=per_query selects the per-query
scan instead (each query gathers and scores its own leaves), which is what a
single query always uses. Both give identical results; this benchmark checks
that and measures, from one run, on the corpus of bench/bench_search.py
(clustered rows, float16, leaves of at most 400 rows from the tree builder):

  - queries per second of a batch by nprobe, for both scans, on each ISA
    level asked for (ZEM_ISA caps the kernels' level);
  - single-query latency (median of many one-row calls) for both;
  - a lazy searcher (cache of 64 leaves) in batches of 500 queries: QPS,
    peak resident memory and the leaves the cache holds.

Every configuration runs in its own child process (the scan and the ISA
level are read once per process), each warmed up and timed the same way
(best of three; --rounds repeats the children, alternating their order, and
keeps the best). Results also go to bench/results/bench_search_scan.json.

    python bench/bench_search_scan.py [--n 1000000] [--dim 384] [--queries 10000]
        [--nprobe 1,4,8,16,32] [--levels avx512,avx2] [--rounds 1]
"""

import argparse
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT))

import bench_search as bs  # noqa: E402  (its corpus and queries)
import zem  # noqa: E402

CHILD = r'''
import hashlib, json, sys, time
import numpy as np
from zem import _core

path, qpath, nprobes, single_n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
nprobes = [int(x) for x in nprobes.split(",")]
queries = np.load(qpath)

def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) * 1024

def best_of(fn, repeat=3):
    fn()  # warm-up
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out

out = {"batch": {}, "single_ms": {}, "digest": {}}
t = time.perf_counter()
s = _core.PyZemSearcher.open(path)
out["open_s"] = time.perf_counter() - t
for nprobe in nprobes:
    sec, (ids, scores, routing) = best_of(
        lambda: s.search_batch(queries, k=10, nprobe=nprobe, return_routing=True))
    out["batch"][nprobe] = len(queries) / sec
    h = hashlib.sha256(ids.tobytes())
    h.update(scores.tobytes())
    for v in routing.values():
        h.update(v.tobytes())
    out["digest"][nprobe] = h.hexdigest()
    one = queries[:single_n]
    for q in one[:20]:
        s.search_batch(q[None, :], k=10, nprobe=nprobe)
    times = []
    for q in one:
        t = time.perf_counter()
        s.search_batch(q[None, :], k=10, nprobe=nprobe)
        times.append(time.perf_counter() - t)
    out["single_ms"][nprobe] = float(np.median(times)) * 1e3
del s

lazy_nprobe = nprobes[len(nprobes) // 2]
before = rss()
s = _core.PyZemSearcher.open(path, lazy=True, cache_size=64)
peak = 0
t = time.perf_counter()
for start in range(0, len(queries), 500):
    s.search_batch(queries[start:start + 500], k=10, nprobe=lazy_nprobe)
    peak = max(peak, rss())
out["lazy"] = {"nprobe": lazy_nprobe, "qps": len(queries) / (time.perf_counter() - t),
               "rss_before": before, "rss_peak": peak, "cache_len": s.cache_len}
print(json.dumps(out))
'''


def cpu_model():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def cpu_levels():
    flags = set()
    for line in open("/proc/cpuinfo"):
        if line.startswith("flags"):
            flags = set(line.split(":", 1)[1].split())
            break
    levels = ["baseline"]
    if "avx2" in flags:
        levels.append("avx2")
    if "avx512f" in flags:
        levels.append("avx512")
    return levels


def run_child(path, qpath, nprobes, single_n, scan, level):
    env = dict(os.environ, ZEM_ISA=level)
    env.pop("ZEM_SEARCH_SCAN", None)
    if scan == "per_query":
        env["ZEM_SEARCH_SCAN"] = "per_query"
    proc = subprocess.run([sys.executable, "-c", CHILD, str(path), str(qpath),
                           ",".join(map(str, nprobes)), str(single_n)],
                          env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"child ({scan}, {level}) failed with status {proc.returncode}")
    return json.loads(proc.stdout)


def merge_best(a, b):
    """Best figures of two runs of one configuration (results must agree)."""
    if a is None:
        return b
    for key in b["batch"]:
        a["batch"][key] = max(a["batch"][key], b["batch"][key])
        a["single_ms"][key] = min(a["single_ms"][key], b["single_ms"][key])
        if a["digest"][key] != b["digest"][key]:
            a["digest"][key] = "differs between runs"
    if b["lazy"]["qps"] > a["lazy"]["qps"]:
        a["lazy"] = b["lazy"]
    return a


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=10_000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--data-dir", default=str(ROOT / "data"))
    ap.add_argument("--nprobe", default="1,4,8,16,32")
    ap.add_argument("--levels", default=None,
                    help="comma-separated ISA levels (default: the two best this CPU has)")
    ap.add_argument("--single", type=int, default=200, help="one-row calls per latency figure")
    ap.add_argument("--rounds", type=int, default=1,
                    help="child runs per configuration, alternating; the best of each is kept")
    args = ap.parse_args()
    nprobes = [int(x) for x in args.nprobe.split(",")]
    have = cpu_levels()
    levels = args.levels.split(",") if args.levels else have[::-1][:2]
    levels = [lv for lv in levels if lv in have]

    data_dir = Path(args.data_dir)
    data_dir.mkdir(parents=True, exist_ok=True)
    path = data_dir / f"search_{args.n}x{args.dim}_s{args.seed}.zem"
    # Corpus and queries as bench_search makes them: clustered unit rows, the
    # queries held out of the same draw.
    base, queries = bs.held_out(bs.clustered_rows(args.n + args.queries, args.dim, args.seed),
                                args.queries, args.seed)
    if not path.exists():
        t = time.perf_counter()
        zem.write_corpus(str(path), base, leaf_size=400, dtype="float16")
        print(f"wrote {path} in {time.perf_counter() - t:.1f} s", flush=True)
    del base
    qpath = data_dir / f"bench_search_scan_queries_{args.queries}x{args.dim}.npy"
    np.save(qpath, queries)

    threads = os.environ.get("ZEM_NUM_THREADS", str(os.cpu_count()))
    print(f"CPU: {cpu_model()}; levels on this CPU: {', '.join(have)}; threads: {threads}")
    print(f"corpus {args.n} x {args.dim} ({path.name}), batch of {args.queries} queries, k = 10")

    results = {"cpu": cpu_model(), "threads": threads, "n": args.n, "dim": args.dim,
               "queries": args.queries, "levels": {}}
    for level in levels:
        runs = {}
        for r in range(args.rounds):
            # Alternate the order, so drifting machine load favours neither.
            order = ("per_query", "grouped") if r % 2 == 0 else ("grouped", "per_query")
            for scan in order:
                runs[scan] = merge_best(runs.get(scan),
                                        run_child(path, qpath, nprobes, args.single, scan, level))
        old, new = runs["per_query"], runs["grouped"]
        print(f"\nISA level {level}")
        print(f"{'nprobe':>7} {'per-query QPS':>14} {'grouped QPS':>12} {'ratio':>6} "
              f"{'1-query ms (per-query / grouped)':>34} {'same':>5}")
        for nprobe in nprobes:
            key = str(nprobe)
            same = old["digest"][key] == new["digest"][key]
            ratio = new["batch"][key] / old["batch"][key]
            print(f"{nprobe:>7} {old['batch'][key]:>14.0f} {new['batch'][key]:>12.0f} "
                  f"{ratio:>5.2f}x {old['single_ms'][key]:>16.3f} / {new['single_ms'][key]:<15.3f} "
                  f"{'yes' if same else 'NO':>5}")
            if not same:
                print("  results differ between the two scans", file=sys.stderr)
        for name, run in runs.items():
            lz = run["lazy"]
            print(f"lazy ({name}), cache_size 64, nprobe {lz['nprobe']}, batches of 500: "
                  f"{lz['qps']:.0f} QPS, resident {lz['rss_before'] / 2**20:.0f} -> peak "
                  f"{lz['rss_peak'] / 2**20:.0f} MiB, {lz['cache_len']} leaves cached")
        results["levels"][level] = runs

    out_dir = ROOT / "results"
    out_dir.mkdir(exist_ok=True)
    out = out_dir / "bench_search_scan.json"
    results["time"] = time.strftime("%Y-%m-%dT%H:%M:%S")
    out.write_text(json.dumps(results, indent=1))
    print(f"\nwrote {out}")


if __name__ == "__main__":
    main()
