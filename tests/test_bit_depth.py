"""Bit-depth analysis and the selection rule."""

import numpy as np
import pytest

import zem
from test_fit_reference import F32, clustered

X = clustered(400, 8, 10, seed=21, spread=0.4)


def model_stats(x, bits, seed):
    clf = zem.PyDensityClassifier(x.shape[1], num_bits=bits, seed=seed, skip_isolation=True)
    clf.fit(x)
    _, counts = np.unique(clf.get_bucket_ids(), return_counts=True)
    sizes = np.sort(counts)
    return dict(bits=bits, num_buckets=len(sizes), max_bucket_size=int(sizes[-1]),
                median_bucket_size=int(sizes[len(sizes) // 2]), min_bucket_size=int(sizes[0]),
                mean_bucket_size=F32(F32(sizes.sum()) / F32(len(sizes))),
                buckets_over_1000=int((sizes > 1000).sum()), buckets_under_10=int((sizes < 10).sum()))


def test_default_range_matches_fresh_fits():
    stats = zem.py_analyze_bit_depths(X)
    assert [s.bits for s in stats] == list(range(8, 18))
    for s in stats[:4]:
        want = model_stats(X, s.bits, 42)
        for k, v in want.items():
            assert getattr(s, k) == v, (s.bits, k)


@pytest.mark.parametrize("lo,hi,bits", [(10, 10, []), (10, 11, [10]), (12, 3, []), (0, 3, [0, 1, 2])],
                         ids=["empty-range", "one-depth", "reversed", "from-zero"])
def test_range_lengths(lo, hi, bits):
    assert [s.bits for s in zem.py_analyze_bit_depths(X, min_bits=lo, max_bits=hi)] == bits


def test_seed_argument_and_text_forms():
    (s,) = zem.py_analyze_bit_depths(X, 5, 6, seed=7)
    assert s.num_buckets == model_stats(X, 5, 7)["num_buckets"]
    mean = "%.1f" % s.mean_bucket_size
    assert str(s) == (f"Bits: 5\n  Buckets: {s.num_buckets}\n  Mean: {mean}, Median: "
                      f"{s.median_bucket_size}, Max: {s.max_bucket_size}, Min: {s.min_bucket_size}\n"
                      f"  >1000: {s.buckets_over_1000}, <10: {s.buckets_under_10}")
    assert repr(s) == f"BitDepthStats(bits=5, buckets={s.num_buckets}, mean={mean}, max={s.max_bucket_size})"
    with pytest.raises(AttributeError):
        s.bits = 3
    with pytest.raises(TypeError):
        type(s)()
    assert type(s).__doc__ == "Statistics for a single bit depth analysis"


@pytest.mark.parametrize("n,over,under", [(9, 0, 1), (10, 0, 0), (1000, 0, 0), (1001, 1, 0)],
                         ids=["nine", "ten", "thousand", "thousand-one"])
def test_bucket_count_thresholds_are_strict(n, over, under):
    x = np.tile(np.array([[1, 2, 3]], F32), (n, 1))
    (s,) = zem.py_analyze_bit_depths(x, 4, 5)
    assert (s.num_buckets, s.max_bucket_size, s.min_bucket_size) == (1, n, n)
    assert (s.buckets_over_1000, s.buckets_under_10) == (over, under)


@pytest.mark.parametrize(
    "arg,kw,exc,msg",
    [
        (np.zeros((0, 4), F32), {}, ValueError, "Embeddings cannot be empty"),
        (np.asfortranarray(X), {}, ValueError, "Array must be contiguous"),
        (X[:, ::2], {}, ValueError, "Array must be contiguous"),
        (np.zeros((3, 0), F32), {}, ValueError, "Embeddings must have at least one column"),
        (X.astype(np.float64), {}, TypeError, "argument 'embeddings': "),
        (X, {"min_bits": -1}, OverflowError, ""),
        (X, {"seed": 1.5}, TypeError, "argument 'seed': "),
        # Arguments are converted before the array is checked.
        (np.asfortranarray(X), {"max_bits": -1}, OverflowError, ""),
        (np.zeros((0, 4), F32)[:, ::2], {}, ValueError, "Embeddings cannot be empty"),
        # Regression: a strided view was copied before being refused, so one
        # too large to copy raised MemoryError instead.
        (np.lib.stride_tricks.as_strided(X[0], shape=(2**58, 4), strides=(0, 4)), {},
         ValueError, "Array must be contiguous"),
    ],
    ids=["empty", "fortran", "strided", "no-columns", "float64", "negative-bits", "float-seed",
         "conversion-before-contiguity", "empty-before-contiguity", "huge-view-not-copied"],
)
def test_analysis_errors(arg, kw, exc, msg):
    with pytest.raises(exc) as info:
        zem.py_analyze_bit_depths(arg, **kw)
    assert str(info.value).startswith(msg)


# ---------------------------------------------------------------- selection

def constant_stats(n, bits):
    """One entry for `bits` whose only bucket holds n items (mean = max = n)."""
    x = np.tile(np.array([[1, 2, 3]], F32), (n, 1))
    return zem.py_analyze_bit_depths(x, bits, bits + 1)[0]


A100, B40, C41 = constant_stats(100, 3), constant_stats(40, 4), constant_stats(41, 5)


@pytest.mark.parametrize(
    "stats,target,max_bucket,bits",
    [
        ([A100, B40], 50.0, 2000, 3),     # first rule, first entry passing
        ([B40, A100], 50.0, 2000, 3),     # first rule skips a mean below target
        ([A100, B40], 50.0, 60, 4),       # second rule: nearest mean within 2 * 60
        ([A100, B40], 50.0, 30, 4),       # second rule drops A100 (100 > 60)
        ([A100, B40], 50.0, 10, 3),       # nothing within 2 * 10: first entry
        ([A100, B40], 70.0, 60, 3),       # equal keys 30 and 30: earlier entry
        ([B40, A100], 70.0, 60, 4),
        ([B40, C41], 40.2, 30, 4),        # 0.2 and 0.8 both truncate to 0: earlier
        ([C41, B40], 40.2, 30, 5),
        ([B40, C41], 41.6, 30, 5),        # 1.6 -> 1 against 0.6 -> 0
        ([A100, B40], 1e9, 2**63, 3),     # 2 * max_bucket wraps to 0: first entry
        ([B40, C41], float("nan"), 30, 4),  # NaN fails rule one, keys all 0
    ],
    ids=["rule1", "rule1-skip", "rule2", "rule2-filter", "fallback-first", "tie-earlier",
         "tie-earlier-swapped", "truncation-tie", "truncation-tie-swapped", "truncation-order",
         "wrapping-limit", "nan-target"],
)
def test_selection_rules(stats, target, max_bucket, bits):
    assert zem.py_select_optimal_bit_depth(stats, target_mean_bucket=target, max_bucket=max_bucket) == bits


def test_selection_defaults_and_empty():
    assert zem.py_select_optimal_bit_depth([]) is None
    assert zem.py_select_optimal_bit_depth(()) is None
    assert zem.py_select_optimal_bit_depth([A100, B40]) == 3
    assert zem.py_select_optimal_bit_depth.__text_signature__ == \
        "(stats, target_mean_bucket=50.0, max_bucket=2000)"
    assert zem.py_analyze_bit_depths.__text_signature__ == \
        "(embeddings, min_bits=8, max_bits=18, seed=42)"


@pytest.mark.parametrize("stats,exc", [([A100, 3], TypeError), ("ab", TypeError), (5, TypeError),
                                       ([A100], None)],
                         ids=["wrong-item", "str", "int", "ok"])
def test_selection_argument_types(stats, exc):
    if exc is None:
        assert zem.py_select_optimal_bit_depth(stats) == 3
        return
    with pytest.raises(exc, match="^argument 'stats': "):
        zem.py_select_optimal_bit_depth(stats)
