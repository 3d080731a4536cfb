"""Timings of the Voronoi refinements and structure analyses after a default fit.

bench/bench_fit.py calls run(embeddings, results) with its 100 000 x 384
float32 rows (not modified here); run() fits its own classifiers with the
default settings (the refinements change the classifier they run on, so each
one starts from a fresh fit) and puts one wall-clock figure in seconds per
operation into the results dict. Run this file
directly for a standalone measurement on synthetic clustered data.

The baseline a user would otherwise write is NumPy: nearest centroid over all
buckets by one BLAS matrix product per row block (what full-mode
voronoi_refine computes), and the bridge connection search as a product of
the bridge rows with all centroids.
"""

import time

import numpy as np

from zem import _core


def _record(results, name, seconds, note=""):
    results[name] = seconds
    print(f"  {name:<44} {seconds * 1000:10.1f} ms  {note}")


def _timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def _fitted(x):
    clf = _core.PyDensityClassifier(x.shape[1])
    clf.fit(x)
    return clf


def _numpy_nearest_centroid(x, ids):
    """Unit-length bucket centroids and the argmax of x @ C.T per row."""
    order = np.argsort(ids, kind="stable")
    uniq, starts, counts = np.unique(ids[order], return_index=True, return_counts=True)
    sums = np.add.reduceat(x[order], starts, axis=0)
    sums /= counts[:, None].astype(np.float32)
    norms = np.linalg.norm(sums, axis=1, keepdims=True)
    cents = np.where(norms > 0, sums / np.where(norms > 0, norms, 1), sums)
    out = np.empty(len(x), np.uint64)
    for start in range(0, len(x), 4096):
        s = x[start:start + 4096] @ cents.T
        out[start:start + 4096] = uniq[np.argmax(s, axis=1)]
    return out


def run(embeddings, results):
    x = np.ascontiguousarray(embeddings, dtype=np.float32)
    n, d = x.shape
    print(f"refinements and analyses ({n} x {d}, default fit)")

    clf = _fitted(x)
    buckets = len(np.unique(clf.get_bucket_ids()))
    _record(results, "multi_resolution_analysis", _timed(lambda: clf.multi_resolution_analysis())[0])
    t, bridges = _timed(lambda: clf.analyze_bridges(x))
    _record(results, "analyze_bridges", t, f"{len(bridges.bridge_indices)} bridges, {buckets} buckets")
    t, pers = _timed(lambda: clf.bridge_persistence(x))
    _record(results, "bridge_persistence", t,
            f"{sum(1 for p in pers.bridge_persistence if p)} connectors")

    # NumPy equivalent of the bridge connection search: bridge rows x all
    # centroids (centroid computation not included).
    rows = x[clf.get_centroid_similarities() < 0.5]
    cents = np.random.default_rng(0).standard_normal((buckets, d)).astype(np.float32)
    t, _ = _timed(lambda: np.count_nonzero(rows @ cents.T >= 0.3))
    _record(results, "numpy bridge rows @ centroids.T", t)

    t, moved = _timed(lambda: clf.voronoi_refine(x))
    _record(results, "voronoi_refine (radius 2)", t, f"{moved} moved")
    clf = _fitted(x)
    t, (checked, moved) = _timed(lambda: clf.voronoi_refine_margin(x))
    _record(results, "voronoi_refine_margin", t, f"{checked} checked, {moved} moved")
    clf = _fitted(x)
    t, moved = _timed(lambda: clf.voronoi_refine_adaptive(x))
    _record(results, "voronoi_refine_adaptive", t, f"{moved} moved")
    clf = _fitted(x)
    ids = clf.get_bucket_ids()
    t, moved = _timed(lambda: clf.voronoi_refine(x, max_hamming_distance=64))
    _record(results, "voronoi_refine (every bucket)", t, f"{moved} moved")
    t, _ = _timed(lambda: _numpy_nearest_centroid(x, ids))
    _record(results, "numpy nearest of all centroids", t)


def _synthetic(n=100_000, d=384, clusters=200, seed=0):
    rng = np.random.default_rng(seed)
    centers = rng.standard_normal((clusters, d)).astype(np.float32)
    x = centers[rng.integers(0, clusters, n)] + 0.8 * rng.standard_normal((n, d)).astype(np.float32)
    # Unit-length rows, like the output of most embedding models.
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


if __name__ == "__main__":
    out = {}
    run(_synthetic(), out)
