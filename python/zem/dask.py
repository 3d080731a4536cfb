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

import json
import os
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np

import dask  # type: ignore[import-not-found, import-untyped]
import dask.array as da  # type: ignore[import-not-found, import-untyped]
from dask import delayed  # type: ignore[import-not-found, import-untyped]

from . import _core

__all__ = ["DaskFit", "fit", "write_corpus", "read_manifest", "search"]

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
    bucket_counts: Optional[tuple] = field(repr=False, default=None)

    def report(self) -> dict[str, Any]:
        """The nine figures of ``PyDensityClassifier.report()`` (means in
        float64, rounded to float32)."""
        assert self.bucket_counts is not None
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
    # Chunks that arrive from another process can sit at any offset of a
    # received buffer: ask for alignment too, not only contiguity.
    return np.require(block, dtype=np.float32, requirements=["C", "A"])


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
        from distributed import get_client  # type: ignore[import-not-found, import-untyped]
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


# ---------------------------------------------------------------------------
# Sharded corpora

MANIFEST = "zem-shards.json"
_MANIFEST_VERSION = 1


def _write_shard(block, path, first_position, ids, options):
    from .corpus import write_corpus as write_one
    rows = _as_rows(block)
    corpus = write_one(path, rows, **options)
    try:
        if ids is not None:
            corpus.add_field("id", np.asarray(ids, dtype=np.int64))
    finally:
        corpus.close()
    return {"file": os.path.basename(path), "offset": int(first_position), "rows": len(rows)}


def write_corpus(directory, x, ids=None, *, overwrite: bool = False, **options) -> dict:
    """Writes one ``.zem`` shard per row chunk of the Dask array `x` (on the
    workers, with :func:`zem.write_corpus`; ``options`` are its keyword
    arguments) and then the manifest ``zem-shards.json`` that lists them.
    The manifest is written last, through a temporary file and a rename, so
    a directory without one holds no finished sharded corpus.

    Items are numbered by row position across the whole array; ``ids``
    (one int64 per row, unique) replaces those numbers and is stored in each
    shard as the field layer "id". Returns the manifest.
    """
    x = _prepare(x)
    directory = os.fspath(directory)
    manifest_path = os.path.join(directory, MANIFEST)
    if os.path.lexists(manifest_path) and not overwrite:
        raise FileExistsError(f"File exists: '{manifest_path}'")
    os.makedirs(directory, exist_ok=True)
    n = int(x.shape[0])
    if ids is not None:
        ids = np.asarray(ids)
        if ids.shape != (n,):
            raise ValueError(f"ids must hold one value per row ({n}), got shape {ids.shape}")
        if not np.issubdtype(ids.dtype, np.integer):
            raise ValueError("ids must be integers")
        if len(np.unique(ids)) != n:
            raise ValueError("ids must be unique")
    blocks = list(x.to_delayed().ravel())
    offsets = _offsets(x)
    options = dict(options, overwrite=overwrite)
    tasks = []
    for i, (b, off, rows) in enumerate(zip(blocks, offsets, x.chunks[0])):
        path = os.path.join(directory, f"shard-{i:05d}.zem")
        shard_ids = None if ids is None else ids[off:off + rows]
        tasks.append(delayed(_write_shard, pure=False)(b, path, off, shard_ids, options))
    shards = list(dask.compute(*tasks))
    manifest = {"version": _MANIFEST_VERSION, "rows": n, "dim": int(x.shape[1]),
                "ids": "field" if ids is not None else "position", "shards": shards}
    tmp = manifest_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=1)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, manifest_path)
    dir_fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)
    return manifest


def read_manifest(directory) -> dict:
    """The manifest of a sharded corpus, checked."""
    path = os.path.join(os.fspath(directory), MANIFEST)
    with open(path, encoding="utf-8") as f:
        manifest = json.load(f)
    if not isinstance(manifest, dict) or manifest.get("version") != _MANIFEST_VERSION:
        raise ValueError(f"{path}: not a version {_MANIFEST_VERSION} shard manifest")
    for shard in manifest.get("shards", []):
        name = shard.get("file")
        # Shard names come from the file: only plain names inside the directory.
        if not isinstance(name, str) or os.path.basename(name) != name or name in ("", ".", ".."):
            raise ValueError(f"{path}: bad shard name {name!r}")
    return manifest


# Opened shards, kept by each worker process between calls (keyed by path and
# the file's identity, so a rewritten shard is opened afresh).
_OPEN_SHARDS: dict = {}


def _open_shard(path, lazy, cache_size):
    from .corpus import Corpus
    st = os.stat(path)
    key = (path, st.st_ino, st.st_size, st.st_mtime_ns, lazy, cache_size)
    entry = _OPEN_SHARDS.get(key)
    if entry is None:
        for old in [k for k in _OPEN_SHARDS if k[0] == path]:
            _OPEN_SHARDS.pop(old)[0].close()
        corpus = Corpus.open(path, lazy=lazy, cache_size=cache_size)
        id_map = np.asarray(corpus.field("id"), dtype=np.int64) if "id" in corpus.fields else None
        entry = _OPEN_SHARDS[key] = (corpus, id_map)
    return entry


def _search_shard(path, offset, queries, k, lazy, cache_size, options):
    corpus, id_map = _open_shard(path, lazy, cache_size)
    ids, scores = corpus.search(_as_rows(queries), k=k, **options)
    found = ids >= 0
    out = np.full(ids.shape, -1, dtype=np.int64)
    out[found] = id_map[ids[found]] if id_map is not None else ids[found] + offset
    return out, scores


def _merge_top_k(results, k):
    ids = np.concatenate([r[0] for r in results], axis=1)
    scores = np.concatenate([r[1] for r in results], axis=1)
    order = np.argsort(-scores, axis=1, kind="stable")[:, :k]
    return np.take_along_axis(ids, order, axis=1), np.take_along_axis(scores, order, axis=1)


def search(directory, queries, k: int = 10, *, lazy: bool = False, cache_size: int = 0,
           **options):
    """Top-k search over every shard of a sharded corpus, on the workers
    (each keeps its opened shards between calls), merged into global
    results: (ids int64 (nq, k), scores float32 (nq, k)) padded with
    (-1, -inf). ``options`` go to :meth:`zem.Corpus.search` (nprobe, ...).
    Equal scores keep shard order."""
    directory = os.fspath(directory)
    manifest = read_manifest(directory)
    q = np.ascontiguousarray(np.asarray(queries, dtype=np.float32))
    if q.ndim != 2 or q.shape[1] != manifest["dim"]:
        raise ValueError(f"queries must be 2-D with {manifest['dim']} columns, got shape {q.shape}")
    if k < 1:
        raise ValueError("k must be at least 1")
    q_d = _shared(q)
    tasks = [delayed(_search_shard, pure=False)(os.path.join(directory, s["file"]), s["offset"],
                                                q_d, k, lazy, cache_size, options)
             for s in manifest["shards"]]
    merged = delayed(_merge_top_k, pure=True)(tasks, k)
    return merged.compute()
