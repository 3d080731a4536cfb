"""Demo: density metrics of a clustered synthetic corpus.

Generates embeddings around a few dozen topic centres of different sizes and
spreads, plus a sprinkling of unrelated items, fits a DensityClassifier with
the default settings, prints its report and the most isolated items, and
checks how many of those are the planted outliers.

The isolation score is the mean similarity to an item's 10 most similar
sample items minus its median similarity to the sample: items inside a dense
topic score high, items with no close neighbours score low. The most
isolated items are therefore those with the lowest scores.
"""

import time

import numpy as np

import zem


def corpus(n=60_000, dim=128, topics=40, outliers=200, seed=7):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((topics, dim)).astype(np.float32)
    weights = rng.pareto(3.0, topics) + 1
    labels = rng.choice(topics, n - outliers, p=weights / weights.sum())
    spread = rng.uniform(0.3, 0.9, topics).astype(np.float32)
    x = centres[labels] + spread[labels, None] * rng.standard_normal((n - outliers, dim), dtype=np.float32)
    odd = 3.0 * rng.standard_normal((outliers, dim), dtype=np.float32)
    data = np.vstack([x, odd]).astype(np.float32)
    is_outlier = np.zeros(n, dtype=bool)
    is_outlier[n - outliers:] = True
    order = rng.permutation(n)
    return data[order], is_outlier[order]


def main():
    x, planted = corpus()
    n, dim = x.shape
    print(f"corpus: {n} items x {dim} dims, {planted.sum()} planted outliers")
    clf = zem.DensityClassifier(dim)
    t0 = time.perf_counter()
    clf.fit(x)
    print(f"fit: {time.perf_counter() - t0:.2f} s\n")
    print(clf.report())
    print()
    print(repr(clf))

    iso = clf.get_isolation_scores()
    sizes = clf.get_bucket_sizes()
    sims = clf.get_centroid_similarities()
    ids = clf.get_bucket_ids()
    order = np.argsort(iso, kind="stable")
    print("\nmost isolated items (lowest isolation scores):")
    print(f"  {'item':>6} {'isolation':>9} {'bucket':>8} {'size':>5} {'centroid sim':>12} planted")
    for i in order[:15]:
        print(f"  {i:>6} {iso[i]:9.3f} {ids[i]:>8} {sizes[i]:>5} {sims[i]:12.3f} "
              f"{'yes' if planted[i] else 'no'}")
    k = int(planted.sum())
    hits = int(planted[order[:k]].sum())
    print(f"\nplanted outliers among the {k} most isolated items: {hits} of {k}")
    print(f"median isolation: planted {np.median(iso[planted]):.3f}, "
          f"topic members {np.median(iso[~planted]):.3f}")
    print(f"items alone in their bucket: {(sizes == 1).sum()}, "
          f"{planted[sizes == 1].sum()} of them planted")

    stats = zem.py_analyze_bit_depths(x[:20000], min_bits=8, max_bits=15)
    print("\nbit depths (first 20 000 items):")
    for s in stats:
        print(f"  {s!r}")
    print(f"suggested bit depth: {zem.py_select_optimal_bit_depth(stats)}")


if __name__ == "__main__":
    main()
