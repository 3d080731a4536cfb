"""Fit and search on a Dask cluster.

The default fit runs as map-and-reduce steps over the row chunks of a
``dask.array`` (from Parquet, Zarr, an ``np.memmap`` ...), locally or on a
cluster (``dask.distributed.Client("tcp://scheduler:8786")``):

1. stage one: hash every chunk with the seeded random hyperplanes and sum
   its unit rows per bucket; partials are merged in chunk order;
2. on the client: the centroids of the buckets with at least two items and
   their PCA give the hyperplanes;
3. final hashing of every chunk; bucket counts and per-bucket sums, merged
   in chunk order; bucket sizes and centroid similarities per chunk;
4. isolation against the seeded reference sample of the whole corpus,
   gathered to the client once and sent to every chunk.

Every step calls the engine-agnostic primitives of ``zem._core``
(``py_hash_rows``, ``py_centroid_partial``, ...). Reductions have a fixed
shape over the chunks in order, so a result depends on the data and the
chunking only. Unit rows, ids for given hyperplanes and isolation scores are
bit-identical to the single-machine fit; the per-bucket float32 sums are
added chunk by chunk rather than row by row, so centroids (and through the
PCA the hyperplanes) can differ in the last bits, and an item whose
projection is almost exactly 0 can land in another bucket. With one chunk
the result equals ``PyDensityClassifier.fit`` exactly.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np

import dask
import dask.array as da
from dask import delayed

from . import _core

__all__ = ["DaskFit", "fit", "write_corpus", "search"]

_STABILITY_SEED_STEP = 1000


@dataclass
class DaskFit:
    """Result of :func:`fit`: per-item metrics as Dask arrays (lazy, one
    chunk per input chunk) and the fitted hyperplanes and figures."""

    bucket_ids: da.Array
    bucket_sizes: da.Array
    centroid_similarities: da.Array
    isolation_scores: da.Array
    stability_scores: da.Array
    hyperplanes: np.ndarray
    eigenvalues: np.ndarray
    stage1_variance_explained: float
    num_buckets: int
    num_bits: int
    seed: int
    bucket_counts: tuple = field(repr=False, default=None)

    def report(self) -> dict[str, Any]:
        """The nine figures of ``PyDensityClassifier.report()`` (means in
        float64, rounded to float32)."""
        ids, counts = self.bucket_counts
        counts = np.asarray(counts, dtype=np.int64)
        n = int(counts.sum())
        ordered = np.sort(counts)
        # Item-weighted: each item contributes the size of its own bucket.
        cumulative = np.cumsum(ordered)
        median = int(ordered[np.searchsorted(cumulative, n // 2, side="right")]) if n else 0
        means = dask.compute(self.centroid_similarities.mean(dtype=np.float64),
                             self.isolation_scores.mean(dtype=np.float64),
                             self.stability_scores.mean(dtype=np.float64))
        return {
            "corpus_size": n,
            "num_buckets": int(len(ids)),
            "stage1_variance_explained": float(self.stage1_variance_explained),
            "mean_bucket_size": float(np.float32((counts.astype(np.float64) ** 2).sum() / n)) if n else 0.0,
            "median_bucket_size": median,
            "max_bucket_size": int(ordered[-1]) if n else 0,
            "mean_centroid_similarity": float(np.float32(means[0])),
            "mean_isolation_score": float(np.float32(means[1])),
            "mean_stability_score": float(np.float32(means[2])),
        }


# ---------------------------------------------------------------------------
# Chunk tasks (module-level so that workers can unpickle them by name). Each
# pass reads a chunk once: stage one with the chunk's share of the isolation
# sample, the final hashing with its partials, then every per-item metric.

def _as_rows(block) -> np.ndarray:
    return np.ascontiguousarray(block, dtype=np.float32)


def _stage_pass(block, hyperplanes, first_position, sample_positions):
    rows = _as_rows(block)
    ids = _core.py_hash_rows(rows, hyperplanes)
    partial = _core.py_centroid_partial(rows, ids, first_position)
    if sample_positions is None:
        return partial, None
    local = sample_positions.astype(np.int64) - first_position
    mine = np.flatnonzero((local >= 0) & (local < len(rows)))
    return partial, (mine, rows[local[mine]])


def _stage_partial(task):
    return task[0]


def _final_pass(block, hyperplanes, first_position):
    rows = _as_rows(block)
    ids = _core.py_hash_rows(rows, hyperplanes)
    return ids, (_core.py_centroid_partial(rows, ids, first_position), _core.py_bucket_counts(ids))


def _item(task, index):
    return task[index]


def _merge_final(parts):
    return (_core.py_merge_centroid_partials([p[0] for p in parts]),
            _core.py_merge_bucket_counts([p[1] for p in parts]))


def _merge_centroids(parts):
    return _core.py_merge_centroid_partials(list(parts))


def _metrics_pass(block, ids, first_position, counts, centroids, sample):
    rows = _as_rows(block)
    sizes = _core.py_bucket_sizes(ids, counts)
    sims = _core.py_centroid_similarities(rows, ids, centroids[0], centroids[1])
    if sample is None:
        iso = np.zeros(len(rows), np.float32)
    else:
        iso = _core.py_isolation_scores(rows, first_position, sample[0], sample[1])
    return sizes, sims, iso


def _stability(*runs):
    stacked = np.sort(np.stack(runs), axis=0)
    distinct = 1 + (np.diff(stacked, axis=0) != 0).sum(axis=0)
    s = np.float32(len(runs))
    return (np.float32(1) - (distinct.astype(np.float32) - np.float32(1)) / (s - np.float32(1))
            ).astype(np.float32)


def _tree(parts: list, merge, split_every: int):
    """Merges delayed partials with a fixed fan-in over consecutive groups,
    keeping chunk order at every level."""
    merge = delayed(merge, pure=True)
    while len(parts) > 1:
        parts = [merge(parts[i:i + split_every]) for i in range(0, len(parts), split_every)]
    return parts[0]


def _shared(obj):
    """`obj` for every chunk task: scattered once to the workers of an active
    distributed client, else embedded in the graph."""
    try:
        from distributed import get_client
        client = get_client()
    except (ImportError, ValueError):
        return delayed(obj, pure=True)
    return client.scatter(obj, broadcast=True, hash=False)


# ---------------------------------------------------------------------------
# Fit

def _prepare(x) -> da.Array:
    if not isinstance(x, da.Array):
        x = da.from_array(np.asarray(x))
    if x.ndim != 2:
        raise ValueError(f"embeddings must be 2-D, got {x.ndim}-D")
    if x.shape[0] == 0:
        raise ValueError("Embeddings cannot be empty")
    if x.dtype != np.float32:
        x = x.astype(np.float32)
    # One chunk spans all columns: every primitive works on whole rows.
    return x.rechunk({1: -1})


def _offsets(x: da.Array) -> list[int]:
    return [int(v) for v in np.concatenate([[0], np.cumsum(x.chunks[0])[:-1]])]


def _fitted_hyperplanes(blocks, offsets, dim, num_bits, seed, stage1_seed, split_every,
                        sample_positions=None):
    """Stage one over every chunk, then the PCA on the client. With
    `sample_positions`, also gathers the isolation sample in the same pass."""
    planes0 = _shared(_core.py_stage_one_hyperplanes(dim, num_bits, stage1_seed))
    sample_d = delayed(sample_positions, pure=True)
    tasks = [delayed(_stage_pass, pure=True)(b, planes0, off, sample_d)
             for b, off in zip(blocks, offsets)]
    parts = [delayed(_stage_partial, pure=True)(t) for t in tasks]
    merged = _tree(parts, _merge_centroids, split_every)
    sample = None
    if sample_positions is None:
        merged = merged.compute()
    else:
        merged, pieces = dask.compute(merged, [delayed(_item)(t, 1) for t in tasks])
        gathered = np.empty((len(sample_positions), dim), np.float32)
        for slots, rows in pieces:
            gathered[slots] = rows
        sample = gathered
    _, _, centroids = _core.py_finish_centroids(merged, 2)
    fitted = _core.py_hyperplanes_from_centroids(centroids, num_bits, seed, stage1_seed)
    return fitted, sample


def _ids_array(x, blocks, hyperplanes) -> da.Array:
    planes = _shared(hyperplanes)
    pieces = [da.from_delayed(delayed(_core.py_hash_rows, pure=True)(
        delayed(_as_rows, pure=True)(b), planes), shape=(rows,), dtype=np.uint64)
        for b, rows in zip(blocks, x.chunks[0])]
    return da.concatenate(pieces)


def fit(x, num_bits: int = 14, seed: int = 31, *, num_stability_seeds: int = 0,
        skip_isolation: bool = False, split_every: int = 8) -> DaskFit:
    """Default fit of ``PyDensityClassifier(dim, num_bits, seed)`` over a Dask
    array of rows (n, dim); any numeric dtype is converted to float32 per
    chunk. Runs on the current Dask scheduler (a ``distributed.Client`` if
    one is active). ``split_every`` is the fan-in of the in-order tree
    reductions. Reads every chunk three times (stage one, final hashing,
    metrics; persist ``x`` first when the cluster's memory holds it). The
    reductions are computed here; the per-item metrics come back lazy
    (compute them together: they share their tasks).
    """
    if split_every < 2:
        raise ValueError("split_every must be at least 2")
    x = _prepare(x)
    n, dim = (int(v) for v in x.shape)
    blocks = list(x.to_delayed().ravel())
    offsets = _offsets(x)
    positions = None if skip_isolation else _core.py_isolation_sample(n, seed)

    (hyperplanes, figure, eigenvalues), sample_rows = _fitted_hyperplanes(
        blocks, offsets, dim, num_bits, seed, seed, split_every, positions)
    planes = _shared(hyperplanes)
    tasks = dask.persist(*[delayed(_final_pass, pure=True)(b, planes, off)
                           for b, off in zip(blocks, offsets)])
    id_blocks = [delayed(_item, pure=True)(t, 0) for t in tasks]
    partial, counts = _tree([delayed(_item, pure=True)(t, 1) for t in tasks], _merge_final,
                            split_every).compute()
    centroid_ids, _, centroids = _core.py_finish_centroids(partial, 1)

    counts_d = _shared(counts)
    cents_d = _shared((centroid_ids, centroids))
    sample_d = None if skip_isolation else _shared((sample_rows, positions))
    metric_tasks = [delayed(_metrics_pass, pure=True)(b, i, off, counts_d, cents_d, sample_d)
                    for b, i, off in zip(blocks, id_blocks, offsets)]

    def column(index, dtype):
        return da.concatenate([
            da.from_delayed(delayed(_item, pure=True)(t, index), shape=(rows,), dtype=dtype)
            for t, rows in zip(metric_tasks, x.chunks[0])])

    ids = da.concatenate([da.from_delayed(i, shape=(rows,), dtype=np.uint64)
                          for i, rows in zip(id_blocks, x.chunks[0])])
    sizes = column(0, np.uint32)
    sims = column(1, np.float32)
    isolation = column(2, np.float32)
    if skip_isolation or num_stability_seeds < 2:
        stability = da.ones(n, dtype=np.float32, chunks=(x.chunks[0],))
    else:
        runs = []
        for r in range(1, num_stability_seeds + 1):
            stage1_seed = (seed + _STABILITY_SEED_STEP * r) % (1 << 64)
            (planes_r, _, _), _ = _fitted_hyperplanes(
                blocks, offsets, dim, num_bits, seed, stage1_seed, split_every)
            runs.append(_ids_array(x, blocks, planes_r))
        stability = da.map_blocks(_stability, *runs, dtype=np.float32)

    return DaskFit(
        bucket_ids=ids, bucket_sizes=sizes, centroid_similarities=sims,
        isolation_scores=isolation, stability_scores=stability,
        hyperplanes=hyperplanes, eigenvalues=eigenvalues,
        stage1_variance_explained=float(figure), num_buckets=int(len(counts[0])),
        num_bits=int(num_bits), seed=int(seed), bucket_counts=counts)
