"""Corpora as users make and use them: write, open, append, search, rebuild.

``write_corpus`` builds the LSH tree over the rows (in the native core) and
writes a new ``.zem`` file under a temporary name that is renamed into place,
so the target path holds either the old file or the complete new one.
``Corpus`` wraps one file: ``PyZemFile`` for its footer and in-place appends,
``PyZemSearcher`` for tree-routed search.

Items appended after the tree was built live in batches no leaf names; the
corpus scores them exhaustively beside every tree search (there are few of
them) and ``optimize()`` rebuilds the tree so that they are routed like the
rest. Item ids are item indices: the rows of a corpus of n items carry the
ids 0 .. n-1 (``ids`` only chooses their order), and an append of m rows
takes the ids n .. n+m-1.
"""

from __future__ import annotations

import os
import tempfile
from typing import Any, Iterable, Mapping, Optional

import numpy as np

from . import _core

__all__ = ["Corpus", "write_corpus"]

_DEFAULT_MEMORY = 1 << 30
_SPOOL_CHUNK = 65536


def _path_str(path: Any) -> str:
    p = os.fspath(path)
    if isinstance(p, bytes):
        p = os.fsdecode(p)
    return p


def _first_bad_row(x: np.ndarray, offset: int = 0) -> Optional[int]:
    finite = np.isfinite(x).all(axis=1)
    if finite.all():
        return None
    return offset + int(np.argmin(finite))


def _check_finite(x: np.ndarray) -> None:
    for start in range(0, len(x), _SPOOL_CHUNK):
        bad = _first_bad_row(np.asarray(x[start:start + _SPOOL_CHUNK]), start)
        if bad is not None:
            raise ValueError(f"embeddings row {bad} holds a non-finite value")


def _as_matrix(embeddings: Any, name: str = "embeddings") -> np.ndarray:
    x = embeddings if isinstance(embeddings, np.ndarray) else np.asarray(embeddings)
    if x.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array, got {x.ndim}-D")
    if x.dtype.kind not in "fiu":
        raise ValueError(f"{name} must hold numbers, got dtype {x.dtype}")
    return x


def _check_ids(ids: Any, rows: int, start: int) -> Optional[np.ndarray]:
    """ids as uint32 item indices, a permutation of start .. start+rows-1."""
    if ids is None:
        return None
    a = np.asarray(ids)
    if a.ndim != 1 or (a.size and a.dtype.kind not in "iu"):
        raise ValueError("ids must be a 1-D array of integers")
    if len(a) != rows:
        raise ValueError(f"ids has {len(a)} entries for {rows} rows")
    if rows == 0:
        return a.astype(np.uint32)
    lo, hi = start, start + rows
    bad = np.flatnonzero((a < lo) | (a >= hi))
    if bad.size:
        r = int(bad[0])
        raise ValueError(f"id {int(a[r])} of row {r} is out of range: ids are item indices "
                         f"in [{lo}, {hi})")
    order = np.argsort(a, kind="stable")
    dup = np.flatnonzero(a[order][1:] == a[order][:-1])
    if dup.size:
        r = int(order[dup[0] + 1])
        raise ValueError(f"duplicate id {int(a[r])} at row {r}")
    return a.astype(np.uint32)


def _arrow_batches(source: Any) -> Optional[Iterable[Any]]:
    """Record batches of an Arrow table, reader, Parquet path or iterable."""
    if isinstance(source, (str, os.PathLike)):
        import pyarrow.parquet as pq  # type: ignore[import-untyped, import-not-found]

        return pq.ParquetFile(_path_str(source)).iter_batches()
    if hasattr(source, "to_batches"):
        return source.to_batches()
    if hasattr(source, "read_next_batch"):
        return iter(source)
    if not isinstance(source, np.ndarray) and hasattr(source, "__iter__") and not hasattr(
            source, "__len__"):
        return source
    return None


