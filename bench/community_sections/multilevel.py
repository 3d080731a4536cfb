"""Multilevel communities: zem.communities (Leiden, Louvain) against leidenalg,
igraph's community_multilevel and networkx's louvain_communities.

Three graphs, one run each:
  - "bench 100k": the exact kNN graph (k = 15) of the 100 000 random unit
    centroids of bench_communities.py, built by py_build_knn_graph;
  - "real 50k": the exact kNN graph (k = 15) of the 50 000 sentence
    embeddings in ../shared/data/, built by py_build_knn_graph;
  - "synthetic 1M": the kNN graph (k = 15, symmetrised, weight max(cos, 0))
    of 1 000 000 unit vectors in 8 dimensions drawn around 2 000 centres,
    found with scipy's cKDTree (an exact kNN of 1M x 384 is out of reach
    here); weights and symmetrisation follow py_build_knn_graph.

zem is timed from the edge arrays (building its compressed graph included;
its one-time start-up, the worker pool, is not); igraph, leidenalg and
networkx from their own graph objects (building those excluded). zem and
igraph (seeded through Python's random module, which it draws from) are
timed best of three, on the 1M graph once; leidenalg (seed 0) and networkx
once. Every modularity is computed by igraph from the returned
membership, at resolution 1. networkx runs in a child process and is skipped
when it takes more than 2 minutes, and on graphs of more than 2M edges.

Run alone: PYTHONPATH=<build>/pkg python3 bench/community_sections/multilevel.py
      [--graphs bench,real,1m] [--skip-networkx] [--skip-leidenalg]
"""

import argparse
import random
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import zem
from zem import _core

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import _common  # noqa: E402

DATA = _common.real_embeddings_path()
K = 15
NETWORKX_LIMIT = 120.0
# networkx holds a graph in Python dicts (about 5 GB for the 1M graph) and
# takes 90 s on the 100k graph here: above this many edges it is not run.
NETWORKX_MAX_EDGES = 2_000_000


def timed(fn, *args, repeats=1, before=None, **kwargs):
    """Best of `repeats` calls; `before()` runs ahead of each, outside the timing."""
    best, out = float("inf"), None
    for _ in range(repeats):
        if before is not None:
            before()
        start = time.perf_counter()
        out = fn(*args, **kwargs)
        best = min(best, time.perf_counter() - start)
    return best, out


def edges_of_graph(graph):
    """(src, dst, weights) with each undirected edge of the node lists once."""
    src = np.fromiter((i for i, node in enumerate(graph) for j, _ in node if i < j), np.int64)
    dst = np.fromiter((j for i, node in enumerate(graph) for j, _ in node if i < j), np.int64)
    w = np.fromiter((v for i, node in enumerate(graph) for j, v in node if i < j), np.float64)
    return len(graph), src, dst, w


