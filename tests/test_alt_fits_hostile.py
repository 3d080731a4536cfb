"""Hostile input to every alternative fit, run in a child process so that a
crash fails the test instead of killing pytest.

Each case is one call with a bad or extreme argument; it must either raise
the named Python exception or return normally (None in the table), and the
child must exit cleanly after running them all.
"""

from support.child_runner import assert_outcomes, run_cases

PRELUDE = r"""
import os
import numpy as np
from zem import _core

C = _core.PyDensityClassifier
rng = np.random.default_rng(0)
X = rng.standard_normal((60, 4)).astype(np.float32)

class Reenter:
    # An integer argument whose conversion calls back into the classifier
    # that is being fitted (it is held exclusively by then).
    def __init__(self, clf):
        self.clf = clf
    def __index__(self):
        self.clf.fit(X)
        return 2

class BadIndex:
    def __index__(self):
        raise KeyError("no index")

def reenter(name, p, kw):
    clf = C(4, num_bits=3)
    return getattr(clf, name)(X, **dict(kw, **{p: Reenter(clf)}))

E = {
    "list": X.tolist(),
    "float64": X.astype(np.float64),
    "int32": X.astype(np.int32),
    "1d": X[0],
    "3d": X[None],
    "none": None,
    "str": "rows",
    "zero-rows": np.zeros((0, 4), np.float32),
    "wrong-dim": X[:, :3].copy(),
    "zero-cols": np.zeros((5, 0), np.float32),
    "fortran": np.asfortranarray(X),
    "reversed": X[::-1, ::-1],
    "strided": X[::3],
    "nan": np.full_like(X, np.nan),
    "inf": X * np.float32(np.inf),
    "zeros": np.zeros_like(X),
    "huge": np.full_like(X, 3e38),
    "one-row": X[:1].copy(),
    "duplicates": np.repeat(X[:1], 60, axis=0),
}
N = {"negative": -1, "too-large": 2 ** 64, "float": 1.5, "str": "3", "none": None,
     "bad-index": BadIndex(), "zero": 0}
MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
"""

FITS = {
    "fit_raw_pca": [],
    "fit_itq": ["max_iterations"],
    "fit_ensemble": ["num_seeds"],
    "fit_iterative": ["max_iterations"],
    "fit_recursive": ["bits_per_level", "max_depth", "min_bucket_size"],
    "fit_hierarchical": ["coarse_bits", "fine_bits"],
}
# Small keyword values so that each call stays quick.
QUICK = {"max_iterations": 2, "num_seeds": 2, "bits_per_level": 2, "max_depth": 2,
         "min_bucket_size": 5, "coarse_bits": 2, "fine_bits": 2}
EMBEDDINGS = {
    "list": "TypeError", "float64": "TypeError", "int32": "TypeError", "1d": "TypeError",
    "3d": "TypeError", "none": "TypeError", "str": "TypeError",
    "zero-rows": "ValueError", "wrong-dim": "ValueError", "zero-cols": "ValueError",
    "fortran": None, "reversed": None, "strided": None, "nan": None, "inf": None,
    "zeros": None, "huge": None, "one-row": None, "duplicates": None,
}
COUNTS = {"negative": "OverflowError", "too-large": "OverflowError", "float": "TypeError",
          "str": "TypeError", "none": "TypeError", "bad-index": "KeyError", "zero": None}


def cases():
    out = []
    for name, params in FITS.items():
        kw = {p: QUICK[p] for p in params}
        for label, expected in EMBEDDINGS.items():
            if label == "zero-cols":
                # embedding_dim 0 matches zero columns: no fit can use them.
                out.append((f"{name}/dim0-{label}", f"C(0).{name}(E[{label!r}], **{kw!r})",
                            "ValueError"))
            out.append((f"{name}/{label}", f"C(4, num_bits=3).{name}(E[{label!r}], **{kw!r})",
                        expected))
        for p in params:
            for label, expected in COUNTS.items():
                out.append((f"{name}/{p}={label}",
                            f"C(4, num_bits=3).{name}(X, **dict({kw!r}, {p}=N[{label!r}]))",
                            expected))
            out.append((f"{name}/{p}=reenter", f"reenter({name!r}, {p!r}, {kw!r})",
                        "RuntimeError"))
        out += [
            (f"{name}/unknown-kw", f"C(4).{name}(X, bogus=1)", "TypeError"),
            (f"{name}/missing", f"C(4).{name}()", "TypeError"),
            (f"{name}/twice", f"C(4).{name}(X, embeddings=X)", "TypeError"),
            (f"{name}/receiver", f"C.{name}(object(), X)", "TypeError"),
            # Bit counts far beyond the dimension: fewer components than bits.
            (f"{name}/wide-bits", f"C(4, num_bits=40).{name}(X, **{kw!r})", None),
            (f"{name}/no-bits", f"C(4, num_bits=0).{name}(X, **{kw!r})", None),
        ]
        if name not in ("fit_recursive", "fit_hierarchical"):  # these set num_bits themselves
            out.append((f"{name}/absurd-bits", f"C(4, num_bits=2 ** 62).{name}(X, **{kw!r})",
                        "MemoryError"))
    out += [
        # Counts so large that their working set can never exist.
        ("fit_ensemble/num_seeds=huge", "C(4).fit_ensemble(X, 2 ** 40)", "MemoryError"),
        # All runs are held at once: twice as many ids as physical memory holds
        # must be refused up front rather than filling the machine's memory.
        ("fit_ensemble/num_seeds=beyond-memory",
         "C(4).fit_ensemble(X, 2 * MEMORY // (8 * len(X)))", "MemoryError"),
        ("fit_recursive/bits_per_level=huge", "C(4).fit_recursive(X, bits_per_level=2 ** 40)",
         "MemoryError"),
        ("fit_hierarchical/fine_bits=huge", "C(4).fit_hierarchical(X, 2, 2 ** 40)",
         "MemoryError"),
        ("fit_hierarchical/coarse_bits=huge", "C(4).fit_hierarchical(X, 2 ** 40, 2)", None),
        ("fit_recursive/max_depth=huge",
         "C(4).fit_recursive(X, bits_per_level=64, max_depth=10 ** 12, min_bucket_size=0)",
         None),
    ]
    return out


CASES = cases()


def test_alternative_fits_survive_hostile_input():
    for name in FITS:
        assert any(case.startswith(name + "/") for case, _, _ in CASES), name
    assert_outcomes(CASES, run_cases(PRELUDE, CASES))
