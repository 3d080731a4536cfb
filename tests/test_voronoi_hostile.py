"""Hostile input to the refinements, the structure analyses and their result
objects, run in a child process so that a crash fails the test instead of
killing pytest.

Each case is one call; it must raise the named Python exception or return
normally (None in the table), and the child must exit cleanly afterwards.
"""

import json
import subprocess
import sys
import textwrap

_SCRIPT = textwrap.dedent(
    r"""
    import json, sys
    import numpy as np
    from zem import _core

    C = _core.PyDensityClassifier
    rng = np.random.default_rng(1)
    X = rng.standard_normal((80, 5)).astype(np.float32)

    def fitted(num_bits=4):
        clf = C(5, num_bits=num_bits, skip_isolation=True)
        clf.fit(X)
        return clf

    class Reenter:
        # A number whose conversion calls back into the classifier: a refit
        # while the classifier is held must be refused, not run underneath.
        def __init__(self, clf, value):
            self.clf, self.value = clf, value
        def __index__(self):
            self.clf.fit(X)
            return self.value
        def __float__(self):
            self.clf.fit(X)
            return float(self.value)

    class Lying:
        # A sequence whose length promises more items than it has.
        def __len__(self):
            return 10
        def __getitem__(self, i):
            if i >= 3:
                raise IndexError(i)
            return i

    class HugeLen:
        def __len__(self):
            return 2 ** 62
        def __getitem__(self, i):
            return 1

    class Raising:
        def __len__(self):
            return 2
        def __getitem__(self, i):
            raise ZeroDivisionError("boom")

    results = []
    def run(case, expect, call):
        try:
            call()
            got = None
        except Exception as e:  # every failure must be a Python exception
            got = type(e).__name__
        results.append((case, expect, got))

    METHODS = {
        "voronoi_refine": {"max_hamming_distance": 2},
        "voronoi_refine_margin": {"margin_threshold": 0.1, "max_hamming_distance": 2},
        "voronoi_refine_adaptive": {},
        "analyze_bridges": {"bridge_threshold": 0.5, "connection_threshold": 0.3},
        "bridge_persistence": {"relative_threshold": 0.8},
    }
    UINT32 = {"max_hamming_distance"}
    rows = {
        "list": (X.tolist(), "TypeError"),
        "float64": (X.astype(np.float64), "TypeError"),
        "1d": (X[0], "TypeError"),
        "3d": (X[None], "TypeError"),
        "none": (None, "TypeError"),
        "zero-rows": (np.zeros((0, 5), np.float32), None),
        "wrong-dim": (X[:, :4].copy(), "ValueError"),
        "fewer-rows": (X[:79].copy(), "ValueError"),
        "more-rows": (np.vstack([X, X]), "ValueError"),
        "fortran": (np.asfortranarray(X), None),
        "reversed-cols": (X[:, ::-1], None),
        "nan": (np.full_like(X, np.nan), None),
        "inf": (X * np.float32(np.inf), None),
        "zeros": (np.zeros_like(X), None),
        "huge": (np.full_like(X, 3e38), None),
    }
    floats = {"nan": float("nan"), "inf": float("inf"), "-inf": float("-inf"), "zero": 0.0,
              "tiny": 1e-45, "beyond-f32": 1e300}
    for name, kw in METHODS.items():
        run(f"{name}/unfitted", "ValueError", lambda: getattr(C(5), name)(X, **kw))
        run(f"{name}/unfitted-zero-rows", "ValueError",
            lambda: getattr(C(5), name)(np.zeros((0, 5), np.float32), **kw))
        for label, (value, exp) in rows.items():
            run(f"{name}/{label}", exp, lambda: getattr(fitted(), name)(value, **kw))
        for p in kw:
            if p in UINT32:
                for label, (value, exp) in {"negative": (-1, "OverflowError"),
                                            "above-u32": (2 ** 32, "OverflowError"),
                                            "max-u32": (2 ** 32 - 1, None),
                                            "float": (1.5, "TypeError"),
                                            "zero": (0, None)}.items():
                    run(f"{name}/{p}={label}", exp,
                        lambda: getattr(fitted(), name)(X, **dict(kw, **{p: value})))
            else:
                for label, value in floats.items():
                    run(f"{name}/{p}={label}", None,
                        lambda: getattr(fitted(), name)(X, **dict(kw, **{p: value})))
                run(f"{name}/{p}=str", "TypeError",
                    lambda: getattr(fitted(), name)(X, **dict(kw, **{p: "0.5"})))
            clf = fitted()
            run(f"{name}/{p}=reenter", "RuntimeError",
                lambda: getattr(clf, name)(X, **dict(kw, **{p: Reenter(clf, 1)})))
        run(f"{name}/unknown-kw", "TypeError", lambda: getattr(fitted(), name)(X, bogus=1))
        run(f"{name}/receiver", "TypeError", lambda: getattr(C, name)(object(), X))
        # Wide and absent bit counts.
        for bits in (0, 1, 64, 70):
            run(f"{name}/num_bits={bits}", None, lambda: getattr(fitted(bits), name)(X, **kw))

    # Refinements on a fit that holds no items (ensemble with no runs).
    empty = C(5)
    empty.fit_ensemble(X, 0)
    for name in METHODS:
        run(f"{name}/no-items", None,
            lambda: getattr(empty, name)(np.zeros((0, 5), np.float32)))
        run(f"{name}/no-items-rows", "ValueError", lambda: getattr(empty, name)(X))
    run("multi_resolution_analysis/no-items", None, lambda: empty.multi_resolution_analysis())

    clf = fitted()
    for label, (value, exp) in {"negative": (-1, "OverflowError"),
                                "above-u32": (2 ** 32, "OverflowError"),
                                "max-u32": (2 ** 32 - 1, None), "float": (2.0, "TypeError"),
                                "none": (None, "TypeError")}.items():
        run(f"multi_resolution_analysis/{label}", exp,
            lambda: clf.multi_resolution_analysis(value))
    run("multi_resolution_analysis/unfitted", "ValueError", lambda: C(5).multi_resolution_analysis())
    run("multi_resolution_analysis/reenter", "RuntimeError",
        lambda: clf.multi_resolution_analysis(Reenter(clf, 3)))

    # Result objects.
    ba = fitted().analyze_bridges(X, 0.9, 0.0)
    bp = fitted().bridge_persistence(X, 0.5)
    mr = fitted().multi_resolution_analysis(3)
    nb = len(ba.bridge_indices)
    for obj in (ba, bp, mr):
        run(f"{type(obj).__name__}/construct", "TypeError", lambda: type(obj)())
        run(f"{type(obj).__name__}/str", None, lambda: str(obj))
        run(f"{type(obj).__name__}/repr", None, lambda: repr(obj))
        run(f"{type(obj).__name__}/set-attr", "AttributeError",
            lambda: setattr(obj, "n_items" if hasattr(obj, "n_items") else "n_buckets", 3))
    table = [
        ("bridges_between/negative", "OverflowError", lambda: ba.bridges_between(-1, 0)),
        ("bridges_between/above-u64", "OverflowError", lambda: ba.bridges_between(0, 2 ** 64)),
        ("bridges_between/max-u64", None, lambda: ba.bridges_between(2 ** 64 - 1, 2 ** 64 - 1)),
        ("bridges_between/float", "TypeError", lambda: ba.bridges_between(0.0, 1)),
        ("bridges_between/missing", "TypeError", lambda: ba.bridges_between(0)),
        ("bridges_between/receiver", "TypeError",
         lambda: type(ba).bridges_between(bp, 0, 1)),
        ("top_connected_pairs/max", None, lambda: ba.top_connected_pairs(2 ** 64 - 1)),
        ("top_connected_pairs/negative", "OverflowError", lambda: ba.top_connected_pairs(-1)),
        ("get_bridge_connections/last", None, lambda: ba.get_bridge_connections(nb - 1)),
        ("get_bridge_connections/past", "ValueError", lambda: ba.get_bridge_connections(nb)),
        ("get_bridge_connections/max", "ValueError",
         lambda: ba.get_bridge_connections(2 ** 64 - 1)),
        ("adjacency_matrix", None, lambda: ba.adjacency_matrix),
        ("persistence.item_profile/max", "ValueError", lambda: bp.item_profile(2 ** 64 - 1)),
        ("persistence.item_profile/negative", "OverflowError", lambda: bp.item_profile(-1)),
        ("top_persistent_pairs/max", None, lambda: bp.top_persistent_pairs(2 ** 64 - 1)),
        ("top_persistent_pairs/zero", None, lambda: bp.top_persistent_pairs(0)),
        ("top_persistent_pairs/receiver", "TypeError",
         lambda: type(bp).top_persistent_pairs(ba, 1)),
        ("multires.item_profile/max", "ValueError", lambda: mr.item_profile(2 ** 64 - 1)),
        ("ids_at_depth/ok", None, lambda: mr.ids_at_depth([0, 2 ** 64 - 1], 1)),
        ("ids_at_depth/tuple", None, lambda: mr.ids_at_depth((1, 2), 4)),
        ("ids_at_depth/ndarray", None, lambda: mr.ids_at_depth(np.arange(5, dtype=np.uint64), 2)),
        ("ids_at_depth/empty", None, lambda: mr.ids_at_depth([], 1)),
        ("ids_at_depth/k=0", "ValueError", lambda: mr.ids_at_depth([1], 0)),
        ("ids_at_depth/k-past-bits", "ValueError", lambda: mr.ids_at_depth([1], 5)),
        ("ids_at_depth/k-max", "ValueError", lambda: mr.ids_at_depth([1], 2 ** 64 - 1)),
        ("ids_at_depth/k-negative", "OverflowError", lambda: mr.ids_at_depth([1], -1)),
        ("ids_at_depth/str", "TypeError", lambda: mr.ids_at_depth("123", 1)),
        ("ids_at_depth/bytes-items", None, lambda: mr.ids_at_depth(b"ab", 1)),
        ("ids_at_depth/generator", "TypeError", lambda: mr.ids_at_depth((i for i in [1]), 1)),
        ("ids_at_depth/dict", "TypeError", lambda: mr.ids_at_depth({1: 2}, 1)),
        ("ids_at_depth/negative-item", "OverflowError", lambda: mr.ids_at_depth([1, -1], 1)),
        ("ids_at_depth/huge-item", "OverflowError", lambda: mr.ids_at_depth([2 ** 64], 1)),
        ("ids_at_depth/float-item", "TypeError", lambda: mr.ids_at_depth([1.0], 1)),
        ("ids_at_depth/none-item", "TypeError", lambda: mr.ids_at_depth([None], 1)),
        ("ids_at_depth/lying-len", "IndexError", lambda: mr.ids_at_depth(Lying(), 1)),
        ("ids_at_depth/huge-len", "MemoryError", lambda: mr.ids_at_depth(HugeLen(), 1)),
        ("ids_at_depth/raising-item", "ZeroDivisionError", lambda: mr.ids_at_depth(Raising(), 1)),
        ("ids_at_depth/reentrant-item", None,
         lambda: mr.ids_at_depth([Reenter(clf, 1)], 1)),
    ]
    for case, exp, call in table:
        run(case, exp, call)

    # Many buckets: the dense adjacency matrix (buckets squared counts) can
    # be far beyond memory and must fail as MemoryError, not abort.
    wide = rng.standard_normal((200000, 16)).astype(np.float32)
    many = C(16, num_bits=48, skip_isolation=True)
    many.fit_with_hyperplanes(wide, rng.standard_normal((48, 16)).astype(np.float32))
    huge = many.analyze_bridges(wide, -1.0)
    run("adjacency_matrix/beyond-memory", "MemoryError", lambda: huge.adjacency_matrix)
    run("top_connected_pairs/many-buckets", None, lambda: huge.top_connected_pairs(3))
    json.dump(results, sys.stdout)
    """
)


def test_refinements_and_analyses_survive_hostile_input():
    proc = subprocess.run([sys.executable, "-c", _SCRIPT], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    results = json.loads(proc.stdout)
    for name in ("voronoi_refine", "voronoi_refine_margin", "voronoi_refine_adaptive",
                 "analyze_bridges", "bridge_persistence", "multi_resolution_analysis",
                 "ids_at_depth", "bridges_between", "top_persistent_pairs"):
        assert any(case.startswith(name + "/") for case, _, _ in results), name
    wrong = [(case, expect, got) for case, expect, got in results if expect != got]
    assert not wrong, wrong
