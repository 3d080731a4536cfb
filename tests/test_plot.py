"""Plots of a fitted classifier: what they draw, and the saved PNG."""

import numpy as np
import pytest

import zem

plt = pytest.importorskip("matplotlib.pyplot")
from zem import plot  # noqa: E402

RNG = np.random.default_rng(4)
X = (RNG.standard_normal((5, 16))[RNG.integers(0, 5, 1200)]
     + 0.4 * RNG.standard_normal((1200, 16))).astype(np.float32)


@pytest.fixture(scope="module")
def clf():
    return zem.DensityClassifier(16, num_bits=6).fit(X)


def test_bucket_sizes_count_each_bucket_once(clf):
    ax = plot.plot_bucket_sizes(clf)
    heights = sum(p.get_height() for p in ax.patches)
    assert heights == clf.num_buckets_
    assert f"{clf.num_buckets_} buckets" in ax.get_title()
    plt.close(ax.figure)


@pytest.mark.parametrize("threshold", [None, 0.5])
def test_isolation_histogram_marks_the_threshold(clf, threshold):
    ax = plot.plot_isolation(clf, threshold=threshold)
    want = plot.isolation_threshold(clf.isolation_scores_) if threshold is None else threshold
    (line,) = ax.get_lines()
    assert line.get_xdata()[0] == pytest.approx(want)
    above = np.mean(clf.isolation_scores_ > want)
    assert f"{above:.1%} above" in ax.get_legend().get_texts()[0].get_text()
    assert sum(p.get_height() for p in ax.patches) == 1200
    plt.close(ax.figure)


def test_bit_depth_curve_plots_buckets_and_largest_bucket():
    stats = zem.py_analyze_bit_depths(X, min_bits=3, max_bits=9)
    ax = plot.plot_bit_depths(stats, chosen=6)
    buckets, largest = ax.get_lines()[:2]
    assert list(buckets.get_xdata()) == list(range(3, 9))
    assert list(buckets.get_ydata()) == [s.num_buckets for s in stats]
    assert list(largest.get_ydata()) == [s.max_bucket_size for s in stats]
    plt.close(ax.figure)


def test_summary_png_is_written(clf, tmp_path):
    path = tmp_path / "summary.png"
    fig = plot.plot_summary(clf, stats=zem.py_analyze_bit_depths(X, min_bits=4, max_bits=8), path=str(path))
    assert len(fig.axes) == 3
    data = path.read_bytes()
    assert data.startswith(b"\x89PNG") and len(data) > 10_000
    plt.close(fig)
