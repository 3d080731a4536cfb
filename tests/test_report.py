"""The report, its text forms and the fitted classifier's repr."""

import numpy as np
import pytest

import zem
from test_fit_reference import F32, clustered, seq_sum

E3 = np.eye(3, dtype=F32)


def rows_for_ids(ids):
    """Rows of dimension 3 whose signs on the axes give exactly these ids."""
    return np.array([[1 if (i >> b) & 1 else -1 for b in range(3)] for i in ids], F32)


def fitted_with_ids(ids, **kw):
    clf = zem.PyDensityClassifier(3, **kw)
    clf.fit_with_hyperplanes(rows_for_ids(ids), E3)
    assert clf.get_bucket_ids().tolist() == list(ids)
    return clf


def model_report(clf):
    sizes = clf.get_bucket_sizes()
    srt = np.sort(sizes)
    n = len(sizes)
    return dict(
        corpus_size=n,
        num_buckets=len(set(clf.get_bucket_ids().tolist())),
        mean_bucket_size=F32(seq_sum(sizes.astype(F32)) / F32(n)),
        median_bucket_size=int(srt[n // 2]),
        max_bucket_size=int(srt[-1]),
        mean_centroid_similarity=F32(seq_sum(clf.get_centroid_similarities()) / F32(n)),
        mean_isolation_score=F32(seq_sum(clf.get_isolation_scores()) / F32(n)),
        mean_stability_score=F32(seq_sum(clf.get_stability_scores()) / F32(n)),
    )


def model_text(m, fig):
    return (
        f"Corpus: {m['corpus_size']} items\n"
        f"  Buckets: {m['num_buckets']}\n"
        f"  Mean bucket size: {'%.1f' % m['mean_bucket_size']}\n"
        f"  Median bucket size: {m['median_bucket_size']}\n"
        f"  Max bucket size: {m['max_bucket_size']}\n"
        f"  Mean centroid similarity: {'%.3f' % m['mean_centroid_similarity']}\n"
        f"  Mean isolation score: {'%.3f' % m['mean_isolation_score']}\n"
        f"  Mean stability score: {'%.3f' % m['mean_stability_score']}\n"
        f"  PCA variance explained: {'%.1f' % (F32(fig) * F32(100))}%"
    )


@pytest.mark.parametrize(
    "ids,mean_text,median,maximum,buckets",
    [
        ([1, 1, 0], "1.7", 2, 2, 2),                   # item-weighted: 5/3, not 3/2
        ([5, 5, 5, 2], "2.5", 3, 3, 2),                # sorted 1,3,3,3: element 2
        ([7, 7, 7, 0, 1, 2, 3, 4], "1.8", 1, 3, 6),    # 1.75 exactly: tie to even
        ([6, 6, 0, 1, 2, 3, 4, 5], "1.2", 1, 2, 7),    # 1.25 exactly: tie to even
        ([3], "1.0", 1, 1, 1),
        ([4, 4], "2.0", 2, 2, 1),
    ],
    ids=["sizes-2-1", "sizes-3-1", "tie-1.75", "tie-1.25", "one-item", "even-median"],
)
def test_report_statistics(ids, mean_text, median, maximum, buckets):
    clf = fitted_with_ids(ids)
    r = clf.report()
    assert (r.corpus_size, r.num_buckets, r.median_bucket_size, r.max_bucket_size) == (
        len(ids), buckets, median, maximum)
    assert "%.1f" % r.mean_bucket_size == mean_text
    assert repr(clf) == f"DensityClassifier(fitted=True, corpus={len(ids)}, buckets={buckets}, mean_bucket={mean_text})"
    assert repr(r) == f"DensityReport(corpus={len(ids)}, buckets={buckets}, mean_bucket={mean_text})"
    assert f"  Mean bucket size: {mean_text}\n" in str(r)


def test_three_items_in_buckets_of_two_and_one():
    r = fitted_with_ids([1, 1, 0]).report()
    assert r.mean_bucket_size == F32(F32(5) / F32(3))


@pytest.mark.parametrize("kw", [dict(), dict(num_stability_seeds=3, num_bits=6)],
                         ids=["default", "with-stability"])
def test_report_matches_model_of_the_fitted_arrays(kw):
    x = clustered(900, 10, 7, seed=2)
    clf = zem.PyDensityClassifier(10, **kw)
    clf.fit(x)
    r = clf.report()
    m = model_report(clf)
    for k, v in m.items():
        assert getattr(r, k) == v, k
    assert str(r) == model_text(m, r.stage1_variance_explained)


def test_report_attributes_are_read_only_typed_snapshots():
    clf = fitted_with_ids([1, 1, 0])
    r = clf.report()
    names = ["corpus_size", "num_buckets", "stage1_variance_explained", "mean_bucket_size",
             "median_bucket_size", "max_bucket_size", "mean_centroid_similarity",
             "mean_isolation_score", "mean_stability_score"]
    floats = {"stage1_variance_explained", "mean_bucket_size", "mean_centroid_similarity",
              "mean_isolation_score", "mean_stability_score"}
    for name in names:
        assert type(getattr(r, name)) is (float if name in floats else int)
        with pytest.raises(AttributeError):
            setattr(r, name, 1)
    clf.fit_with_hyperplanes(rows_for_ids([0, 1, 2, 3, 4]), E3)
    assert r.corpus_size == 3 and clf.report().corpus_size == 5
    assert type(r).__name__ == "PyDensityReport" and type(r).__module__ == "builtins"
    assert type(r).__doc__ == "Python wrapper for DensityReport"
    with pytest.raises(TypeError):
        type(r)()


def test_report_before_fit_and_text_signature():
    clf = zem.PyDensityClassifier(3)
    with pytest.raises(ValueError, match=r"^Classifier not fitted\. Call fit\(\) first\.$"):
        clf.report()
    assert repr(clf) == str(clf) == "DensityClassifier(fitted=False)"
    assert zem.PyDensityClassifier.report.__text_signature__ == "($self)"
    assert zem.PyDensityClassifier.report.__doc__.splitlines()[0] == "Get classification report"


def test_fallback_fit_prints_zero_variance():
    clf = zem.PyDensityClassifier(3, num_bits=4)
    clf.fit(np.ones((5, 3), F32))
    assert str(clf.report()).splitlines()[-1] == "  PCA variance explained: 0.0%"


def test_variance_just_below_one_prints_as_a_hundred_percent():
    # 0.99987... times 100 is 99.987..., which one decimal rounds up.
    clf = zem.PyDensityClassifier(10, num_bits=4)
    clf.fit(clustered(900, 10, 7, seed=2))
    fig = clf.report().stage1_variance_explained
    assert 0.9995 <= fig < 1.0
    assert str(clf.report()).splitlines()[-1] == "  PCA variance explained: 100.0%"
