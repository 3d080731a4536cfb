"""Voronoi refinements: voronoi_refine, voronoi_refine_margin, voronoi_refine_adaptive.

The fixtures place items in chosen buckets with fit_with_hyperplanes (axis
hyperplanes, so bit j is the sign of coordinate j), then refine with rows of
the test's choosing: the refinements compute centroids and similarities from
the rows they are given, which makes exact ties and stored similarities easy
to set up.
"""

import itertools

import numpy as np
import pytest

from zem import _core
from support import data as datagen

F32 = np.float32


# ---------------------------------------------------------------------------
# Independent model


def ordered_dot(rows, v):
    """Float32 dot of every row with v, each sum in column order from 0."""
    rows = np.asarray(rows, F32).reshape(-1, len(v))
    acc = np.zeros(len(rows), F32)
    for c in range(len(v)):
        acc = (acc + rows[:, c] * F32(v[c])).astype(F32)
    return acc


def centroid(rows):
    """Float32 mean of the rows (summed in order), scaled to unit length unless 0."""
    rows = np.asarray(rows, F32)
    acc = np.zeros(rows.shape[1], F32)
    for r in rows:
        acc = (acc + r).astype(F32)
    mean = (acc / F32(len(rows))).astype(F32)
    s = ordered_dot(mean[None, :], mean)[0]
    return (mean / np.sqrt(s)).astype(F32) if s > 0 else mean


def centroids_by_id(ids, y):
    uniq = sorted(set(int(i) for i in ids))
    return uniq, {b: centroid(y[[i for i, v in enumerate(ids) if v == b]]) for b in uniq}


def hamming_list(b, r, uniq, num_bits):
    """Candidate ids of b within r (<= 3) flipped bits, in the enumeration order."""
    present = set(uniq)
    out = [b]
    for size in (1, 2, 3):
        if r < size:
            break
        for bits in itertools.combinations(range(num_bits), size):
            cand = b
            for j in bits:
                cand ^= 1 << (j % 64)
            if cand in present:
                out.append(cand)
    return out


def model_refine(ids, y, radius, num_bits):
    """Expected ids of voronoi_refine (float64 scores; ties to the last)."""
    uniq, cents = centroids_by_id(ids, y)
    out = []
    for i, b in enumerate(ids):
        cands = uniq if radius >= num_bits else hamming_list(int(b), radius, uniq, num_bits)
        scores = [float(np.dot(y[i].astype(np.float64), cents[c])) for c in cands]
        best = max(range(len(cands)), key=lambda k: (scores[k], k))
        out.append(cands[best])
    return np.array(out, np.uint64)


def model_stats(ids, y):
    """(sizes, similarities) that the rebuild stores for ids and rows y."""
    uniq, cents = centroids_by_id(ids, y)
    sizes = np.array([np.count_nonzero(ids == ids[i]) for i in range(len(ids))], np.uint32)
    sims = np.zeros(len(ids), F32)
    for b in uniq:
        members = np.flatnonzero(ids == b)
        sims[members] = ordered_dot(y[members], cents[b])
    return sizes, sims


def axis_classifier(x, num_bits, **kw):
    """A classifier fitted with the first num_bits coordinate axes as hyperplanes."""
    x = np.asarray(x, F32)
    planes = np.eye(num_bits, x.shape[1], dtype=F32)
    clf = _core.PyDensityClassifier(x.shape[1], num_bits=num_bits, **kw)
    clf.fit_with_hyperplanes(x, planes)
    return clf


def snapshot(clf):
    return {name: getattr(clf, name)().copy() for name in (
        "get_bucket_ids", "get_bucket_sizes", "get_centroid_similarities",
        "get_isolation_scores", "get_stability_scores")}


def assert_same(a, b):
    for k in a:
        np.testing.assert_array_equal(a[k], b[k], err_msg=k)


@pytest.fixture
def clustered():
    """Six bits, 240 rows in loose clusters: many buckets, clear winners."""
    return datagen.clustered(240, 10, 12, 0.6, 7, float32_centers=True)


def scored(y, ids, new_ids, num_bits, radius):
    """Items whose best candidate is clear (no near-tie), where the model is exact."""
    uniq, cents = centroids_by_id(ids, y)
    keep = []
    for i, b in enumerate(ids):
        cands = uniq if radius >= num_bits else hamming_list(int(b), radius, uniq, num_bits)
        s = sorted((float(np.dot(y[i].astype(np.float64), cents[c])) for c in cands), reverse=True)
        if len(s) == 1 or s[0] - s[1] > 1e-4:
            keep.append(i)
    return np.array(keep)


