"""A pure NumPy / Python model of the tree-routed search, used as the oracle
of the search tests, plus checks of the model itself against brute force.

The model follows the described behaviour step by step in float32: query
normalisation by division, projections and scores with the eight-partial-sum
dot product, a plain frontier list with "first strictly smaller wins" and swap
removal, routing costs summed in ascending bit order, and the adaptive budget
by float32 interpolation.
"""

import math

import numpy as np

F32 = np.float32
INF = float("inf")


def dot8(rows, q):
    """Eight-partial-sum dot products of each row of `rows` with q (float32)."""
    q = np.asarray(q, F32)
    d = q.shape[0]
    rows = np.asarray(rows, F32).reshape(-1, d)
    full = d - d % 8
    acc = np.zeros((rows.shape[0], 8), F32)
    for m in range(0, full, 8):
        acc = acc + rows[:, m:m + 8] * q[m:m + 8]
    s = acc[:, 0].copy()
    for j in range(1, 8):
        s = s + acc[:, j]
    for i in range(full, d):
        s = s + rows[:, i] * q[i]
    return s


def seq_sum_squares(rows):
    """Float32 sum of squares of each row, in column order."""
    rows = np.asarray(rows, F32)
    s = np.zeros(rows.shape[0], F32)
    for c in range(rows.shape[1]):
        s = s + rows[:, c] * rows[:, c]
    return s


def normalize_rows(rows):
    """Rows scaled by the float32 reciprocal of their length when above 1e-12."""
    rows = np.array(rows, F32, copy=True)
    if rows.size == 0:
        return rows
    with np.errstate(invalid="ignore", divide="ignore"):
        r = np.sqrt(seq_sum_squares(rows))
        keep = r > F32(1e-12)
        inv = F32(1) / r
        rows[keep] = rows[keep] * inv[keep, None]
    return rows


def normalize_query(q):
    q = np.asarray(q, F32)
    s = seq_sum_squares(q[None, :])[0]
    return q / (np.sqrt(s) + F32(1e-12))


def resolve_budget(w, lo=0.01, hi=0.1, min_probes=1, max_probes=5):
    lo, hi, w = F32(lo), F32(hi), F32(w)
    if w <= lo:
        return max_probes
    if w >= hi:
        return min_probes
    t = (w - lo) / (hi - lo)
    x = F32(max_probes) + t * (F32(min_probes) - F32(max_probes))
    x = math.floor(float(x) + 0.5) if x >= 0 else -math.floor(-float(x) + 0.5)
    return int(max(x, 1.0))


def take_best(frontier):
    best = 0
    for i in range(1, len(frontier)):
        if frontier[i][0] < frontier[best][0]:
            best = i
    entry = frontier[best]
    frontier[best] = frontier[-1]
    frontier.pop()
    return entry


def route(nodes, root, qn, budget_or_none, adaptive=False, **adaptive_args):
    """Best-first descent. nodes: list of zem_writer.Node. Returns
    (probe list, W, effective_nprobe)."""
    frontier = [(F32(0), root)]
    probes = []
    w = INF
    resolved = False
    budget = None if adaptive else budget_or_none  # None: unbounded
    expanded = set()
    while (budget is None or len(probes) < budget) and frontier:
        p, v = take_best(frontier)
        if v in expanded:
            continue
        expanded.add(v)
        node = nodes[v]
        if not node.children:
            probes.append(v)
            if adaptive and not resolved:
                budget = resolve_budget(w, **adaptive_args)
                resolved = True
            continue
        if node.hyperplanes is None:
            continue
        b = node.num_bits
        hp = np.asarray(node.hyperplanes, F32).reshape(-1)[: b * len(qn)].reshape(b, len(qn))
        proj = dot8(hp, qn) if b else np.zeros(0, F32)
        if p == 0:
            finite = [abs(x) for x in proj if not math.isnan(x)]
            m = min(finite) if finite else INF
            if m < w:
                w = F32(m)
        own = [1 if x >= 0 else 0 for x in proj]
        for c, u in zip(node.bucket_ids or [], node.children):
            cost = F32(0)
            for i in range(b):
                if ((c >> i) & 1) != own[i]:
                    cost = F32(cost + abs(proj[i]))
            frontier.append((F32(p + cost), u))
    effective = len(probes) if budget is None else budget
    return probes, w, effective


