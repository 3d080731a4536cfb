"""A NumPy model of the density classifier, written from its described
behaviour, and the default fit checked against it end to end.

Sums whose order is fixed (row norms, centroids, centroid similarities,
isolation dots) are modelled exactly: float32 NumPy arrays advanced one
column or one member at a time, so each individual sum runs in the stated
order, and so are the projections of the hashing. The scatter matrix and the
power iteration's products use NumPy's own routines, so PCA results are
compared with a tolerance and final ids only where no projection is within
rounding of zero.

The other classifier test files import the model from here.
"""

import numpy as np
import pytest

import zem
from support import data as datagen
from test_random import RefSource, ref_hyperplanes

F32 = np.float32


# ---------------------------------------------------------------- model

def seq_sum(values):
    """float32 sum in the given order, starting from 0."""
    s = F32(0)
    for v in np.asarray(values, dtype=np.float32):
        s = F32(s + v)
    return s


def normalize(x):
    x = np.asarray(x, dtype=np.float32)
    s = np.zeros(x.shape[0], dtype=np.float32)
    for c in range(x.shape[1]):
        s += x[:, c] * x[:, c]
    out = x.copy()
    pos = s > 0
    out[pos] = x[pos] / np.sqrt(s[pos])[:, None]
    return out


def projections(u, h):
    """Each projection summed in column order (the hashing contract)."""
    h = np.asarray(h, dtype=np.float32)
    acc = np.zeros((u.shape[0], h.shape[0]), dtype=np.float32)
    for c in range(u.shape[1]):
        acc += np.outer(u[:, c], h[:, c]).astype(np.float32)
    return acc


def hash_ids(u, h):
    p = projections(u, h)
    ids = np.zeros(u.shape[0], dtype=np.uint64)
    for j in range(p.shape[1]):
        ids |= (p[:, j] > 0).astype(np.uint64) << np.uint64(j % 64)
    return ids


def near_zero_projection(u, h, tol=1e-5):
    """Rows whose id could change when the hyperplanes move in the last bits."""
    if len(h) == 0:
        return np.zeros(u.shape[0], dtype=bool)
    return (np.abs(projections(u, h)) < tol).any(axis=1)


def centroid(u, members):
    acc = np.zeros(u.shape[1], dtype=np.float32)
    for i in members:
        acc = acc + u[i]
    acc = acc / F32(len(members))
    s = F32(0)
    for v in acc:
        s = F32(s + v * v)
    if s > 0:
        acc = acc / np.sqrt(s)
    return acc


def groups(ids):
    out = {}
    for i, b in enumerate(ids.tolist()):
        out.setdefault(b, []).append(i)
    return out


def centroid_table(u, ids, min_size=2):
    return [centroid(u, m) for m in groups(ids).values() if len(m) >= min_size]


def column_order_dots(rows, vec):
    acc = np.zeros(rows.shape[0], dtype=np.float32)
    for c in range(rows.shape[1]):
        acc += rows[:, c] * vec[c]
    return acc


def centroid_similarities(u, ids):
    sims = np.zeros(u.shape[0], dtype=np.float32)
    sizes = np.zeros(u.shape[0], dtype=np.uint32)
    for members in groups(ids).values():
        c = centroid(u, members)
        sims[members] = column_order_dots(u[members], c)
        sizes[members] = len(members)
    return sizes, sims


def power_iteration(s, k, seed, iterations=20):
    d = s.shape[0]
    src = RefSource((seed + 999) % 2**64)
    comps, eigs = [], []
    for _ in range(k):
        v = np.array([src.unit() for _ in range(d)], dtype=np.float32)
        v = v / np.sqrt(F32(v @ v))
        for _ in range(iterations):
            w = (s @ v).astype(np.float32)
            for u in comps:
                w = w - F32(w @ u) * u
            r = np.sqrt(F32(w @ w))
            if r > F32(1e-10):
                v = w / r
        comps.append(v)
        eigs.append(F32(v @ (s @ v)))
    return np.array(comps, dtype=np.float32).reshape(k, d), np.array(eigs, dtype=np.float32)


def pca(rows, k_req, seed, embedding_dim):
    rows = np.asarray(rows, dtype=np.float32)
    m = rows.shape[0]
    d = rows.shape[1] if rows.ndim == 2 else 0
    if m <= 1 or d == 0:
        return ref_hyperplanes(seed, embedding_dim, k_req)[0], F32(0), np.zeros(0, np.float32)
    mean = np.zeros(d, dtype=np.float32)
    for r in rows:
        mean = mean + r
    mean = mean / F32(m)
    cc = rows - mean
    s = (cc.T @ cc).astype(np.float32)
    k = min(d, k_req, m - 1)
    comps, eigs = power_iteration(s, k, seed)
    t = seq_sum(eigs)
    fig = F32(min(F32(t / F32(t + F32(0.001))), F32(1))) if t > 0 else F32(0)
    return comps, fig, eigs