def bench_graph():
    rng = np.random.default_rng(100000)  # the rows of bench_communities.py at n = 100 000
    x = rng.standard_normal((100000, 384)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return edges_of_graph(_core.py_build_knn_graph(x, K))


def real_graph():
    x = np.load(DATA).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return edges_of_graph(_core.py_build_knn_graph(x, K))


def synthetic_1m_graph():
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(1)
    n, dim, centres = 1_000_000, 8, 2000
    c = rng.standard_normal((centres, dim)) * 3.0
    x = c[rng.integers(0, centres, n)] + rng.standard_normal((n, dim))
    x = (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)
    _, idx = cKDTree(x).query(x, k=K + 1, workers=-1)
    src = np.repeat(np.arange(n, dtype=np.int64), K)
    dst = idx[:, 1:].reshape(-1).astype(np.int64)
    lo, hi = np.minimum(src, dst), np.maximum(src, dst)
    pairs = np.unique(lo * n + hi)
    src, dst = pairs // n, pairs % n
    w = np.maximum(np.einsum("ij,ij->i", x[src], x[dst]), 0.0).astype(np.float64)
    return n, src, dst, w


NETWORKX_CHILD = """
import sys, time, numpy as np, networkx as nx
d = np.load(sys.argv[1])
h = nx.Graph()
h.add_nodes_from(range(int(d["n"])))
h.add_weighted_edges_from(zip(d["src"].tolist(), d["dst"].tolist(), d["w"].tolist()))
start = time.perf_counter()
parts = nx.community.louvain_communities(h, weight="weight", seed=0)
seconds = time.perf_counter() - start
membership = np.empty(int(d["n"]), np.int64)
for c, part in enumerate(parts):
    membership[list(part)] = c
np.save(sys.argv[2], membership)
print(seconds)
"""


def networkx_louvain(n, src, dst, w, tmp):
    graph_file, out_file = tmp / "graph.npz", tmp / "membership.npy"
    np.savez(graph_file, n=n, src=src, dst=dst, w=w)
    try:
        out = subprocess.run([sys.executable, "-c", NETWORKX_CHILD, str(graph_file), str(out_file)],
                             capture_output=True, text=True, timeout=NETWORKX_LIMIT + 60,
                             check=True)
    except (subprocess.TimeoutExpired, subprocess.CalledProcessError):
        return None, None
    seconds = float(out.stdout.strip())
    if seconds > NETWORKX_LIMIT:
        return None, None
    return seconds, np.load(out_file).tolist()


def warm_up():
    """One call on a two-node graph: the first call of zem.communities imports
    scipy.sparse (to recognise sparse input, about 0.2 s) and starts the
    worker pool. The peers' imports are outside their timings too."""
    zem.communities((np.array([0]), np.array([1]), np.array([1.0])))


def line(label, seconds, count, q, extra=""):
    print(f"  {label:<34}{seconds:9.3f} s {count:8d} communities  modularity {q:.4f}  {extra}"
          .rstrip(), flush=True)


def run_graph(name, n, src, dst, w, skip_networkx, tmp, skip_leidenalg=False):
    import igraph
    import leidenalg

    print(f"\n== {name}: {n} nodes, {len(src)} edges ==", flush=True)
    g = igraph.Graph(n=n, edges=np.stack([src, dst], axis=1).tolist())
    g.es["weight"] = w.tolist()

    def q_of(membership):
        return g.modularity(membership, weights="weight")

    rows = {}
    warm_up()
    # zem and igraph best of three (one call on the 1M graph, where igraph
    # takes minutes); leidenalg and networkx, tens of times slower, once.
    repeats = 3 if len(src) < 5_000_000 else 1
    for method in ("leiden", "louvain"):
        seconds, res = timed(zem.communities, (src, dst, w), method=method, repeats=repeats)
        rows[f"zem {method}"] = (seconds, res.num_communities, q_of(res.labels.tolist()))
        line(f"zem.communities {method}", *rows[f"zem {method}"],
             f"(own value {res.modularity:.4f})")
    # igraph draws its node order from Python's random module: seeded, as
    # zem and leidenalg are, so that its time and result repeat.
    seconds, clusters = timed(g.community_multilevel, weights="weight", repeats=repeats,
                              before=lambda: random.seed(0))
    rows["igraph"] = (seconds, len(clusters), q_of(clusters.membership))
    line("igraph community_multilevel", *rows["igraph"])
    if skip_leidenalg:
        print("  leidenalg ModularityVertexPartition   skipped (--skip-leidenalg)")
    else:
        seconds, part = timed(leidenalg.find_partition, g, leidenalg.ModularityVertexPartition,
                              weights="weight", seed=0)
        rows["leidenalg"] = (seconds, len(part), q_of(part.membership))
        line("leidenalg ModularityVertexPartition", *rows["leidenalg"])
    if skip_networkx:
        print("  networkx louvain_communities          skipped (--skip-networkx)")
    elif len(src) > NETWORKX_MAX_EDGES:
        print(f"  networkx louvain_communities          skipped (> {NETWORKX_LIMIT:.0f} s and "
              "> 3 GiB expected at this size)")
    else:
        seconds, membership = networkx_louvain(n, src, dst, w, tmp)
        if seconds is None:
            print(f"  networkx louvain_communities          skipped (> {NETWORKX_LIMIT:.0f} s or "
                  "failed)")
        else:
            rows["networkx"] = (seconds, len(set(membership)), q_of(membership))
            line("networkx louvain_communities", *rows["networkx"])

    for ours in ("leiden", "louvain"):
        t_ours, _, q_ours = rows[f"zem {ours}"]
        for peer in ("igraph", "leidenalg", "networkx"):
            if peer in rows:
                t_peer, _, q_peer = rows[peer]
                print(f"  zem {ours:<7} vs {peer:<10} speed-up {t_peer / t_ours:8.1f} x   "
                      f"modularity {q_ours - q_peer:+.4f}", flush=True)


GRAPHS = {"bench": ("bench 100k", bench_graph), "real": ("real 50k", real_graph),
          "1m": ("synthetic 1M", synthetic_1m_graph)}


def run(graphs=("bench", "real", "1m"), skip_networkx=False, skip_leidenalg=False):
    import tempfile

    print("\n#### Multilevel communities (resolution 1.0, seed 0) ####", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        for key in graphs:
            name, build = GRAPHS[key]
            seconds, (n, src, dst, w) = timed(build)
            print(f"\n(graph {name} built in {seconds:.1f} s)", flush=True)
            run_graph(name, n, src, dst, w, skip_networkx, Path(tmp), skip_leidenalg)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--graphs", default="bench,real,1m")
    ap.add_argument("--skip-networkx", action="store_true")
    ap.add_argument("--skip-leidenalg", action="store_true",
                    help="leidenalg takes about 5 minutes on the 1M graph")
    args = ap.parse_args()
    run(tuple(args.graphs.split(",")), args.skip_networkx, args.skip_leidenalg)


if __name__ == "__main__":
    main()
