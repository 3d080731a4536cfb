"""Plots of a fitted classifier (optional extra ``zem[plot]``: matplotlib).

- :func:`plot_bucket_sizes`: distribution of bucket sizes (each bucket once);
- :func:`plot_isolation`: histogram of isolation scores with a threshold line;
- :func:`plot_bit_depths`: buckets and largest bucket per bit depth;
- :func:`plot_summary`: the three side by side, optionally saved as an image.

Each ``plot_*`` draws into ``ax`` (a new figure when None) and returns the axes.
"""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np


def _pyplot() -> Any:
    try:
        # Headless machines fall back to Agg by themselves.
        import matplotlib.pyplot as plt  # type: ignore[import-not-found, import-untyped]
    except ImportError as e:  # pragma: no cover - depends on the extra
        raise ImportError("zem.plot needs matplotlib: pip install 'zem[plot]'") from e
    return plt


def _axes(ax: Any) -> Any:
    if ax is None:
        _, ax = _pyplot().subplots(figsize=(5, 3.5))
    return ax


def _sizes_of(clf_or_sizes: Any) -> np.ndarray:
    """One size per bucket, from a classifier or from per-bucket sizes."""
    if hasattr(clf_or_sizes, "get_bucket_ids"):
        _, counts = np.unique(clf_or_sizes.get_bucket_ids(), return_counts=True)
        return counts
    return np.asarray(clf_or_sizes)


def plot_bucket_sizes(clf_or_sizes: Any, ax: Any = None) -> Any:
    """Histogram of bucket sizes (each bucket counts once), log-spaced bins."""
    ax = _axes(ax)
    sizes = _sizes_of(clf_or_sizes)
    top = max(int(sizes.max()) if sizes.size else 1, 2)
    bins = np.unique(np.geomspace(1, top + 1, num=min(40, top + 1)).astype(int))
    ax.hist(sizes, bins=bins, color="#4477aa", edgecolor="white")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("bucket size (items)")
    ax.set_ylabel("buckets")
    mean_item = float((sizes.astype(np.float64) ** 2).sum() / max(sizes.sum(), 1))
    ax.set_title(f"{sizes.size} buckets, item-weighted mean {mean_item:.1f}")
    return ax


def isolation_threshold(scores: Any, quantile: float = 0.95) -> float:
    """The isolation score above which the top (1 - quantile) of items lie."""
    s = np.asarray(scores, np.float64)
    return float(np.quantile(s, quantile)) if s.size else 0.0


def plot_isolation(clf_or_scores: Any, threshold: float | None = None, ax: Any = None,
                   quantile: float = 0.95) -> Any:
    """Histogram of isolation scores with a vertical line at ``threshold``
    (default: the ``quantile`` of the scores); the share of items above it is
    in the legend."""
    ax = _axes(ax)
    scores = np.asarray(
        clf_or_scores.get_isolation_scores() if hasattr(clf_or_scores, "get_isolation_scores")
        else clf_or_scores, np.float64)
    if threshold is None:
        threshold = isolation_threshold(scores, quantile)
        label = f"threshold {threshold:.3f} ({quantile:.0%} quantile)"
    else:
        label = f"threshold {threshold:.3f}"
    above = float((scores > threshold).mean()) if scores.size else 0.0
    ax.hist(scores, bins=60, color="#66aa55", edgecolor="white")
    ax.axvline(threshold, color="#cc3311", linestyle="--", linewidth=1.5,
               label=f"{label}: {above:.1%} above")
    ax.set_xlabel("isolation score (top-10 mean - median similarity)")
    ax.set_ylabel("items")
    ax.set_title("isolation scores")
    ax.legend(loc="upper right", fontsize="small")
    return ax


def plot_bit_depths(stats: Sequence[Any], ax: Any = None, chosen: int | None = None) -> Any:
    """Buckets and the largest bucket per bit depth (``py_analyze_bit_depths``
    output), both on a log scale; ``chosen`` marks a depth."""
    ax = _axes(ax)
    bits = [s.bits for s in stats]
    ax.plot(bits, [s.num_buckets for s in stats], "o-", color="#4477aa", label="buckets")
    ax.plot(bits, [s.max_bucket_size for s in stats], "s-", color="#ee7733", label="largest bucket")
    ax.plot(bits, [s.mean_bucket_size for s in stats], "^:", color="#777777", label="mean bucket")
    if chosen is not None:
        ax.axvline(chosen, color="#cc3311", linestyle="--", linewidth=1, label=f"{chosen} bits")
    ax.set_yscale("log")
    ax.set_xlabel("bits")
    ax.set_ylabel("count / items")
    ax.set_title("bit depth")
    ax.legend(loc="best", fontsize="small")
    return ax


def plot_summary(clf: Any, stats: Sequence[Any] | None = None, path: str | None = None,
                 threshold: float | None = None) -> Any:
    """The three plots in one figure; saved to ``path`` when given. Returns the figure."""
    plt = _pyplot()
    panels = 3 if stats else 2
    fig, axes = plt.subplots(1, panels, figsize=(5 * panels, 4), constrained_layout=True)
    plot_bucket_sizes(clf, ax=axes[0])
    plot_isolation(clf, threshold=threshold, ax=axes[1])
    if stats:
        num_bits = clf.get_hyperplanes().shape[0] if clf.get_hyperplanes() is not None else None
        plot_bit_depths(stats, ax=axes[2], chosen=num_bits)
    fig.suptitle(repr(clf))
    if path is not None:
        fig.savefig(path, dpi=110)
    return fig
