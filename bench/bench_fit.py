"""Benchmark of the default fit against NumPy versions of the same algorithm.

One run prints every figure (and writes them to bench/results/*.json):
  * the CPU model, zem's ISA level (ZEM_ISA caps it), the threads, and the
    peers' BLAS with its thread count (threadpoolctl);
  * wall time of PyDensityClassifier.fit (default settings: 14 bits, seed 31,
    isolation on, no stability runs) on clustered synthetic float32 data of
    100 000 x 384 and 1 000 000 x 384;
  * wall time of the same pipeline written directly in NumPy (matmul for the
    projections and for the isolation sample products, np.partition for the
    top-10 and the median), once as written simply and once threaded over
    row chunks as a good NumPy user writes it (one BLAS thread per chunk,
    the chunks on all threads, the normalised copy made once), with the
    ratios NumPy / zem and a check that both NumPy versions agree;
  * the isolation scores' rate (2 * n * 1000 * dim flop over the time fit
    spends on them, selection included) against OpenBLAS sgemm of the same
    product shape on the same threads (with zem capped at AVX2 on an AVX-512
    CPU, also against sgemm held to OpenBLAS's AVX2 kernels);
  * peak memory: for zem, the growth of the resident set of a fresh child
    process during fit (ru_maxrss), next to the input size; for NumPy, the
    peak of tracemalloc during a separate, untimed run of its pipeline.

Every contender is warmed up and timed best of three (bench/_common.py),
without the OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE overrides.

Sections of other areas. After the default-fit section this script imports
every module bench/fit_sections/*.py (in name order) and calls its
run(embeddings, results): `embeddings` is the 100 000 x 384 float32 corpus
(C-contiguous; do not modify it) and `results` a dict into which a section
puts {name: seconds}; each section prints its own lines as it goes, and the
dict is printed at the end. A section that raises is reported and skipped.
Add a section by dropping a file there; this file need not change.

--isolation-only times just zem's fit with and without isolation and the
sgemm peers (no NumPy pipelines, no memory figures, no sections): a short
run for working on the isolation kernel.

Usage: python bench/bench_fit.py [--sizes 100000,1000000] [--no-sections]
       [--keep-openblas-env] [--isolation-only]
"""

import argparse
import glob
import importlib.util
import json
import os
import resource
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _common  # noqa: E402

if __name__ == "__main__":
    _common.start_without_openblas_overrides()

import numpy as np  # noqa: E402

import zem  # noqa: E402

DIM = 384
HERE = Path(__file__).resolve().parent
ISOLATION_SAMPLE = 1000


# ---------------------------------------------------------------- data