# ---------------------------------------------------------------------------
# voronoi_refine


@pytest.mark.parametrize("radius", [1, 2, 3, 6, 9], ids=["r1", "r2", "r3", "full-eq", "full-gt"])
def test_refine_matches_model(clustered, radius):
    x = clustered
    clf = axis_classifier(x, 6)
    before = snapshot(clf)
    ids = before["get_bucket_ids"]
    changed = clf.voronoi_refine(x, max_hamming_distance=radius)
    new = clf.get_bucket_ids()
    expected = model_refine(ids, x, radius, 6)
    keep = scored(x, ids, new, 6, radius)
    assert len(keep) > 0.9 * len(x)
    np.testing.assert_array_equal(new[keep], expected[keep])
    assert changed == int(np.count_nonzero(new != ids)) > 0
    # Sizes and similarities rebuilt from the new ids; scores untouched.
    sizes, sims = model_stats(new, x)
    np.testing.assert_array_equal(clf.get_bucket_sizes(), sizes)
    np.testing.assert_array_equal(clf.get_centroid_similarities(), sims)
    assert clf.report().num_buckets == len(np.unique(new))
    np.testing.assert_array_equal(clf.get_isolation_scores(), before["get_isolation_scores"])
    np.testing.assert_array_equal(clf.get_stability_scores(), before["get_stability_scores"])


def test_radius_above_three_below_num_bits_behaves_like_three(clustered):
    a, b = axis_classifier(clustered, 6), axis_classifier(clustered, 6)
    assert a.voronoi_refine(clustered, 3) == b.voronoi_refine(clustered, 5)
    assert_same(snapshot(a), snapshot(b))


def test_full_mode_reaches_buckets_beyond_three_bits():
    # Item 0 sits in bucket 0 but its row points at bucket 15 (all four bits away).
    x = np.array([[-1, -1, -1, -1, 0], [-1, -1, -1, -1, 0],
                  [1, 1, 1, 1, 0], [1, 1, 1, 1, 0]], F32)
    y = np.array([[0, 0, 0, 0, 1], [0, 0, 0, 1, 0], [0, 0, 0, 0, 1], [0, 0, 0, 0, 1]], F32)
    near = axis_classifier(x, 4)
    assert near.voronoi_refine(y, 3) == 0
    full = axis_classifier(x, 4)
    assert full.voronoi_refine(y, 4) == 1
    assert full.get_bucket_ids().tolist() == [15, 0, 15, 15]
    assert full.get_bucket_sizes().tolist() == [3, 1, 3, 3]


def test_radius_zero_moves_nothing_but_rebuilds_statistics(clustered):
    clf = axis_classifier(clustered, 6)
    ids = clf.get_bucket_ids()
    y = (clustered * 3 + 1).astype(F32)  # other rows: other similarities
    assert clf.voronoi_refine(y, 0) == 0
    np.testing.assert_array_equal(clf.get_bucket_ids(), ids)
    np.testing.assert_array_equal(clf.get_centroid_similarities(), model_stats(ids, y)[1])


def test_single_bucket_returns_zero_and_changes_nothing():
    x = np.abs(np.random.default_rng(1).standard_normal((20, 4))).astype(F32) + 0.1
    clf = axis_classifier(x, 4)  # every row positive on every axis: one bucket
    before = snapshot(clf)
    assert clf.voronoi_refine(x * 5, 2) == 0
    assert clf.voronoi_refine(x * 5, 8) == 0
    assert clf.voronoi_refine_margin(x * 5, margin_threshold=100.0) == (20, 0)
    assert clf.voronoi_refine_adaptive(x * 5) == 0
    assert_same(snapshot(clf), before)


# Two buckets one bit apart whose centroids (from the rows passed to the
# refinement) are identical: every item ties between its own bucket and the other.
TIE_X = np.array([[1, -1, 0], [1, -1, 0], [1, 1, 0], [1, 1, 0]], F32)  # ids 1, 1, 3, 3
TIE_Y = np.array([[0, 0, 1]] * 4, F32)


TIE_X3 = np.array([[1, -1, -1, 0]] * 2 + [[1, 1, -1, 0]] * 2, F32)  # 3 bits: ids 1, 1, 3, 3
TIE_Y3 = np.array([[0, 0, 0, 1]] * 4, F32)


@pytest.mark.parametrize("radius,expected", [(1, [3, 3, 1, 1]), (2, [3, 3, 1, 1]), (3, [3, 3, 3, 3])],
                         ids=["neighbour-r1", "neighbour-r2", "full"])
