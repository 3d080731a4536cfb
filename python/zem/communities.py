"""Communities by multilevel modularity optimisation (Leiden or Louvain).

``communities`` takes what users have at hand -- centroid rows, a fitted
classifier, the kNN graph of ``py_build_knn_graph``, an edge list or a
``scipy.sparse`` matrix -- turns it into the flat arrays of the native core and
returns a :class:`Communities` result.
"""

from __future__ import annotations

import operator
import sys
from typing import Any, Dict, Iterator, Optional

import numpy as np

from . import _core

__all__ = ["Communities", "communities"]


class Communities:
    """Result of :func:`communities`.

    Attributes:
        labels: uint32 array, one community id per node (per centroid row,
            per bucket of a classifier); ids are numbered by community size,
            largest first, and every community is connected.
        modularity: modularity of ``labels`` on the graph, at the resolution
            asked for (0.0 for a graph without edges).
        num_communities: number of distinct ids.
        bucket_ids: for a classifier, the bucket id of every node (ascending);
            None otherwise.

    It unpacks as a pair: ``labels, modularity = zem.communities(x)``.
    """

    __slots__ = ("labels", "modularity", "num_communities", "bucket_ids")

    def __init__(self, labels: np.ndarray, modularity: float, num_communities: int,
                 bucket_ids: Optional[np.ndarray] = None) -> None:
        self.labels = labels
        self.modularity = float(modularity)
        self.num_communities = int(num_communities)
        self.bucket_ids = bucket_ids

    def __iter__(self) -> Iterator[Any]:
        return iter((self.labels, self.modularity))

    def __repr__(self) -> str:
        return (f"Communities(num_nodes={len(self.labels)}, "
                f"num_communities={self.num_communities}, modularity={self.modularity:.6f})")


def _is_sparse(obj: Any) -> bool:
    # A sparse matrix exists only once scipy.sparse is imported: looking it up
    # spares every other call the import (about 0.2 s the first time).
    sparse = sys.modules.get("scipy.sparse")
    return sparse is not None and bool(sparse.issparse(obj))


def _index_array(values: Any, name: str) -> np.ndarray:
    arr = np.asarray(values)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {arr.shape}")
    if arr.size and arr.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integers, got dtype {arr.dtype}")
    if arr.dtype.kind == "u" and arr.size and arr.max() > np.iinfo(np.int64).max:
        raise ValueError(f"{name} holds a node index beyond the int64 range")
    return np.ascontiguousarray(arr, dtype=np.int64)


def _weight_array(values: Any) -> np.ndarray:
    arr = np.asarray(values)
    if arr.ndim != 1:
        raise ValueError(f"weights must be one-dimensional, got shape {arr.shape}")
    if arr.size and arr.dtype.kind not in "iufb":
        raise TypeError(f"weights must be numbers, got dtype {arr.dtype}")
    return np.ascontiguousarray(arr, dtype=np.float64)


def _edge_list(edges: Any) -> tuple:
    """(src, dst, weights or None) of a sequence of (src, dst[, weight]) items."""
    src, dst, weights = [], [], []
    weighted = None
    for i, edge in enumerate(edges):
        if isinstance(edge, (str, bytes)) or not hasattr(edge, "__len__") or len(edge) not in (2, 3):
            raise TypeError(f"edge {i} is not a (src, dst) or (src, dst, weight) tuple: {edge!r}")
        if weighted is None:
            weighted = len(edge) == 3
        elif weighted != (len(edge) == 3):
            raise ValueError(f"edge {i} has {len(edge)} items where edge 0 has "
                             f"{3 if weighted else 2}: weight either every edge or none")
        src.append(operator.index(edge[0]))
        dst.append(operator.index(edge[1]))
        if weighted:
            weights.append(float(edge[2]))
    return (np.array(src, dtype=np.int64), np.array(dst, dtype=np.int64),
            np.array(weights, dtype=np.float64) if weighted else None)


def _adjacency_list(graph: Any) -> tuple:
    """(src, dst, weights) of node lists of (neighbour, weight) pairs."""
    src, dst, weights = [], [], []
    for i, node in enumerate(graph):
        for entry in node:
            if len(entry) != 2:
                raise TypeError(f"node list {i} holds {entry!r}, not a (neighbour, weight) pair")
            src.append(i)
            dst.append(operator.index(entry[0]))
            weights.append(float(entry[1]))
    return (np.array(src, dtype=np.int64), np.array(dst, dtype=np.int64),
            np.array(weights, dtype=np.float64))


def _looks_like_adjacency(graph: Any) -> bool:
    first = graph[0]
    if isinstance(first, list):
        return len(first) == 0 or isinstance(first[0], (tuple, list))
    return False


def _checked_rows(x: Any) -> np.ndarray:
    rows = np.ascontiguousarray(x, dtype=np.float32)
    if rows.ndim != 2:
        raise ValueError(f"centroids must be a 2-D array, got shape {rows.shape}")
    bad = ~np.isfinite(rows).all(axis=1)
    if bad.any():
        raise ValueError(f"centroid row {int(np.argmax(bad))} holds NaN or infinity")
    return rows


