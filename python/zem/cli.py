"""The ``zem`` command line (also ``python -m zem``).

    zem fit DATA [--bits N] [--seed S] [--report] [--json] [--plot OUT.png]
    zem info CORPUS [--json]
    zem search CORPUS QUERIES [-k 10] [--nprobe N] [--lazy] [--json]
    zem build CORPUS DATA [--ids IDS] [--leaf-size N] [--bits-per-node N]
              [--dtype float16|float32] [--compression zstd|lz4|none]
              [--metadata KEY=VALUE ...] [--overwrite]

DATA, QUERIES and IDS are .npy files (never unpickled) or Parquet / Arrow IPC
/ Feather files whose embedding column is a fixed_size_list or list of floats
(``--column`` names it when the file has several). Progress goes to stderr
when it is a terminal. Bad input gives one line on stderr and exit status 2.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path
from typing import Any, Sequence

import numpy as np

from . import __version__, _core
from ._io import as_matrix

_ARROW_SUFFIXES = {".parquet", ".pq", ".arrow", ".feather", ".ipc", ".arrows"}


class UsageError(Exception):
    """Bad input: reported as one line with exit status 2."""


# ---------------------------------------------------------------------------
# Progress


class Progress:
    """A one-line progress bar on stderr, drawn only when stderr is a terminal."""

    def __init__(self, total: int, label: str, stream: Any = None, width: int = 30) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = bool(getattr(self.stream, "isatty", lambda: False)())
        self.total, self.label, self.width = max(total, 1), label, width
        self.done = 0
        self.start = time.monotonic()
        self._draw("")

    def _draw(self, stage: str) -> None:
        if not self.enabled:
            return
        frac = min(self.done / self.total, 1.0)
        filled = int(frac * self.width)
        bar = "#" * filled + "-" * (self.width - filled)
        elapsed = time.monotonic() - self.start
        self.stream.write(f"\r{self.label} [{bar}] {frac:4.0%} {elapsed:6.1f}s {stage:<24.24}")
        self.stream.flush()

    def advance(self, steps: int = 1, stage: str = "") -> None:
        self.done += steps
        self._draw(stage)

    def close(self) -> None:
        if self.enabled:
            self.done = self.total
            self._draw("done")
            self.stream.write("\n")
            self.stream.flush()


# ---------------------------------------------------------------------------
# Reading data


def read_matrix(path: str, column: str | None = None, name: str = "DATA") -> np.ndarray:
    """Embeddings from a .npy file or an Arrow-family file, as float32 rows."""
    p = Path(path)
    if not p.is_file():
        raise UsageError(f"{name} {path}: no such file")
    suffix = p.suffix.lower()
    try:
        if suffix == ".npy":
            # allow_pickle=False: a .npy of objects would run code when loaded.
            try:
                data = np.load(p, allow_pickle=False, mmap_mode="r")
            except ValueError as e:
                raise UsageError(f"{name} {path}: {e} (object arrays are never unpickled)") from None
            return as_matrix(data, name=f"{name} {path}")
        if suffix in _ARROW_SUFFIXES:
            return as_matrix(_arrow_column(p, column), name=f"{name} {path}")
    except (ValueError, TypeError) as e:
        raise UsageError(str(e)) from None
    raise UsageError(f"{name} {path}: expected a .npy, .parquet, .arrow or .feather file")


def _arrow_column(path: Path, column: str | None) -> Any:
    try:
        import pyarrow as pa  # type: ignore[import-untyped, import-not-found]
        import pyarrow.ipc as ipc  # type: ignore[import-untyped, import-not-found]
    except ImportError:
        raise UsageError(f"{path}: reading Parquet or Arrow files needs pyarrow") from None
    if path.suffix.lower() in (".parquet", ".pq"):
        import pyarrow.parquet as pq  # type: ignore[import-untyped, import-not-found]

        table = pq.read_table(path)
    else:
        try:
            table = ipc.open_file(path).read_all()
        except pa.ArrowInvalid:
            table = ipc.open_stream(path).read_all()
    if column is not None:
        if column not in table.column_names:
            raise UsageError(f"{path}: no column {column!r} (columns: {', '.join(table.column_names)})")
        return table[column]
    lists = [f.name for f in table.schema
             if pa.types.is_fixed_size_list(f.type) or pa.types.is_list(f.type)
             or pa.types.is_large_list(f.type)]
    if "embedding" in lists:
        return table["embedding"]
    if len(lists) == 1:
        return table[lists[0]]
    raise UsageError(f"{path}: {len(lists)} list columns ({', '.join(lists) or 'none'}); "
                     "name the embedding column with --column")


def read_ids(path: str) -> np.ndarray:
    p = Path(path)
    if not p.is_file():
        raise UsageError(f"IDS {path}: no such file")
    if p.suffix.lower() != ".npy":
        raise UsageError(f"IDS {path}: expected a .npy file")
    ids = np.load(p, allow_pickle=False)
    if ids.ndim != 1 or not np.issubdtype(ids.dtype, np.integer):
        raise UsageError(f"IDS {path}: expected a 1-D integer array, found {ids.ndim}-D {ids.dtype}")
    return ids


# ---------------------------------------------------------------------------
# Commands


def _report_dict(report: Any) -> dict[str, Any]:
    fields = ("corpus_size", "num_buckets", "stage1_variance_explained", "mean_bucket_size",
              "median_bucket_size", "max_bucket_size", "mean_centroid_similarity",
              "mean_isolation_score", "mean_stability_score")
    return {f: getattr(report, f) for f in fields}


def cmd_fit(args: argparse.Namespace) -> int:
    from .estimator import DensityClassifier

    progress = Progress(4 if args.plot else 3, "fit")
    x = read_matrix(args.data, args.column)
    progress.advance(stage=f"read {x.shape[0]}x{x.shape[1]}")
    clf = DensityClassifier(num_bits=args.bits, seed=args.seed,
                            num_stability_seeds=args.stability_seeds,
                            skip_isolation=args.skip_isolation)
    try:
        clf.fit(x)
    except (ValueError, TypeError) as e:
        raise UsageError(str(e)) from None
    progress.advance(stage="fitted")
    report = clf.report()
    progress.advance(stage="report")
    if args.plot:
        from .plot import plot_summary

        sample = x if x.shape[0] <= 20000 else x[np.random.default_rng(0).choice(x.shape[0], 20000, replace=False)]
        lo = max(1, args.bits - 4)
        stats = _core.py_analyze_bit_depths(np.ascontiguousarray(sample), min_bits=lo,
                                            max_bits=args.bits + 5, seed=args.seed)
        plot_summary(clf, stats=stats, path=args.plot)
        progress.advance(stage="plot")
    progress.close()
    if args.json:
        out = {"data": args.data, "rows": int(x.shape[0]), "dim": int(x.shape[1]), "bits": args.bits,
               "seed": args.seed, "report": _report_dict(report), "zem_version": __version__}
        if args.plot:
            out["plot"] = args.plot
        print(json.dumps(out, indent=2))
    elif args.report:
        print(report)
    else:
        print(repr(clf))
    return 0


def cmd_info(args: argparse.Namespace) -> int:
    f = _open_file(args.corpus)
    if args.json:
        print(json.dumps({
            "path": f.path, "total_items": f.total_items, "embedding_dim": f.embedding_dim,
            "num_base_batches": f.num_base_batches, "num_overflow_batches": f.num_overflow_batches,
            "field_layers": f.field_layer_names, "fragmentation": f.fragmentation,
            "metadata": dict(sorted(f.metadata.items())),
        }, indent=2))
        return 0
    print(repr(f))
    print(f"  fragmentation: {f.fragmentation:.3f}")
    if f.field_layer_names:
        print(f"  field layers: {', '.join(f.field_layer_names)}")
    for key, value in sorted(f.metadata.items()):
        print(f"  {key}: {value}")
    return 0


def _open_file(path: str) -> Any:
    if not Path(path).is_file():
        raise UsageError(f"CORPUS {path}: no such file")
    try:
        return _core.PyZemFile.open(path)
    except (OSError, ValueError) as e:
        raise UsageError(f"CORPUS {path}: {e}") from None


def cmd_search(args: argparse.Namespace) -> int:
    if args.k < 1:
        raise UsageError("-k must be at least 1")
    if not Path(args.corpus).is_file():
        raise UsageError(f"CORPUS {args.corpus}: no such file")
    try:
        searcher = _core.PyZemSearcher.open(args.corpus, lazy=args.lazy, cache_size=args.cache_size)
    except (OSError, ValueError) as e:
        raise UsageError(f"CORPUS {args.corpus}: {e}") from None
    q = read_matrix(args.queries, args.column, name="QUERIES")
    if q.shape[1] != searcher.dim:
        raise UsageError(f"QUERIES {args.queries}: expected {searcher.dim} columns (the corpus "
                         f"dimension), found {q.shape[1]}")
    chunk = 4096
    progress = Progress((q.shape[0] + chunk - 1) // chunk, "search")
    ids_parts, score_parts = [], []
    for start in range(0, q.shape[0], chunk):
        try:
            ids, scores, _ = searcher.search_batch(q[start:start + chunk], k=args.k, nprobe=args.nprobe)
        except ValueError as e:
            raise UsageError(f"CORPUS {args.corpus}: {e}") from None
        ids_parts.append(ids)
        score_parts.append(scores)
        progress.advance(stage=f"{min(start + chunk, q.shape[0])} queries")
    progress.close()
    all_ids = np.concatenate(ids_parts) if ids_parts else np.zeros((0, args.k), np.int64)
    all_scores = np.concatenate(score_parts) if score_parts else np.zeros((0, args.k), np.float32)
    if args.output:
        np.savez(args.output, ids=all_ids, scores=all_scores)
    out = sys.stdout
    for qi in range(all_ids.shape[0]):
        found = [(int(i), float(s)) for i, s in zip(all_ids[qi], all_scores[qi]) if i >= 0]
        if args.json:
            out.write(json.dumps({"query": qi, "ids": [i for i, _ in found],
                                  "scores": [round(s, 6) for _, s in found]}) + "\n")
        else:
            out.write(f"{qi}\t" + " ".join(f"{i}:{s:.4f}" for i, s in found) + "\n")
    return 0


def _metadata(pairs: Sequence[str]) -> dict[str, str]:
    out = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key:
            raise UsageError(f"--metadata {pair!r}: expected KEY=VALUE")
        out[key] = value
    return out


def cmd_build(args: argparse.Namespace) -> int:
    import zem

    write_corpus = getattr(zem, "write_corpus", None)
    if write_corpus is None:
        raise UsageError("this build of zem has no corpus writer (zem.write_corpus)")
    if Path(args.corpus).exists() and not args.overwrite:
        raise UsageError(f"CORPUS {args.corpus}: exists; pass --overwrite to replace it")
    metadata = _metadata(args.metadata)
    progress = Progress(2, "build")
    x = read_matrix(args.data, args.column)
    ids = read_ids(args.ids) if args.ids else None
    if ids is not None and ids.shape[0] != x.shape[0]:
        raise UsageError(f"IDS {args.ids}: {ids.shape[0]} ids for {x.shape[0]} rows")
    progress.advance(stage=f"read {x.shape[0]}x{x.shape[1]}")
    options: dict[str, Any] = {"dtype": args.dtype, "compression": args.compression,
                               "metadata": metadata or None,
                               "overwrite": args.overwrite}
    if args.leaf_size is not None:
        options["leaf_size"] = args.leaf_size
    if args.bits_per_node is not None:
        options["bits_per_node"] = args.bits_per_node
    try:
        write_corpus(args.corpus, x, ids, **options)
    except (OSError, ValueError, TypeError) as e:
        raise UsageError(f"CORPUS {args.corpus}: {e}") from None
    progress.advance(stage="written")
    progress.close()
    print(repr(_core.PyZemFile.open(args.corpus)))
    return 0


# ---------------------------------------------------------------------------
# Entry point


def _positive(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, found {text}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="zem", description="Density metrics, corpus files and "
                                     "search for float32 embeddings.")
    parser.add_argument("--version", action="version", version=f"zem {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    fit = sub.add_parser("fit", help="fit a density classifier and print its summary")
    fit.add_argument("data", metavar="DATA")
    fit.add_argument("--bits", type=_positive, default=14, help="hyperplanes (default 14)")
    fit.add_argument("--seed", type=_positive, default=31)
    fit.add_argument("--stability-seeds", type=_positive, default=0,
                     help="extra hashing runs for stability scores (>= 2 to compute them)")
    fit.add_argument("--skip-isolation", action="store_true")
    fit.add_argument("--column", help="embedding column of a Parquet/Arrow file")
    fit.add_argument("--report", action="store_true", help="print the full report")
    fit.add_argument("--json", action="store_true", help="print the report as JSON")
    fit.add_argument("--plot", metavar="OUT.png", help="save bucket-size, isolation and bit-depth plots")
    fit.set_defaults(func=cmd_fit)

    info = sub.add_parser("info", help="describe a .zem corpus file")
    info.add_argument("corpus", metavar="CORPUS")
    info.add_argument("--json", action="store_true")
    info.set_defaults(func=cmd_info)

    search = sub.add_parser("search", help="top-k search of queries in a .zem corpus file")
    search.add_argument("corpus", metavar="CORPUS")
    search.add_argument("queries", metavar="QUERIES")
    search.add_argument("-k", type=int, default=10)
    search.add_argument("--nprobe", type=_positive, default=256)
    search.add_argument("--lazy", action="store_true", help="decode leaves on demand")
    search.add_argument("--cache-size", type=_positive, default=0)
    search.add_argument("--column")
    search.add_argument("--json", action="store_true", help="one JSON object per query")
    search.add_argument("--output", metavar="OUT.npz", help="also save ids and scores arrays")
    search.set_defaults(func=cmd_search)

    build = sub.add_parser("build", help="write a .zem corpus file from embeddings")
    build.add_argument("corpus", metavar="CORPUS")
    build.add_argument("data", metavar="DATA")
    build.add_argument("--ids", help=".npy of one integer id per row")
    build.add_argument("--column")
    build.add_argument("--leaf-size", type=_positive)
    build.add_argument("--bits-per-node", type=_positive)
    build.add_argument("--dtype", choices=("float16", "float32"), default="float16")
    build.add_argument("--compression", choices=("zstd", "lz4", "none"), default="zstd")
    build.add_argument("--metadata", action="append", default=[], metavar="KEY=VALUE")
    build.add_argument("--overwrite", action="store_true")
    build.set_defaults(func=cmd_build)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return int(args.func(args))
    except UsageError as e:
        print(f"zem {args.command}: error: {e}", file=sys.stderr)
        return 2
    except (OSError, MemoryError, ImportError) as e:
        print(f"zem {args.command}: error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"zem {args.command}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