def top_k(scores, ids, k):
    """Best first; NaN scores last."""
    scores = np.asarray(scores, F32)
    ids = np.asarray(ids, np.int64)
    key = np.where(np.isnan(scores), -np.inf, scores)
    order = np.argsort(-key.astype(np.float64), kind="stable")
    order = np.concatenate([order[~np.isnan(scores[order])], order[np.isnan(scores[order])]])
    order = order[:k]
    out_ids = np.full(k, -1, np.int64)
    out_scores = np.full(k, -np.inf, F32)
    out_ids[: len(order)] = ids[order]
    out_scores[: len(order)] = scores[order]
    return out_ids, out_scores


def search(nodes, root, leaf_rows, queries, k, nprobe=256, adaptive=False, margin_lo=0.01,
           margin_hi=0.1, min_probes=1, max_probes=5):
    """The searcher's results for `queries`. leaf_rows[b] = (items, unit rows)
    of base batch b. Returns (ids, scores, routing dict)."""
    queries = np.asarray(queries, F32)
    nq = queries.shape[0]
    ids = np.zeros((nq, k), np.int64)
    scores = np.zeros((nq, k), F32)
    stats = {key: [] for key in ("leaves_probed", "candidates_scored", "min_margin",
                                 "effective_nprobe")}
    for qi in range(nq):
        qn = normalize_query(queries[qi])
        probes, w, eff = route(nodes, root, qn, nprobe, adaptive, lo=margin_lo, hi=margin_hi,
                               min_probes=min_probes, max_probes=max_probes)
        cand_s, cand_i = [], []
        for v in probes:
            b = nodes[v].batch_index
            if b is None or b < 0 or b >= len(leaf_rows):
                continue
            items, rows = leaf_rows[b]
            if len(items):
                cand_s.append(dot8(rows, qn))
                cand_i.append(np.asarray(items, np.int64))
        s = np.concatenate(cand_s) if cand_s else np.zeros(0, F32)
        i = np.concatenate(cand_i) if cand_i else np.zeros(0, np.int64)
        ids[qi], scores[qi] = top_k(s, i, k)
        stats["leaves_probed"].append(len(probes))
        stats["candidates_scored"].append(len(s))
        stats["min_margin"].append(w if math.isfinite(w) else 0.0)
        stats["effective_nprobe"].append(eff)
    routing = {
        "leaves_probed": np.array(stats["leaves_probed"], np.uint32),
        "candidates_scored": np.array(stats["candidates_scored"], np.uint32),
        "min_margin": np.array(stats["min_margin"], F32),
        "effective_nprobe": np.array(stats["effective_nprobe"], np.uint32),
    }
    return ids, scores, routing


# ---------------------------------------------------------------------------
# The model itself


def test_dot8_matches_exact_arithmetic_up_to_float32_rounding():
    rng = np.random.default_rng(1)
    a = rng.standard_normal((5, 19)).astype(F32)
    q = rng.standard_normal(19).astype(F32)
    np.testing.assert_allclose(dot8(a, q), a.astype(np.float64) @ q, rtol=1e-5)


def test_dot8_adds_partial_sums_in_lane_order():
    # 1e8 + 1 - 1e8 in float32 loses the 1 when lane 0 and lane 1 meet first.
    a = np.array([[1e8, 1.0, -1e8, 0, 0, 0, 0, 0]], F32)
    assert dot8(a, np.ones(8, F32))[0] == 0.0
    b = np.array([[1e8, -1e8, 1.0, 0, 0, 0, 0, 0]], F32)
    assert dot8(b, np.ones(8, F32))[0] == 1.0


def test_budget_model_hits_the_documented_points():
    for w, expected in [(0.055, 3), (0.0325, 4), (0.005, 5), (0.2, 1), (INF, 1)]:
        assert resolve_budget(w) == expected


def test_one_leaf_model_is_brute_force():
    rng = np.random.default_rng(2)
    emb = normalize_rows(rng.standard_normal((40, 12)).astype(F32))
    import zem_writer as zw

    tree = zw.one_leaf_tree(12)
    q = rng.standard_normal((3, 12)).astype(F32)
    ids, scores, _ = search(tree.nodes, 0, [(np.arange(40), emb)], q, k=5)
    exact = np.argsort(-(emb.astype(np.float64) @ q.T).T, axis=1)[:, :5]
    np.testing.assert_array_equal(ids, exact)
