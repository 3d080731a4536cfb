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

Every contender is warmed up and timed best of three in the same process
state, FAISS on zem's thread count; the CPU model, zem's ISA level
(ZEM_ISA caps it) and the peers' BLAS are printed, and the figures are also
written to bench/results/*.json (bench/_common.py).

Run: PYTHONPATH=<build>/pkg python3 bench/bench_communities.py [--sizes 20000,100000]
      [--skip-networkx] [--repeats 3] [--keep-openblas-env]
"""

import argparse
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _common  # noqa: E402

if __name__ == "__main__":
    _common.start_without_openblas_overrides()

import numpy as np  # noqa: E402

from zem import _core  # noqa: E402

DIM = 384
K = 15


def unit_rows(n, seed):
    x = np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x


REPEATS = 3


def timed(fn, *args, **kwargs):
    """Best of REPEATS after a warm-up, and the last result."""
    best, _, out = _common.best_of(lambda: fn(*args, **kwargs), REPEATS)
    return best, out


def faiss_knn(x):
    import faiss

    faiss.omp_set_num_threads(_common.zem_threads())
    index = faiss.IndexFlatIP(x.shape[1])
    index.add(x)
    seconds, (_, ids) = timed(index.search, x, K + 1)
    return seconds, ids, faiss.omp_get_max_threads()


def faiss_child(n):
    """FAISS's best-of time on the same rows in a child process that keeps
    the machine's OpenBLAS overrides (None when there are none)."""
    if not _common.removed_overrides():
        return None
    proc = subprocess.run([sys.executable, __file__, "--faiss-only", str(n), "--keep-openblas-env",
                           "--repeats", str(REPEATS)],
                          env=_common.environment_with_overrides(), capture_output=True, text=True,
                          check=True)
    return float(proc.stdout.strip().splitlines()[-1])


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


def bench_size(n, skip_networkx, results):
    x = unit_rows(n, seed=n)
    print(f"\n== n = {n}, dim = {DIM}, k = {K} ==")

    t_zem, graph = timed(_core.py_build_knn_graph, x, K)
    t_faiss, ids, faiss_threads = faiss_knn(x)
    row("kNN graph   zem py_build_knn_graph", t_zem)
    row("kNN search  faiss IndexFlatIP", t_faiss, f"({faiss_threads} threads)")
    t_child = faiss_child(n)
    if t_child is not None:
        row("kNN search  faiss, machine's OpenBLAS overrides", t_child)
        results[f"knn faiss overrides {n}"] = t_child
        t_faiss = min(t_faiss, t_child)
    agreement = neighbour_agreement(graph, ids)
    ratio("            speed-up of zem over faiss (best)", t_faiss / t_zem,
          f"neighbour agreement {agreement:.4f}")
    results[f"knn zem {n}"] = t_zem
    results[f"knn faiss {n}"] = t_faiss
    results[f"knn faiss / zem {n}"] = t_faiss / t_zem
    results[f"knn agreement {n}"] = agreement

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
    results[f"louvain zem {n}"] = t_louvain
    results[f"louvain igraph {n}"] = t_igraph
    results[f"louvain igraph / zem {n}"] = t_igraph / t_louvain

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
        results[f"louvain networkx {n}"] = t_nx

    t_both, (_, count_both) = timed(_core.py_louvain_from_centroids, x, K)
    row("end to end  zem py_louvain_from_centroids", t_both, f"{count_both:6d} communities")


def main():
    global REPEATS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="20000,100000")
    parser.add_argument("--skip-networkx", action="store_true")
    parser.add_argument("--multilevel-graphs", default="bench,real,1m",
                        help="graphs of the multilevel section (community_sections/multilevel.py)"
                             "; empty to skip it")
    parser.add_argument("--repeats", type=int, default=REPEATS)
    parser.add_argument("--keep-openblas-env", action="store_true",
                        help="keep OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE for the peers")
    parser.add_argument("--faiss-only", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    REPEATS = max(1, args.repeats)
    if args.faiss_only:
        print(faiss_knn(unit_rows(args.faiss_only, seed=args.faiss_only))[0])
        return
    import faiss  # noqa: F401  (loaded first so that its BLAS is listed)
    info = _common.machine_info()
    _common.print_machine(info)
    results = {}
    for n in (int(s) for s in args.sizes.split(",") if s.strip()):
        bench_size(n, args.skip_networkx, results)
    if args.multilevel_graphs:
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        from community_sections import multilevel

        multilevel.run(tuple(args.multilevel_graphs.split(",")), args.skip_networkx)
    _common.write_results("communities", info, results)


if __name__ == "__main__":
    main()