def _embedding_values(batch: Any) -> np.ndarray:
    names = list(batch.schema.names) if hasattr(batch, "schema") else []
    col = batch.column(names.index("embedding")) if "embedding" in names else batch.column(0)
    size = col.type.list_size
    values = col.flatten().to_numpy(zero_copy_only=False)
    return values.reshape(-1, size)


class _Spool:
    """A temporary row file beside the target: lets a stream or an array in
    another layout be read in passes as one memory-mapped matrix."""

    def __init__(self, directory: str):
        fd, self.path = tempfile.mkstemp(prefix=".zem-spool-", suffix=".tmp", dir=directory)
        self.file = os.fdopen(fd, "wb")
        self.rows = 0
        self.dim: Optional[int] = None
        self.dtype: Optional[np.dtype] = None

    def add(self, x: np.ndarray) -> None:
        if x.ndim != 2:
            raise ValueError(f"embeddings must be a 2-D array, got {x.ndim}-D")
        if self.dim is None:
            self.dim = x.shape[1]
            self.dtype = np.dtype(np.float16) if x.dtype == np.float16 else np.dtype(np.float32)
        elif x.shape[1] != self.dim:
            raise ValueError(f"embeddings have {x.shape[1]} columns after {self.dim}")
        bad = _first_bad_row(np.asarray(x, dtype=np.float32), self.rows)
        if bad is not None:
            raise ValueError(f"embeddings row {bad} holds a non-finite value")
        np.ascontiguousarray(x, dtype=self.dtype).tofile(self.file)
        self.rows += len(x)

    def matrix(self) -> np.ndarray:
        self.file.close()
        if self.rows == 0:
            return np.zeros((0, self.dim or 0), np.float32)
        assert self.dtype is not None and self.dim is not None
        return np.memmap(self.path, dtype=self.dtype, mode="r", shape=(self.rows, self.dim))

    def remove(self) -> None:
        if not self.file.closed:
            self.file.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass


def write_corpus(path: Any, embeddings: Any, ids: Any = None, *, leaf_size: int = 512,
                 bits_per_node: int = 64, dtype: str = "float16", compression: str = "zstd",
                 metadata: Optional[Mapping[str, str]] = None, overwrite: bool = False,
                 seed: int = 42, memory_limit: int = _DEFAULT_MEMORY) -> "Corpus":
    """Build the search tree over `embeddings` and write a new .zem corpus.

    embeddings: a 2-D array (a np.memmap is read in passes, never loaded as a
    whole), or an Arrow table / record batch reader / iterable of record
    batches / Parquet path whose ``embedding`` column (else its first) is a
    fixed-size list. Rows are items 0 .. n-1, or ``ids[r]`` for row r (a
    permutation of 0 .. n-1). leaf_size: the largest leaf; leaves hold at
    least a quarter of it where the data allows. bits_per_node: hyperplanes
    per internal node (2**bits children at most). dtype: "float16" or
    "float32" storage; compression: "zstd", "lz4" or "none".

    Raises ValueError for non-finite values (naming the first such row),
    arrays that are not 2-D, and duplicate or out-of-range ids;
    FileExistsError when `path` exists and overwrite is False; OSError when
    the file cannot be written (nothing is then left at `path`, and an old
    file there is unchanged). Returns the Corpus opened lazily (leaves are
    decoded when a search first needs them; ``Corpus.open(path)`` loads the
    whole corpus for the fastest search).
    """
    target = _path_str(path)
    if not overwrite and os.path.lexists(target):
        raise FileExistsError(f"File exists: '{target}'")
    meta = {str(k): str(v) for k, v in (metadata or {}).items()}
    spool = None
    try:
        batches = _arrow_batches(embeddings)
        if batches is not None:
            spool = _Spool(os.path.dirname(os.path.abspath(target)))
            for b in batches:
                spool.add(_embedding_values(b))
            x = spool.matrix()
        else:
            x = _as_matrix(embeddings)
            if x.dtype not in (np.float16, np.float32) or not (
                    x.flags.c_contiguous and x.flags.aligned):
                if isinstance(x, np.memmap) or x.nbytes > memory_limit:
                    spool = _Spool(os.path.dirname(os.path.abspath(target)))
                    for start in range(0, len(x), _SPOOL_CHUNK):
                        spool.add(np.asarray(x[start:start + _SPOOL_CHUNK]))
                    x = spool.matrix()
                else:
                    _check_finite(x)
                    x = np.require(x, dtype=np.float32, requirements=["C", "A"])
        id_arr = _check_ids(ids, len(x), 0)
        _core.py_write_corpus(target, x, id_arr, leaf_size=leaf_size,
                              bits_per_node=bits_per_node, dtype=dtype,
                              compression=compression, metadata=meta, overwrite=overwrite,
                              seed=seed, memory_limit=memory_limit)
    finally:
        if spool is not None:
            spool.remove()
    return Corpus.open(target, lazy=True)


