"""Hostile input to the refinements, the structure analyses and their result
objects, run in a child process so that a crash fails the test instead of
killing pytest.

Each case is one call; it must raise the named Python exception or return
normally (None in the table), and the child must exit cleanly afterwards.
"""

from support.child_runner import assert_outcomes, run_cases

PRELUDE = r'''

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


def reenter(name, p, kw):
    clf = fitted()
    return getattr(clf, name)(X, **dict(kw, **{p: Reenter(clf, 1)}))

R = {
    "list": X.tolist(),
    "float64": X.astype(np.float64),
    "1d": X[0],
    "3d": X[None],
    "none": None,
    "zero-rows": np.zeros((0, 5), np.float32),
    "wrong-dim": X[:, :4].copy(),
    "fewer-rows": X[:79].copy(),
    "more-rows": np.vstack([X, X]),
    "fortran": np.asfortranarray(X),
    "reversed-cols": X[:, ::-1],
    "nan": np.full_like(X, np.nan),
    "inf": X * np.float32(np.inf),
    "zeros": np.zeros_like(X),
    "huge": np.full_like(X, 3e38),
}
FLOATS = {"nan": float("nan"), "inf": float("inf"), "-inf": float("-inf"), "zero": 0.0,
          "tiny": 1e-45, "beyond-f32": 1e300}
U32 = {"negative": -1, "above-u32": 2 ** 32, "max-u32": 2 ** 32 - 1, "float": 1.5, "zero": 0}
U32_MR = {"negative": -1, "above-u32": 2 ** 32, "max-u32": 2 ** 32 - 1, "float": 2.0,
          "none": None}

# Refinements on a fit that holds no items (ensemble with no runs).
empty = C(5)
empty.fit_ensemble(X, 0)

clf = fitted()
ba = fitted().analyze_bridges(X, 0.9, 0.0)
bp = fitted().bridge_persistence(X, 0.5)
mr = fitted().multi_resolution_analysis(3)
nb = len(ba.bridge_indices)

# Many buckets: the dense adjacency matrix (buckets squared counts) can be far
# beyond memory and must fail as MemoryError, not abort.
wide = rng.standard_normal((200000, 16)).astype(np.float32)
many = C(16, num_bits=48, skip_isolation=True)
many.fit_with_hyperplanes(wide, rng.standard_normal((48, 16)).astype(np.float32))
huge = many.analyze_bridges(wide, -1.0)
'''

METHODS = {
    "voronoi_refine": {"max_hamming_distance": 2},
    "voronoi_refine_margin": {"margin_threshold": 0.1, "max_hamming_distance": 2},
    "voronoi_refine_adaptive": {},
    "analyze_bridges": {"bridge_threshold": 0.5, "connection_threshold": 0.3},
    "bridge_persistence": {"relative_threshold": 0.8},
}
UINT32 = {"max_hamming_distance"}
ROWS = {
    "list": "TypeError", "float64": "TypeError", "1d": "TypeError", "3d": "TypeError",
    "none": "TypeError", "zero-rows": None, "wrong-dim": "ValueError",
    "fewer-rows": "ValueError", "more-rows": "ValueError", "fortran": None,
    "reversed-cols": None, "nan": None, "inf": None, "zeros": None, "huge": None,
}
U32 = {"negative": "OverflowError", "above-u32": "OverflowError", "max-u32": None,
       "float": "TypeError", "zero": None}
FLOATS = ["nan", "inf", "-inf", "zero", "tiny", "beyond-f32"]
U32_MR = {"negative": "OverflowError", "above-u32": "OverflowError", "max-u32": None,
          "float": "TypeError", "none": "TypeError"}


