"""Hostile input to every alternative fit, run in a child process so that a
crash fails the test instead of killing pytest.

Each case is one call with a bad or extreme argument; it must either raise
the named Python exception or return normally (None in the table), and the
child must exit cleanly after running them all.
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

    f64 = X.astype(np.float64)
    embeddings_cases = {
        "list": X.tolist(),
        "float64": f64,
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
    expected_embeddings = {
        "list": "TypeError", "float64": "TypeError", "int32": "TypeError", "1d": "TypeError",
        "3d": "TypeError", "none": "TypeError", "str": "TypeError",
        "zero-rows": "ValueError", "wrong-dim": "ValueError",
        "zero-cols": "ValueError",
    }
    count_cases = {
        "negative": (-1, "OverflowError"),
        "too-large": (2 ** 64, "OverflowError"),
        "float": (1.5, "TypeError"),
        "str": ("3", "TypeError"),
        "none": (None, "TypeError"),
        "bad-index": (BadIndex(), "KeyError"),
        "zero": (0, None),
    }

    results = []
    def run(case, expect, call):
        try:
            call()
            got = None
        except Exception as e:  # every failure must be a Python exception
            got = type(e).__name__
        results.append((case, expect, got))

    for name, params in FITS.items():
        kw = {p: QUICK[p] for p in params}
        for label, value in embeddings_cases.items():
            exp = expected_embeddings.get(label)
            if label == "zero-cols":
                # embedding_dim 0 matches zero columns: no fit can use them.
                run(f"{name}/dim0-{label}", "ValueError",
                    lambda: getattr(C(0), name)(value, **kw))
                exp = "ValueError"
            run(f"{name}/{label}", exp, lambda: getattr(C(4, num_bits=3), name)(value, **kw))
        for p in params:
            for label, (value, exp) in count_cases.items():
                run(f"{name}/{p}={label}", exp,
                    lambda: getattr(C(4, num_bits=3), name)(X, **dict(kw, **{p: value})))
            clf = C(4, num_bits=3)
            run(f"{name}/{p}=reenter", "RuntimeError",
                lambda: getattr(clf, name)(X, **dict(kw, **{p: Reenter(clf)})))
        run(f"{name}/unknown-kw", "TypeError", lambda: getattr(C(4), name)(X, bogus=1))
        run(f"{name}/missing", "TypeError", lambda: getattr(C(4), name)())
        run(f"{name}/twice", "TypeError", lambda: getattr(C(4), name)(X, embeddings=X))
        run(f"{name}/receiver", "TypeError", lambda: getattr(C, name)(object(), X))
        # Bit counts far beyond the dimension: fewer components than bits.
        run(f"{name}/wide-bits", None, lambda: getattr(C(4, num_bits=40), name)(X, **kw))
        run(f"{name}/no-bits", None, lambda: getattr(C(4, num_bits=0), name)(X, **kw))
        if name not in ("fit_recursive", "fit_hierarchical"):  # these set num_bits themselves
            run(f"{name}/absurd-bits", "MemoryError",
                lambda: getattr(C(4, num_bits=2 ** 62), name)(X, **kw))

    # Counts so large that their working set can never exist.
    run("fit_ensemble/num_seeds=huge", "MemoryError", lambda: C(4).fit_ensemble(X, 2 ** 40))
    # All runs are held at once: twice as many ids as physical memory holds
    # must be refused up front rather than filling the machine's memory.
    import os
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    run("fit_ensemble/num_seeds=beyond-memory", "MemoryError",
        lambda: C(4).fit_ensemble(X, 2 * memory // (8 * len(X))))
    run("fit_recursive/bits_per_level=huge", "MemoryError",
        lambda: C(4).fit_recursive(X, bits_per_level=2 ** 40))
    run("fit_hierarchical/fine_bits=huge", "MemoryError",
        lambda: C(4).fit_hierarchical(X, 2, 2 ** 40))
    run("fit_hierarchical/coarse_bits=huge", None, lambda: C(4).fit_hierarchical(X, 2 ** 40, 2))
    run("fit_recursive/max_depth=huge", None,
        lambda: C(4).fit_recursive(X, bits_per_level=64, max_depth=10 ** 12, min_bucket_size=0))
    json.dump(results, sys.stdout)
    """
)


def test_alternative_fits_survive_hostile_input():
    proc = subprocess.run([sys.executable, "-c", _SCRIPT], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    results = json.loads(proc.stdout)
    for name in ("fit_raw_pca", "fit_itq", "fit_ensemble", "fit_iterative", "fit_recursive",
                 "fit_hierarchical"):
        assert any(case.startswith(name + "/") for case, _, _ in results), name
    wrong = [(case, expect, got) for case, expect, got in results if expect != got]
    assert not wrong, wrong