def _unit_rows(x: np.ndarray) -> np.ndarray:
    """Rows scaled to unit length as the searcher stores them (zero rows stay)."""
    x = np.asarray(x, dtype=np.float32)
    norms = np.sqrt(np.einsum("ij,ij->i", x, x, dtype=np.float32))
    scale = np.where(norms > 1e-12, 1.0 / np.maximum(norms, 1e-30), 1.0).astype(np.float32)
    return x * scale[:, None]


class Corpus:
    """An open .zem corpus: search, appends, field layers, compaction, rebuild.

    Use ``Corpus.open(path)`` or ``write_corpus``; close it (or use it as a
    context manager) to drop the searcher's memory.
    """

    def __init__(self, path: Any, *, lazy: bool = False, cache_size: int = 0):
        self._path = _path_str(path)
        self._lazy = lazy
        self._cache_size = cache_size
        self._file: Optional[Any] = None
        self._searcher: Optional[Any] = None
        self._reload()

    @classmethod
    def open(cls, path: Any, *, lazy: bool = False, cache_size: int = 0) -> "Corpus":
        """Open an existing .zem file (lazy: decode leaves on demand)."""
        return cls(path, lazy=lazy, cache_size=cache_size)

    # -- state ---------------------------------------------------------------

    def _reload(self) -> None:
        self._file = _core.PyZemFile.open(self._path)
        self._searcher = _core.PyZemSearcher.open(self._path, lazy=self._lazy,
                                                  cache_size=self._cache_size)
        self._layout = _core.py_corpus_layout(self._path)
        # Items no leaf reaches: overflow batches and unreached base batches.
        ids, rows = [], []
        dim = self._file.embedding_dim
        payloads = [self._file.read_base_batch(b) for b in self._layout["unreached_batches"]]
        payloads += [self._file.read_overflow_batch(b)
                     for b in range(self._file.num_overflow_batches)]
        for p in payloads:
            i, r = _core.py_decode_item_batch(p, dim)
            ids.append(i.astype(np.int64))
            rows.append(r)
        self._extra_ids = np.concatenate(ids) if ids else np.zeros(0, np.int64)
        self._extra_rows = _unit_rows(np.concatenate(rows)) if rows else np.zeros((0, dim),
                                                                                   np.float32)

    def _require_open(self) -> Any:
        if self._file is None:
            raise ValueError("I/O operation on a closed corpus")
        return self._file

    @property
    def path(self) -> str:
        return self._path

    @property
    def dim(self) -> int:
        return self._require_open().embedding_dim

    def __len__(self) -> int:
        return self._require_open().total_items

    @property
    def metadata(self) -> dict:
        """The file's metadata (a fresh dict; use update_metadata to change it)."""
        return self._require_open().metadata

    def update_metadata(self, updates: Mapping[str, str]) -> None:
        self._require_open().update_metadata({str(k): str(v) for k, v in updates.items()})

    @property
    def fields(self) -> list:
        """Names of the field layers, in layer order."""
        return self._require_open().field_layer_names

    @property
    def num_unrouted(self) -> int:
        """Items no leaf reaches (scored exhaustively until optimize())."""
        return len(self._extra_ids)

    @property
    def fragmentation(self) -> float:
        return self._require_open().fragmentation

    def __repr__(self) -> str:
        if self._file is None:
            return f"Corpus(path={self._path!r}, closed)"
        return (f"Corpus(path={self._path!r}, items={len(self)}, dim={self.dim}, "
                f"fields={self.fields}, unrouted={self.num_unrouted})")

    # -- search --------------------------------------------------------------

    def search(self, queries: Any, k: int = 10, nprobe: int = 32, *, adaptive: bool = False,
               margin_lo: float = 0.01, margin_hi: float = 0.1, min_probes: int = 1,
               max_probes: int = 5, return_routing: bool = False):
        """Top-k items by cosine similarity per query row.

        Returns (indices int64 (nq, k), scores float32 (nq, k)) padded with
        (-1, -inf), plus the searcher's routing dict when return_routing is
        True. Items not yet routed by the tree are always scored.
        """
        self._require_open()
        q = _as_matrix(queries, "queries")
        if q.shape[1] != self.dim:
            raise ValueError(f"queries have {q.shape[1]} columns, the corpus has {self.dim}")
        # Aligned too: arrays unpickled from another process may not be.
        q = np.require(q, dtype=np.float32, requirements=["C", "A"])
        if k < 1:
            raise ValueError("k must be at least 1")
        assert self._searcher is not None
        ids, scores, routing = self._searcher.search_batch(
            q, k=k, nprobe=nprobe, adaptive=adaptive, margin_lo=margin_lo,
            margin_hi=margin_hi, min_probes=min_probes, max_probes=max_probes,
            return_routing=return_routing)
        if len(self._extra_ids) and len(q):
            ids, scores = self._merge_extra(q, ids, scores, k)
        return (ids, scores, routing) if return_routing else (ids, scores)

    def _merge_extra(self, q: np.ndarray, ids: np.ndarray, scores: np.ndarray, k: int):
        qn = q / (np.sqrt(np.einsum("ij,ij->i", q, q, dtype=np.float32))[:, None] + 1e-12)
        extra = (qn @ self._extra_rows.T).astype(np.float32)
        all_scores = np.concatenate([scores, extra], axis=1)
        all_ids = np.concatenate([ids, np.broadcast_to(self._extra_ids, extra.shape)], axis=1)
        order = np.argsort(-all_scores, axis=1, kind="stable")[:, :k]
        return (np.take_along_axis(all_ids, order, axis=1),
                np.take_along_axis(all_scores, order, axis=1))

    # -- changes -------------------------------------------------------------

    def append(self, embeddings: Any, ids: Any = None) -> np.ndarray:
        """Append rows as new items (searchable at once); returns their ids.

        ids, if given, is a permutation of len(self) .. len(self)+m-1.
        """
        f = self._require_open()
        x = _as_matrix(embeddings)
        if x.shape[1] != self.dim:
            raise ValueError(f"embeddings have {x.shape[1]} columns, the corpus has {self.dim}")
        x = np.require(x, dtype=np.float32, requirements=["C", "A"])
        _check_finite(x)
        n = len(self)
        id_arr = _check_ids(ids, len(x), n)
        if id_arr is None:
            id_arr = np.arange(n, n + len(x), dtype=np.uint32)
        if len(x) == 0:
            return id_arr.astype(np.int64)
        dtype = "float32" if self._layout["quantization"] == "float32" else "float16"
        comp = self._layout["compression"]
        comp = comp if comp in ("zstd", "lz4", "lz4_frame", "none") else "none"
        payload = _core.py_encode_item_batch(id_arr, x, dtype=dtype, compression=comp)
        f.append_items([payload], [len(x)])
        _, stored = _core.py_decode_item_batch(payload, self.dim)
        self._extra_ids = np.concatenate([self._extra_ids, id_arr.astype(np.int64)])
        self._extra_rows = np.concatenate([self._extra_rows, _unit_rows(stored)])
        return id_arr.astype(np.int64)

    def add_field(self, name: str, values: Any) -> None:
        """Store one value per item (a 1-D numeric array of len(self)) as a
        field layer `name` with the columns item_index and `name`."""
        f = self._require_open()
        v = np.asarray(values)
        if v.ndim != 1 or len(v) != len(self):
            raise ValueError(f"field {name!r} needs one value per item ({len(self)}), "
                             f"got shape {v.shape}")
        if v.dtype == np.bool_:
            v = v.astype(np.uint8)
        if v.dtype.kind not in "fiu":
            raise ValueError(f"field {name!r} must be numeric, got dtype {v.dtype}")
        comp = self._layout["compression"]
        comp = comp if comp in ("zstd", "lz4", "lz4_frame", "none") else "none"
        payload, arrow_type = _core.py_encode_field_batch(
            np.arange(len(v), dtype=np.uint32), name, np.ascontiguousarray(v),
            compression=comp)
        f.append_field_layer(name, name, arrow_type, [payload])

    def add_density(self, classifier: Any, prefix: str = "density_") -> list:
        """Attach a fitted density classifier's per-item metrics (fitted on
        this corpus's items in item order) as field layers; returns their names."""
        metrics = {
            "bucket_id": classifier.get_bucket_ids(),
            "bucket_size": classifier.get_bucket_sizes(),
            "centroid_similarity": classifier.get_centroid_similarities(),
            "isolation": classifier.get_isolation_scores(),
            "stability": classifier.get_stability_scores(),
        }
        names = []
        for key, values in metrics.items():
            values = np.asarray(values)
            if key == "stability" and values.size == 0:
                continue  # fitted without stability seeds
            if len(values) != len(self):
                raise ValueError(f"the classifier holds {len(values)} items, the corpus "
                                 f"{len(self)}")
        for key, values in metrics.items():
            values = np.asarray(values)
            if key == "stability" and values.size == 0:
                continue
            self.add_field(prefix + key, values)
            names.append(prefix + key)
        return names

    def field(self, name: str) -> np.ndarray:
        """The values of field layer `name` indexed by item (needs pyarrow)."""
        import pyarrow as pa  # type: ignore[import-untyped, import-not-found]

        f = self._require_open()
        names = f.field_layer_names
        if name not in names:
            raise KeyError(name)
        layer = len(names) - 1 - names[::-1].index(name)  # the latest layer of that name
        out = None
        b = 0
        while True:
            try:
                payload = f.read_field_layer_batch(layer, b)
            except IndexError:
                break
            table = pa.ipc.open_stream(payload).read_all()
            items = table.column("item_index").to_numpy()
            values = table.column(name).to_numpy()
            if out is None:
                out = np.zeros(len(self), dtype=values.dtype)
            out[items] = values
            b += 1
        return out if out is not None else np.zeros(0)

    def compact(self) -> None:
        """Merge overflow batches into base batches (items stay exhaustively
        scored until optimize())."""
        self._require_open().compact()
        self._reload()

    def optimize(self, memory_limit: int = _DEFAULT_MEMORY) -> None:
        """Rebuild the tree over every item, appended ones included, and
        rewrite the file (temporary file + rename; metadata and field layers
        kept)."""
        self._require_open()
        _core.py_rebuild_corpus(self._path, memory_limit=memory_limit)
        self._reload()

    def close(self) -> None:
        self._file = None
        self._searcher = None
        self._extra_rows = np.zeros((0, 0), np.float32)
        self._extra_ids = np.zeros(0, np.int64)

    def __enter__(self) -> "Corpus":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