def cases():
    out = []
    for name, kw in METHODS.items():
        out.append((f"{name}/unfitted", f"C(5).{name}(X, **{kw!r})", "ValueError"))
        out.append((f"{name}/unfitted-zero-rows",
                    f"C(5).{name}(np.zeros((0, 5), np.float32), **{kw!r})", "ValueError"))
        for label, expected in ROWS.items():
            out.append((f"{name}/{label}", f"fitted().{name}(R[{label!r}], **{kw!r})", expected))
        for p in kw:
            if p in UINT32:
                for label, expected in U32.items():
                    out.append((f"{name}/{p}={label}",
                                f"fitted().{name}(X, **dict({kw!r}, {p}=U32[{label!r}]))",
                                expected))
            else:
                for label in FLOATS:
                    out.append((f"{name}/{p}={label}",
                                f"fitted().{name}(X, **dict({kw!r}, {p}=FLOATS[{label!r}]))",
                                None))
                out.append((f"{name}/{p}=str", f"fitted().{name}(X, **dict({kw!r}, {p}='0.5'))",
                            "TypeError"))
            out.append((f"{name}/{p}=reenter", f"reenter({name!r}, {p!r}, {kw!r})",
                        "RuntimeError"))
        out.append((f"{name}/unknown-kw", f"fitted().{name}(X, bogus=1)", "TypeError"))
        out.append((f"{name}/receiver", f"C.{name}(object(), X)", "TypeError"))
        # Wide and absent bit counts.
        for bits in (0, 1, 64, 70):
            out.append((f"{name}/num_bits={bits}", f"fitted({bits}).{name}(X, **{kw!r})", None))
    for name in METHODS:
        out.append((f"{name}/no-items", f"empty.{name}(np.zeros((0, 5), np.float32))", None))
        out.append((f"{name}/no-items-rows", f"empty.{name}(X)", "ValueError"))
    out.append(("multi_resolution_analysis/no-items", "empty.multi_resolution_analysis()", None))
    for label, expected in U32_MR.items():
        out.append((f"multi_resolution_analysis/{label}",
                    f"clf.multi_resolution_analysis(U32_MR[{label!r}])", expected))
    out += [
        ("multi_resolution_analysis/unfitted", "C(5).multi_resolution_analysis()", "ValueError"),
        ("multi_resolution_analysis/reenter", "clf.multi_resolution_analysis(Reenter(clf, 3))",
         "RuntimeError"),
    ]
    # Result objects.
    for obj, field in (("ba", "n_buckets"), ("bp", "n_items"), ("mr", "n_items")):
        cls = {"ba": "PyBridgeAnalysis", "bp": "PyBridgePersistence",
               "mr": "PyMultiResolutionAnalysis"}[obj]
        out += [
            (f"{cls}/construct", f"type({obj})()", "TypeError"),
            (f"{cls}/str", f"str({obj})", None),
            (f"{cls}/repr", f"repr({obj})", None),
            (f"{cls}/set-attr", f"setattr({obj}, {field!r}, 3)", "AttributeError"),
        ]
    out += RESULT_CASES
    out += [
        ("adjacency_matrix/beyond-memory", "huge.adjacency_matrix", "MemoryError"),
        ("top_connected_pairs/many-buckets", "huge.top_connected_pairs(3)", None),
    ]
    return out