def test_exact_ties_go_to_the_later_candidate(radius, expected):
    clf = axis_classifier(TIE_X3, 3)
    assert clf.get_bucket_ids().tolist() == [1, 1, 3, 3]
    moved = clf.voronoi_refine(TIE_Y3, radius)
    assert clf.get_bucket_ids().tolist() == expected
    assert moved == sum(a != b for a, b in zip([1, 1, 3, 3], expected))


def test_exact_ties_keep_the_own_bucket_in_the_margin_variant():
    clf = axis_classifier(TIE_X, 2)
    before = snapshot(clf)
    # |projection| of (0, 0, 1) on both axes is 0 < threshold: every item is checked.
    assert clf.voronoi_refine_margin(TIE_Y, margin_threshold=0.5) == (4, 0)
    np.testing.assert_array_equal(clf.get_bucket_ids(), before["get_bucket_ids"])
    # Reaching the rebuild step recomputes similarities from the given rows.
    np.testing.assert_array_equal(clf.get_centroid_similarities(), np.ones(4, F32))


def test_adaptive_ties_go_to_the_largest_id():
    clf = axis_classifier(TIE_X, 2)
    assert clf.voronoi_refine_adaptive(TIE_Y) == 2
    assert clf.get_bucket_ids().tolist() == [3, 3, 3, 3]


def test_zero_rows_return_zero_and_change_nothing(clustered):
    clf = axis_classifier(clustered, 6)
    before = snapshot(clf)
    empty = np.zeros((0, 10), F32)
    assert clf.voronoi_refine(empty) == 0
    assert clf.voronoi_refine_margin(empty) == (0, 0)
    assert clf.voronoi_refine_adaptive(empty) == 0
    assert_same(snapshot(clf), before)


def test_non_contiguous_rows_give_the_same_result(clustered):
    a, b = axis_classifier(clustered, 6), axis_classifier(clustered, 6)
    fortran = np.asfortranarray(clustered)
    assert a.voronoi_refine(fortran) == b.voronoi_refine(np.ascontiguousarray(clustered))
    assert_same(snapshot(a), snapshot(b))


# ---------------------------------------------------------------------------
# voronoi_refine_margin


def model_margin(clf, ids, y, threshold, radius):
    planes = clf.get_hyperplanes().astype(np.float64)
    margins = np.abs(y.astype(np.float64) @ planes.T).min(axis=1)
    uniq, cents = centroids_by_id(ids, y)
    out, reassigned = ids.copy(), 0
    for i in np.flatnonzero(margins < threshold):
        cands = hamming_list(int(ids[i]), min(radius, 2), uniq, 6)
        scores = [float(np.dot(y[i].astype(np.float64), cents[c])) for c in cands]
        best = cands[int(np.argmax(scores))]  # first maximum wins
        reassigned += best != ids[i]
        out[i] = best
    return out, int(np.count_nonzero(margins < threshold)), reassigned


@pytest.mark.parametrize("radius", [1, 2], ids=["r1", "r2"])
def test_margin_matches_model(clustered, radius):
    clf = axis_classifier(clustered, 6)
    ids = clf.get_bucket_ids()
    expected, checked, reassigned = model_margin(clf, ids, clustered, 0.4, radius)
    assert 0 < checked < len(clustered)
    got = clf.voronoi_refine_margin(clustered, margin_threshold=0.4, max_hamming_distance=radius)
    assert got == (checked, reassigned)
    assert reassigned <= checked
    np.testing.assert_array_equal(clf.get_bucket_ids(), expected)
    sizes, sims = model_stats(expected, clustered)
    np.testing.assert_array_equal(clf.get_bucket_sizes(), sizes)
    np.testing.assert_array_equal(clf.get_centroid_similarities(), sims)


@pytest.mark.parametrize("radius", [3, 6, 40], ids=["r3", "r-num-bits", "r-above"])
def test_margin_radius_is_capped_at_two(clustered, radius):
    a, b = axis_classifier(clustered, 6), axis_classifier(clustered, 6)
    assert a.voronoi_refine_margin(clustered, 0.4, 2) == b.voronoi_refine_margin(clustered, 0.4, radius)
    assert_same(snapshot(a), snapshot(b))


def test_margin_threshold_zero_checks_nothing_and_changes_nothing(clustered):
    clf = axis_classifier(clustered, 6)
    before = snapshot(clf)
    assert clf.voronoi_refine_margin(clustered * 2, margin_threshold=0.0) == (0, 0)
    assert_same(snapshot(clf), before)


# ---------------------------------------------------------------------------
# voronoi_refine_adaptive