def communities(centroids_or_graph: Any, k: int = 15, resolution: float = 1.0,
                method: str = "leiden", seed: int = 0, *, n: Optional[int] = None,
                embeddings: Any = None) -> Communities:
    """Communities of centroid rows or of a weighted undirected graph.

    Multilevel modularity optimisation with resolution ``resolution``:
    ``method="leiden"`` (local moving, refinement into well-connected
    communities, aggregation) or ``"louvain"`` (local moving, aggregation).
    Parallel, deterministic for a given input and ``seed``, and the same
    whatever the number of threads. Every community returned is connected.

    Args:
        centroids_or_graph: one of
            - a 2-D float array of (unit-length) centroid rows: communities
              of its exact kNN graph with ``k`` neighbours (as
              ``py_build_knn_graph`` builds it);
            - a fitted classifier: communities of its bucket centroids. An
              object with a ``centroids_`` attribute uses it; a
              ``PyDensityClassifier`` needs ``embeddings``, the rows it was
              fitted on;
            - the node lists of ``py_build_knn_graph`` (or any list of lists
              of (neighbour, weight) pairs), read as a weight matrix A;
            - an edge list: a sequence of (src, dst) or (src, dst, weight)
              tuples, an integer array of shape (m, 2), or a tuple of NumPy arrays
              (src, dst) or (src, dst, weights); each edge is undirected and
              repeated edges add up;
            - a square ``scipy.sparse`` matrix A.
            A weight matrix A is read as the undirected graph (A + A.T) / 2,
            so a symmetric A is the graph itself.
        k: neighbours per row for centroid input (default 15).
        resolution: modularity resolution gamma >= 0 (default 1.0).
        method: "leiden" (default) or "louvain".
        seed: seed of the node visiting order (default 0).
        n: number of nodes of an edge list (default: largest index + 1).
        embeddings: the fitted rows, for a ``PyDensityClassifier``.

    Returns:
        Communities: ``labels`` (uint32 per node), ``modularity``,
        ``num_communities`` and, for a classifier, ``bucket_ids``. Unpacks
        as ``labels, modularity``.

    Raises:
        ValueError: negative, NaN or infinite weights, self-loops, node
            indices outside [0, n), a non-square matrix, NaN centroid rows,
            a bad resolution or method.
        TypeError: input of none of the kinds above.
    """
    x = centroids_or_graph
    options: Dict[str, Any] = dict(resolution=resolution, method=method, seed=seed)

    if _is_sparse(x):
        if x.ndim != 2 or x.shape[0] != x.shape[1]:
            raise ValueError(f"an adjacency matrix must be square, got shape {x.shape}")
        # Stored zeros are no edges (a zero on the diagonal is no self-loop).
        csr = x.tocsr(copy=True)
        csr.eliminate_zeros()
        coo = csr.tocoo()
        labels, count, q = _core.py_multilevel_communities(
            x.shape[0], _index_array(coo.row, "row"), _index_array(coo.col, "col"),
            _weight_array(coo.data), matrix=True, **options)
        return Communities(labels, q, count)

    if embeddings is None and getattr(x, "centroids_", None) is not None:
        return communities(x.centroids_, k=k, **options)
    if isinstance(x, _core.PyDensityClassifier):
        if embeddings is None:
            raise ValueError("communities of a PyDensityClassifier need the embeddings it "
                             "was fitted on: communities(classifier, embeddings=X)")
        ids, rows = x.bucket_centroids(np.require(embeddings, np.float32, ["C", "A"]))
        result = communities(rows, k=k, **options)
        result.bucket_ids = ids
        return result

    if isinstance(x, tuple) and len(x) in (2, 3) and all(isinstance(a, np.ndarray) for a in x):
        src, dst = _index_array(x[0], "src"), _index_array(x[1], "dst")
        weights = _weight_array(x[2]) if len(x) == 3 else None
        return _from_edges(src, dst, weights, n, options)

    if isinstance(x, np.ndarray):
        if x.ndim == 2 and x.dtype.kind in "iu" and x.shape[1] == 2:
            return _from_edges(_index_array(x[:, 0], "src"), _index_array(x[:, 1], "dst"),
                               None, n, options)
        if x.ndim == 2 and x.dtype.kind in "fiub":
            labels, count, q = _core.py_multilevel_from_centroids(_checked_rows(x), k, **options)
            return Communities(labels, q, count)
        raise TypeError(f"cannot find communities of an array of shape {x.shape} and dtype "
                        f"{x.dtype}: pass float centroid rows or an (m, 2) integer edge array")

    if isinstance(x, (list, tuple)):
        if len(x) == 0:
            return _from_edges(np.empty(0, np.int64), np.empty(0, np.int64), None, n, options)
        if _looks_like_adjacency(x):
            src, dst, weights = _adjacency_list(x)
            labels, count, q = _core.py_multilevel_communities(
                len(x) if n is None else n, src, dst, weights, matrix=True, **options)
            return Communities(labels, q, count)
        src, dst, weights = _edge_list(x)
        return _from_edges(src, dst, weights, n, options)

    raise TypeError(f"cannot find communities of a {type(x).__name__}: pass centroid rows, a "
                    "fitted classifier, node lists, an edge list or a scipy.sparse matrix")


def _from_edges(src: np.ndarray, dst: np.ndarray, weights: Optional[np.ndarray],
                n: Optional[int], options: Dict[str, Any]) -> Communities:
    if len(src) != len(dst) or (weights is not None and len(weights) != len(src)):
        raise ValueError("src, dst and weights must have the same length")
    if n is None:
        n = int(max(src.max(initial=-1), dst.max(initial=-1))) + 1
    labels, count, q = _core.py_multilevel_communities(n, src, dst, weights, **options)
    return Communities(labels, q, count)