# Methods of the result objects (id, expression, expected).
RESULT_CASES = [
    ('bridges_between/negative', 'ba.bridges_between(-1, 0)', 'OverflowError'),
    ('bridges_between/above-u64', 'ba.bridges_between(0, 2 ** 64)', 'OverflowError'),
    ('bridges_between/max-u64', 'ba.bridges_between(2 ** 64 - 1, 2 ** 64 - 1)', None),
    ('bridges_between/float', 'ba.bridges_between(0.0, 1)', 'TypeError'),
    ('bridges_between/missing', 'ba.bridges_between(0)', 'TypeError'),
    ('bridges_between/receiver', 'type(ba).bridges_between(bp, 0, 1)', 'TypeError'),
    ('top_connected_pairs/max', 'ba.top_connected_pairs(2 ** 64 - 1)', None),
    ('top_connected_pairs/negative', 'ba.top_connected_pairs(-1)', 'OverflowError'),
    ('get_bridge_connections/last', 'ba.get_bridge_connections(nb - 1)', None),
    ('get_bridge_connections/past', 'ba.get_bridge_connections(nb)', 'ValueError'),
    ('get_bridge_connections/max', 'ba.get_bridge_connections(2 ** 64 - 1)', 'ValueError'),
    ('adjacency_matrix', 'ba.adjacency_matrix', None),
    ('persistence.item_profile/max', 'bp.item_profile(2 ** 64 - 1)', 'ValueError'),
    ('persistence.item_profile/negative', 'bp.item_profile(-1)', 'OverflowError'),
    ('top_persistent_pairs/max', 'bp.top_persistent_pairs(2 ** 64 - 1)', None),
    ('top_persistent_pairs/zero', 'bp.top_persistent_pairs(0)', None),
    ('top_persistent_pairs/receiver', 'type(bp).top_persistent_pairs(ba, 1)', 'TypeError'),
    ('multires.item_profile/max', 'mr.item_profile(2 ** 64 - 1)', 'ValueError'),
    ('ids_at_depth/ok', 'mr.ids_at_depth([0, 2 ** 64 - 1], 1)', None),
    ('ids_at_depth/tuple', 'mr.ids_at_depth((1, 2), 4)', None),
    ('ids_at_depth/ndarray', 'mr.ids_at_depth(np.arange(5, dtype=np.uint64), 2)', None),
    ('ids_at_depth/empty', 'mr.ids_at_depth([], 1)', None),
    ('ids_at_depth/k=0', 'mr.ids_at_depth([1], 0)', 'ValueError'),
    ('ids_at_depth/k-past-bits', 'mr.ids_at_depth([1], 5)', 'ValueError'),
    ('ids_at_depth/k-max', 'mr.ids_at_depth([1], 2 ** 64 - 1)', 'ValueError'),
    ('ids_at_depth/k-negative', 'mr.ids_at_depth([1], -1)', 'OverflowError'),
    ('ids_at_depth/str', "mr.ids_at_depth('123', 1)", 'TypeError'),
    ('ids_at_depth/bytes-items', "mr.ids_at_depth(b'ab', 1)", None),
    ('ids_at_depth/generator', 'mr.ids_at_depth((i for i in [1]), 1)', 'TypeError'),
    ('ids_at_depth/dict', 'mr.ids_at_depth({1: 2}, 1)', 'TypeError'),
    ('ids_at_depth/negative-item', 'mr.ids_at_depth([1, -1], 1)', 'OverflowError'),
    ('ids_at_depth/huge-item', 'mr.ids_at_depth([2 ** 64], 1)', 'OverflowError'),
    ('ids_at_depth/float-item', 'mr.ids_at_depth([1.0], 1)', 'TypeError'),
    ('ids_at_depth/none-item', 'mr.ids_at_depth([None], 1)', 'TypeError'),
    ('ids_at_depth/lying-len', 'mr.ids_at_depth(Lying(), 1)', 'IndexError'),
    ('ids_at_depth/huge-len', 'mr.ids_at_depth(HugeLen(), 1)', 'MemoryError'),
    ('ids_at_depth/raising-item', 'mr.ids_at_depth(Raising(), 1)', 'ZeroDivisionError'),
    ('ids_at_depth/reentrant-item', 'mr.ids_at_depth([Reenter(clf, 1)], 1)', None),
]

CASES = cases()


def test_refinements_and_analyses_survive_hostile_input():
    for name in ("voronoi_refine", "voronoi_refine_margin", "voronoi_refine_adaptive",
                 "analyze_bridges", "bridge_persistence", "multi_resolution_analysis",
                 "ids_at_depth", "bridges_between", "top_persistent_pairs"):
        assert any(case.startswith(name + "/") for case, _, _ in CASES), name
    assert_outcomes(CASES, run_cases(PRELUDE, CASES))