# Item 0 (bucket 0, with companion item 1) and one item in each of buckets 1,
# 3 and 7, at 1, 2 and 3 bits from bucket 0. Hyperplanes: the first 3 axes.
ADAPT_X = np.array([[-1, -1, -1, 0.5], [-1, -1, -1, -1],
                    [1, -1, -1, 0], [1, 1, -1, 0], [1, 1, 1, 0]], F32)
# Rows for the adaptive step: item 0 is closest to bucket 7's centroid (1.0),
# then bucket 3's (0.707), then its own (0.5); bucket 1's gives 0.
ADAPT_Z = np.array([[0, 0, 0, 1], [-1, -1, -1, 0],
                    [1, 0, 0, 0], [0, 0, 1, 1], [0, 0, 0, 1]], F32)


@pytest.mark.parametrize("stored,target", [
    (0.49, 7), (0.5, 3), (0.6, 3), (0.7, 0), (0.9, 0), (float("nan"), 0),
], ids=["below-half", "half", "middle", "point-seven", "high", "nan"])
def test_adaptive_radius_follows_the_stored_similarity(stored, target):
    clf = axis_classifier(ADAPT_X, 3)
    assert clf.get_bucket_ids().tolist() == [0, 0, 1, 3, 7]
    # A radius-0 refinement stores the similarities of these rows: items 0 and
    # 1 share the row (s, 0, 0, 0), so their centroid is (1, 0, 0, 0) and the
    # stored similarity is exactly s (as float32).
    y = np.eye(5, 4, dtype=F32)
    y[0] = y[1] = [stored, 0, 0, 0]
    assert clf.voronoi_refine(y, 0) == 0
    assert clf.get_centroid_similarities()[0] == F32(stored) or np.isnan(stored)
    clf.voronoi_refine_adaptive(ADAPT_Z)
    assert clf.get_bucket_ids()[0] == target


@pytest.mark.parametrize("bits", [6, 3], ids=["many-buckets", "few-buckets"])
def test_adaptive_matches_model(clustered, bits):
    # 51 buckets on 6 bits (neighbours found by flipping bits), 8 on 3 (by
    # comparing every pair of buckets).
    clf = axis_classifier(clustered, bits)
    ids = clf.get_bucket_ids()
    sims = clf.get_centroid_similarities()
    radii = np.where(sims < F32(0.5), 3, np.where(sims < F32(0.7), 2, 1))
    assert set(radii.tolist()) >= {1, 2}
    uniq, cents = centroids_by_id(ids, clustered)
    expected, clear = [], []
    for i, b in enumerate(ids):
        cands = [u for u in uniq if bin(u ^ int(b)).count("1") <= radii[i]]
        s = [float(np.dot(clustered[i].astype(np.float64), cents[c])) for c in cands]
        expected.append(cands[max(range(len(s)), key=lambda k: (s[k], k))])
        top = sorted(s, reverse=True)
        clear.append(len(top) == 1 or top[0] - top[1] > 1e-4)
    changed = clf.voronoi_refine_adaptive(clustered)
    new = clf.get_bucket_ids()
    clear = np.array(clear)
    np.testing.assert_array_equal(new[clear], np.array(expected, np.uint64)[clear])
    assert changed == int(np.count_nonzero(new != ids))
    np.testing.assert_array_equal(clf.get_bucket_sizes(), model_stats(new, clustered)[0])


# ---------------------------------------------------------------------------
# Errors, shared by the three methods

METHODS = [
    ("voronoi_refine", {}),
    ("voronoi_refine_margin", {}),
    ("voronoi_refine_adaptive", {}),
]


@pytest.mark.parametrize("name,kw", METHODS, ids=[m[0] for m in METHODS])
def test_unfitted_classifier_is_refused_before_the_dimension(name, kw):
    clf = _core.PyDensityClassifier(4)
    with pytest.raises(ValueError, match=r"^Classifier not fitted\. Call fit\(\) first\.$"):
        getattr(clf, name)(np.zeros((3, 7), F32), **kw)


@pytest.mark.parametrize("name,kw", METHODS, ids=[m[0] for m in METHODS])
def test_wrong_shapes_are_refused_and_leave_the_classifier_alone(clustered, name, kw):
    clf = axis_classifier(clustered, 6)
    before = snapshot(clf)
    with pytest.raises(ValueError, match=r"^Embedding dimension mismatch: expected 10, got 9$"):
        getattr(clf, name)(clustered[:, :9].copy(), **kw)
    with pytest.raises(ValueError, match=r"expected 240 rows .*got 239$"):
        getattr(clf, name)(clustered[:239], **kw)
    with pytest.raises(ValueError, match=r"expected 240 rows .*got 480$"):
        getattr(clf, name)(np.vstack([clustered, clustered]), **kw)
    with pytest.raises(TypeError, match=r"^argument 'embeddings': "):
        getattr(clf, name)(clustered.astype(np.float64), **kw)
    assert_same(snapshot(clf), before)


