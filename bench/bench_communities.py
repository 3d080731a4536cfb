"""Communities over centroids: zem against the libraries users would pick.

For 20 000 and 100 000 random unit centroids of dimension 384 and k = 15:
  - py_build_knn_graph (exact kNN graph, symmetrised) against FAISS
    IndexFlatIP exact search of the same k neighbours (k + 1 with the self
    match), and the agreement of the two neighbour sets;
  - py_louvain_communities on that graph (including the conversion of its
    edge list) against igraph's community_multilevel and networkx's
    louvain_communities on the same weighted graph, with the modularity each
    partition reaches (zem runs the local-moving phase only, without
    aggregation, so its partitions are finer).

Run: PYTHONPATH=<build>/pkg python3 bench/bench_communities.py [--sizes 20000,100000]
      [--skip-networkx]
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

from zem import _core

DIM = 384
K = 15


def unit_rows(n, seed):
    x = np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x


def timed(fn, *args, **kwargs):
    start = time.perf_counter()
    out = fn(*args, **kwargs)
    return time.perf_counter() - start, out


def faiss_knn(x):
    import faiss

    index = faiss.IndexFlatIP(x.shape[1])
    index.add(x)
    seconds, (_, ids) = timed(index.search, x, K + 1)
    return seconds, ids, faiss.omp_get_max_threads()


def neighbour_agreement(graph, ids):
    hits = 0
    for i, node in enumerate(graph):
        theirs = [j for j in ids[i] if j != i][:K]
        hits += len({j for j, _ in node[:K]} & set(theirs))
    return hits / (len(graph) * K)


def row(label, seconds, extra=""):
    print(f"{label:<44}{seconds:8.3f} s  {extra}".rstrip())


def ratio(label, value, extra=""):
    print(f"{label:<44}{value:8.2f} x  {extra}".rstrip())


def bench_size(n, skip_networkx):
    x = unit_rows(n, seed=n)
    print(f"\n== n = {n}, dim = {DIM}, k = {K} ==")

    t_zem, graph = timed(_core.py_build_knn_graph, x, K)
    t_faiss, ids, faiss_threads = faiss_knn(x)
    row("kNN graph   zem py_build_knn_graph", t_zem)
    row("kNN search  faiss IndexFlatIP", t_faiss, f"({faiss_threads} threads)")
    ratio("            speed-up of zem over faiss", t_faiss / t_zem,
          f"neighbour agreement {neighbour_agreement(graph, ids):.4f}")

    edges = [(i, j, w) for i, node in enumerate(graph) for j, w in node if i < j]
    print(f"graph: {len(edges)} undirected edges")
    t_louvain, (labels, count) = timed(_core.py_louvain_communities, n, edges)

    import igraph

    g = igraph.Graph(n=n, edges=[(i, j) for i, j, _ in edges])
    g.es["weight"] = [w for _, _, w in edges]
    t_igraph, clusters = timed(g.community_multilevel, weights="weight")
    q_zem = g.modularity(labels.tolist(), weights="weight")
    q_igraph = g.modularity(clusters.membership, weights="weight")
    row("Louvain     zem py_louvain_communities", t_louvain,
        f"{count:6d} communities, modularity {q_zem:.4f}")
    row("Louvain     igraph community_multilevel", t_igraph,
        f"{len(clusters):6d} communities, modularity {q_igraph:.4f}")
    ratio("            speed-up of zem over igraph", t_igraph / t_louvain)

    if not skip_networkx:
        import networkx as nx

        h = nx.Graph()
        h.add_nodes_from(range(n))
        h.add_weighted_edges_from(edges)
        t_nx, parts = timed(nx.community.louvain_communities, h, weight="weight", seed=0)
        membership = np.empty(n, np.int64)
        for c, part in enumerate(parts):
            membership[list(part)] = c
        q_nx = g.modularity(membership.tolist(), weights="weight")
        row("Louvain     networkx louvain_communities", t_nx,
            f"{len(parts):6d} communities, modularity {q_nx:.4f}")
        ratio("            speed-up of zem over networkx", t_nx / t_louvain)

    t_both, (_, count_both) = timed(_core.py_louvain_from_centroids, x, K)
    row("end to end  zem py_louvain_from_centroids", t_both, f"{count_both:6d} communities")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="20000,100000")
    parser.add_argument("--skip-networkx", action="store_true")
    parser.add_argument("--multilevel-graphs", default="bench,real,1m",
                        help="graphs of the multilevel section (community_sections/multilevel.py)"
                             "; empty to skip it")
    args = parser.parse_args()
    for n in (int(s) for s in args.sizes.split(",")):
        bench_size(n, args.skip_networkx)
    if args.multilevel_graphs:
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        from community_sections import multilevel

        multilevel.run(tuple(args.multilevel_graphs.split(",")), args.skip_networkx)


if __name__ == "__main__":
    main()
