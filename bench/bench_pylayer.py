"""Benchmark of the Python layer against the native calls it wraps and the
NumPy a user would write instead. Short by design; every figure is a ratio
against a peer measured in the same run (the machine is shared).

  * estimator fit on float64 input (one conversion, fitted attributes,
    centroids, reference sample) vs the native fit on float32;
  * predict (native hash_rows) vs the same hashing written in NumPy;
  * to_bytes + from_bytes of a fitted classifier vs pickling its arrays;
  * the bridge adjacency as sparse pairs vs the dense n_buckets^2 list.

Data: the 50 000 real sentence embeddings of ../shared/data when present,
otherwise clustered synthetic rows of the same shape.

Usage: python bench/bench_pylayer.py [--repeat 3]
"""

import argparse
import os
import pickle
import sys
import time

import numpy as np

import zem
from zem import _core

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _common  # noqa: E402

DATA = _common.real_embeddings_path()


def load():
    if DATA.exists():
        return np.load(DATA).astype(np.float32), "real 50k x 384"
    rng = np.random.default_rng(0)
    c = rng.standard_normal((64, 384))
    return (c[rng.integers(0, 64, 50000)] + 0.5 * rng.standard_normal((50000, 384))).astype(np.float32), \
        "synthetic 50k x 384"


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    x, label = load()
    x64 = x.astype(np.float64)
    print(f"data: {label}")

    def native_fit():
        c = _core.PyDensityClassifier(384)
        c.fit(x)
        return c

    t_native = best(native_fit, args.repeat)
    t_est32 = best(lambda: zem.DensityClassifier(384).fit(x), args.repeat)
    t_est = best(lambda: zem.DensityClassifier(384).fit(x64), args.repeat)
    print(f"fit: native float32 {t_native:.3f}s, estimator float32 {t_est32:.3f}s "
          f"(ratio {t_est32 / t_native:.2f}), estimator float64 {t_est:.3f}s "
          f"(ratio {t_est / t_native:.2f})")

    clf = zem.DensityClassifier(384).fit(x)
    planes = clf.hyperplanes_

    def numpy_hash():
        u = x / np.linalg.norm(x, axis=1, keepdims=True)
        p = u @ planes.T
        return ((p > 0) * (np.uint64(1) << np.arange(planes.shape[0], dtype=np.uint64))).sum(axis=1)

    t_pred = best(lambda: clf.predict(x), args.repeat)
    t_np = best(numpy_hash, args.repeat)
    print(f"predict 50k: zem {t_pred:.4f}s, NumPy {t_np:.4f}s, ratio NumPy/zem {t_np / t_pred:.2f}")

    raw = clf.raw
    arrays = {k: getattr(clf, k) for k in ("bucket_ids_", "bucket_sizes_", "centroid_similarities_",
                                           "isolation_scores_", "stability_scores_", "hyperplanes_")}
    t_bytes = best(lambda: _core.PyDensityClassifier.from_bytes(raw.to_bytes()), args.repeat)
    t_pickle = best(lambda: pickle.loads(pickle.dumps(arrays, protocol=5)), args.repeat)
    print(f"save+load classifier: to_bytes/from_bytes {t_bytes:.4f}s "
          f"({len(raw.to_bytes()) / 1e6:.1f} MB, checksum and consistency checks included), "
          f"pickle of the bare arrays {t_pickle:.4f}s, ratio {t_bytes / t_pickle:.2f}")

    u = x / np.linalg.norm(x, axis=1, keepdims=True)
    small = _core.PyDensityClassifier(384, num_bits=10, skip_isolation=True)
    small.fit(u)
    bridges = small.analyze_bridges(u)
    t_sparse = best(lambda: bridges.adjacency_pairs(), args.repeat)
    t_dense = best(lambda: bridges.adjacency_matrix, 1)
    pairs = bridges.adjacency_pairs()[0].size
    print(f"bridge adjacency ({bridges.n_buckets} buckets, {pairs} pairs): sparse {t_sparse:.4f}s, "
          f"dense list {t_dense:.4f}s, ratio dense/sparse {t_dense / t_sparse:.1f}, "
          f"entries {bridges.n_buckets ** 2} vs {3 * pairs}")


if __name__ == "__main__":
    main()
