"""Timings of the six alternative fits against the default fit, and FAISS's
ITQTransform plus sign hashing as the reference for the ITQ fit.

bench/bench_fit.py imports this module and calls run(embeddings, results)
after its default-fit section; it can also run on its own:

    PYTHONPATH=<build>/pkg python3 bench/fit_sections/alternative_fits.py [n] [dim]

`results` is a dict or a list. A dict gets one entry per timed call under
"alternative_fits", each {"seconds": best wall time, "vs_default": ratio to
the default fit on the same data}; a list gets (name, seconds, vs_default)
tuples appended. If a dict already holds the default fit's time as
results["default_fit_seconds"], that figure is the baseline; otherwise the
default fit is timed here, with the same settings as the fits.
"""

import sys
import time

import numpy as np

REPEATS = 3
NUM_BITS = 14


def _best(fn, repeats=REPEATS):
    best = float("inf")
    out = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def _classifier(dim):
    import zem

    # Isolation and stability scores cost the same for every fit; skipping
    # them times the fitting itself.
    return zem._core.PyDensityClassifier(dim, num_bits=NUM_BITS, seed=31, skip_isolation=True)


def _faiss_itq(x, iterations):
    try:
        import faiss
    except ImportError:
        return None
    faiss.omp_set_num_threads(faiss.omp_get_max_threads())

    def go():
        itq = faiss.ITQTransform(x.shape[1], NUM_BITS, True)
        itq.max_iter = iterations
        itq.train(x)
        codes = itq.apply(x) > 0
        return np.packbits(codes, axis=1, bitorder="little")

    return go


def run(embeddings, results):
    x = np.ascontiguousarray(embeddings, dtype=np.float32)
    n, dim = x.shape
    rows = {}

    baseline = results.get("default_fit_seconds") if isinstance(results, dict) else None
    if baseline is None:
        baseline, _ = _best(lambda: _classifier(dim).fit(x))

    calls = [
        ("fit_raw_pca", {}),
        ("fit_itq", {"max_iterations": 50}),
        ("fit_ensemble", {"num_seeds": 5}),
        ("fit_iterative", {"max_iterations": 10}),
        ("fit_recursive", {}),
        ("fit_hierarchical", {}),
    ]
    for name, kwargs in calls:
        seconds, out = _best(lambda: getattr(_classifier(dim), name)(x, **kwargs))
        rows[name] = {"seconds": seconds, "vs_default": seconds / baseline, "result": out}

    faiss_go = _faiss_itq(x, 50)
    if faiss_go is not None:
        seconds, _ = _best(faiss_go)
        rows["faiss ITQTransform + sign"] = {"seconds": seconds, "vs_default": seconds / baseline}
        itq = rows["fit_itq"]["seconds"]
        rows["faiss ITQTransform + sign"]["fit_itq_speedup"] = seconds / itq

    if isinstance(results, dict):
        results["alternative_fits"] = rows
    else:
        results.extend((name, r["seconds"], r["vs_default"]) for name, r in rows.items())
    print(f"alternative fits on {n} x {dim}, {NUM_BITS} bits "
          f"(default fit {baseline * 1000:.1f} ms, best of {REPEATS}, scores skipped)")
    for name, r in rows.items():
        extra = ""
        if "fit_itq_speedup" in r:
            extra = f"  (fit_itq is {r['fit_itq_speedup']:.2f}x faster)"
        elif r.get("result") is not None:
            extra = f"  returned {r['result']}"
        print(f"  {name:28s} {r['seconds'] * 1000:9.1f} ms  {r['vs_default']:6.2f}x default{extra}")
    return rows


def _clustered(n, dim, seed=0, centers=200):
    rng = np.random.default_rng(seed)
    c = rng.normal(size=(centers, dim)).astype(np.float32)
    x = c[rng.integers(0, centers, size=n)]
    x += 0.5 * rng.normal(size=(n, dim)).astype(np.float32)
    return x


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    dim = int(sys.argv[2]) if len(sys.argv) > 2 else 384
    run(_clustered(n, dim), {})