def stage_one(u, seed, b, cls_seed, embedding_dim):
    """Hyperplanes of the first part of the default fit (stage-1 seed `seed`)."""
    h0 = ref_hyperplanes(seed % 2**64, embedding_dim, b)[0]
    ids0 = hash_ids(u, h0)
    cents = centroid_table(u, ids0)
    if b < len(cents):
        h, fig, eigs = pca(np.array(cents), b, cls_seed, embedding_dim)
        return h, fig, eigs
    return h0, F32(0), np.zeros(0, np.float32)


def isolation_sample(seed, n):
    p = list(range(n))
    if n <= 1000:
        return p
    src = RefSource((seed + 12345) % 2**64)
    for j in range(1000):
        t = src.index(j, n)
        p[j], p[t] = p[t], p[j]
    return p[:1000]


def isolation_scores(u, seed):
    n = u.shape[0]
    sample = isolation_sample(seed, n)
    su = u[sample]
    dots = np.zeros((n, len(sample)), dtype=np.float32)
    for c in range(u.shape[1]):
        dots += np.outer(u[:, c], su[:, c]).astype(np.float32)
    out = np.zeros(n, dtype=np.float32)
    for a in range(n):
        sims = [dots[a, t] for t, s in enumerate(sample) if s != a]
        h = len(sims)
        if h == 0:
            continue
        desc = sorted(sims, reverse=True)  # NaN-free data only
        top = min(h, 10)
        mean = F32(seq_sum(desc[:top]) / F32(top))
        out[a] = F32(mean - desc[h // 2])
    return out


def stability_scores(u, seed, b, runs, embedding_dim):
    n = u.shape[0]
    if runs < 2:
        return np.ones(n, dtype=np.float32)
    all_ids = []
    for r in range(1, runs + 1):
        h, _, _ = stage_one(u, seed + 1000 * r, b, seed, embedding_dim)
        all_ids.append(hash_ids(u, h))
    all_ids = np.array(all_ids)
    distinct = np.array([len(set(all_ids[:, i].tolist())) for i in range(n)], dtype=np.float32)
    return (F32(1) - (distinct - F32(1)) / (F32(runs) - F32(1))).astype(np.float32)


def default_fit(x, num_bits=14, seed=31):
    """(unit rows, hyperplanes, figure, eigenvalues, ids) of the default fit."""
    u = normalize(x)
    h, fig, eigs = stage_one(u, seed, num_bits, seed, x.shape[1])
    return u, h, fig, eigs, hash_ids(u, h)


# ---------------------------------------------------------------- fixtures

def clustered(n, dim, k, seed=0, spread=0.15):
    return datagen.clustered(n, dim, k, spread, seed, float32_centers=True)


# ---------------------------------------------------------------- tests

@pytest.mark.parametrize(
    "n,dim,k,bits,seed",
    [(400, 16, 6, 6, 31), (900, 24, 12, 8, 7), (250, 5, 4, 14, 2**64 - 3)],
    ids=["small", "wider", "dim-below-bits-wrapping-seed"],
)
def test_default_fit_matches_model(n, dim, k, bits, seed):
    x = clustered(n, dim, k, seed=n)
    clf = zem.PyDensityClassifier(dim, num_bits=bits, seed=seed, num_stability_seeds=2)
    clf.fit(x)
    u, h, fig, eigs, ids = default_fit(x, bits, seed)

    got_h = clf.get_hyperplanes()
    assert got_h.shape == h.shape
    # Components may come out with either sign only if the model's do too:
    # both start from the same seeded vectors, so signs agree.
    np.testing.assert_allclose(got_h, h, atol=2e-4)
    np.testing.assert_allclose(clf.get_eigenvalues(), eigs, rtol=1e-4)
    assert clf.report().stage1_variance_explained == pytest.approx(float(fig), abs=1e-6)

    safe = ~near_zero_projection(u, got_h)
    assert safe.mean() > 0.95
    np.testing.assert_array_equal(clf.get_bucket_ids()[safe], ids[safe])

    # Given the classifier's own ids, sizes and similarities are exact.
    got_ids = clf.get_bucket_ids()
    sizes, sims = centroid_similarities(u, got_ids)
    np.testing.assert_array_equal(clf.get_bucket_sizes(), sizes)
    np.testing.assert_array_equal(clf.get_centroid_similarities(), sims)
    np.testing.assert_array_equal(clf.get_isolation_scores(), isolation_scores(u, seed))
    assert set(np.unique(clf.get_stability_scores()).tolist()) <= {0.0, 1.0}


def test_invariants_after_fit():
    x = clustered(700, 12, 9, seed=3)
    clf = zem.PyDensityClassifier(12, num_bits=7)
    clf.fit(x)
    ids = clf.get_bucket_ids()
    sizes = clf.get_bucket_sizes()
    uniq, counts = np.unique(ids, return_counts=True)
    assert clf.report().num_buckets == len(uniq)
    assert ids.dtype == np.uint64 and sizes.dtype == np.uint32
    np.testing.assert_array_equal(sizes, counts[np.searchsorted(uniq, ids)])
    for getter in ("get_centroid_similarities", "get_isolation_scores", "get_stability_scores"):
        arr = getattr(clf, getter)()
        assert arr.dtype == np.float32 and arr.shape == (700,)
    assert (ids < 2**7).all()
