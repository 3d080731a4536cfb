"""Timings of the six alternative fits against the default fit, and FAISS's
ITQTransform plus sign hashing as the reference for the ITQ fit.

bench/bench_fit.py imports this module and calls run(embeddings, results)
after its default-fit section; it can also run on its own:

    PYTHONPATH=<build>/pkg python3 bench/fit_sections/alternative_fits.py [n] [dim]

Every fit, the default one included, runs with skip_isolation=True: the
isolation and stability scores cost the same after every fit and would hide
the differences between the fits themselves. `results` (a dict) receives
"alt <name>" -> best wall time in seconds and "alt <name> / default" -> its
ratio to the default fit timed here on the same data.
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

    return zem._core.PyDensityClassifier(dim, num_bits=NUM_BITS, seed=31, skip_isolation=True)


def _faiss_itq(x, iterations, full_training, threads):
    """FAISS's ITQTransform (PCA to NUM_BITS, then ITQ) trained on x, then sign
    hashing of every row, with `threads` OpenMP threads (0: all). By default
    FAISS trains on at most 10 rows per input dimension; full_training lifts
    that limit so it sees all rows, as the fit does."""
    try:
        import faiss
    except ImportError:
        return None
    n, dim = x.shape

    def go():
        faiss.omp_set_num_threads(threads or len(__import__("os").sched_getaffinity(0)))
        itq = faiss.ITQTransform(dim, NUM_BITS, True)
        itq.itq.max_iter = iterations
        if full_training:
            itq.max_train_per_dim = -(-n // dim)
        itq.train(x)
        codes = itq.apply(x) > 0
        return np.packbits(codes, axis=1, bitorder="little")

    return go


def run(embeddings, results):
    x = np.ascontiguousarray(embeddings, dtype=np.float32)
    n, dim = x.shape
    rows = {}

    _classifier(dim).fit(x[:5000])  # pool start-up and first-touch effects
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
        clf = None

        def call():
            nonlocal clf
            clf = _classifier(dim)
            return getattr(clf, name)(x, **kwargs)

        seconds, out = _best(call)
        buckets = len(np.unique(clf.get_bucket_ids()))
        rows[name] = {"seconds": seconds, "vs_default": seconds / baseline, "result": out,
                      "buckets": buckets}

    itq = rows["fit_itq"]["seconds"]
    # FAISS's ITQ runs many short OpenMP regions; on a shared machine one
    # thread can beat all of them, so both are shown.
    for label, full, threads in (("faiss ITQ+sign, 1 thread", False, 1),
                                 ("faiss ITQ+sign, all threads", False, 0),
                                 ("faiss ITQ+sign, all rows, 1 thread", True, 1)):
        go = _faiss_itq(x, 50, full, threads)
        if go is None:
            break
        seconds, codes = _best(go)
        rows[label] = {"seconds": seconds, "vs_default": seconds / baseline,
                       "fit_itq_speedup": seconds / itq,
                       "buckets": len(np.unique(codes.view(np.uint8).reshape(len(x), -1), axis=0))}

    results["alt default fit (scores skipped)"] = baseline
    for name, r in rows.items():
        results[f"alt {name}"] = r["seconds"]
        results[f"alt {name} / default"] = r["vs_default"]
    print(f"alternative fits on {n} x {dim}, {NUM_BITS} bits "
          f"(default fit {baseline * 1000:.1f} ms, best of {REPEATS}, scores skipped)")
    for name, r in rows.items():
        extra = f"  {r['buckets']:6d} buckets"
        if "fit_itq_speedup" in r:
            extra += f"  (fit_itq is {r['fit_itq_speedup']:.2f}x faster)"
        elif r.get("result") is not None:
            extra += f"  returned {r['result']}"
        print(f"  {name:36s} {r['seconds'] * 1000:9.1f} ms  {r['vs_default']:6.2f}x default{extra}")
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
    try:  # the corpus of bench_fit.py, when it is importable
        sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent.parent))
        from bench_fit import make_corpus

        data = make_corpus(n, dim)
    except ImportError:
        data = _clustered(n, dim)
    run(data, {})