def test_argument_conversions(clustered):
    clf = axis_classifier(clustered, 6)
    with pytest.raises(OverflowError):
        clf.voronoi_refine(clustered, -1)
    with pytest.raises(OverflowError):
        clf.voronoi_refine(clustered, 2 ** 32)
    with pytest.raises(TypeError):
        clf.voronoi_refine_margin(clustered, margin_threshold="0.1")
    with pytest.raises(TypeError):
        clf.voronoi_refine(clustered, max_hamming=2)


def test_docstrings():
    cls = _core.PyDensityClassifier
    assert cls.voronoi_refine.__text_signature__ == "($self, embeddings, max_hamming_distance=2)"
    assert cls.voronoi_refine.__doc__.startswith(
        "Voronoi refinement: reassign items to nearest centroid among Hamming neighbors")
    assert "Number of items reassigned to different buckets" in cls.voronoi_refine.__doc__
    assert cls.voronoi_refine_margin.__text_signature__ == (
        "($self, embeddings, margin_threshold=0.1, max_hamming_distance=2)")
    assert cls.voronoi_refine_margin.__doc__.startswith("Margin-based selective Voronoi refinement")
    adaptive = cls.voronoi_refine_adaptive.__doc__
    assert cls.voronoi_refine_adaptive.__text_signature__ == "($self, embeddings)"
    assert adaptive.startswith("Adaptive Voronoi refinement: search radius based on item confidence")
    for line in ("Adaptive Voronoi refinement: search radius based on item confidence",
                 "Low-confidence items (low centroid_similarity) get wider Hamming search.",
                 "- sim < 0.5: Hamming ≤ 3 (wide search)", "- sim 0.5-0.7: Hamming ≤ 2 (medium)",
                 "- sim > 0.7: Hamming ≤ 1 (narrow)"):
        assert line in adaptive


_THREADS = """
import sys, numpy as np
from zem import _core
rng = np.random.default_rng(3)
x = rng.standard_normal((3000, 24)).astype(np.float32)
clf = _core.PyDensityClassifier(24, num_bits=8, skip_isolation=True)
clf.fit(x)
out = [clf.voronoi_refine(x, 2), *clf.voronoi_refine_margin(x, 0.05), clf.voronoi_refine_adaptive(x),
       clf.voronoi_refine(x, 8)]
np.save(sys.argv[1], np.concatenate([clf.get_bucket_ids().astype(np.float64),
        clf.get_centroid_similarities().astype(np.float64), np.ravel(out).astype(np.float64)]))
"""


def test_results_do_not_depend_on_thread_count(tmp_path):
    import os
    import subprocess
    import sys

    results = []
    for threads in ("1", "5"):
        out = tmp_path / f"t{threads}.npy"
        env = dict(os.environ, ZEM_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", _THREADS, str(out)], check=True, env=env)
        results.append(np.load(out))
    np.testing.assert_array_equal(results[0], results[1])


def test_no_hyperplane_rows_give_zero_margins():
    # fit_with_hyperplanes with no hyperplanes: one bucket, every margin 0.
    x = np.random.default_rng(4).standard_normal((12, 3)).astype(F32)
    clf = _core.PyDensityClassifier(3)
    clf.fit_with_hyperplanes(x, np.zeros((0, 3), F32))
    assert clf.voronoi_refine_margin(x, margin_threshold=1e-30) == (12, 0)
    assert clf.voronoi_refine_margin(x, margin_threshold=0.0) == (0, 0)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
def test_non_finite_rows_keep_the_state_consistent(clustered, bad):
    y = clustered.copy()
    y[[3, 50]] = bad
    y[7, 2] = bad
    for call in (lambda c: c.voronoi_refine(y, 2), lambda c: c.voronoi_refine(y, 6),
                 lambda c: c.voronoi_refine_margin(y, 0.5), lambda c: c.voronoi_refine_adaptive(y)):
        clf = axis_classifier(clustered, 6)
        call(clf)
        ids = clf.get_bucket_ids()
        np.testing.assert_array_equal(clf.get_bucket_sizes(), model_stats(ids, clustered)[0])
        assert clf.report().num_buckets == len(np.unique(ids))
        clf.analyze_bridges(y)
        clf.bridge_persistence(y)