def make_corpus(n, dim=DIM, clusters=1000, seed=0, chunk=20000):
    """Clustered float32 rows: random centres plus Gaussian noise, built in
    chunks so that generating them needs little beyond the result."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim), dtype=np.float32)
    scale = rng.uniform(0.2, 0.8, clusters).astype(np.float32)
    out = np.empty((n, dim), dtype=np.float32)
    for start in range(0, n, chunk):
        m = min(chunk, n - start)
        lab = rng.integers(0, clusters, m)
        block = rng.standard_normal((m, dim), dtype=np.float32)
        block *= scale[lab, None]
        block += centres[lab]
        out[start:start + m] = block
    return out


# ---------------------------------------------------------------- NumPy version

def _hash(u, h):
    ids = np.zeros(len(u), dtype=np.uint64)
    for start in range(0, len(u), 65536):
        p = u[start:start + 65536] @ h.T
        bits = (p > 0).astype(np.uint64) << np.arange(h.shape[0], dtype=np.uint64)
        ids[start:start + 65536] = bits.sum(axis=1, dtype=np.uint64)
    return ids


def _group_centroids(u, ids):
    uniq, inv, counts = np.unique(ids, return_inverse=True, return_counts=True)
    order = np.argsort(inv, kind="stable")
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    sums = np.add.reduceat(u[order], starts, axis=0)
    cents = sums / counts[:, None].astype(np.float32)
    norms = np.linalg.norm(cents, axis=1, keepdims=True)
    cents = np.where(norms > 0, cents / np.where(norms > 0, norms, 1), cents)
    return cents.astype(np.float32), inv, counts


def _pca(rows, k, rng, iterations=20):
    cc = rows - rows.mean(axis=0)
    s = cc.T @ cc
    k = min(k, rows.shape[1], rows.shape[0] - 1)
    comps, eig = [], []
    for _ in range(k):
        v = rng.uniform(-1, 1, rows.shape[1]).astype(np.float32)
        v /= np.linalg.norm(v)
        for _ in range(iterations):
            w = s @ v
            for c in comps:
                w -= (w @ c) * c
            r = np.linalg.norm(w)
            if r > 1e-10:
                v = w / r
        comps.append(v)
        eig.append(v @ (s @ v))
    return np.array(comps, dtype=np.float32), np.array(eig, dtype=np.float32)


def numpy_fit(x, num_bits=14, seed=31):
    """The default fit pipeline written directly in NumPy."""
    rng = np.random.default_rng(seed)
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    u = np.where(norms > 0, x / np.where(norms > 0, norms, 1), x).astype(np.float32)
    h0 = rng.uniform(-1, 1, (num_bits, x.shape[1])).astype(np.float32)
    h0 /= np.linalg.norm(h0, axis=1, keepdims=True)
    ids0 = _hash(u, h0)
    cents, _, counts = _group_centroids(u, ids0)
    cents = cents[counts >= 2]
    h, eig = _pca(cents, num_bits, rng) if num_bits < len(cents) else (h0, np.zeros(0, np.float32))
    ids = _hash(u, h)
    cents, inv, counts = _group_centroids(u, ids)
    sizes = counts[inv]
    sims = np.empty(len(u), dtype=np.float32)
    for start in range(0, len(u), 65536):
        sl = slice(start, start + 65536)
        sims[sl] = np.einsum("ij,ij->i", u[sl], cents[inv[sl]])
    # Isolation: top-10 mean minus median of the similarities to a sample of
    # 1000 items (the item itself left out).
    n = len(u)
    sample = rng.choice(n, 1000, replace=False) if n > 1000 else np.arange(n)
    slot = np.full(n, -1, dtype=np.int64)
    slot[sample] = np.arange(len(sample))
    su = np.ascontiguousarray(u[sample].T)
    iso = np.empty(n, dtype=np.float32)
    for start in range(0, n, 8192):
        d = u[start:start + 8192] @ su
        rows = np.arange(len(d))
        own = slot[start:start + len(d)]
        has_own = own >= 0
        d[rows[has_own], own[has_own]] = -np.inf
        d = np.partition(d, [499, 500, 990], axis=1)
        top = np.sort(d[:, 990:], axis=1)[:, ::-1]
        median = np.where(has_own, d[:, 500], d[:, 499])
        iso[start:start + len(d)] = top.mean(axis=1) - median
    return ids, sizes, sims, iso, h, eig


def _isolation_chunk(u, su, slot, start, stop):
    d = u[start:stop] @ su
    rows = np.arange(len(d))
    own = slot[start:stop]
    has_own = own >= 0
    d[rows[has_own], own[has_own]] = -np.inf
    d = np.partition(d, [499, 500, 990], axis=1)
    top = np.sort(d[:, 990:], axis=1)[:, ::-1]
    median = np.where(has_own, d[:, 500], d[:, 499])
    return top.mean(axis=1) - median


def numpy_fit_threaded(x, threads, num_bits=14, seed=31, chunk=8192):
    """numpy_fit with every row-wise step threaded over chunks of rows (NumPy
    releases the GIL in its kernels), one BLAS thread per chunk and a single
    normalised copy. Same random draws, so the same ids."""
    from concurrent.futures import ThreadPoolExecutor

    from threadpoolctl import threadpool_limits

    n = len(x)
    spans = [(s, min(n, s + chunk)) for s in range(0, n, chunk)]
    rng = np.random.default_rng(seed)
    with threadpool_limits(1), ThreadPoolExecutor(threads) as pool:
        def each(fn):
            return list(pool.map(lambda span: fn(*span), spans))

        u = np.empty_like(x)

        def normalise(a, b):
            norms = np.linalg.norm(x[a:b], axis=1, keepdims=True)
            np.divide(x[a:b], np.where(norms > 0, norms, 1), out=u[a:b])
        each(normalise)

        def hash_ids(h):
            weights = np.uint64(1) << np.arange(h.shape[0], dtype=np.uint64)
            ids = np.empty(n, dtype=np.uint64)

            def one(a, b):
                ids[a:b] = ((u[a:b] @ h.T) > 0).astype(np.uint64) @ weights
            each(one)
            return ids

        h0 = rng.uniform(-1, 1, (num_bits, x.shape[1])).astype(np.float32)
        h0 /= np.linalg.norm(h0, axis=1, keepdims=True)
        ids0 = hash_ids(h0)
        cents, _, counts = _group_centroids(u, ids0)
        cents = cents[counts >= 2]
        h, eig = (_pca(cents, num_bits, rng) if num_bits < len(cents)
                  else (h0, np.zeros(0, np.float32)))
        ids = hash_ids(h)
        cents, inv, counts = _group_centroids(u, ids)
        sizes = counts[inv]
        sims = np.empty(n, dtype=np.float32)

        def similarity(a, b):
            sims[a:b] = np.einsum("ij,ij->i", u[a:b], cents[inv[a:b]])
        each(similarity)

        sample = rng.choice(n, ISOLATION_SAMPLE, replace=False) if n > ISOLATION_SAMPLE \
            else np.arange(n)
        slot = np.full(n, -1, dtype=np.int64)
        slot[sample] = np.arange(len(sample))
        su = np.ascontiguousarray(u[sample].T)
        iso = np.empty(n, dtype=np.float32)

        def isolation(a, b):
            iso[a:b] = _isolation_chunk(u, su, slot, a, b)
        each(isolation)
    return ids, sizes, sims, iso, h, eig


# ---------------------------------------------------------------- measurements

def timed(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), times


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes():
    """High-water mark of the resident set (VmHWM), else ru_maxrss."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def reset_peak_rss():
    """Restarts the high-water mark at the current size (Linux "5" to
    clear_refs); a forked child otherwise inherits its parent's peak."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def child_memory(n):
    """Runs in a fresh process: peak resident growth of one fit."""
    x = make_corpus(n)
    warm = zem.DensityClassifier(DIM)
    warm.fit(x[:20000])  # also makes BLAS allocate its work buffers
    reset = reset_peak_rss()
    before = rss_bytes()
    clf = zem.DensityClassifier(DIM)
    clf.fit(x)
    peak = peak_rss_bytes()
    print(json.dumps({"before": before, "peak": peak, "input": x.nbytes, "reset": reset}))


def zem_memory(n):
    proc = subprocess.run([sys.executable, __file__, "--child-memory", str(n)],
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def mib(b):
    return b / 2**20


def sgemm_rate(x, threads, repeats=3, max_rows=200_000, chunk=50_000):
    """GFLOP/s of OpenBLAS sgemm (NumPy's) for the isolation product shape:
    unit rows against a dim x 1000 sample, on `threads` threads. Up to
    max_rows rows in products of `chunk` rows into one reused buffer (the
    rate does not grow beyond that, and the output stays small)."""
    from threadpoolctl import threadpool_limits

    rows = x[:max_rows] / np.linalg.norm(x[:max_rows], axis=1, keepdims=True)
    su = np.ascontiguousarray(rows[:ISOLATION_SAMPLE].T)
    out = np.empty((min(chunk, len(rows)), su.shape[1]), np.float32)

    def product():
        for start in range(0, len(rows), chunk):
            part = rows[start:start + chunk]
            np.matmul(part, su, out=out[:len(part)])

    with threadpool_limits(threads):
        best, _, _ = _common.best_of(product, repeats)
    return 2.0 * len(rows) * su.shape[1] * rows.shape[1] / best / 1e9


def sgemm_rate_at_level(n, threads):
    """sgemm_rate in a child whose OpenBLAS is held to the AVX2 kernels
    (OPENBLAS_CORETYPE=Haswell): the reference for zem capped at AVX2 on a
    CPU with AVX-512."""
    env = dict(os.environ)
    env["OPENBLAS_CORETYPE"] = "Haswell"
    proc = subprocess.run([sys.executable, __file__, "--sgemm-only", str(n), "--keep-openblas-env"],
                          env=env, capture_output=True, text=True, check=True)
    return float(proc.stdout.strip().splitlines()[-1])


def bench_isolation(n, x, best, threads, results):
    """Isolation's share of a fit (`best` seconds) against sgemm."""
    # Isolation: the fit's extra time over a fit that skips it. The two are
    # timed in alternation (more rounds for the short fits), so a change of
    # the machine's load reaches both minima alike; `best` joins the fits.
    def one(skip):
        t0 = time.perf_counter()
        zem.DensityClassifier(DIM, skip_isolation=skip).fit(x)
        return time.perf_counter() - t0

    one(True)
    rounds = 7 if n <= 200_000 else 3
    t_fit, t_skip = best, float("inf")
    for _ in range(rounds):
        t_skip = min(t_skip, one(True))
        t_fit = min(t_fit, one(False))
    t_iso = max(t_fit - t_skip, 1e-9)
    iso_rate = 2.0 * n * min(n, ISOLATION_SAMPLE) * DIM / t_iso / 1e9
    gemm = sgemm_rate(x, threads)
    print(f"  isolation:      {t_iso:8.3f} s   {iso_rate:7.1f} GFLOP/s (selection included);"
          f" sgemm {gemm:7.1f} GFLOP/s; ratio {iso_rate / gemm:.2f}")
    if _common.zem_isa_level() == "avx2" and "avx512f" in _common.cpu_flags():
        gemm2 = sgemm_rate_at_level(n, threads)
        print(f"  sgemm held to AVX2 kernels: {gemm2:7.1f} GFLOP/s; ratio {iso_rate / gemm2:.2f}")
        results[f"sgemm avx2 GFLOP/s {n}"] = gemm2
        results[f"isolation / sgemm avx2 {n}"] = iso_rate / gemm2
    results[f"isolation {n}"] = t_iso
    results[f"isolation GFLOP/s {n}"] = iso_rate
    results[f"sgemm GFLOP/s {n}"] = gemm
    results[f"isolation / sgemm {n}"] = iso_rate / gemm


def bench_size(n, results, isolation_only=False):
    threads = zem_threads()
    print(f"\n== default fit, {n} x {DIM} float32 (clustered), {threads} threads ==")
    x = make_corpus(n)
    zem.DensityClassifier(DIM).fit(x[:5000])  # pool start-up and first-touch effects
    best, all_times, _ = _common.best_of(lambda: zem.DensityClassifier(DIM).fit(x))
    print(f"  zem fit:        {best:8.3f} s   (runs: {', '.join(f'{t:.3f}' for t in all_times)})")
    if isolation_only:
        bench_isolation(n, x, best, threads, results)
        return x
    clf = zem.DensityClassifier(DIM)
    clf.fit(x)
    print("  " + str(clf.report()).replace("\n", "\n  "))

    t_np, np_times, simple = _common.best_of(lambda: numpy_fit(x))
    print(f"  NumPy pipeline (simple):   {t_np:8.3f} s   ratio NumPy / zem: {t_np / best:.1f}x")
    t_th, _, threaded = _common.best_of(lambda: numpy_fit_threaded(x, threads))
    same_ids = bool(np.array_equal(simple[0], threaded[0]))
    iso_diff = float(np.max(np.abs(simple[3] - threaded[3])))
    print(f"  NumPy pipeline (threaded): {t_th:8.3f} s   ratio NumPy / zem: {t_th / best:.1f}x"
          f"   (same ids as simple: {same_ids}, isolation max |diff| {iso_diff:.1e})")
    del simple, threaded

    bench_isolation(n, x, best, threads, results)

    tracemalloc.start()
    numpy_fit(x)
    _, np_peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()

    mem = zem_memory(n)
    growth = mem["peak"] - mem["before"]
    if not mem["reset"]:
        print("  (peak RSS could not be reset: the growth figure is an upper bound)")
    print(f"  input:                 {mib(mem['input']):9.1f} MiB")
    print(f"  zem peak RSS growth:   {mib(growth):9.1f} MiB  ({growth / mem['input']:.2f} x input;"
          f" budget: one normalised copy + O(n*bits))")
    print(f"  NumPy tracemalloc peak:{mib(np_peak):9.1f} MiB  ({np_peak / mem['input']:.2f} x input)")
    results[f"fit {n}"] = best
    results[f"numpy fit {n}"] = t_np
    results[f"numpy threaded fit {n}"] = t_th
    results[f"ratio {n}"] = t_np / best
    results[f"ratio threaded {n}"] = t_th / best
    return x


def zem_threads():
    return _common.zem_threads()


def run_sections(embeddings, results):
    paths = sorted(glob.glob(str(HERE / "fit_sections" / "*.py")))
    for path in paths:
        name = Path(path).stem
        if name.startswith("_"):
            continue
        print(f"\n== section {name} ==")
        try:
            spec = importlib.util.spec_from_file_location(f"fit_sections.{name}", path)
            mod = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(mod)
            mod.run(embeddings, results)
        except Exception as exc:  # a broken section must not hide the others
            print(f"  section {name} failed: {type(exc).__name__}: {exc}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="100000,1000000")
    ap.add_argument("--no-sections", action="store_true")
    ap.add_argument("--child-memory", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--sgemm-only", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--keep-openblas-env", action="store_true",
                    help="keep OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE for the peers")
    ap.add_argument("--isolation-only", action="store_true",
                    help="only zem's fit, its isolation share and the sgemm peers")
    args = ap.parse_args()
    if args.child_memory:
        child_memory(args.child_memory)
        return
    if args.sgemm_only:
        print(sgemm_rate(make_corpus(args.sgemm_only), zem_threads()))
        return
    info = _common.machine_info()
    _common.print_machine(info)
    results = {}
    sizes = [int(s) for s in args.sizes.split(",") if s]
    first = None
    for n in sizes:
        x = bench_size(n, results, args.isolation_only)
        if n == 100_000:
            first = x
        else:
            del x
    if not (args.no_sections or args.isolation_only):
        run_sections(first if first is not None else make_corpus(100_000), results)
    print("\n== results ==")
    for k, v in results.items():
        print(f"  {k:<48} {v:.4f}" if isinstance(v, float) else f"  {k:<48} {v}")
    _common.write_results("fit", info, results)


if __name__ == "__main__":
    main()
